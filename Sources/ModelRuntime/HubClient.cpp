/*
 * Downloads model repositories from a hub into a local cache of blobs, snapshot folders and refs.
 * A plan comes first: listFiles and readHubListing obtain the file list, and planListing filters
 * it and adds up sizes; if the hub cannot be reached, plan falls back to a cached snapshot. fetch
 * then transfers the missing blobs on worker threads, which share an abandon flag, the first error
 * and a progress total. Each transfer fills a partial file that is checked and renamed to its
 * blob. Links and the ref are written last, after the transfers have succeeded.
 */
#include "ModelRuntime/HubClient.hpp"

#include "LocalLM/ErrorText.hpp"
#include "MurvelBase/AtomicFile.hpp"
#include "MurvelBase/Sha256.hpp"

#include <curl/curl.h>
#include <fnmatch.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <unistd.h>

namespace murvel {

namespace fs = std::filesystem;

namespace {

// 32 MiB, or 33,554,432 bytes; listFiles holds the answer in memory and aborts the transfer once
// it would grow past this.
constexpr std::size_t maxListingBytes = 32u << 20;

// curl_global_init has to run before other threads use libcurl. The HubClient constructor calls
// this, so it is done before a fetch starts its workers.
void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns one easy handle and frees it on every way out of the scope. Copying is disabled because two
// owners would clean up the same handle twice.
struct CurlHandle {
    CURL* handle;
    CurlHandle() : handle(curl_easy_init()) {
        if (!handle) throw HubError(HubError::Kind::network, "The network library could not be started.");
    }
    ~CurlHandle() { curl_easy_cleanup(handle); }
    CurlHandle(const CurlHandle&) = delete;
    CurlHandle& operator=(const CurlHandle&) = delete;
};

// Settings shared by listings and file transfers. There is no overall time limit here, since a
// large file may rightly take hours; instead a transfer slower than one byte per second for the
// stall timeout is given up. NOSIGNAL keeps libcurl from using signals for timeouts, which would
// not work with several threads. Redirects are followed, up to ten, but only to http or https
// addresses.
void applyCommonOptions(CURL* curl, const HubClient::Options& options) {
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, options.connectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options.stallTimeoutSeconds);
    // Sizes and checksums refer to the bytes as stored.
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "identity");
}

// The URL builders add their own slash after the endpoint, so trailing ones are removed here.
std::string trimmedEndpoint(std::string endpoint) {
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    return endpoint;
}

// Accepts lower-case digits only, and rejects the empty string. An upper-case digest in a listing
// is therefore treated as if it were not there.
bool isHex(std::string_view text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return !text.empty();
}

// The commit becomes a folder name under snapshots, so it is limited to 64 letters and digits,
// which leaves out slashes and dots. It need not be hexadecimal.
bool isValidCommit(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return true;
}

// Full SHA-1 and SHA-256 ids have 40 and 64 hex digits. A shortened commit id does not qualify and
// is looked up as a name under refs.
bool looksLikeCommit(std::string_view revision) {
    return (revision.size() == 40 || revision.size() == 64) && isHex(revision);
}

// The revision is used both in the request URL and as a path below refs, hence the narrow
// character set. A name with a slash, such as feature/x, passes, while one with a space does not.
void validateRevision(std::string_view revision) {
    bool ok = !revision.empty() && isSafeRelativePath(revision);
    for (char c : revision) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.' || c == '/';
        ok = ok && allowed;
    }
    if (!ok) {
        throw HubError(HubError::Kind::invalidRequest,
                       "The revision '" + std::string(revision) + "' is not a valid branch, tag or commit name.");
    }
}

// Maps an HTTP status to an error kind and a message for the user. isFile only changes the wording
// of a 404, which concerns either a single file or the repository or revision as a whole.
HubError statusError(long status, const std::string& what, bool isFile) {
    std::string code = std::to_string(status);
    if (status == 401 || status == 403) {
        return HubError(HubError::Kind::accessDenied,
                        "The model hub refused access to " + what + " (HTTP " + code + ").");
    }
    if (status == 404) {
        return HubError(HubError::Kind::notFound, (isFile ? "The file " : "The model repository or revision ") + what +
                                                      " was not found on the model hub.");
    }
    return HubError(HubError::Kind::server,
                    "The model hub answered HTTP " + code + " for " + what + "; try again later.");
}

