// Atomic whole-file writes (temporary name, exclusive create, write, fsync, rename, folder sync).
#include "config/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace {
// Publishes whole files through a temporary, and sweeps up temporaries left by dead processes. An
// AtomicFile goes through open, write or stream, finish and publish, with commit running the last
// two; discard drops an unpublished temporary and resets the object. temporary_name builds the
// names that the two parsers take apart again for remove_dead_temporaries, which asks
// writer_process_gone before it deletes. Writers that bring no counter of their own share this
// one.
std::atomic<unsigned> s_counter{0};

// Returns false so that a failing caller can report and return in one statement.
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
  // Eighteen digits at most keep the number below 10^18, within a signed 64-bit integer; an empty
  // range is refused.
  if (from >= to || to - from > 18) return false;
  for (size_t i = from; i < to; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}


bool ends_with(const std::string& s, const std::string& end) {
  // The name must be longer than the ending: "a.mcr" matches ".mcr", but ".mcr" alone does not.
  return s.size() > end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// "a.cfg" gives ".", "/a.cfg" gives "/", and "/s/a.cfg" gives "/s".
std::string parent_dir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}
}  // namespace

bool writer_process_gone(long pid, const struct stat& st) {
  // kill() takes zero and negative numbers as process groups, so these never count as gone.
  if (pid <= 0) return false;
  // This pid is running by definition, so kill() could not tell an earlier owner apart; the
  // modification time decides, and a time equal to the start counts as this process's own.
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
    // lstat makes a dangling symlink count as taken, and so does an error other than ENOENT.
    if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) return candidate;
  }
  return "";
}

void (*atomic_write_before_rename)(const char* temp_path) = nullptr;

bool AtomicFile::open(const std::string& path, const AtomicWriteOptions& options, std::string* error) {
  // Drops an unfinished earlier file first, so one object can be opened repeatedly.
  discard();
  path_ = path;
  options_ = options;
  write_error_ = 0;
  if (path.empty()) return set_error(error, "cannot write a file with an empty name");
  std::atomic<unsigned>& counter = options.counter ? *options.counter : s_counter;
  const long pid = static_cast<long>(getpid());
  // The pid-only form has one name per process: a leftover of it is this process's own (or a
  // dead one's with the same pid) and is written over.
  const bool single = options.form == TemporaryForm::kPidSuffix;
  // O_EXCL refuses an existing name, so two writers never share a temporary; the pid-only form
  // truncates instead, and O_NOFOLLOW keeps it from writing through a symlink.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (single ? O_TRUNC : O_EXCL);
  const int tries = single ? 1 : std::max(1, options.tries);
  std::string tried;
  int code = EEXIST;
  for (int attempt = 0; attempt < tries && fd_ < 0; ++attempt) {
    tried = temporary_name(path, pid, single ? 0 : counter.fetch_add(1), options.form);
    // A name over the limit uses up an attempt without touching the disk.
    if (options.longest_name && tried.size() > options.longest_name) {
      code = ENAMETOOLONG;
      continue;
    }
    fd_ = ::open(tried.c_str(), flags, options.mode);
    // Only a name already taken is worth another number; other errors, such as a missing folder,
    // end the loop.
    if (fd_ < 0 && (code = errno) != EEXIST) break;
  }
  if (fd_ < 0) return set_error(error, fmt::format("cannot create {}: {}", tried, std::strerror(code)));
  // Set only once the open succeeded, so discard never unlinks a name this object did not open.
  temp_ = tried;
  return true;
}

