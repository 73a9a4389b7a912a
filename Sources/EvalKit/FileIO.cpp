#include "EvalKit/FileIO.hpp"

#include "EvalKit/EvalError.hpp"
#include "MurvelBase/AtomicFile.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace murvel {

std::string readWholeFile(const std::string& path, std::string_view what) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        throw EvalFileError(std::string(what) + " " + path + ": is a folder, not a file");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw EvalFileError(std::string(what) + " " + path + ": cannot be read (" + std::strerror(errno) + ")");
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) throw EvalFileError(std::string(what) + " " + path + ": reading failed");
    return buffer.str();
}

void writeWholeFileAtomically(const std::string& path, std::string_view bytes, std::string_view what) {
    try {
        // Keep the mode of the file it replaces (a run file may have been shared on purpose).
        writeFileAtomically(path, bytes, fileModeOr(path, 0644));
    } catch (const std::filesystem::filesystem_error& error) {
        throw EvalFileError(std::string(what) + " " + path + ": cannot be written (" + error.code().message() + ")");
    }
}

}  // namespace murvel