HubError networkError(const std::string& endpoint, CURLcode code, const char* detail) {
    // libcurl may leave the error buffer empty, in which case its general text for the code is
    // used. Trailing dots and newlines are cut because the message adds its own full stop.
    std::string reason = (detail && *detail) ? detail : curl_easy_strerror(code);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '.')) reason.pop_back();
    return HubError(HubError::Kind::network, "The model hub at " + endpoint + " could not be reached: " + reason + ".");
}

// Returns 0 for a missing or unreadable file as well as an empty one, so callers can take the
// result directly as the number of bytes to resume from.
std::uint64_t sizeIfRegularFile(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return 0;
    auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

// Only the size is compared: a download gets its final blob name after storeVerified has checked
// it. When the listing gave no size, a regular file of that name counts as complete.
bool blobIsComplete(const fs::path& blob, const HubFile& file) {
    std::error_code ec;
    if (!fs::is_regular_file(blob, ec)) return false;
    return !file.size || fs::file_size(blob, ec) == *file.size;
}

// Keeps one fetch's fraction monotonic across its worker threads.
class ProgressAggregator {
public:
    ProgressAggregator(std::uint64_t total, const HubClient::ProgressHandler& handler)
        : total_(total), handler_(handler) {}

    void add(std::uint64_t bytes) {
        std::lock_guard lock(mutex_);
        // Capped at the total, because files of unknown size deliver bytes that the total does not
        // include.
        completed_ = std::min(total_, completed_ + bytes);
        reportLocked();
    }

    void finish() {
        std::lock_guard lock(mutex_);
        completed_ = total_;
        reportLocked(true);
    }

private:
    // Must be called with the mutex held. The handler therefore runs under the lock, one call at a
    // time, and must not call back into this object.
    void reportLocked(bool final = false) {
        if (!handler_) return;
        HubProgress progress{completed_, total_};
        double fraction = final ? 1.0 : progress.fraction();
        if (final && total_ == 0) progress.completedBytes = progress.totalBytes = 0;
        // The first report goes through even at fraction 0; after that, one that does not raise
        // the fraction is dropped. With a total of 100, going from 40 to 40 bytes reports nothing.
        if (reported_ && fraction <= lastFraction_) return;
        reported_ = true;
        lastFraction_ = fraction;
        handler_(progress);
    }

    std::mutex mutex_;
    std::uint64_t completed_ = 0;
    std::uint64_t total_;
    double lastFraction_ = 0;
    bool reported_ = false;
    // A reference to the caller's handler, which has to outlive the aggregator.
    const HubClient::ProgressHandler& handler_;
};

// One file's transfer into blobs/<name>.incomplete, resumable.
struct FileTransfer {
    FILE* out = nullptr;
    std::uint64_t written = 0;  // bytes of the file on disk
    // Kept across retries, unlike written, so that bytes fetched a second time are not reported
    // twice.
    std::uint64_t counted = 0;  // bytes already reported to the aggregator
    // Reset for each attempt, because a retry can get a different status from the one before.
    bool decided = false;       // whether the response status has been looked at
    bool writing = false;
    long status = 0;
    std::string errorBody;
    CURL* curl = nullptr;
    ProgressAggregator* progress = nullptr;
    const std::atomic<bool>* abandon = nullptr;
    bool failedToWrite = false;
};

// Receives body data from libcurl and appends it to the partial file if the status allows it.
// Returning anything but the number of bytes offered makes libcurl fail the transfer, which is how
// disk errors end it; failedToWrite tells transfer that the cause was local.
size_t writeFileChunk(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<FileTransfer*>(user);
    size_t bytes = size * count;
    if (!t.decided) {
        t.decided = true;
        curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.status);
        if (t.status == 200) {
            // The server ignored the range: start the file over.
            if (std::fflush(t.out) != 0 || ftruncate(fileno(t.out), 0) != 0 || std::fseek(t.out, 0, SEEK_SET) != 0) {
                t.failedToWrite = true;
                return 0;
            }
            t.written = 0;
            t.writing = true;
        } else if (t.status == 206) {
            t.writing = true;
        }
    }
    if (!t.writing) {
        if (t.errorBody.size() < 4096) t.errorBody.append(data, std::min<size_t>(bytes, 4096));
        // The body of an error answer is accepted but kept out of the partial file. Claiming it as
        // consumed lets the request finish normally, so that transfer can judge it by its status.
        return bytes;
    }
    if (std::fwrite(data, 1, bytes, t.out) != bytes) {
        t.failedToWrite = true;
        return 0;
    }
    t.written += bytes;
    // After a restart from zero, written trails counted for a while. If 600 bytes were counted and
    // the server sends the file from the start, nothing is reported until written passes 600.
    if (t.written > t.counted) {
        t.progress->add(t.written - t.counted);
        t.counted = t.written;
    }
    return bytes;
}

