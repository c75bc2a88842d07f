// The overlay compile back end and its autocompile runs.
#include "overlay/compile_backend.h"

#include "debug/host_timing.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "config/env_table.h"
#include "core/fatal.h"
#include "overlay/capture_store.h"
#include "overlay/overlay_worker.h"
#include "overlay/shard_loader.h"

namespace {

constexpr size_t kTailCap = 8192;
constexpr size_t kLineCap = 1023;

struct AutocompileState {
  std::string command, workdir, cache_dir, captures;
  std::vector<std::string> argv;  // not empty: the command is exec'd as this vector, no shell
  bool initialised = false;
  std::atomic<int> state{0};
  std::atomic<int> last_exit{-1};
  std::atomic<bool> published{false};  // the running generator published shards: rescan now
  std::mutex lock;  // tail, line, bad lines, result, child
  std::string tail;
  char line[kLineCap + 1] = {};
  size_t line_len = 0;
  bool line_overflow = false;
  uint32_t bad_lines = 0;
  bool result_seen = false;
  uint32_t ok = 0, failed = 0, skipped = 0;
  pid_t child = 0;
  std::thread reader;
  uint32_t runs = 0, fails = 0, rescans = 0, consecutive = 0, failed_shards = 0;
  uint64_t next_try_ms = 0;
  std::string degraded;
  bool warned = false;
};
AutocompileState* g_ac = new AutocompileState;  // never destroyed: the reader may outlive main

bool now_ms(uint64_t* out) {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return false;
  *out = uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
  return true;
}

void set_degraded(const char* format, ...) __attribute__((format(printf, 1, 2)));
void set_degraded(const char* format, ...) {
  if (!g_ac->degraded.empty()) return;
  char buf[600];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  g_ac->degraded = buf;
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status) && WTERMSIG(status) >= 1 && WTERMSIG(status) <= 126) return 128 + WTERMSIG(status);
  return -1;
}

void warn_autocompile_failures() {
  AutocompileState& s = *g_ac;
  if (s.warned || s.consecutive < 3) return;
  s.warned = true;
  set_degraded(
      "overlay autocompile failed %u consecutive runs (last exit %d); nothing is being compiled to native code, so "
      "overlay execution stays in the interpreter. Check [runtime] overlay_autocompile_cmd in game.toml: every path "
      "in it must resolve from the process working directory.",
      s.consecutive, s.last_exit.load());
  std::string out;
  {
    std::lock_guard<std::mutex> g(s.lock);
    out = s.tail.size() > 8191 ? s.tail.substr(s.tail.size() - 8191) : s.tail;
  }
  if (out.empty()) out = "    (no output captured)\n";
  else if (out.back() != '\n') out += "\n";
  std::printf(
      "corvael: WARNING: overlay autocompile has failed %u consecutive runs (last exit %d).\n"
      "  Nothing is being compiled to native code, so overlay execution stays in the interpreter and\n"
      "  frame times will be far worse than this build is capable of.\n"
      "  Check [runtime] overlay_autocompile_cmd in game.toml: every path in it must resolve from the\n"
      "  process working directory, and the recompiler and tools/compile_overlays.py it names must exist.\n"
      "  Last compiler output:\n%s",
      s.consecutive, s.last_exit.load(), out.c_str());
  std::fflush(stdout);
}

void failed_run() {
  AutocompileState& s = *g_ac;
  ++s.fails;
  if (s.consecutive < 31) ++s.consecutive;
  const uint64_t delay = autocompile_retry_delay_ms(s.consecutive);
  uint64_t now = 0;
  s.next_try_ms = now_ms(&now) ? now + delay : delay;
  warn_autocompile_failures();
}

// One parsed line of the child's output (under the lock).
void take_line() {
  AutocompileState& s = *g_ac;
  if (s.line_overflow) {
    ++s.bad_lines;
  } else {
    s.line[s.line_len] = 0;
    uint32_t ok, failed, skipped;
    if (std::strncmp(s.line, "PSX_SHARD_PUBLISHED ", 20) == 0) {
      s.published.store(true);
    } else if (parse_shard_result(s.line, &ok, &failed, &skipped)) {
      s.result_seen = true;
      s.ok = ok;
      s.failed = failed;
      s.skipped = skipped;
    }
  }
  s.line_len = 0;
  s.line_overflow = false;
}

