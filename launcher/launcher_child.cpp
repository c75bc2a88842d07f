// Code-generator children and their progress protocol.
#include "launcher/launcher_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "core/hash.h"
#include "host/bios_setup.h"
#include "launcher/launcher_toolchain.h"

namespace {

// The flag stays set until codegen_clear_cancel runs, and no job here resets it on entry. With it
// still set, spawn_codegen stops its new child before reading any output. It is atomic, so the
// request may come from another thread than the one running the job.
std::atomic<bool> g_cancel{false};

using Clock = std::chrono::steady_clock;

// Truncating copy that ends the result with a NUL whenever dest has room: with size 4, "abcdef"
// becomes "abc". Null text gives an empty string. memmove allows text to lie inside dest. The cut
// counts bytes, so unlike cut_utf8 it may split a character.
void copy(char* dest, size_t size, const char* text) {
  if (!dest || !size) return;
  const size_t n = text ? strnlen(text, size - 1) : 0;
  if (n) std::memmove(dest, text, n);
  dest[n] = 0;
}

void report(CodegenProgressFn progress, void* user, const char* text, float fraction) {
  if (progress) progress(user, text, fraction);
}

// Non-blocking check that also collects the exit status, after which the pid must not be waited
// for again. On the "not our child" path status is left as the caller set it.
bool reaped(pid_t pid, int* status) {
  for (;;) {
    const pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return true;  // not our child any more
    return false;
  }
}

// Each continuation byte carries six bits under the 0x80 mark, and the lead byte holds the rest.
// U+00E9 becomes C3 A9, and U+20AC becomes E2 82 AC. Surrogates must be replaced before the call,
// as progress_string does, because they are not filtered here.
void append_utf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back((char)cp);
  } else if (cp < 0x800) {
    out->push_back((char)(0xC0 | (cp >> 6)));
    out->push_back((char)(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back((char)(0xE0 | (cp >> 12)));
    out->push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back((char)(0x80 | (cp & 0x3F)));
  } else {
    out->push_back((char)(0xF0 | (cp >> 18)));
    out->push_back((char)(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back((char)(0x80 | (cp & 0x3F)));
  }
}

// Needs no length check: a NUL is not a hex digit, so a text shorter than four digits fails before
// the loop reads past its end. On failure *v is left untouched.
bool hex4(const char* p, uint32_t* v) {
  uint32_t x = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    x = x * 16 + (uint32_t)d;
  }
  *v = x;
  return true;
}

// Where the value of "key": starts (after optional spaces), or null.
const char* value_of(const char* line, const char* key) {
  // The closing quote and colon are part of the pattern, so the key "pct" does not match inside a
  // longer key, and a space before the colon prevents a match. The first occurrence in the line
  // wins.
  const std::string pattern = std::string("\"") + key + "\":";
  const char* p = std::strstr(line, pattern.c_str());
  if (!p) return nullptr;
  p += pattern.size();
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// Cuts at a character boundary so that a cut never leaves half a UTF-8 sequence.
void cut_utf8(std::string* s, size_t limit) {
  if (s->size() <= limit) return;
  // When the first dropped byte is a continuation byte, the cut moves back to the lead byte and
  // drops the whole character. For the bytes 61 62 63 C3 A9 and limit 4, n goes from 4 to 3 and
  // "abc" remains.
  size_t n = limit;
  while (n > 0 && ((unsigned char)(*s)[n] & 0xC0) == 0x80) --n;
  s->resize(n);
}

// What is kept of a child's output for its failure message. spawn_codegen prefers last_error and
// falls back to last_line; both hold only the most recent match.
struct RunRecord {
  std::string last_line;
  std::string last_error;
};

bool error_words(const char* text) {
  // Some words lack their first letter so that one entry covers both spellings: "rror" finds
  // "Error" and "error", and "ailed" finds "Failed" and "failed". The test is a plain substring
  // search.
  static const char* const kWords[] = {"rror", "ailed", "FAILED", "Traceback", "fatal", "Fatal"};
  for (const char* w : kWords)
    if (std::strstr(text, w)) return true;
  return false;
}

// Takes one line without its newline. A line starting with '{' is treated as a protocol event;
// anything else is plain tool output, which feeds the record but never reaches the progress
// callback.
void handle_line(const char* line, CodegenProgressFn progress, void* user, RunRecord* rec) {
  if (!line[0]) return;
  if (line[0] != '{') {
    rec->last_line = line;
    cut_utf8(&rec->last_line, 479);
    if (error_words(line)) rec->last_error = rec->last_line;
    return;
  }
  char event[64] = {0};
  // The limits given to progress_string are one less than the buffer, because it writes the
  // terminator after up to limit bytes.
  progress_string(line, "event", event, 63);
  if (!std::strcmp(event, "result")) {
    char bin[1400];
    // The reported directory is stored only if it exists at this moment, so a bad report leaves
    // the earlier value in place.
    if (progress_string(line, "toolchain_bin", bin, 1399) && bin[0] && is_directory(bin)) {
      CodegenHostState& st = codegen_state();
      copy(st.reported_toolchain_bin_dir, sizeof st.reported_toolchain_bin_dir, bin);
      // Later children see it in their environment; the process environment stays as it is.
      path_parent_dir(st.child_toolchain_dir, sizeof st.child_toolchain_dir, bin);
    }
  }
  char message[240] = {0};
  progress_string(line, "message", message, 239);
  if (progress) {
    if (!std::strcmp(event, "phase")) {
      char phase[64] = {0};
      progress_string(line, "phase", phase, 63);
      // A phase event shows its message, else its phase name, else a null text, so the callback
      // has to cope with null. A missing "pct" arrives as -1, the same value that log and error
      // events pass below.
      const char* text = message[0] ? message : (phase[0] ? phase : nullptr);
      progress(user, text, (float)progress_number(line, "pct"));
    } else if ((!std::strcmp(event, "log") || !std::strcmp(event, "error")) && message[0]) {
      progress(user, message, -1.0f);
    }
  }
  // The message is decoded a second time with a larger limit: the callback gets at most 239 bytes,
  // while the record for the final error text keeps up to 479.
  char long_message[480] = {0};
  if (!progress_string(line, "message", long_message, 479) || !long_message[0]) return;
  rec->last_line = long_message;
  // An error event counts as an error whatever its wording; for other events the words decide.
  if (!std::strcmp(event, "error")) {
    rec->last_error = long_message;
    return;
  }
  if (error_words(long_message)) rec->last_error = long_message;
}

std::string exe_dir_of_state() {
  // An unknown executable path gives an empty string, which the callers skip as a search folder.
  const CodegenHostState& st = codegen_state();
  if (!st.product_exe_path[0]) return std::string();
  char dir[1100];
  path_parent_dir(dir, sizeof dir, st.product_exe_path);
  return dir;
}

// A retail BIOS file qualifies when it is exactly 524,288 bytes with the accepted CRC-32.
bool retail_bios_file(const char* path) {
  struct stat sb;
  // The type and size are checked before opening, so a pipe or a large unrelated file is never
  // read. stat follows symbolic links, so a link to a fitting file qualifies.
  if (stat(path, &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size != 524288) return false;
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  std::vector<unsigned char> data(524288);
  const bool read = std::fread(data.data(), 1, data.size(), f) == data.size();
  std::fclose(f);
  return read && crc32_buffer(data.data(), data.size()) == kReferenceBiosCrc;
}

constexpr const char* kNoPython =
    "No usable Python. Install the portable toolchain step (includes CPython under python/), or set QUELLON_PYTHON.";

// The project root and the native build tools, with the progress line and the message of each.
bool native_tools_ready(CodegenProgressFn progress, void* user, char* message, size_t message_size) {
  // The root is checked first because it costs nothing, while the probe follows only after the
  // user has been shown a progress line. message is written only on failure.
  if (!codegen_state().project_root[0]) {
    copy(message, message_size, "Project root is not available.");
    return false;
  }
  report(progress, user, "Checking native build tools…", 0.02f);
  if (probe_native_build_tools()) return true;
  copy(message, message_size, kNativeToolsMissing);
  return false;
}

}  // namespace

void codegen_handle_progress_line(const char* line, CodegenProgressFn progress, void* user, std::string* last_line,
                                  std::string* last_error) {
  // The caller's strings are loaded first and written back afterwards, so a line that changes
  // neither leaves both as they were. Null strings are allowed, and a null line counts as an empty
  // one.
  RunRecord rec;
  if (last_line) rec.last_line = *last_line;
  if (last_error) rec.last_error = *last_error;
  handle_line(line ? line : "", progress, user, &rec);
  if (last_line) *last_line = rec.last_line;
  if (last_error) *last_error = rec.last_error;
}

// ---- cancel ------------------------------------------------------------------------------------

void codegen_request_cancel() { g_cancel.store(true); }
void codegen_clear_cancel() { g_cancel.store(false); }
bool codegen_cancel_requested() { return g_cancel.load(); }

// ---- child processes ---------------------------------------------------------------------------

int child_spawn(const char* const* argv, char* const* envp, pid_t* pid, int* out_fd) {
  // Returns 0 or an errno value. On success the caller must reap *pid and, if it passed out_fd,
  // close the descriptor it received.
  if (!argv || !argv[0] || !pid) return EINVAL;
  int fds[2] = {-1, -1};
  // Both pipe ends are close-on-exec so that other children do not inherit them; a stray copy of
  // the write end would delay the end of output. The copies that dup2 makes for 1 and 2 lose that
  // flag and survive the exec.
  if (out_fd && pipe2(fds, O_CLOEXEC) != 0) return errno;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_fd) {
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // Without a pipe both output streams go to /dev/null. Descriptor 1 has to be opened before it
    // can be duplicated to 2, as the actions run in the order they were added.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  // Its own process group, so that a cancel reaches everything it starts; default signals.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Group 0 means a new group whose id equals the child's pid. child_stop_group relies on this
  // when it signals -pid.
  posix_spawnattr_setpgroup(&at, 0);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setsigdefault(&at, &all);
  // The group, mask and default-signal settings above take effect only when their flags are set
  // here.
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  extern char** environ;
  const int rc = posix_spawnp(pid, argv[0], &fa, &at, const_cast<char* const*>(argv), envp ? envp : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  if (out_fd) {
    // The parent must drop its own write end, or read would never report the end of the output
    // after the child has exited.
    close(fds[1]);
    if (rc != 0) close(fds[0]);
    else *out_fd = fds[0];
  }
  return rc;
}

void child_stop_group(pid_t pid) {
  // Guards the negation below: kill with 0 would signal the launcher's own process group.
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  int status = 0;
  const auto until = Clock::now() + std::chrono::seconds(3);
  // Up to 3 s for the child and what it started to end on their own.
  bool gone = reaped(pid, &status);
  // Signal 0 only tests whether the group still has members. The child is reaped inside the loop
  // because an exited but unreaped leader still counts as one, which would keep the loop waiting
  // the full time.
  while ((!gone || kill(-pid, 0) == 0) && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!gone) gone = reaped(pid, &status);
  }
  // What is left of the group (the child, or what it started and left behind) is killed.
  if (kill(-pid, 0) == 0) kill(-pid, SIGKILL);
  // A child not yet reaped must still be collected, or it would remain as a zombie. The wait can
  // block, but the group has just been sent SIGKILL.
  if (!gone)
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Returns the raw wait status, to be read with the WIFEXITED family, or -1 after a timeout, a
// cancel or a waitpid error. A negative timeout waits without limit. On timeout or cancel the
// whole group is stopped before returning.
int child_wait(pid_t pid, int timeout_ms, bool cancellable) {
  const auto start = Clock::now();
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    const bool late = timeout_ms >= 0 && Clock::now() - start > std::chrono::milliseconds(timeout_ms);
    if (late || (cancellable && codegen_cancel_requested())) {
      child_stop_group(pid);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Returns the exit code, or -1 for everything else: a failed start, a timeout, a cancel or death
// by a signal. The child's output is discarded.
int child_run(const char* const* argv, char* const* envp, int timeout_ms, bool cancellable) {
  pid_t pid = 0;
  if (child_spawn(argv, envp, &pid, nullptr) != 0) return -1;
  const int status = child_wait(pid, timeout_ms, cancellable);
  if (status < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// ---- progress protocol -------------------------------------------------------------------------

bool progress_string(const char* line, const char* key, char* out, size_t limit) {
  // Cleared before anything can fail, so callers may ignore the result and test out[0]. The return
  // value says only that the key has a string value; that string may be empty.
  if (out && limit) out[0] = 0;
  const char* p = line ? value_of(line, key) : nullptr;
  if (!p || *p != '"') return false;
  ++p;
  std::string v;
  // A missing closing quote is tolerated: the text up to the end of the line is taken as the
  // value.
  while (*p && *p != '"') {
    if (*p != '\\') {
      v.push_back(*p++);
      continue;
    }
    if (!p[1]) {  // a backslash at the very end stays
      v.push_back('\\');
      break;
    }
    const char c = p[1];
    p += 2;
    switch (c) {
      case 'n': v.push_back('\n'); break;
      case 't': v.push_back('\t'); break;
      case 'r': v.push_back('\r'); break;
      case 'b': v.push_back('\b'); break;
      case 'f': v.push_back('\f'); break;
      case 'u': {
        uint32_t cp = 0;
        if (!hex4(p, &cp)) {
          v.push_back('u');
          break;
        }
        p += 4;
        // Characters above U+FFFF arrive as two escapes. For D83D DE00 the sum is 0x10000 + 0xF400
        // + 0x200 = 0x1F600. A high half without its partner becomes U+FFFD, and whatever follows
        // is then decoded on its own.
        if (cp >= 0xD800 && cp < 0xDC00) {
          uint32_t lo = 0;
          if (p[0] == '\\' && p[1] == 'u' && hex4(p + 2, &lo) && lo >= 0xDC00 && lo < 0xE000) {
            p += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        if (cp == 0) cp = 0xFFFD;  // a NUL would end the text early
        append_utf8(&v, cp);
        break;
      }
      default: v.push_back(c); break;
    }
  }
  // limit does not include the terminator, so out must have room for limit + 1 bytes.
  cut_utf8(&v, limit);
  if (out && limit) {
    std::memcpy(out, v.data(), v.size());
    out[v.size()] = 0;
  }
  return true;
}

// Gives -1 when the key is missing or its value does not start with a number, so a real value of
// -1 cannot be told apart from a missing one.
double progress_number(const char* line, const char* key) {
  const char* p = line ? value_of(line, key) : nullptr;
  if (!p) return -1.0;
  char* end = nullptr;
  const double v = std::strtod(p, &end);
  return end == p ? -1.0 : v;
}

// Runs one generator command to its end, feeding its output to handle_line. Returns 1 only for
// exit code 0; otherwise 0 with message filled in. argv must end with a null pointer, and label
// names the command in the messages.
int spawn_codegen(const char* const* argv, CodegenProgressFn progress, void* user, char* message, size_t message_size,
                  const char* label) {
  CodegenEnv env;
  env.build(nullptr);
  pid_t pid = 0;
  int fd = -1;
  const int rc = child_spawn(argv, env.envp(), &pid, &fd);
  if (rc != 0) {
    std::snprintf(message, message_size, "Failed to spawn %s: %s", label, std::strerror(rc));
    return 0;
  }
  RunRecord rec;
  // Holds output that has no newline yet, since a read can end anywhere: "ab\ncd" followed by
  // "ef\n" yields the lines "ab" and "cdef".
  std::string pending;
  char buf[4096];
  bool cancelled = false;
  for (;;) {
    if (codegen_cancel_requested()) {
      cancelled = true;
      break;
    }
    pollfd pfd{fd, POLLIN, 0};
    // The 100 ms limit lets the loop return to the cancel check while the child prints nothing.
    const int pr = poll(&pfd, 1, 100);
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) break;
    if (pr == 0) continue;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that every holder of the write end has closed it, including processes the child
    // started.
    if (n <= 0) break;
    pending.append(buf, (size_t)n);
    size_t start = 0;
    for (;;) {
      const size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      std::string line = pending.substr(start, nl - start);
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      handle_line(line.c_str(), progress, user, &rec);
      start = nl + 1;
    }
    pending.erase(0, start);
    // A line longer than a read limit is handled in pieces.
    if (pending.size() > 16383) {
      handle_line(pending.substr(0, 16383).c_str(), progress, user, &rec);
      pending.erase(0, 16383);
    }
  }
  // Output may end without a newline, and that last piece is often the error text. After a cancel
  // it is dropped, because the message is fixed anyway.
  if (!cancelled && !pending.empty()) {
    while (!pending.empty() && (pending.back() == '\r' || pending.back() == '\n')) pending.pop_back();
    handle_line(pending.c_str(), progress, user, &rec);
  }
  close(fd);
  int status = 0;
  if (cancelled) {
    child_stop_group(pid);
    std::snprintf(message, message_size, "%s cancelled.", label);
    return 0;
  }
  // The output ended; the child gets a bounded time to exit (a cancel still cuts it short).
  status = child_wait(pid, 60000, true);
  if (status < 0) {
    std::snprintf(message, message_size, codegen_cancel_requested() ? "%s cancelled." : "%s did not exit.", label);
    return 0;
  }
  const std::string& detail = rec.last_error.empty() ? rec.last_line : rec.last_error;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 1;
  // A child ended by a signal has no exit code and is reported as exit 1. Only a genuine exit code
  // 3 selects the disc verification text.
  const long code = WIFEXITED(status) ? (long)WEXITSTATUS(status) : 1;
  if (WIFEXITED(status) && code == 3) {
    if (detail.empty()) std::snprintf(message, message_size, "Disc verification failed (wrong dump).");
    else std::snprintf(message, message_size, "Disc verification failed: %s", detail.c_str());
  } else if (detail.empty()) {
    std::snprintf(message, message_size, "%s failed (exit %ld).", label, code);
  } else {
    std::snprintf(message, message_size, "%s failed (exit %ld): %s", label, code, detail.c_str());
  }
  return 0;
}

// ---- job callbacks -----------------------------------------------------------------------------

std::string codegen_find_retail_bios() {
  const CodegenHostState& st = codegen_state();
  static const char* const kNames[] = {"SCPH1001.BIN", "scph1001.bin", "SCPH-1001.BIN", "scph-1001.bin"};
  static const char* const kSubs[] = {"bios", "", "system", "firmware", "corvael/bios", "corvael-v4/bios"};
  const std::string starts[2] = {st.project_root, exe_dir_of_state()};
  for (const std::string& start : starts) {
    if (start.empty()) continue;
    char dir[1100];
    copy(dir, sizeof dir, start.c_str());
    for (int up = 0; up < 6; ++up) {
      for (const char* sub : kSubs) {
        char folder[1100];
        if (sub[0]) {
          if (!path_join(folder, sizeof folder, dir, sub)) continue;
        } else {
          copy(folder, sizeof folder, dir);
        }
        for (const char* name : kNames) {
          char path[1100];
          if (path_join(path, sizeof path, folder, name) && retail_bios_file(path)) return path;
        }
      }
      char parent[1100];
      path_parent_dir(parent, sizeof parent, dir);
      // A parent equal to the folder itself means the top was reached, so climbing further would
      // only repeat the same search.
      if (!std::strcmp(parent, dir)) break;
      copy(dir, sizeof dir, parent);
    }
  }
  return std::string();
}

// Returns 1 with the disc path in out, or 0 with the reason in message. The checks run from cheap
// to costly, so the generator starts only after the root proved writable and an interpreter was
// found.
int codegen_generate(const char* disc, char* out, size_t out_size, char* message, size_t message_size,
                     CodegenProgressFn progress, void* user) {
  CodegenHostState& st = codegen_state();
  if (!st.codegen_available) {
    copy(message, message_size, "Local codegen tools are not available.");
    return 0;
  }
  if (!disc || !disc[0]) {
    copy(message, message_size, "No disc selected.");
    return 0;
  }
  char probe[1100];
  bool writable = path_join(probe, sizeof probe, st.project_root, ".corvael_write_probe");
  if (writable) {
    // Creating a real file tests what permission bits alone would not show, such as a read-only
    // mount. O_NOFOLLOW makes the open fail on a symbolic link of that name instead of truncating
    // its target.
    const int fd = open(probe, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    writable = fd >= 0;
    if (fd >= 0) {
      close(fd);
      unlink(probe);
    }
  }
  if (!writable) {
    std::snprintf(message, message_size,
                  "The install folder is not writable: %s. Move the game folder somewhere writable (e.g. your user "
                  "folder) or fix its permissions, then retry.",
                  st.project_root);
    return 0;
  }
  st.toolchain_bin_dir[0] = 0;
  if (!find_python()) {
    // When the tools answer, only the interpreter is missing (a second search would find nothing new).
    if (native_tools_ready(progress, user, message, message_size)) copy(message, message_size, kNoPython);
    return 0;
  }
  report(progress, user, "Starting corvael generate…", 0.02f);
  // The disc set is recorded first when the project names a script for it.
  if (st.recorded_disc_count > 1 && st.python[0] && st.cli_path[0] && st.game_config_path[0]) {
    char cli_dir[1100], script[1100];
    path_parent_dir(cli_dir, sizeof cli_dir, st.cli_path);
    if (path_join(script, sizeof script, cli_dir, "tools/new_project_layout/update_disc_set.py") &&
        is_regular_file(script)) {
      std::vector<const char*> args = {st.python, script, "--game-toml", st.game_config_path};
      bool usable = true;
      size_t total = 0;
      // At most eight discs are passed, and a single blank entry cancels the recording step as a
      // whole. The length sum counts three extra bytes per argument; above 4095 the step is
      // skipped too, and generation goes on without it.
      for (int i = 0; i < st.recorded_disc_count && i < 8; ++i) {
        if (!st.recorded_discs[i][0]) usable = false;
        args.push_back(st.recorded_discs[i]);
      }
      for (const char* a : args) total += std::strlen(a) + 3;
      if (usable && total <= 4095) {
        report(progress, user, "Recording the disc set…", 0.03f);
        args.push_back(nullptr);
        CodegenEnv env;
        env.build(nullptr);
        if (child_run(args.data(), env.envp(), 120000, true) != 0)
          report(progress, user, "Could not record every disc — continuing with the boot disc.", 0.03f);
      }
    }
  }
  // Needed because child_run gives -1 for a cancel as well as for a failure, and a failed
  // recording alone does not end the job.
  if (codegen_cancel_requested()) {
    copy(message, message_size, "corvael generate cancelled.");
    return 0;
  }
  std::string bios_text;
  char resolved[1100];
  if (st.staged_bios_path[0]) {
    if (!resolve_remembered_path(resolved, st.staged_bios_path)) {
      std::snprintf(message, message_size, "Staged BIOS not found: %s", st.staged_bios_path);
      return 0;
    }
    bios_text = resolved;
  } else if (!st.bios_choice_made) {
    const std::string dirs[3] = {st.project_root, exe_dir_of_state(), "."};
    // Set as soon as a bios.cfg exists, even if its path no longer resolves. The automatic search
    // below then stays off, so a recorded choice is never replaced by a found file.
    bool any_cfg = false;
    for (const std::string& d : dirs) {
      char path[1100], line[1100];
      if (d.empty() || !path_join(path, sizeof path, d.c_str(), "bios.cfg") || !is_regular_file(path)) continue;
      any_cfg = true;
      if (read_first_line(path, line, sizeof line) && resolve_remembered_path(resolved, line)) {
        bios_text = resolved;
        break;
      }
    }
    if (!any_cfg) {
      const std::string found = codegen_find_retail_bios();
      if (!found.empty()) {
        char abs[1100];
        if (!resolve_remembered_path(abs, found.c_str())) copy(abs, sizeof abs, found.c_str());
        copy(st.staged_bios_path, sizeof st.staged_bios_path, abs);
        // Writing the file to each known folder makes the next run find a recorded choice instead
        // of searching again.
        for (const std::string& d : dirs) {
          char path[1100];
          if (!d.empty() && path_join(path, sizeof path, d.c_str(), "bios.cfg")) write_line_file(path, abs);
        }
        std::fprintf(stderr, "corvael-codegen: setup adopted retail BIOS %s\n", abs);
        bios_text = abs;
      }
    }
  }
  codegen_write_selection(nullptr, disc, bios_text.c_str());
  std::string bios_arg;
  if (st.staged_bios_path[0] && resolve_remembered_path(resolved, st.staged_bios_path)) bios_arg = resolved;
  std::fprintf(stderr, "corvael-codegen: generate disc=%s bios=%s\n", disc,
               bios_arg.empty() ? "(OpenBIOS)" : bios_arg.c_str());
  const char* rel = codegen_game_dispatch_relpath();
  const char* slash = std::strrchr(rel, '/');
  // Only the file name is passed on: a relative path like "a/b.c" gives "b.c".
  const std::string marker = slash ? slash + 1 : rel;
  // The list stores bare pointers into the state, marker and bios_arg, so none of these strings
  // may change or go out of scope before spawn_codegen returns.
  std::vector<const char*> args = {st.python,      st.cli_path, "generate", "--project-root", st.project_root,
                                   "--config",     st.config_path, "--disc", disc};
  if (!bios_arg.empty()) {
    args.push_back("--bios");
    args.push_back(bios_arg.c_str());
  }
  args.push_back("--gen-marker");
  args.push_back(marker.c_str());
  // The generator is looked for in the configured build folder first (when there is one).
  codegen_resolve_build_dir();
  if (st.build_dir[0] && is_directory(st.build_dir)) {
    args.push_back("--build-dir");
    args.push_back(st.build_dir);
  }
  args.push_back("--json-progress");
  args.push_back(nullptr);
  if (!spawn_codegen(args.data(), progress, user, message, message_size, "corvael generate")) return 0;
  // The stamp holds the Unix time in seconds and is written only after a successful run, so a
  // failed or cancelled one leaves the previous stamp alone.
  char stamp_path[1100];
  if (path_join(stamp_path, sizeof stamp_path, st.project_root, ".corvael_last_generate")) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%lld", (long long)std::time(nullptr));
    write_line_file(stamp_path, stamp);
  }
  copy(out, out_size, disc);
  report(progress, user, "Generate complete", 1.0f);
  return 1;
}

// Shared body of the plain rebuild and the FMV optimisation. Optimising requires generated sources
// and an existing disc file; a plain rebuild accepts a null or empty disc and leaves out the
// option. On success out receives the executable's path, not the disc's.
int codegen_run_build(const char* disc, bool optimise, char* out, size_t out_size, char* message, size_t message_size,
                      CodegenProgressFn progress, void* user) {
  CodegenHostState& st = codegen_state();
  if (!st.codegen_available || !st.build_dir[0]) {
    copy(message, message_size, "CMake build environment is not available.");
    return 0;
  }
  if (optimise) {
    if (st.descriptor && !st.project_root[0]) codegen_find_project_root();
    if (codegen_sources_missing(nullptr)) {
      copy(message, message_size, "Generated game C is missing — finish Generate & rebuild in the setup wizard first.");
      return 0;
    }
    if (!disc || !is_regular_file(disc)) {
      copy(message, message_size, "Select a playable disc image before optimizing FMV.");
      return 0;
    }
  }
  if (!native_tools_ready(progress, user, message, message_size)) return 0;
  st.toolchain_bin_dir[0] = 0;
  if (!find_python()) {
    copy(message, message_size, kNoPython);
    return 0;
  }
  report(progress, user, optimise ? "Starting FMV PGO optimize…" : "Starting rebuild (cmake)…", 0.05f);
  std::vector<const char*> args = {st.python,      st.cli_path,      "rebuild",  "--project-root", st.project_root,
                                   "--config",     st.config_path,   "--build-dir", st.build_dir,  "--target",
                                   st.runtime_target, "--exe-basename", st.product_name};
  if (disc && disc[0]) {
    args.push_back("--disc");
    args.push_back(disc);
  }
  if (optimise) {
    // Both variants end with the JSON progress option, since handle_line takes progress only from
    // lines that are events.
    for (const char* a : {"--force-pgo", "--pgo-video", "--json-progress"}) args.push_back(a);
  } else {
    for (const char* a : {"--no-pgo", "--prune-after", "build-intermediates", "--json-progress"}) args.push_back(a);
  }
  args.push_back(nullptr);
  if (!spawn_codegen(args.data(), progress, user, message, message_size,
                     optimise ? "corvael PGO optimize" : "corvael rebuild"))
    return 0;
  // Exit code 0 alone is not accepted as success, because the caller is handed this path as the
  // result.
  if (!is_regular_file(st.product_exe_path)) {
    std::snprintf(message, message_size, "Build succeeded but binary missing: %s", st.product_exe_path);
    return 0;
  }
  copy(out, out_size, st.product_exe_path);
  report(progress, user, optimise ? "FMV optimize complete" : "Build complete", 1.0f);
  return 1;
}

int codegen_rebuild(const char* disc, char* out, size_t out_size, char* message, size_t message_size,
                    CodegenProgressFn progress, void* user) {
  return codegen_run_build(disc, false, out, out_size, message, message_size, progress, user);
}

int codegen_pgo_optimize(const char* disc, char* out, size_t out_size, char* message, size_t message_size,
                         CodegenProgressFn progress, void* user) {
  return codegen_run_build(disc, true, out, out_size, message, message_size, progress, user);
}