// libcurl calls this regularly during a transfer, and a non-zero result aborts it. That way a
// failure in one worker also ends long downloads in the others.
int abandonCheck(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<FileTransfer*>(user);
    return t.abandon->load() ? 1 : 0;
}

void linkIntoSnapshot(const fs::path& snapshotFolder, const HubFile& file, const fs::path& blob) {
    fs::path link = snapshotFolder / file.path;
    fs::create_directories(link.parent_path());
    std::string target;
    auto depth = std::count(file.path.begin(), file.path.end(), '/');
    // The target is relative, so the links survive moving the cache. A link sits in snapshots,
    // then the commit folder, then its own subfolders: a/b.json has one slash and needs three
    // steps up, giving ../../../blobs/ and the blob name.
    for (long i = 0; i < depth + 2; ++i) target += "../";
    target += "blobs/" + file.blobName;
    std::error_code ec;
    // A link that already points to the right blob is left alone; anything else at that place is
    // removed, since create_symlink does not replace an existing entry.
    if (fs::is_symlink(link, ec) && fs::read_symlink(link, ec) == fs::path(target)) return;
    fs::remove(link, ec);
    fs::create_symlink(target, link, ec);
    // Where symbolic links cannot be created, the snapshot gets a full copy of the blob instead.
    if (ec) fs::copy_file(blob, link, fs::copy_options::overwrite_existing);
}

void writeTextAtomically(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    writeFileAtomically(path, text);
}

// The partial file lies in the same folder as the blob, so the final rename stays within one file
// system.
fs::path partialPath(const fs::path& blob) {
    fs::path partial = blob;
    partial += ".incomplete";
    return partial;
}

void createCacheFolders(const fs::path& repoFolder, const fs::path& blobs, const fs::path& snapshotFolder) {
    std::error_code ec;
    fs::create_directories(blobs, ec);
    fs::create_directories(snapshotFolder, ec);
    if (ec) {
        throw HubError(HubError::Kind::io,
                       "Could not create the model cache folder " + repoFolder.string() + ": " + ec.message() + ".");
    }
}

// One file of each blob that is not complete yet (one with a checksum, when any has one: files
// naming one blob share its transfer), and the bytes that need no transfer (complete blobs and
// the resumable part of partial ones).
struct MissingBlobs {
    // Points into the plan's file list, so the plan must stay alive and unchanged while these are
    // used.
    std::vector<const HubFile*> files;
    std::uint64_t bytesAlreadyHere = 0;
};

MissingBlobs missingBlobs(const HubSnapshotPlan& plan, const fs::path& blobs) {
    MissingBlobs missing;
    std::map<std::string, std::size_t> taken;  // blob name -> index into missing.files
    std::set<std::string> complete;
    for (const auto& file : plan.files) {
        if (complete.count(file.blobName)) continue;
        if (auto at = taken.find(file.blobName); at != taken.end()) {
            // Taking over the entry with a checksum lets storeVerified check the shared blob even
            // if the first file naming it had none.
            if (!missing.files[at->second]->sha256 && file.sha256) missing.files[at->second] = &file;
            continue;
        }
        fs::path blob = blobs / file.blobName;
        if (blobIsComplete(blob, file)) {
            complete.insert(file.blobName);
            missing.bytesAlreadyHere += file.size.value_or(0);
        } else {
            taken.emplace(file.blobName, missing.files.size());
            missing.files.push_back(&file);
            // The cap keeps an oversized partial file from counting for more than the file's own
            // size.
            if (file.size) missing.bytesAlreadyHere += std::min(sizeIfRegularFile(partialPath(blob)), *file.size);
        }
    }
    return missing;
}