bool AtomicFile::write(const void* data, size_t size) {
  // The first error sticks: later writes are refused and finish reports it.
  if (fd_ < 0 || write_error_) return false;
  if (stream_) {
    // Once a stream exists, bytes go through it to stay in order with what it has buffered; a disk
    // error may then show only at the flush in finish.
    if (std::fwrite(data, 1, size, stream_) != size) write_error_ = errno ? errno : EIO;
    return write_error_ == 0;
  }
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0 && errno == EINTR) continue;
    // write() may take part of the data: 600 of 1,000 bytes leaves 400 for the next round. A
    // result of 0 is treated as an I/O error, so the loop cannot spin.
    if (n <= 0) {
      write_error_ = n < 0 ? errno : EIO;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

FILE* AtomicFile::stream() {
  // From here the stream owns the descriptor, and fclose closes both. The result is null before
  // open, after a failed write with no stream yet, or when fdopen fails.
  if (!stream_ && fd_ >= 0 && !write_error_) stream_ = ::fdopen(fd_, "wb");
  return stream_;
}

bool AtomicFile::fail(std::string* error, const std::string& what, int code) {
  // Copied because discard clears the name the message needs.
  const std::string temp = temp_;
  discard();
  return set_error(error, fmt::format("cannot {} {}: {}", what, temp, std::strerror(code)));
}

bool AtomicFile::finish(std::string* error) {
  // Lets commit follow an earlier finish and go straight on to publishing.
  if (finished_) return true;
  if (fd_ < 0) return set_error(error, fmt::format("cannot write {}: no temporary file is open", path_));
  // The flush must precede fsync, which covers only data already handed to the kernel; ferror
  // catches failures of callers that print to the stream directly.
  if (stream_ && !write_error_ && (std::fflush(stream_) != 0 || std::ferror(stream_))) write_error_ = errno ? errno : EIO;
  if (write_error_) return fail(error, "write", write_error_);
  if (::fsync(fd_) != 0) return fail(error, "sync", errno);
  const int closed = stream_ ? std::fclose(stream_) : ::close(fd_);
  const int close_error = errno;
  // Cleared before the result is checked, because fail calls discard, which would otherwise close
  // the file a second time.
  stream_ = nullptr;
  fd_ = -1;
  if (closed != 0) return fail(error, "close", close_error);
  finished_ = true;
  return true;
}

bool AtomicFile::publish(std::string* error) {
  if (!finished_) return set_error(error, fmt::format("cannot replace {}: its temporary is not finished", path_));
  if (options_.before_rename) options_.before_rename(temp_.c_str());
  if (atomic_write_before_rename) atomic_write_before_rename(temp_.c_str());
  if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    // Saved first, since the unlink in discard can overwrite errno.
    const int code = errno;
    discard();
    return set_error(error, fmt::format("cannot replace {}: {}", path_, std::strerror(code)));
  }
  // The temporary name no longer exists after the rename; clearing it leaves discard and the
  // destructor nothing to unlink.
  temp_.clear();
  finished_ = false;
  // Make the rename itself durable.
  sync_folder_of(path_);
  return true;
}

bool AtomicFile::commit(std::string* error) { return finish(error) && publish(error); }

void AtomicFile::discard() {
  if (stream_) std::fclose(stream_);
  else if (fd_ >= 0) ::close(fd_);
  stream_ = nullptr;
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
  finished_ = false;
}

bool atomic_write_file(const std::string& path, const void* data, size_t size, const AtomicWriteOptions& options,
                       std::string* error) {
  AtomicFile file;
  if (!file.open(path, options, error)) return false;
  // The result can be ignored: a failed write is remembered and makes commit fail with its reason.
  file.write(data, size);
  return file.commit(error);
}

bool atomic_write_file(const std::string& path, const void* data, size_t size, std::string* error) {
  return atomic_write_file(path, data, size, AtomicWriteOptions{}, error);
}

void (*folder_synced)(const char* dir) = nullptr;

// Best effort: a folder that cannot be opened is passed over without an error, and the hook is not
// called.
void sync_folder_of(const std::string& path) {
  const std::string dir = parent_dir(path);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  ::fsync(dfd);
  ::close(dfd);
  if (folder_synced) folder_synced(dir.c_str());
}

