/*
 * Keeps settings as JSON values under string keys, either in memory or in one JSON file. The data
 * accessors rest on the virtual value and setValue, so both stores share them. The file store
 * reads its file once, in the constructor, answers lookups from values_, and writes the whole
 * object back when a setting changes. Two flags set while reading steer write(): unreadable_
 * refuses the save, and damaged_ makes the next save move the old file aside first. A change that
 * write() reports as failed is undone in memory.
 */
#include "MurvelCore/UserDefaults.hpp"

#include "MurvelBase/AtomicFile.hpp"
#include "MurvelBase/BaseDirectories.hpp"
#include "MurvelBase/Unicode.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace murvel {

std::optional<std::string> UserDefaults::data(std::string_view key) const {
    const auto stored = value(key);
    if (!stored || !stored->is_string()) return std::nullopt;
    return stored->get<std::string>();
}

bool UserDefaults::setData(std::string_view key, const std::string& bytes) {
    // Serialising a JSON string that is not valid UTF-8 throws, so such bytes are refused here,
    // before they can reach either store.
    if (!Unicode::isValidUTF8(bytes)) return false;
    return setValue(key, nlohmann::json(bytes));
}

std::optional<nlohmann::json> InMemoryUserDefaults::value(std::string_view key) const {
    const auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

bool InMemoryUserDefaults::setValue(std::string_view key, nlohmann::json value) {
    values_.insert_or_assign(std::string(key), std::move(value));
    return true;
}

bool InMemoryUserDefaults::removeValue(std::string_view key) {
    const auto found = values_.find(key);
    // The map's transparent comparison lets find take the view without building a string; erasing
    // by iterator then avoids a second lookup.
    if (found != values_.end()) values_.erase(found);
    return true;
}

namespace {

// The first free name of "<file>.damaged", "<file>.damaged-2", …: every damaged copy is kept.
// link() refuses an existing name, so a copy made meanwhile is never replaced.
bool moveAside(const std::filesystem::path& file, std::string& error) {
    for (int n = 1; n < 1000; ++n) {
        std::filesystem::path aside = file;
        // Names run from ".damaged" (n = 1) through ".damaged-2" to ".damaged-999".
        aside += n == 1 ? std::string(".damaged") : ".damaged-" + std::to_string(n);
        if (::link(file.c_str(), aside.c_str()) == 0) {
            // Between link and unlink the file has both names, so an interruption there loses
            // nothing. If unlink fails, the new name is withdrawn and the file stays where it was.
            if (::unlink(file.c_str()) == 0) return true;
            // Taken before the second unlink, which may overwrite errno.
            error = std::strerror(errno);
            ::unlink(aside.c_str());
            return false;
        }
        // Only a taken name is worth another try; another error ends the search with its reason.
        if (errno != EEXIST) {
            error = std::strerror(errno);
            return false;
        }
    }
    error = "too many damaged copies beside it";
    return false;
}

}  // namespace

FileUserDefaults::FileUserDefaults(std::filesystem::path file) : file_(std::move(file)) {
    std::ifstream in(file_, std::ios::binary);
    std::error_code error;
    if (!in || std::filesystem::is_directory(file_, error)) {
        // Only a file that is not there is absent; one we cannot read is never replaced.
        const int reason = errno;
        // For a missing file this is false and the constructor returns with an empty object and no
        // flag set, so the first save creates the file. An error other than "not found", such as a
        // directory that may not be searched, counts as unreadable.
        if (std::filesystem::exists(file_, error) || (error && error.value() != ENOENT)) {
            unreadable_ = true;
            lastError_ = "The settings file " + file_.string() + " could not be read (" +
                         (reason ? std::strerror(reason) : "not a file") +
                         "); it is left as it is and nothing is saved.";
        }
        return;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    struct TooDeep {};
    const auto nesting = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        const bool opens =
            event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start;
        // The parser reports depth 0 for the outermost opening, so depth 511 is the 512th level
        // and still passes, while depth 512 throws. Throwing ends the parse at once.
        if (opens && depth >= maxNesting) throw TooDeep{};
        return true;
    };
    try {
        nlohmann::json parsed = nlohmann::json::parse(text, nesting);
        if (parsed.is_object()) {
            values_ = std::move(parsed);
            return;
        }
        lastError_ = "The settings file " + file_.string() + " is damaged: it does not hold a JSON object";
    } catch (const TooDeep&) {
        lastError_ = "The settings file " + file_.string() + " is damaged: it is nested too deeply (more than " +
                     std::to_string(maxNesting) + " levels)";
    } catch (const nlohmann::json::parse_error& error) {
        // The parser's own message quotes the text it last read: only the position is kept.
        const std::size_t at = std::min<std::size_t>(error.byte > 0 ? error.byte - 1 : 0, text.size());
        const std::size_t lineStart = text.rfind('\n', at == 0 ? 0 : at - 1);
        const std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + at, '\n'));
        const std::size_t column = at - (lineStart == std::string::npos || at == 0 ? 0 : lineStart + 1) + 1;
        lastError_ = "The settings file " + file_.string() + " is damaged: it is not valid JSON at line " +
                     std::to_string(line) + ", column " + std::to_string(column) + " (byte " + std::to_string(at) + ")";
    } catch (const nlohmann::json::exception&) {
        // Every other refusal of the reader (a number beyond a double's range, …) is damage
        // too; its message may quote the text, so none of it is kept.
        lastError_ = "The settings file " + file_.string() + " is damaged: it holds a value that cannot be read";
    }
    // A successful read has already returned, so only damage gets here, with values_ still the
    // empty object.
    damaged_ = true;
    lastError_ += "; the defaults apply and the file is kept beside it on the next save.";
}