// Transfers the missing blobs of one plan on a few worker threads. The first error abandons the
// other transfers and is thrown once every worker has stopped.
class BlobFetch {
public:
    BlobFetch(const HubClient::Options& options, const HubSnapshotPlan& plan, const fs::path& blobs,
              ProgressAggregator& progress)
        : options_(options), plan_(plan), blobs_(blobs), progress_(progress) {}

    void run(const std::vector<const HubFile*>& files, int maxConcurrent) {
        std::atomic<std::size_t> next{0};
        // At least one worker and no more than there are files; a maxConcurrent of zero or less is
        // treated as one.
        std::size_t workers = std::min<std::size_t>(files.size(), std::size_t(std::max(1, maxConcurrent)));
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < workers; ++i) {
            threads.emplace_back([&] {
                // The shared counter hands each index to exactly one worker. Once abandon_ is set,
                // workers take no further files.
                for (std::size_t index = next++; index < files.size() && !abandon_; index = next++) {
                    try {
                        fetchOne(*files[index]);
                    } catch (const HubError& error) {
                        // Exceptions are turned into a stored error here, because one that leaves
                        // a thread function terminates the program.
                        fail(error);
                    } catch (const std::exception& error) {
                        fail(HubError(HubError::Kind::io,
                                      std::string("The model download failed: ") + error.what() + "."));
                    }
                }
            });
        }
        for (auto& thread : threads) thread.join();
        // Reading the error needs no lock, as the joins above have ended the threads that could
        // write it.
        if (firstError_) throw *firstError_;
    }

