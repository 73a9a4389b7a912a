#pragma once

// A small key-value store for the user's defaults. The application keeps its
// settings here; tests use the in-memory store.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace murvel {

class UserDefaults {
public:
    virtual ~UserDefaults() = default;

    // Any JSON value; nothing when the key is absent.
    virtual std::optional<nlohmann::json> value(std::string_view key) const = 0;
    // Returns false when the value could not be stored.
    virtual bool setValue(std::string_view key, nlohmann::json value) = 0;
    virtual bool removeValue(std::string_view key) = 0;
    // Why the last write failed, naming the place and the reason (never a value);
    // empty when the store cannot say.
    virtual std::string lastError() const { return {}; }

    // A data value is kept as a JSON string of its (UTF-8) bytes; a value of
    // another kind is no data.
    std::optional<std::string> data(std::string_view key) const;
    bool setData(std::string_view key, const std::string& bytes);
};

class InMemoryUserDefaults final : public UserDefaults {
public:
    std::optional<nlohmann::json> value(std::string_view key) const override;
    bool setValue(std::string_view key, nlohmann::json value) override;
    bool removeValue(std::string_view key) override;

private:
    std::map<std::string, nlohmann::json, std::less<>> values_;
};

// One JSON object in a file, rewritten atomically (temporary file, fsync,
// rename) on every change. A damaged file is never overwritten: it is moved
// aside to "<name>.damaged" (then "<name>.damaged-2", …) before the first
// write. A file that exists but cannot be read is left alone and every write
// is refused. Confined to one thread.
class FileUserDefaults final : public UserDefaults {
public:
    explicit FileUserDefaults(std::filesystem::path file);

    // Objects and arrays one inside another, the outermost object counted. A file nested
    // deeper counts as damaged: copying or writing such a value again would exhaust the stack.
    static constexpr int maxNesting = 512;

    // $XDG_CONFIG_HOME/Murvel/defaults.json, else ~/.config/Murvel/defaults.json.
    static std::filesystem::path standardLocation();

    const std::filesystem::path& file() const { return file_; }
    // Whether the file existed but was not a JSON object when it was read.
    bool foundDamagedFile() const { return damaged_; }
    // Whether the file exists but could not be read (then nothing is saved).
    bool foundUnreadableFile() const { return unreadable_; }
    // Why the file could not be read or was damaged (its place, never its text), or why the last
    // save failed, as a sentence; empty otherwise.
    std::string lastError() const override { return lastError_; }

    // For the user, when the file was damaged or unreadable when read: what that means and
    // where the damaged copy is kept. Nothing for a good or absent file.
    std::optional<std::string> readNotice() const;

    std::optional<nlohmann::json> value(std::string_view key) const override;
    bool setValue(std::string_view key, nlohmann::json value) override;
    bool removeValue(std::string_view key) override;

private:
    bool write();

    std::filesystem::path file_;
    nlohmann::json values_ = nlohmann::json::object();
    bool damaged_ = false;
    bool unreadable_ = false;
    std::string lastError_;
};

}  // namespace murvel
