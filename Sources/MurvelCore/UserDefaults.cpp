#include "MurvelCore/UserDefaults.hpp"

#include "MurvelCore/Unicode.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
  if (found != values_.end()) values_.erase(found);
  return true;
}

namespace {

bool writeAll(int fd, const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

void syncDirectory(const std::filesystem::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

FileUserDefaults::FileUserDefaults(std::filesystem::path file) : file_(std::move(file)) {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;  // no file yet: empty defaults
  std::stringstream buffer;
  buffer << in.rdbuf();
  nlohmann::json parsed = nlohmann::json::parse(buffer.str(), nullptr, false);
  if (parsed.is_object()) {
    values_ = std::move(parsed);
  } else {
    damaged_ = true;
  }
}

std::filesystem::path FileUserDefaults::standardLocation() {
  std::filesystem::path base;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config && config[0] == '/') {
    base = config;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".config";
  } else {
    base = std::filesystem::temp_directory_path();
  }
  return base / "Murvel" / "defaults.json";
}

std::optional<nlohmann::json> FileUserDefaults::value(std::string_view key) const {
  const auto found = values_.find(std::string(key));
  if (found == values_.end()) return std::nullopt;
  return *found;
}

bool FileUserDefaults::setValue(std::string_view key, nlohmann::json value) {
  nlohmann::json previous = values_;
  values_[std::string(key)] = std::move(value);
  if (write()) return true;
  values_ = std::move(previous);
  return false;
}

bool FileUserDefaults::removeValue(std::string_view key) {
  if (!values_.contains(std::string(key))) return true;
  nlohmann::json previous = values_;
  values_.erase(std::string(key));
  if (write()) return true;
  values_ = std::move(previous);
  return false;
}

bool FileUserDefaults::write() {
  std::string bytes;
  try {
    bytes = values_.dump(2);
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  bytes.push_back('\n');

  std::error_code error;
  const std::filesystem::path directory = file_.parent_path();
  std::filesystem::create_directories(directory, error);
  if (error) return false;

  if (damaged_) {
    // Keep what we could not read; the user may want it back.
    std::filesystem::path aside = file_;
    aside += ".damaged";
    std::filesystem::rename(file_, aside, error);
    if (error && std::filesystem::exists(file_)) return false;
    damaged_ = false;
  }

  std::string temporary = (directory / ".defaults-XXXXXX").string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  ::fchmod(fd, 0600);  // the defaults hold the user's own writing prompts
  const bool ok = writeAll(fd, bytes) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(temporary.c_str(), file_.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  syncDirectory(directory);
  return true;
}

}  // namespace murvel