private:
    // Keeps the first error and tells the other workers to stop. Later errors are dropped, since
    // they are often just a consequence of that stop.
    void fail(HubError error) {
        std::lock_guard lock(errorMutex_);
        if (!firstError_) firstError_ = std::move(error);
        abandon_ = true;
    }

    std::string describe(const HubFile& file) const {
        return "'" + file.path + "' of '" + plan_.repository.text() + "'";
    }

    std::string url(const HubFile& file) const {
        return options_.endpoint + "/" + URLEscaping::component(plan_.repository.nameSpace) + "/" +
               URLEscaping::component(plan_.repository.name) + "/resolve/" + URLEscaping::component(plan_.commit) +
               "/" + URLEscaping::path(file.path);
    }

    void fetchOne(const HubFile& file) {
        fs::path blob = blobs_ / file.blobName;
        fs::path partial = partialPath(blob);
        // The abandon flag is checked again so that no time goes into hashing a file after another
        // worker has failed.
        if (!transfer(file, partial) || abandon_) return;
        storeVerified(file, partial, blob);
    }

    // Downloads into the partial file, resuming what it holds and retrying network failures;
    // false after a failure (reported) or when abandoned.
    bool transfer(const HubFile& file, const fs::path& partial) {
        std::error_code ec;
        std::string address = url(file);
        FileTransfer t;
        t.progress = &progress_;
        t.abandon = &abandon_;
        std::uint64_t start = sizeIfRegularFile(partial);
        // A partial file larger than the listed size cannot be the beginning of this file, so it
        // is discarded.
        if (file.size && start > *file.size) {
            fs::remove(partial, ec);
            start = 0;
        }
        // For a file of known size, missingBlobs has already put the resumable bytes into the
        // progress total, so reporting begins after them.
        t.counted = file.size ? std::min(start, *file.size) : start;
        // The first try is not a retry: with retries set to 2, up to three requests are made.
        // Later attempts continue from what the earlier ones left in the partial file.
        for (int attempt = 0; attempt <= options_.retries; ++attempt) {
            if (abandon_) return false;
            t.out = std::fopen(partial.c_str(), "ab");
            if (!t.out) {
                fail(HubError(HubError::Kind::io, "Could not write " + partial.string() + " in the model cache."));
                return false;
            }
            t.written = std::uint64_t(std::ftell(t.out));
            t.decided = t.writing = t.failedToWrite = false;
            t.status = 0;
            t.errorBody.clear();
            // A range that starts at the end of the file would be refused with status 416, so a
            // full partial file goes on to the checks without a request. An empty file also ends
            // here: opening it created the zero bytes it needs.
            if (file.size && t.written == *file.size) {
                std::fclose(t.out);
                return true;
            }
            CurlHandle curl;
            t.curl = curl.handle;
            applyCommonOptions(curl.handle, options_);
            curl_easy_setopt(curl.handle, CURLOPT_URL, address.c_str());
            curl_easy_setopt(curl.handle, CURLOPT_WRITEFUNCTION, writeFileChunk);
            curl_easy_setopt(curl.handle, CURLOPT_WRITEDATA, &t);
            curl_easy_setopt(curl.handle, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(curl.handle, CURLOPT_XFERINFOFUNCTION, abandonCheck);
            curl_easy_setopt(curl.handle, CURLOPT_XFERINFODATA, &t);
            // An open-ended range: with 600 bytes on disk, 600- asks for everything from byte 600
            // on. A fresh file sends no range at all.
            std::string range = std::to_string(t.written) + "-";
            if (t.written > 0) curl_easy_setopt(curl.handle, CURLOPT_RANGE, range.c_str());
            char errorText[CURL_ERROR_SIZE] = {0};
            curl_easy_setopt(curl.handle, CURLOPT_ERRORBUFFER, errorText);
            CURLcode code = curl_easy_perform(curl.handle);
            long status = 0;
            // Asked for again because the write callback, which fills t.status, does not run when
            // the answer has no body.
            curl_easy_getinfo(curl.handle, CURLINFO_RESPONSE_CODE, &status);
            // Closing flushes buffered data, so a full disk may show up only here; the result
            // counts as part of writing.
            bool closedCleanly = std::fclose(t.out) == 0;
            // Checked before the curl code, because a failed write also makes libcurl return an
            // error, which would otherwise be retried as a network problem.
            if (t.failedToWrite || !closedCleanly) {
                fail(HubError(HubError::Kind::io, "Could not write " + partial.string() + " in the model cache."));
                return false;
            }
            // An abort through abandonCheck also comes back as a curl error; leaving here keeps it
            // from being retried or reported as a network failure.
            if (abandon_) return false;
            if (code == CURLE_OK && (status == 200 || status == 206)) return true;
            if (code == CURLE_OK && status == 416) {
                // The partial file no longer fits the remote one: start over.
                fs::remove(partial, ec);
                continue;
            }
            // The server answered, but with another status. Such an answer is final and is not
            // retried, in contrast to the connection failures below.
            if (code == CURLE_OK) {
                fail(statusError(status, describe(file), true));
                return false;
            }
            if (attempt == options_.retries) {
                fail(networkError(options_.endpoint, code, errorText));
                return false;
            }
        }
        return true;
    }

    // Checks size and checksum, then moves the partial file into place as the blob.
    void storeVerified(const HubFile& file, const fs::path& partial, const fs::path& blob) {
        std::uint64_t size = sizeIfRegularFile(partial);
        // The partial file is kept when its size is wrong, so a later fetch can resume it.
        if (file.size && size != *file.size) {
            fail(HubError(HubError::Kind::integrity, "The download of " + describe(file) + " is incomplete (" +
                                                         std::to_string(size) + " of " + std::to_string(*file.size) +
                                                         " bytes)."));
            return;
        }
        // With a wrong checksum there is no telling which bytes are bad, so the file is removed
        // and the next fetch starts from nothing.
        if (file.sha256 && sha256HexOfFile(partial) != *file.sha256) {
            std::error_code ec;
            fs::remove(partial, ec);
            fail(HubError(HubError::Kind::integrity,
                          "The download of " + describe(file) + " is corrupted (its checksum does not match)."));
            return;
        }
        try {
            renameDurably(partial, blob);
        } catch (const fs::filesystem_error&) {
            fail(HubError(HubError::Kind::io, "Could not store " + blob.string() + " in the model cache."));
        }
    }

    const HubClient::Options& options_;
    const HubSnapshotPlan& plan_;
    // The path and the other references belong to the caller of run, which must keep them alive
    // until it returns.
    const fs::path& blobs_;
    ProgressAggregator& progress_;
    std::atomic<bool> abandon_{false};
    std::mutex errorMutex_;
    std::optional<HubError> firstError_;
};