std::string temporary_name(const std::string& path, long pid, unsigned counter, TemporaryForm form) {
  if (form == TemporaryForm::kCounted) return fmt::format("{}.tmp.{}.{}", path, pid, counter);
  if (form == TemporaryForm::kPidSuffix) return fmt::format("{}.{}.tmp", path, pid);
  // The prefix goes between folder and name: "/s/a.cfg" with pid 42 and counter 7 becomes
  // "/s/.corvael-tmp.a.cfg.42.7".
  const size_t slash = path.find_last_of('/');
  const size_t cut = slash == std::string::npos ? 0 : slash + 1;
  return fmt::format("{}{}{}.{}.{}", path.substr(0, cut), kTemporaryPrefix, path.substr(cut), pid, counter);
}

bool parse_temporary_name(const std::string& file, long* pid, std::string* name) {
  const size_t prefix = std::strlen(kTemporaryPrefix);
  if (file.compare(0, prefix, kTemporaryPrefix) != 0) return false;
  // Parsed from the end because the target's name may contain dots: ".corvael-tmp.a.cfg.42.7"
  // yields counter 7, pid 42 and name "a.cfg".
  const size_t last = file.rfind('.');
  if (last == std::string::npos || last <= prefix || !all_digits(file, last + 1, file.size())) return false;
  const size_t mid = file.rfind('.', last - 1);
  // A dot right behind the prefix would mean an empty name, which is refused.
  if (mid == std::string::npos || mid <= prefix || !all_digits(file, mid + 1, last)) return false;
  if (pid) *pid = std::strtol(file.c_str() + mid + 1, nullptr, 10);
  if (name) *name = file.substr(prefix, mid - prefix);
  return true;
}

bool parse_named_temporary(const std::string& file, long* pid, std::string* name) {
  constexpr const char* kTag = ".tmp";
  constexpr size_t kTagSize = 4;
  size_t pid_from = 0, pid_to = 0, name_end = 0;
  // The ending selects the form: "a.mcr.42.tmp" is read here and "a.mcr.tmp.42.7" below, both
  // giving pid 42 and name "a.mcr".
  if (file.size() > kTagSize && file.compare(file.size() - kTagSize, kTagSize, kTag) == 0) {
    // "<name>.<pid>.tmp"
    pid_to = file.size() - kTagSize;
    const size_t dot = file.rfind('.', pid_to - 1);
    if (dot == std::string::npos || dot == 0) return false;
    pid_from = dot + 1;
    name_end = dot;
  } else {
    // "<name>.tmp.<pid>.<n>"
    const size_t last = file.rfind('.');
    if (last == std::string::npos || last == 0 || !all_digits(file, last + 1, file.size())) return false;
    const size_t mid = file.rfind('.', last - 1);
    // The minimum of 5 leaves at least one character of name before ".tmp": in "a.tmp.42.7" mid is
    // 5 and the name is "a".
    if (mid == std::string::npos || mid < kTagSize + 1 || file.compare(mid - kTagSize, kTagSize, kTag) != 0)
      return false;
    pid_from = mid + 1;
    pid_to = last;
    name_end = mid - kTagSize;
  }
  if (!all_digits(file, pid_from, pid_to)) return false;
  if (pid) *pid = std::strtol(file.c_str() + pid_from, nullptr, 10);
  if (name) *name = file.substr(0, name_end);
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
    // The forms without the program's prefix are only taken for the target they are named after.
    if (!parse_temporary_name(file, &pid, &name) && (target.empty() || !parse_named_temporary(file, &pid, &name)))
      continue;
    // "*.mcr" compares the ending of the parsed target name, not of the temporary's own name;
    // without the star the whole name must match.
    if (!target.empty() && !(target[0] == '*' ? ends_with(name, target.substr(1)) : name == target)) continue;
    const std::string path = (dir.empty() ? std::string(".") : dir) + "/" + file;
    struct stat st;
    // lstat keeps symlinks from passing as regular files, and its modification time is what
    // writer_process_gone compares for this process's own pid.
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

// "/s/a.cfg" sweeps "/s" for temporaries of "a.cfg"; a bare name sweeps the current folder.
int remove_dead_temporaries_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return remove_dead_temporaries(".", path);
  return remove_dead_temporaries(parent_dir(path), path.substr(slash + 1));
}
