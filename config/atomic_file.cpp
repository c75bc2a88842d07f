// Atomic whole-file writes (temporary name, exclusive create, write, fsync, rename).
#include "config/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace {
std::atomic<unsigned> s_counter{0};

bool set_error(std::string* error, const std::string& msg) {
  if (error) *error = msg;
  return false;
}

// This process's start, near enough: the static initialisers run before main. Read from the
// coarse clock the file system stamps files with: a file this process writes a moment later may
// carry a time a few milliseconds before the precise clock's reading of its start.
const timespec s_started = [] {
  timespec t{};
  clock_gettime(CLOCK_REALTIME_COARSE, &t);
  return t;
}();

bool all_digits(const std::string& s, size_t from, size_t to) {
  if (from >= to || to - from > 18) return false;
  for (size_t i = from; i < to; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}


std::string parent_dir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}
}  // namespace

bool writer_process_gone(long pid, const struct stat& st) {
  if (pid <= 0) return false;
  if (pid == static_cast<long>(getpid()))
    return st.st_mtim.tv_sec < s_started.tv_sec ||
           (st.st_mtim.tv_sec == s_started.tv_sec && st.st_mtim.tv_nsec < s_started.tv_nsec);
  // EPERM: the process runs under another user; only ESRCH says it is gone.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::string first_free_bad_name(const std::string& path) {
  for (int i = 0; i < 100; ++i) {
    const std::string candidate = path + ".bad" + (i ? "." + std::to_string(i) : std::string());
    struct stat st;
    if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) return candidate;
  }
  return "";
}

void (*atomic_write_before_rename)(const char* temp_path) = nullptr;

bool atomic_write_file(const std::string& path, const void* data, size_t size, std::string* error) {
  if (path.empty()) return set_error(error, "cannot write a file with an empty name");
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = temporary_name(path, static_cast<long>(getpid()), s_counter.fetch_add(1));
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
  sync_folder_of(path);
  return true;
}

void (*folder_synced)(const char* dir) = nullptr;

void sync_folder_of(const std::string& path) {
  const std::string dir = parent_dir(path);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  ::fsync(dfd);
  ::close(dfd);
  if (folder_synced) folder_synced(dir.c_str());
}

std::string temporary_name(const std::string& path, long pid, unsigned counter) {
  const size_t slash = path.find_last_of('/');
  const size_t cut = slash == std::string::npos ? 0 : slash + 1;
  return fmt::format("{}{}{}.{}.{}", path.substr(0, cut), kTemporaryPrefix, path.substr(cut), pid, counter);
}

bool parse_temporary_name(const std::string& file, long* pid, std::string* name) {
  const size_t prefix = std::strlen(kTemporaryPrefix);
  if (file.compare(0, prefix, kTemporaryPrefix) != 0) return false;
  const size_t last = file.rfind('.');
  if (last == std::string::npos || last <= prefix || !all_digits(file, last + 1, file.size())) return false;
  const size_t mid = file.rfind('.', last - 1);
  if (mid == std::string::npos || mid <= prefix || !all_digits(file, mid + 1, last)) return false;
  if (pid) *pid = std::strtol(file.c_str() + mid + 1, nullptr, 10);
  if (name) *name = file.substr(prefix, mid - prefix);
  return true;
}

int remove_dead_temporaries(const std::string& dir, const std::string& target) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return 0;
  int removed = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string file = e->d_name;
    long pid = 0;
    std::string name;
    if (!parse_temporary_name(file, &pid, &name) || (!target.empty() && name != target)) continue;
    const std::string path = (dir.empty() ? std::string(".") : dir) + "/" + file;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !writer_process_gone(pid, st)) continue;
    if (::unlink(path.c_str()) == 0) {
      ++removed;
      std::fprintf(stderr, "corvael: removed %s, an unfinished save of %s left by process %ld, which is gone\n",
                   path.c_str(), name.c_str(), pid);
    }
  }
  ::closedir(d);
  return removed;
}