// Links every file of the plan into its snapshot folder and records the revision's commit.
void linkSnapshot(const HubSnapshotPlan& plan, const fs::path& repoFolder, const fs::path& blobs) {
    try {
        for (const auto& file : plan.files) linkIntoSnapshot(plan.folder, file, blobs / file.blobName);
        // The ref is written after the links, so a branch or tag is not pointed at a commit whose
        // links could not be made. A revision that is itself the commit needs no ref, because
        // cachedSnapshot finds its folder directly.
        if (plan.revision != plan.commit) writeTextAtomically(repoFolder / "refs" / plan.revision, plan.commit);
    } catch (const fs::filesystem_error& error) {
        throw HubError(HubError::Kind::io, std::string("Could not link the model snapshot: ") + error.what() + ".");
    }
}

}  // namespace

double HubProgress::fraction() const {
    // An empty total counts as done, which also avoids dividing by zero.
    if (totalBytes == 0) return 1.0;
    return std::min(1.0, double(completedBytes) / double(totalBytes));
}

// Shell-style matching against the whole path. Without FNM_PATHNAME a star also matches slashes,
// so *.json selects sub/config.json as well as config.json. The copies supply the terminating zero
// that fnmatch needs.
bool matchesHubPattern(std::string_view path, std::string_view pattern) {
    return fnmatch(std::string(pattern).c_str(), std::string(path).c_str(), 0) == 0;
}

HubClient::HubClient(Options options) : options_(std::move(options)) {
    options_.endpoint = trimmedEndpoint(options_.endpoint);
    initialiseCurlOnce();
}

fs::path HubClient::repositoryFolder(const RepositoryID& repository) const {
    return options_.cacheDirectory / repository.cacheFolderName();
}

// Fetches the repository's file list for one revision into memory and leaves the parsing to
// readHubListing. It throws HubError for an invalid revision, a failed connection, a status
// outside 200 to 299 or an unusable answer.
HubListing HubClient::listFiles(const RepositoryID& repository, std::string_view revision) const {
    validateRevision(revision);
    std::string url = options_.endpoint + "/api/models/" + URLEscaping::component(repository.nameSpace) + "/" +
                      URLEscaping::component(repository.name) + "/revision/" + URLEscaping::component(revision) +
                      "?blobs=true";
    CurlHandle curl;
    std::string body;
    bool tooLarge = false;
    struct Sink {
        std::string* body;
        bool* tooLarge;
    } sink{&body, &tooLarge};
    applyCommonOptions(curl.handle, options_);
    curl_easy_setopt(curl.handle, CURLOPT_URL, url.c_str());
    // A listing is small, so unlike file transfers it gets a fixed limit of two minutes.
    curl_easy_setopt(curl.handle, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(curl.handle, CURLOPT_WRITEDATA, &sink);
    // The plus sign turns the lambda into a plain function pointer; curl_easy_setopt is variadic
    // and could not convert it by itself.
    curl_easy_setopt(
        curl.handle, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) -> size_t {
            auto& s = *static_cast<Sink*>(user);
            if (s.body->size() + size * count > maxListingBytes) {
                *s.tooLarge = true;
                return 0;
            }
            s.body->append(data, size * count);
            return size * count;
        });
    char errorText[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl.handle, CURLOPT_ERRORBUFFER, errorText);
    CURLcode code = curl_easy_perform(curl.handle);
    std::string what = "'" + repository.text() + "' at '" + std::string(revision) + "'";
    // Tested before the curl code: refusing the data makes libcurl report a write error, which
    // would otherwise be presented as a network failure.
    if (tooLarge)
        throw HubError(HubError::Kind::badResponse, "The model hub sent an oversized file list for " + what + ".");
    if (code != CURLE_OK) throw networkError(options_.endpoint, code, errorText);
    long status = 0;
    curl_easy_getinfo(curl.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status >= 300) throw statusError(status, what, false);

    return readHubListing(body, what);
}