void read_compile_output(int fd, pid_t child) {
  AutocompileState& s = *g_ac;
  char chunk[1024];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> g(s.lock);
    for (ssize_t i = 0; i < n; ++i) {
      const char c = chunk[i];
      if (c == '\r') continue;
      if (c == '\n') {
        take_line();
      } else if (s.line_len >= kLineCap) {
        s.line_overflow = true;
      } else {
        s.line[s.line_len++] = c;
      }
    }
    s.tail.append(chunk, size_t(n));
    if (s.tail.size() > kTailCap) s.tail.erase(0, s.tail.size() - kTailCap);
  }
  close(fd);
  int status = 0;
  pid_t w;
  do w = waitpid(child, &status, 0);
  while (w < 0 && errno == EINTR);
  set_exit_child_group(0);
  const int code = w == child ? exit_code_of(status) : -1;
  {
    std::lock_guard<std::mutex> g(s.lock);
    if (s.line_len > 0 || s.line_overflow) {
      ++s.bad_lines;
      s.line_len = 0;
      s.line_overflow = false;
    }
    if (s.child == child) s.child = 0;
  }
  s.last_exit.store(code);
  s.state.store(2);
}

void check_autocompile_interpreter() {
  const std::string& c = g_ac->command;
  std::string word;
  if (!g_ac->argv.empty()) {
    word = g_ac->argv[0];
  } else if (!c.empty() && (c[0] == '"' || c[0] == '\'')) {
    const size_t end = c.find(c[0], 1);
    word = c.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  } else {
    word = c.substr(0, c.find_first_of(" \t"));
  }
  if (word.size() > 1023) word.resize(1023);
  if (word.find('/') == std::string::npos) return;
  struct stat st;
  if (stat(word.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(word.c_str(), X_OK) != 0) {
    set_degraded(
        "overlay autocompile interpreter \"%s\" is missing or not executable; every compile run will fail and overlay "
        "execution will stay in the interpreter.",
        word.c_str());
    std::printf("corvael: overlay autocompile interpreter '%s' is missing or not executable — every compile run will fail.\n",
                word.c_str());
  } else {
    std::printf("corvael: overlay autocompile interpreter: %s\n", word.c_str());
  }
  std::fflush(stdout);
}

const OverlayBackendOps kOps = {"gcc", autocompile_configured, start_autocompile_run, autocompile_running,
                                finish_autocompile_run};
const OverlayBackendOps* g_installed = nullptr;

}  // namespace

uint64_t autocompile_retry_delay_ms(uint32_t n) {
  if (n == 0) return 0;
  if (n > 10) return 300000;
  const uint64_t d = 1000ull << (n - 1);
  return d < 300000 ? d : 300000;
}

int resolve_overlay_backend(const char* requested, bool gcc_available) {
  auto code_of = [](const char* name, int fallback) {
    if (!name) return fallback;
    if (std::strcmp(name, "gcc") == 0) return 1;
    if (std::strcmp(name, "tcc") == 0 || std::strcmp(name, "auto-no-gcc") == 0) return 3;
    if (std::strcmp(name, "auto") == 0) return 0;
    return fallback;
  };
  int code = code_of(requested, 0);
  if (const char* env = env_raw(EnvVar::PSX_OVERLAY_BACKEND); env && *env) code = code_of(env, code);
  if (code == 0) code = gcc_available ? 1 : 3;
  return code;
}

const char* overlay_backend_name(int code) {
  switch (code) {
    case 1: return "gcc";
    case 3: return "tcc";
    case 4: return "auto-no-gcc";
    default: return "auto";
  }
}

bool find_compiler_on_path() {
  static const bool found = [] {
    const char* path = env_raw(EnvVar::PATH);
    if (!path) return false;
    const char* p = path;
    for (;;) {
      const char* end = std::strchr(p, ':');
      const size_t n = end ? size_t(end - p) : std::strlen(p);
      if (n >= 480 && !end) return false;
      if (n > 0 && n < 480) {
        for (const char* cc : {"gcc", "cc", "clang"}) {
          char file[512];
          std::snprintf(file, sizeof file, "%.*s/%s", int(n), p, cc);
          if (FILE* f = std::fopen(file, "rb")) {
            std::fclose(f);
            return true;
          }
        }
      }
      if (!end) return false;
      p = end + 1;
    }
  }();
  return found;
}

