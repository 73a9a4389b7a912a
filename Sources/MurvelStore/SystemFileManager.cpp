#include "MurvelStore/SystemFileManager.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace murvel {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int error = errno) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { close(); }
  int get() const { return fd_; }
  int close() {
    int result = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

void writeAll(int fd, std::span<const std::uint8_t> bytes, const fs::path& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", path);
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::optional<fs::path> SystemFileManager::userDataDirectory() const {
  // A relative value is invalid and ignored, as the XDG base directory rules ask.
  const char* value = std::getenv("XDG_DATA_HOME");
  if (value == nullptr || *value == '\0' || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

fs::path SystemFileManager::homeDirectory() const {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return fs::path(home);
  }
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return fs::path(entry->pw_dir);
  }
  return fs::path("/");
}

bool SystemFileManager::fileExists(const fs::path& path) const { return fs::exists(path); }

void SystemFileManager::removeItem(const fs::path& path) { fs::remove_all(path); }

void SystemFileManager::createDirectory(const fs::path& path) {
  fs::create_directories(path);
  if (!fs::is_directory(path)) fail("create directory", path, ENOTDIR);
}

Bytes SystemFileManager::contents(const fs::path& path) const {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) fail("open", path);
  Bytes bytes;
  std::uint8_t buffer[16384];
  for (;;) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("read", path);
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

void SystemFileManager::writeAtomically(const fs::path& path, std::span<const std::uint8_t> bytes) {
  // The temporary file sits beside the target so that the rename stays on one file
  // system; its leading dot and suffix keep it apart from the store's entry names.
  std::string name = ".";
  name.append(path.filename().string()).append(".XXXXXX");
  std::string pattern = (path.parent_path() / name).string();
  FileDescriptor file(::mkostemp(pattern.data(), O_CLOEXEC));
  if (file.get() < 0) fail("create temporary file", path);
  const fs::path temporary(pattern);
  try {
    writeAll(file.get(), bytes, temporary);
    if (::fsync(file.get()) != 0) fail("sync", temporary);
    if (file.close() != 0) fail("close", temporary);
    if (::rename(temporary.c_str(), path.c_str()) != 0) fail("rename", path);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  // Make the rename itself durable; a failure here leaves a complete file either way.
  FileDescriptor directory(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() >= 0) ::fsync(directory.get());
}

std::shared_ptr<FileManaging> defaultFileManager() {
  static const std::shared_ptr<FileManaging> shared = std::make_shared<SystemFileManager>();
  return shared;
}

}  // namespace murvel