// Turns the hub's JSON answer into a listing. The commit id and the file paths are validated
// because they later become paths on disk. A missing or malformed size or checksum is tolerated
// and left unset, whereas a missing commit, file list or file name rejects the whole answer.
HubListing readHubListing(std::string_view body, const std::string& what) {
    // The answer's text is never quoted: the message names the field and the place.
    auto unreadable = [&what](const std::string& problem) {
        return HubError(HubError::Kind::badResponse,
                        "The model hub sent an unreadable file list for " + what + " (" + problem + ").");
    };
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& error) {
        throw unreadable("not JSON at " + ErrorText::jsonPosition(body, error));
    }
    if (!json.is_object()) throw unreadable("not a JSON object");
    auto sha = json.find("sha");
    auto siblings = json.find("siblings");
    if (sha == json.end() || !sha->is_string()) throw unreadable("\"sha\" is missing or not a string");
    if (siblings == json.end() || !siblings->is_array()) throw unreadable("\"siblings\" is missing or not a list");
    HubListing listing;
    listing.commit = sha->get<std::string>();
    if (!isValidCommit(listing.commit)) throw unreadable("\"sha\" is not a commit id");
    for (std::size_t i = 0; i < siblings->size(); ++i) {
        const auto& entry = (*siblings)[i];
        if (!entry.is_object() || !entry.contains("rfilename") || !entry["rfilename"].is_string())
            throw unreadable("\"siblings[" + std::to_string(i) + "].rfilename\" is missing or not a string");
        HubFile file;
        file.path = entry["rfilename"].get<std::string>();
        if (!isSafeRelativePath(file.path)) {
            throw HubError(HubError::Kind::badResponse, "The model hub listed an unsafe file path for " + what + ".");
        }
        if (entry.contains("size") && entry["size"].is_number_unsigned())
            file.size = entry["size"].get<std::uint64_t>();
        if (entry.contains("lfs") && entry["lfs"].is_object()) {
            const auto& lfs = entry["lfs"];
            if (lfs.contains("sha256") && lfs["sha256"].is_string()) {
                auto digest = lfs["sha256"].get<std::string>();
                if (digest.size() == 64 && isHex(digest)) file.sha256 = digest;
            }
            // The entry's own size wins; the one in the lfs object fills in only when that is
            // missing.
            if (!file.size && lfs.contains("size") && lfs["size"].is_number_unsigned()) {
                file.size = lfs["size"].get<std::uint64_t>();
            }
        }
        std::string blobID =
            entry.contains("blobId") && entry["blobId"].is_string() ? entry["blobId"].get<std::string>() : "";
        // The blob name identifies the content, so files and commits with equal content share one
        // blob. The checksum is preferred, then the hub's blob id.
        if (file.sha256) {
            file.blobName = *file.sha256;
        } else if ((blobID.size() == 40 || blobID.size() == 64) && isHex(blobID)) {
            file.blobName = blobID;
        } else {
            // With neither id available, the name is derived from commit and path. The same path
            // in another commit then gets another name, so changed content is not mistaken for a
            // blob already in the cache.
            file.blobName = sha256Hex(listing.commit + "/" + file.path);
        }
        listing.files.push_back(std::move(file));
    }
    return listing;
}

// Finds the snapshot folder for a revision without using the network. An invalid revision gives an
// empty result instead of an error, just like a ref or folder that does not exist.
std::optional<fs::path> HubClient::cachedSnapshot(const RepositoryID& repository, std::string_view revision) const {
    try {
        validateRevision(revision);
    } catch (const HubError&) {
        return std::nullopt;
    }
    fs::path folder = repositoryFolder(repository);
    std::string commit;
    if (looksLikeCommit(revision)) {
        commit = std::string(revision);
    } else {
        std::ifstream in(folder / "refs" / std::string(revision));
        if (!in) return std::nullopt;
        std::getline(in, commit);
        while (!commit.empty() && std::isspace(static_cast<unsigned char>(commit.back()))) commit.pop_back();
        // The ref's content comes from disk and is about to become part of a path, so it has to
        // pass the same check as a commit from the hub.
        if (!isValidCommit(commit)) return std::nullopt;
    }
    fs::path snapshot = folder / "snapshots" / commit;
    std::error_code ec;
    if (!fs::is_directory(snapshot, ec)) return std::nullopt;
    return snapshot;
}

HubSnapshotPlan HubClient::plan(const RepositoryID& repository, std::string_view revision,
                                const std::vector<std::string>& patterns) const {
    HubSnapshotPlan plan;
    plan.repository = repository;
    plan.revision = std::string(revision);
    HubListing listing;
    try {
        listing = listFiles(repository, revision);
    } catch (const HubError& error) {
        // Other errors, such as a refused or missing repository, are passed on even if a cached
        // snapshot exists.
        if (!error.isUnreachable()) throw;
        auto cached = cachedSnapshot(repository, revision);
        if (!cached) throw;
        // An offline plan carries no file list; fetch returns its folder as it is. The commit is
        // recovered from the name of the snapshot folder.
        plan.offline = true;
        plan.folder = *cached;
        plan.commit = cached->filename().string();
        return plan;
    }
    return planListing(repository, revision, std::move(listing), patterns);
}