int check_overlay_codegen_hash(const char* dir, uint32_t expected) {
  if (!dir || !*dir || expected == 0) return 1;
  char path[1100];
  std::snprintf(path, sizeof path, "%s/overlay_codegen_hash.h", dir);
  FILE* f = std::fopen(path, "rb");
  if (!f) return 1;
  char buf[1024];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* name = std::strstr(buf, "PSX_OVERLAY_CODEGEN_HASH");
  if (!name) return 1;
  const char* p = name + std::strlen("PSX_OVERLAY_CODEGEN_HASH");
  while (*p == ' ' || *p == '\t') ++p;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(p, &end, 0);
  if (end == p) return 1;
  if (uint32_t(v) == expected) return 1;
  set_degraded(
      "stale overlay toolchain: %s names codegen hash 0x%08lx but this runtime was built with 0x%08x, so compiled "
      "shards would land in a cache directory the runtime never reads and every overlay would stay interpreted. "
      "Restage overlay_toolchain/ from the framework this runtime was built against (corvael_cli.py rebuild, or "
      "tools/release_stage.py).",
      path, (unsigned long)v, expected);
  return 0;
}

void set_autocompile_paths(const char* cache_dir, const char* captures_path) {
  g_ac->cache_dir = cache_dir ? std::string(cache_dir).substr(0, 511) : "";
  g_ac->captures = captures_path ? std::string(captures_path).substr(0, 511) : "";
}

void configure_autocompile(const char* command, const char* working_dir) {
  AutocompileState& s = *g_ac;
  s.argv.clear();
  const std::string cmd = command ? command : "";
  s.workdir = working_dir ? std::string(working_dir).substr(0, 511) : "";
  if (cmd.size() > kAutocompileCommandCap) {
    std::fprintf(stderr,
                 "corvael: overlay autocompile command is %zu chars, over the %zu-char limit; autocompile DISABLED. "
                 "Shorten the command (an @file for long --force-interior lists) instead of relying on truncation.\n",
                 cmd.size(), kAutocompileCommandCap);
    s.command.clear();
    return;
  }
  s.command = cmd;
  s.initialised = true;
  if (!s.cache_dir.empty()) setenv("PSX_OVERLAY_CACHE_DIR", s.cache_dir.c_str(), 1);
  if (!s.captures.empty()) setenv("PSX_OVERLAY_CAPTURES", s.captures.c_str(), 1);
  setenv("PSX_OVERLAY_LIVE_AUTOCOMPILE", "1", 1);
  setenv("PSX_OVERLAY_FLAVOR", "0", 1);
  setenv("PSX_OVERLAY_ARCH_ABI", "linux-x64", 1);
  if (!s.command.empty()) check_autocompile_interpreter();
}

void configure_autocompile_argv(const std::vector<std::string>& argv, const char* working_dir) {
  AutocompileState& s = *g_ac;
  std::string text;
  for (const std::string& a : argv) text += (text.empty() ? "" : " ") + shell_quote(a);
  configure_autocompile(text.c_str(), working_dir);
  if (!s.command.empty() && !argv.empty()) s.argv = argv;
  if (argv.empty()) s.command.clear();
}

int autocompile_configured() { return g_ac->command.empty() ? 0 : 1; }
int autocompile_running() { return g_ac->state.load() != 0 ? 1 : 0; }

int start_autocompile_run() {
  const uint64_t span_start = host_clock_us();
  AutocompileState& s = *g_ac;
  if (s.command.empty() || s.state.load() != 0) return 0;
  if (s.next_try_ms != 0) {
    uint64_t now = 0;
    if (!now_ms(&now) || now < s.next_try_ms) return 0;
  }
  {
    std::lock_guard<std::mutex> g(s.lock);
    s.bad_lines = 0;
    s.line_len = 0;
    s.line_overflow = false;
    s.tail.clear();
    s.result_seen = false;
    s.ok = s.failed = s.skipped = 0;
  }
  s.last_exit.store(-1);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    failed_run();
    return 0;
  }
  // The vector is built before the fork: the child only execs.
  std::vector<char*> exec_argv;
  for (std::string& a : s.argv) exec_argv.push_back(a.data());
  if (!exec_argv.empty()) exec_argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    failed_run();
    return 0;
  }
  if (pid == 0) {
    setpgid(0, 0);
    if (nice(10) == -1 && errno != 0) {
      // A refused priority change leaves the child at the parent's priority.
    }
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(125);
    if (!s.workdir.empty() && chdir(s.workdir.c_str()) != 0) _exit(126);
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, 0);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    if (!exec_argv.empty()) execv(exec_argv[0], exec_argv.data());
    else execl("/bin/sh", "sh", "-c", s.command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(pid, pid);
  // Every exit path of the program ends the child's group (the generator and its compilers).
  set_exit_child_group(pid);
  close(fds[1]);
  {
    std::lock_guard<std::mutex> g(s.lock);
    s.child = pid;
  }
  s.state.store(1);
  ++s.runs;
  try {
    s.reader = std::thread(read_compile_output, fds[0], pid);
  } catch (...) {
    set_exit_child_group(0);
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(fds[0]);
    {
      std::lock_guard<std::mutex> g(s.lock);
      s.child = 0;
    }
    s.state.store(0);
    failed_run();
    return 0;
  }
  host_span_record(9, span_start, 0);
  return 1;
}

