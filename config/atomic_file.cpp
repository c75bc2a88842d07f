// Atomic whole-file writes (temporary name, exclusive create, write, fsync, rename).
#include "config/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace {
std::atomic<unsigned> s_counter{0};

bool set_error(std::string* error, const std::string& msg) {
  if (error) *error = msg;
  return false;
}

std::string parent_dir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}
}  // namespace

void (*atomic_write_before_rename)(const char* temp_path) = nullptr;

bool atomic_write_file(const std::string& path, const void* data, size_t size, std::string* error) {
  if (path.empty()) return set_error(error, "cannot write a file with an empty name");
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = fmt::format("{}.tmp.{}.{}", path, static_cast<long>(getpid()), s_counter.fetch_add(1));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return set_error(error, fmt::format("cannot create {}: {}", tmp, std::strerror(errno)));

  const char* p = static_cast<const char*>(data);
  size_t left = size;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string why = std::strerror(n < 0 ? errno : EIO);
      ::close(fd);
      ::unlink(tmp.c_str());
      return set_error(error, fmt::format("cannot write {}: {}", tmp, why));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    std::string why = std::strerror(errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return set_error(error, fmt::format("cannot sync {}: {}", tmp, why));
  }
  if (::close(fd) != 0) {
    std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return set_error(error, fmt::format("cannot close {}: {}", tmp, why));
  }
  if (atomic_write_before_rename) atomic_write_before_rename(tmp.c_str());
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return set_error(error, fmt::format("cannot replace {}: {}", path, why));
  }
  // Make the rename itself durable.
  int dfd = ::open(parent_dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}
