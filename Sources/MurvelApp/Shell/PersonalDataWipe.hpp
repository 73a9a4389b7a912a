#pragma once

#include <filesystem>
#include <string>

#include "MurvelStore/FileManaging.hpp"
#include "MurvelStore/KeyProviding.hpp"

// Deleting the encrypted personal store and its key, for the status menu and
// the settings window alike.
namespace murvel::PersonalDataWipe {

// Removes the store folder, then its key. Answers whether either was there.
// Throws std::runtime_error whose text is a sentence for the user when the
// folder or the key could not be deleted; the folder goes first, so a failing
// key store still leaves no entry behind.
bool wipe(const std::filesystem::path& directory, KeyProviding& keys, FileManaging& files);

// wipe() of the user's store and its Secret Service key.
bool wipeUserStore();

}  // namespace murvel::PersonalDataWipe
