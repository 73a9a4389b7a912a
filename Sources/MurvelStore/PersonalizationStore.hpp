#pragma once

#include "MurvelStore/FileEncryptedStore.hpp"
#include "MurvelStore/FileManaging.hpp"
#include "MurvelStore/KeyProviding.hpp"
#include "MurvelStore/SecretServiceKeyProvider.hpp"

#include <filesystem>
#include <memory>
#include <string_view>

// Where the personal store lives and how it is wiped.
namespace murvel::PersonalizationStore {

// The Secret Service account of the store key; its service is the application identifier.
inline constexpr std::string_view keyAccount = "store.master-key";

// $XDG_DATA_HOME/Murvel/store, or ~/.local/share/Murvel/store without it.
std::filesystem::path directory(const FileManaging& fileManager = *defaultFileManager());

// The store key's provider: the application identifier and `keyAccount`.
SecretServiceKeyProvider keyProvider();

// The store at `directory` keyed by `keyProvider()`; throws when the directory
// cannot be created.
FileEncryptedStore makeDefault(std::shared_ptr<FileManaging> fileManager = defaultFileManager());

// Removes the store directory with every entry, then deletes the key. When the
// removal fails its error is thrown at once and the key is kept, so that entries
// that remain can still be opened. Nothing to remove is no error.
void wipe(const std::filesystem::path& directory, KeyProviding& keyProvider, FileManaging& fileManager);

// wipe() of the default directory and key.
void wipe();

}  // namespace murvel::PersonalizationStore