// Builds a plan from a listing without contacting the hub: it selects files by pattern, settles
// one size per blob and compares those sizes with the cache. An empty pattern list selects every
// file.
HubSnapshotPlan HubClient::planListing(const RepositoryID& repository, std::string_view revision,
                                       HubListing listing, const std::vector<std::string>& patterns) const {
    HubSnapshotPlan plan;
    plan.repository = repository;
    plan.revision = std::string(revision);
    plan.commit = listing.commit;
    plan.folder = repositoryFolder(repository) / "snapshots" / listing.commit;
    fs::path blobs = repositoryFolder(repository) / "blobs";
    const std::string what = "'" + repository.text() + "' at '" + std::string(revision) + "'";
    // Files naming one blob share its bytes on disk and its one transfer, so it is counted once;
    // two sizes for one blob cannot both be true.
    std::map<std::string, std::optional<std::uint64_t>> blobSizes;
    for (auto& file : listing.files) {
        bool wanted = patterns.empty();
        for (const auto& pattern : patterns) wanted = wanted || matchesHubPattern(file.path, pattern);
        if (!wanted) continue;
        auto& size = blobSizes[file.blobName];
        if (size && file.size && *size != *file.size) {
            throw HubError(HubError::Kind::badResponse,
                           "The model hub listed two sizes for one file content of " + what + ".");
        }
        if (!size) size = file.size;
        plan.files.push_back(std::move(file));
    }
    // A size listed for one file applies to the others that share its blob, so all of them carry
    // it from here on.
    for (auto& file : plan.files) file.size = blobSizes[file.blobName];
    auto add = [&what](std::uint64_t& total, std::uint64_t bytes) {
        // Compares with the room that is left, because adding first could wrap around and hide the
        // overflow.
        if (bytes > std::numeric_limits<std::uint64_t>::max() - total) {
            throw HubError(HubError::Kind::badResponse,
                           "The model hub listed file sizes for " + what + " that add up beyond any disk.");
        }
        total += bytes;
    };
    for (const auto& [name, size] : blobSizes) {
        // Blobs of unknown size are left out of both totals, although they will still be fetched.
        if (!size) continue;
        add(plan.totalBytes, *size);
        const fs::path blob = blobs / name;
        std::error_code ec;
        if (fs::is_regular_file(blob, ec) && fs::file_size(blob, ec) == *size) continue;
        // A blob of 1000 bytes with 300 in its partial file adds 700. The minimum keeps the
        // subtraction from wrapping when the partial file is larger than the blob.
        add(plan.missingBytes, *size - std::min(sizeIfRegularFile(partialPath(blob)), *size));
    }
    return plan;
}

// Brings the cache up to the plan and returns the snapshot folder. BlobFetch throws on failure, so
// links and ref are left untouched unless the transfers succeeded; the partial files remain for a
// later call. When no blob is missing, the progress handler is not called at all.
fs::path HubClient::fetch(const HubSnapshotPlan& plan, int maxConcurrent, const ProgressHandler& progress) const {
    if (plan.offline) return plan.folder;
    fs::path repoFolder = repositoryFolder(plan.repository);
    fs::path blobs = repoFolder / "blobs";
    createCacheFolders(repoFolder, blobs, plan.folder);
    MissingBlobs missing = missingBlobs(plan, blobs);
    if (!missing.files.empty()) {
        ProgressAggregator aggregator(plan.totalBytes, progress);
        // Counting the bytes already on disk first makes a resumed download start at its true
        // fraction instead of zero.
        aggregator.add(missing.bytesAlreadyHere);
        BlobFetch(options_, plan, blobs, aggregator).run(missing.files, maxConcurrent);
        aggregator.finish();
    }
    linkSnapshot(plan, repoFolder, blobs);
    return plan.folder;
}

fs::path HubClient::snapshot(const RepositoryID& repository, std::string_view revision,
                             const std::vector<std::string>& patterns, int maxConcurrent,
                             const ProgressHandler& progress) const {
    return fetch(plan(repository, revision, patterns), maxConcurrent, progress);
}

}  // namespace murvel