void finish_autocompile_run() {
  AutocompileState& s = *g_ac;
  if (!s.initialised) return;
  // Shards published while the run goes on (its quick pass) are taken at once.
  if (s.state.load() == 1 && s.published.exchange(false)) {
    rescan_overlay_cache();
    ++s.rescans;
    return;
  }
  if (s.state.load() != 2) return;
  s.published.store(false);
  if (s.reader.joinable()) s.reader.join();
  bool seen;
  {
    std::lock_guard<std::mutex> g(s.lock);
    seen = s.result_seen;
  }
  if (!seen) seen = parse_last_shard_result();
  uint32_t failed, bad;
  {
    std::lock_guard<std::mutex> g(s.lock);
    failed = s.failed;
    bad = s.bad_lines;
  }
  if (seen) s.failed_shards += failed;
  s.state.store(0);
  rescan_overlay_cache();
  ++s.rescans;
  if (seen && failed == 0 && bad == 0 && s.last_exit.load() == 0) {
    s.consecutive = 0;
    s.next_try_ms = 0;
  } else {
    failed_run();
  }
}

void stop_autocompile() {
  AutocompileState& s = *g_ac;
  if (!s.initialised) return;
  pid_t child;
  {
    std::lock_guard<std::mutex> g(s.lock);
    child = s.child;
  }
  if (child > 0) {
    auto signal_group = [&](int sig) {
      if (kill(-child, sig) != 0) kill(child, sig);
    };
    signal_group(SIGTERM);
    for (int i = 0; i < 30 && s.state.load() == 1; ++i) usleep(100000);
    if (s.state.load() == 1) signal_group(SIGKILL);
  }
  if (s.reader.joinable()) s.reader.join();
  s.state.store(0);
}

bool parse_shard_result(const char* line, uint32_t* ok, uint32_t* failed, uint32_t* skipped) {
  static const char kHead[] = "PSX_SHARD_RESULT ok=";
  if (!line || std::strncmp(line, kHead, sizeof kHead - 1) != 0) return false;
  const char* p = line + sizeof kHead - 1;
  auto number = [&](uint32_t* out) {
    if (*p < '0' || *p > '9') return false;
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + uint64_t(*p - '0');
      if (v > 0xFFFFFFFFu) return false;
      ++p;
    }
    *out = uint32_t(v);
    return true;
  };
  auto word = [&](const char* w) {
    const size_t n = std::strlen(w);
    if (std::strncmp(p, w, n) != 0) return false;
    p += n;
    return true;
  };
  uint32_t a, b, c;
  if (!number(&a) || !word(" failed=") || !number(&b) || !word(" skipped=") || !number(&c)) return false;
  // The rest: blanks and key=digits words only.
  while (*p) {
    if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') {
      ++p;
      continue;
    }
    if (p[-1] != ' ' && p[-1] != '\t' && p[-1] != '\r') return false;
    const char* k = p;
    while ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '_') ++p;
    if (p == k || *p != '=') return false;
    ++p;
    if (*p < '0' || *p > '9') return false;
    while (*p >= '0' && *p <= '9') ++p;
    if (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return false;
  }
  *ok = a;
  *failed = b;
  *skipped = c;
  return true;
}

bool parse_last_shard_result() {
  AutocompileState& s = *g_ac;
  std::lock_guard<std::mutex> g(s.lock);
  const size_t at = s.tail.rfind("PSX_SHARD_RESULT");
  if (at == std::string::npos) return false;
  std::string line = s.tail.substr(at, s.tail.find('\n', at) == std::string::npos ? std::string::npos
                                                                                  : s.tail.find('\n', at) - at);
  if (line.size() > 255) line.resize(255);
  uint32_t ok, failed, skipped;
  if (!parse_shard_result(line.c_str(), &ok, &failed, &skipped)) return false;
  s.result_seen = true;
  s.ok = ok;
  s.failed = failed;
  s.skipped = skipped;
  return true;
}