std::optional<std::string> FileUserDefaults::readNotice() const {
    if (unreadable_) {
        return "Murvel cannot read its settings file " + file_.string() +
               ", so the defaults apply and no change is saved until the file can be read.";
    }
    // At most one flag is set, because the constructor returns early for an unreadable file. This
    // notice ends once a save has moved the damaged file aside.
    if (damaged_) {
        return "Murvel's settings file was damaged, so every setting is back at its default. The damaged file is "
               "kept beside it as " +
               file_.filename().string() + ".damaged when a setting is next saved.";
    }
    return std::nullopt;
}

std::filesystem::path FileUserDefaults::standardLocation() {
    return BaseDirectories::murvelConfig() / "defaults.json";
}

std::optional<nlohmann::json> FileUserDefaults::value(std::string_view key) const {
    const auto found = values_.find(std::string(key));
    if (found == values_.end()) return std::nullopt;
    return *found;
}

bool FileUserDefaults::setValue(std::string_view key, nlohmann::json value) {
    // The whole object is copied so that a refused save leaves lookups answering as they did
    // before the call.
    nlohmann::json previous = values_;
    values_[std::string(key)] = std::move(value);
    if (write()) return true;
    values_ = std::move(previous);
    return false;
}

bool FileUserDefaults::removeValue(std::string_view key) {
    // Removing an absent key succeeds without a write, so it neither touches the disk nor moves a
    // damaged file.
    if (!values_.contains(std::string(key))) return true;
    nlohmann::json previous = values_;
    values_.erase(std::string(key));
    if (write()) return true;
    values_ = std::move(previous);
    return false;
}

bool FileUserDefaults::write() {
    const auto failed = [this](const std::string& reason) {
        lastError_ = "The settings could not be saved to " + file_.string() + ": " + reason + ".";
        return false;
    };
    if (unreadable_) return false;  // lastError_ says why
    std::string bytes;
    try {
        // Serialising comes before any step on disk: text that is not valid UTF-8 throws here,
        // while the existing file is still in place.
        bytes = values_.dump(2);
    } catch (const nlohmann::json::exception&) {
        return failed("a value is not valid text");
    }
    bytes.push_back('\n');

    std::error_code error;
    const std::filesystem::path directory = file_.parent_path();
    std::filesystem::create_directories(directory, error);
    if (error) return failed(error.message());

    if (damaged_) {
        // Keep what we could not read; the user may want it back.
        std::string reason;
        // If the damaged file has since disappeared there is nothing to keep, and the save goes
        // on. If it cannot be moved, the save stops rather than replace it.
        if (std::filesystem::exists(file_, error) && !moveAside(file_, reason))
            return failed("the damaged file could not be moved aside (" + reason + ")");
        // Cleared before the new file is written, since the damaged one no longer holds the name;
        // a retry after a failed write has nothing left to move.
        damaged_ = false;
    }
    try {
        writeFileAtomically(file_, bytes, 0600);  // the defaults hold the user's own writing prompts
    } catch (const std::filesystem::filesystem_error& failure) {
        return failed(failure.code().message());
    }
    // A good save also drops the message left by reading a damaged file.
    lastError_.clear();
    return true;
}

}  // namespace murvel
