/*
 * Decides whether a model folder can be loaded by comparing the length of each weight file with
 * the length its own header implies. check goes from the folder to its configuration file to the
 * weights and returns the first problem it meets. For each weight file it calls expectedSize,
 * which reads the header through File, a small owner of a read-only descriptor. The Problem that
 * comes back carries the file name and byte counts that the two message functions turn into
 * sentences. Nothing is remembered between calls, so each check looks at the disk afresh.
 */
#include "MurvelCore/ModelIntegrity.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

namespace murvel::ModelIntegrity {

namespace {

// Owns one descriptor and closes it on destruction. A failed open leaves fd_ negative, so ask
// isOpen before reading. Copying is deleted because two owners would close the same descriptor
// twice.
class File {
public:
    explicit File(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    std::optional<std::int64_t> size() const {
        struct stat info {};
        if (::fstat(fd_, &info) != 0) return std::nullopt;
        return static_cast<std::int64_t>(info.st_size);
    }
    // Reads exactly `count` bytes, or fails.
    bool readExactly(char* out, std::size_t count) {
        std::size_t done = 0;
        while (done < count) {
            // One read may deliver fewer bytes than asked for, so the loop continues at out +
            // done. An interrupted call is simply repeated.
            const ssize_t n = ::read(fd_, out + done, count - done);
            if (n < 0 && errno == EINTR) continue;
            // Zero means the file ended before `count` bytes arrived. Without this exit a short
            // file would keep the loop running for ever.
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    int fd_;
};

}  // namespace

std::string Problem::message() const {
    switch (kind) {
        case Kind::truncatedWeights:
            return "The model file \u201C" + file + "\u201D is incomplete (" + std::to_string(actual) + " of " +
                   std::to_string(expected) + " bytes) and needs to be downloaded again.";
        case Kind::unreadableWeights:
            return "The model file \u201C" + file + "\u201D is damaged and needs to be downloaded again.";
        // These three kinds carry no file name, so they share the general sentence after the
        // switch.
        case Kind::missingDirectory:
        case Kind::noWeights:
        case Kind::missingConfig:
            break;
    }
    return "The model files are incomplete and need to be downloaded again.";
}

std::string Problem::messageForInstalledCopy(const std::filesystem::path& folder, bool downloadable) const {
    std::string what;
    switch (kind) {
        case Kind::truncatedWeights:
            what = "The model file \u201C" + file + "\u201D in " + folder.string() + " is incomplete (" +
                   std::to_string(actual) + " of " + std::to_string(expected) + " bytes).";
            break;
        case Kind::unreadableWeights:
            what = "The model file \u201C" + file + "\u201D in " + folder.string() + " is damaged.";
            break;
        case Kind::missingConfig:
            what = "The model folder " + folder.string() + " has no config.json.";
            break;
        case Kind::noWeights:
            what = "The model folder " + folder.string() + " has no .safetensors weights.";
            break;
        case Kind::missingDirectory:
            what = "The model folder " + folder.string() + " is missing.";
            break;
    }
    // Left without a full stop, because the return below finishes the sentence in one of two ways.
    what += " Copy the model's files (config.json, the .safetensors weights and the tokenizer files) into that "
            "folder again";
    // A model of the local namespace exists only on this machine: nothing can download it.
    return what + (downloadable ? ", or delete the folder to have Murvel download the model once the model hub "
                                  "can be reached."
                                : "; local models are never downloaded.");
}

std::optional<std::int64_t> expectedSize(const std::filesystem::path& path) {
    File file(path);
    if (!file.isOpen()) return std::nullopt;
    unsigned char prefix[8];
    if (!file.readExactly(reinterpret_cast<char*>(prefix), sizeof prefix)) return std::nullopt;
    std::uint64_t length = 0;
    // The length is stored with its lowest byte first, so the loop starts at the highest. The
    // bytes 10 01 followed by six zeros (hexadecimal) give 1, then 1 * 256 + 16 = 272.
    for (int i = 7; i >= 0; --i) length = (length << 8) | prefix[i];
    // Checking the range first also keeps 8 + length from overflowing below and bounds the size of
    // the header string.
    if (length < 1 || length > maxHeaderLength) return std::nullopt;
    // A header longer than the file cannot be read in full; say so before
    // allocating room for it.
    if (const auto size = file.size(); size && static_cast<std::uint64_t>(*size) < 8 + length) return std::nullopt;

    std::string header(length, '\0');
    if (!file.readExactly(header.data(), header.size())) return std::nullopt;
    // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
    // line tests.
    const nlohmann::json json = nlohmann::json::parse(header, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;

    // Offsets count from the end of the header, so the largest end decides the length, whatever
    // order the entries come in. A 272-byte header with ends 400 and 1000 needs 8 + 272 + 1000 =
    // 1280 bytes.
    std::int64_t maxEnd = 0;
    for (const auto& [name, entry] : json.items()) {
        // Entries without usable offsets are passed over rather than failing the file. Only when
        // no entry gives a positive end does the function return nothing.
        if (name == "__metadata__" || !entry.is_object()) continue;
        const auto offsets = entry.find("data_offsets");
        if (offsets == entry.end() || !offsets->is_array() || offsets->size() != 2) continue;
        const nlohmann::json& begin = (*offsets)[0];
        const nlohmann::json& end = (*offsets)[1];
        if (!begin.is_number_integer() || !end.is_number_integer()) continue;
        // An end beyond the signed 64-bit range cannot be a real file's offset.
        if (end.is_number_unsigned() && end.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            return std::nullopt;
        }
        maxEnd = std::max(maxEnd, end.get<std::int64_t>());
    }
    if (maxEnd < 1) return std::nullopt;
    std::int64_t expected = 0;
    // maxEnd may be close to the largest 64-bit value, so a plain addition could overflow, which
    // is undefined for signed integers.
    if (__builtin_add_overflow(static_cast<std::int64_t>(8 + length), maxEnd, &expected)) return std::nullopt;
    return expected;
}

std::optional<Problem> check(const std::filesystem::path& snapshot) {
    std::error_code error;
    if (!std::filesystem::is_directory(snapshot, error)) return Problem::missingDirectory();

    std::vector<std::string> names;
    for (std::filesystem::directory_iterator it(snapshot, error), end; !error && it != end; it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    // A listing that broke off halfway is not judged by the names it did give. The empty list is
    // then reported as a missing configuration.
    if (error) names.clear();

    if (std::find(names.begin(), names.end(), "config.json") == names.end()) return Problem::missingConfig();
    std::vector<std::string> weights;
    for (const std::string& name : names) {
        if (std::string_view(name).ends_with(".safetensors")) weights.push_back(name);
    }
    if (weights.empty()) return Problem::noWeights();
    // Directory order is unspecified. Sorting makes the same file be reported each time when
    // several are damaged.
    std::sort(weights.begin(), weights.end());

    for (const std::string& name : weights) {
        // Symbolic links are followed, so size and header come from the file they lead to, and a
        // dangling link counts as unreadable. The problem still names the entry in the folder.
        const std::filesystem::path resolved = std::filesystem::canonical(snapshot / name, error);
        if (error) return Problem::unreadableWeights(name);
        const std::uintmax_t size = std::filesystem::file_size(resolved, error);
        if (error || size > static_cast<std::uintmax_t>(INT64_MAX)) return Problem::unreadableWeights(name);
        const auto expected = expectedSize(resolved);
        if (!expected) return Problem::unreadableWeights(name);
        const auto actual = static_cast<std::int64_t>(size);
        // Only a shortfall is a problem. With 1280 bytes expected, a file of 1000 is truncated,
        // while 1280 or 1300 passes.
        if (actual < *expected) return Problem::truncatedWeights(name, *expected, actual);
    }
    return std::nullopt;
}

}  // namespace murvel::ModelIntegrity
