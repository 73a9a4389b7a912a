/*
 * Notes whether a folder and a key exist, deletes both through PersonalizationStore::wipe, and
 * turns filesystem and store errors into sentences for the user. The probing must come first,
 * because after the deletion neither would be found and the answer would be false.
 */
#include "MurvelApp/Shell/PersonalDataWipe.hpp"

#include <stdexcept>

#include "MurvelStore/PersonalizationStore.hpp"
#include "MurvelStore/StoreError.hpp"

namespace murvel::PersonalDataWipe {

bool wipe(const std::filesystem::path& directory, KeyProviding& keys, FileManaging& files) {
    bool hadFiles = false;
    bool hadKey = false;
    try {
        hadFiles = files.fileExists(directory);
        try {
            hadKey = keys.load().has_value();
        } catch (const StoreError& error) {
            // A damaged key is still a key to delete; a refused read is
            // reported by the deletion below.
            hadKey = error.kind() == StoreError::Kind::invalidKey;
        }
        PersonalizationStore::wipe(directory, keys, files);
    } catch (const std::filesystem::filesystem_error& error) {
        throw std::runtime_error("The folder " + directory.string() +
                                 " could not be deleted: " + error.code().message() + ".");
    } catch (const StoreError& error) {
        // The folder is deleted before the key, so a store error is worded as a key failure;
        // hadFiles decides whether there was data to mention.
        const std::string removed = hadFiles ? "The stored data was deleted, but its key could not be: "
                                             : "The key of the personal store could not be deleted: ";
        // Trailing full stops are stripped because one is added below: "refused." would otherwise
        // end in two.
        std::string reason = error.what();
        while (!reason.empty() && reason.back() == '.') reason.pop_back();
        throw std::runtime_error(removed + reason + ".");
    }
    return hadFiles || hadKey;
}

bool wipeUserStore() {
    SecretServiceKeyProvider keys = PersonalizationStore::keyProvider();
    const auto files = defaultFileManager();
    return wipe(PersonalizationStore::directory(*files), keys, *files);
}

}  // namespace murvel::PersonalDataWipe
