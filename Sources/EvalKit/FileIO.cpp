/*
 * Wraps the base library's file reading and atomic writing so that failures surface as
 * EvalFileError. Each message starts with the caller's description of the file and its path,
 * followed by the reason.
 */
#include "EvalKit/FileIO.hpp"

#include "EvalKit/EvalError.hpp"
#include "MurvelBase/AtomicFile.hpp"
#include "MurvelBase/FileRead.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace murvel {

std::string readWholeFile(const std::string& path, std::string_view what) {
    std::error_code ec;
    auto text = readWholeFile(path, ec);
    if (text) return std::move(*text);
    // Folders and read errors get fixed wording; other failures carry the system's own message.
    if (ec == std::errc::is_a_directory) throw EvalFileError(std::string(what) + " " + path + ": is a folder, not a file");
    if (ec == std::errc::io_error) throw EvalFileError(std::string(what) + " " + path + ": reading failed");
    throw EvalFileError(std::string(what) + " " + path + ": cannot be read (" + ec.message() + ")");
}

void writeWholeFileAtomically(const std::string& path, std::string_view bytes, std::string_view what) {
    try {
        // Keep the mode of the file it replaces (a run file may have been shared on purpose).
        writeFileAtomically(path, bytes, fileModeOr(path, 0644));
    } catch (const std::filesystem::filesystem_error& error) {
        // Uses the code's message rather than what(), which may repeat the path. Exceptions of
        // other types pass through unchanged.
        throw EvalFileError(std::string(what) + " " + path + ": cannot be written (" + error.code().message() + ")");
    }
}

}  // namespace murvel
