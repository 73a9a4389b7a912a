/*
 * Replaces files by writing a temporary neighbour and renaming it over the target. The order
 * carries the guarantee: contents and mode are set and synced first, then comes the rename, then
 * the folder sync that makes the new name durable. Each failed step throws through throwFileError,
 * and writeFileAtomically removes its temporary file if anything up to the rename fails.
 * renameDurably follows the same order for a file that is already written.
 */
#include "MurvelBase/AtomicFile.hpp"

#include "MurvelBase/FileDescriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <iterator>
#include <string>
#include <system_error>

namespace murvel {
namespace fs = std::filesystem;

namespace {

fs::path folderOf(const fs::path& path) {
    // A bare file name has an empty parent path, which could not be opened as a folder.
    return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

void syncFile(const fs::path& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) throwFileError("open", path);
    if (::fsync(file.get()) != 0) throwFileError("sync", path);
}

}  // namespace

void syncFolder(const fs::path& folder) {
    FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0) throwFileError("open folder", folder);
    // Some file systems answer EINVAL because they cannot sync a folder; that is not treated as a
    // failure.
    if (::fsync(directory.get()) != 0 && errno != EINVAL) throwFileError("sync folder", folder);
}

mode_t fileModeOr(const fs::path& path, mode_t fallback) {
    struct stat existing {};
    // Any failure of stat gives the fallback, not only a missing file. The mask keeps the set-id
    // and sticky bits along with the nine permission bits.
    return ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : fallback;
}

void writeFileAtomically(const fs::path& path, std::string_view bytes, mode_t mode) {
    const std::string_view pieces[] = {bytes};
    writeFileAtomically(path, pieces, mode);
}

void writeFileAtomically(const fs::path& path, std::span<const std::string_view> pieces, mode_t mode) {
    // The leading dot keeps the temporary file out of listings and apart from entry names.
    std::string pattern = (folderOf(path) / ("." + path.filename().string() + ".XXXXXX")).string();
    // mkostemp replaces the X's inside pattern, so the real name can be read from it only after
    // this call.
    FileDescriptor file(::mkostemp(pattern.data(), O_CLOEXEC));
    if (file.get() < 0) throwFileError("create temporary file", path);
    const fs::path temporary(pattern);
    // Whole chunks at chunk-aligned offsets whatever the pieces' sizes: the page cache then keeps a
    // large file in large pages, which a reader's mapping uses as such.
    constexpr std::size_t chunk = std::size_t(8) << 20;
    try {
        std::size_t piece = 0, at = 0;  // the next byte to write
        for (;;) {
            // writev rejects more than IOV_MAX parts, so a list of many small pieces is written
            // over several rounds.
            iovec parts[IOV_MAX < 64 ? IOV_MAX : 64];
            int count = 0;
            std::size_t gathered = 0;
            // Gathers up to one chunk from the next unwritten byte. Pieces of 5 and 10 MiB give a
            // first write of 5 + 3 MiB and a second of the remaining 7.
            for (std::size_t p = piece, o = at; p < pieces.size() && count < int(std::size(parts)) && gathered < chunk;
                 ++p, o = 0) {
                std::size_t take = std::min(pieces[p].size() - o, chunk - gathered);
                if (take == 0) continue;
                parts[count++] = {const_cast<char*>(pieces[p].data() + o), take};
                gathered += take;
            }
            if (count == 0) break;
            const ssize_t n = ::writev(file.get(), parts, count);
            if (n < 0) {
                if (errno == EINTR) continue;
                throwFileError("write", temporary);
            }
            // writev may write less than asked, so the position moves by n and not by the amount
            // gathered. Empty pieces are stepped over here with a step of 0.
            for (std::size_t left = std::size_t(n); left > 0;) {
                std::size_t step = std::min(left, pieces[piece].size() - at);
                at += step;
                left -= step;
                if (at == pieces[piece].size()) {
                    ++piece;
                    at = 0;
                }
            }
        }
        // mkostemp creates the file readable and writable by its owner only; fchmod sets the exact
        // mode, unaffected by the umask.
        if (::fchmod(file.get(), mode) != 0) throwFileError("set mode", temporary);
        if (::fsync(file.get()) != 0) throwFileError("sync", temporary);
        // Closed by hand, since the destructor would drop an error that must stop the rename.
        if (file.close() != 0) throwFileError("close", temporary);
        if (::rename(temporary.c_str(), path.c_str()) != 0) throwFileError("rename", path);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    // Outside the try block because the temporary name no longer exists once the rename has
    // succeeded.
    syncFolder(folderOf(path));
}

void renameDurably(const fs::path& written, const fs::path& target) {
    syncFile(written);
    if (::rename(written.c_str(), target.c_str()) != 0) throwFileError("rename", target);
    syncFolder(folderOf(target));
}

}  // namespace murvel
