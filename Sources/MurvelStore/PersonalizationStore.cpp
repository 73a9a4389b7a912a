/*
 * Ties the file store to its default directory and its default key. Making the store and wiping it
 * both go through the same two functions for these, so a wipe reaches what the store wrote as long
 * as the environment is unchanged.
 */
#include "MurvelStore/PersonalizationStore.hpp"

#include "MurvelCore/Version.hpp"

#include <string>

namespace murvel::PersonalizationStore {

std::filesystem::path directory(const FileManaging& fileManager) {
    // The argument of value_or is evaluated first, so the home directory is asked for even when
    // the data directory is set.
    std::filesystem::path data =
        fileManager.userDataDirectory().value_or(fileManager.homeDirectory() / ".local" / "share");
    return data / "Murvel" / "store";
}

SecretServiceKeyProvider keyProvider() {
    return SecretServiceKeyProvider(std::string(kApplicationIdentifier), std::string(keyAccount));
}

FileEncryptedStore makeDefault(std::shared_ptr<FileManaging> fileManager) {
    // Worked out before the return statement, which moves fileManager away.
    std::filesystem::path location = directory(*fileManager);
    return FileEncryptedStore(std::move(location), std::make_shared<SecretServiceKeyProvider>(keyProvider()),
                              std::move(fileManager));
}

void wipe(const std::filesystem::path& directory, KeyProviding& keyProvider, FileManaging& fileManager) {
    if (fileManager.fileExists(directory)) fileManager.removeItem(directory);
    keyProvider.deleteKey();
}

void wipe() {
    SecretServiceKeyProvider keys = keyProvider();
    wipe(directory(), keys, *defaultFileManager());
}

}  // namespace murvel::PersonalizationStore