const char* get_autocompile_degraded_reason() { return g_ac->degraded.empty() ? nullptr : g_ac->degraded.c_str(); }

size_t json_escape_into(char* dst, size_t size, const char* src, size_t length) {
  if (size == 0) return 0;
  size_t o = 0;
  for (size_t i = 0; i < length && size - o >= 8; ++i) {
    const unsigned char c = static_cast<unsigned char>(src[i]);
    if (c == '"' || c == '\\') {
      dst[o++] = '\\';
      dst[o++] = char(c);
    } else if (c == '\n') {
      dst[o++] = '\\';
      dst[o++] = 'n';
    } else if (c == '\t') {
      dst[o++] = '\\';
      dst[o++] = 't';
    } else if (c == '\r') {
    } else if (c < 0x20 || c >= 0x80) {
      o += size_t(std::snprintf(dst + o, size - o, "\\u%04x", c));
    } else {
      dst[o++] = char(c);
    }
  }
  dst[o] = 0;
  return o;
}

AutocompileStatus autocompile_status() {
  AutocompileState& s = *g_ac;
  AutocompileStatus out{};
  out.state = s.state.load();
  out.last_exit = s.last_exit.load();
  out.runs = s.runs;
  out.fails = s.fails;
  out.rescans = s.rescans;
  out.consecutive_fails = s.consecutive;
  uint64_t now = 0;
  out.retry_ms = s.next_try_ms && now_ms(&now) && now < s.next_try_ms ? s.next_try_ms - now : 0;
  std::lock_guard<std::mutex> g(s.lock);
  out.result_seen = s.result_seen;
  out.ok = s.ok;
  out.failed = s.failed;
  out.skipped = s.skipped;
  out.bad_lines = s.bad_lines;
  out.tail = s.tail;
  return out;
}

size_t autocompile_status_json(char* buf, size_t size) {
  if (size == 0) return 0;
  const AutocompileStatus st = autocompile_status();
  char reason[720], tail[2048];
  const char* r = get_autocompile_degraded_reason();
  json_escape_into(reason, sizeof reason, r ? r : "", r ? std::strlen(r) : 0);
  const std::string t = !g_ac->initialised ? std::string() : st.tail.size() > 900 ? st.tail.substr(st.tail.size() - 900) : st.tail;
  json_escape_into(tail, sizeof tail, t.data(), t.size());
  static const char* kStates[] = {"idle", "running", "done"};
  const int n = std::snprintf(
      buf, size,
      "{\"degraded\":%d,\"degraded_reason\":\"%s\",\"configured\":%d,\"state\":\"%s\",\"runs\":%u,\"fails\":%u,"
      "\"rescans\":%u,\"last_exit\":%d,\"consecutive_fails\":%u,\"retry_ms\":%llu,\"shard_ok\":%u,\"shard_fail\":%u,"
      "\"shard_skipped\":%u,\"shard_fail_total\":%u,\"shard_result_seen\":%d,\"publish_ready\":0,"
      "\"publish_ready_highwater\":0,\"publish_preparing\":0,\"publish_prepare_count\":0,\"publish_prepare_fail\":0,"
      "\"publish_prepare_retry\":0,\"publish_prepare_giveup\":0,\"publish_prepare_total_us\":0,"
      "\"publish_prepare_max_us\":0,\"publish_prepare_last_us\":0,\"output_tail\":\"%s\"}",
      r ? 1 : 0, reason, autocompile_configured(), kStates[st.state >= 0 && st.state <= 2 ? st.state : 0], st.runs,
      st.fails, st.rescans, st.last_exit, st.consecutive_fails, (unsigned long long)st.retry_ms, st.ok, st.failed,
      st.skipped, g_ac->failed_shards, st.result_seen ? 1 : 0, tail);
  if (n < 0) return 0;
  return size_t(n) < size ? size_t(n) : size - 1;
}

void install_overlay_backend(const char* requested, bool gcc_available) {
  (void)resolve_overlay_backend(requested, gcc_available);
  g_installed = &kOps;
  set_capture_compile_hooks(CaptureCompileHooks{autocompile_running, [](uint64_t) { return start_autocompile_run(); },
                                                overlay_valid_entry_count});
}

const OverlayBackendOps* get_overlay_backend() { return g_installed; }

void autocompile_reset() {
  stop_autocompile();
  AutocompileState* old = g_ac;
  g_ac = new AutocompileState;
  delete old;
  g_installed = nullptr;
}

std::string shell_quote(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}
