// The overlay worker of the start-up.
#include "host/overlay_startup.h"

#include <algorithm>

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "config/env_table.h"
#include "core/fatal.h"
#include "core/start_notes.h"
#include "debug/host_timing.h"
#include "host/data_paths.h"
#include "overlay/capture_file.h"
#include "overlay/capture_store.h"
#include "overlay/compile_backend.h"
#include "overlay/native_exec.h"
#include "overlay/overlay_worker.h"
#include "overlay/shard_cache.h"
#include "overlay/shard_loader.h"
#include "savestate/osd.h"

namespace fs = std::filesystem;

namespace {
// Span ids for host_span_record: the first covers the worker's run from its first line to the
// raised started flag, the second the time the joining thread spends blocked in
// overlay_worker_join.
constexpr uint32_t kSpanWorker = 11;
constexpr uint32_t kSpanJoin = 12;


// An unset variable and one set to nothing both come out as "", so callers test for empty and need
// no null check.
std::string env_text(EnvVar var) {
  const char* v = env_raw(var);
  return v ? v : "";
}

// a and b close in from both ends as a half-open range; a blank line ends with a == b and gives
// "". The casts matter because isspace is undefined for a negative char.
std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

// Reads one environment file; true when it opened.
bool read_env_file(const fs::path& file, std::string& captures, std::string& root, fs::path& base) {
  std::ifstream in(file);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  // The base moves only when the file set one of the two keys, so a relative store path counts
  // from the folder of the file that named it. A file that opened without either key still returns
  // true and leaves the base alone.
  if (parse_overlay_env_text(text.str(), &captures, &root)) base = file.parent_path();
  return true;
}

// Reads the status through an error code, so an unreadable path answers false instead of throwing.
// Symbolic links are followed: a dangling one counts as missing.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  return !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}
}  // namespace

// Takes KEY=VALUE lines; a later line for the same key wins, and a string whose key is absent
// keeps its old value. The result says that a key was seen, even when its value is empty.
bool parse_overlay_env_text(const std::string& text, std::string* captures, std::string* root) {
  bool set = false;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    // Split at the first '=', so a value may hold more of them: KEY=a=b gives "a=b".
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    // One pair of matching quotes comes off: "my dir" loses both, while "my dir' stays as written.
    // The size test keeps a lone quote character from counting as its own partner.
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
      value = value.substr(1, value.size() - 2);
    if (key == "PSX_OVERLAY_CAPTURES") {
      *captures = value;
      set = true;
    } else if (key == "PSX_OVERLAY_CAPTURE_ROOT") {
      *root = value;
      set = true;
    }
  }
  return set;
}

// Picks the capture file in this order: the full path, then the root with the serial and a fixed
// file name below it, then a file beside the program. The process environment goes before the
// environment files.
fs::path resolve_overlay_capture_store(const fs::path& project_root, const fs::path& program_dir,
                                       const std::string& serial) {
  std::string captures = env_text(EnvVar::PSX_OVERLAY_CAPTURES), root = env_text(EnvVar::PSX_OVERLAY_CAPTURE_ROOT);
  fs::path base = project_root;
  // One of the two variables in the process environment is enough to skip the files altogether;
  // its relative path then counts from the project root.
  if (captures.empty() && root.empty()) {
    std::vector<fs::path> files = {project_root / ".corvael.env", project_root / ".env"};
    fs::path dir = program_dir;
    // Looks in the program folder and up to seven folders above it, nearest first. The walk stops
    // early at the root, whose parent is itself, or when a relative path runs out of parents.
    for (int i = 0; i < 8; ++i) {
      files.push_back(dir / ".corvael.env");
      const fs::path up = dir.parent_path();
      if (up.empty() || up == dir) break;
      dir = up;
    }
    for (const fs::path& f : files) {
      if (!read_env_file(f, captures, root, base)) continue;
      // A file that names neither path, or only empty ones, does not end the search; the first one
      // that leaves a value does.
      if (!captures.empty() || !root.empty()) break;
    }
  }
  fs::path store;
  if (!captures.empty()) {
    store = fs::path(captures).is_absolute() ? fs::path(captures) : base / captures;
  } else if (!root.empty()) {
    // With root "caps" from an environment file in /games and serial "ABC", the store is
    // /games/caps/ABC/overlay_captures.json.
    store = (fs::path(root).is_absolute() ? fs::path(root) : base / root) / serial / "overlay_captures.json";
  } else {
    store = program_dir / "overlay_captures.json";
  }
  // Only the folder is made here, not the capture file. When that fails the message goes to stderr
  // and the store falls back beside the program, so a bad setting does not stop the start.
  const fs::path parent = store.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      std::fprintf(stderr, "corvael: cannot create overlay capture store %s: %s\n", parent.string().c_str(),
                   ec.message().c_str());
      return program_dir / "overlay_captures.json";
    }
  }
  return store.lexically_normal();
}

// Builds an argument vector with each path as its own element, so blanks in a path need no
// quoting. A null name means gcc; a missing or empty game config becomes "game.toml", which the
// child looks up from its working folder.
std::vector<std::string> build_overlay_compile_command(const OverlayToolPaths& t, const char* name) {
  const std::string compiler = name ? name : "gcc";
  std::vector<std::string> v = {t.python,
                                (fs::path(t.toolchain) / "compile_overlays.py").string(),
                                "--captures",
                                t.captures,
                                "--game-toml",
                                t.game_config_path && !t.game_config_path->empty() ? *t.game_config_path : "game.toml",
                                "--recompiler",
                                t.recompiler,
                                "--runtime-include",
                                t.runtime_include,
                                "--project-root",
                                t.toolchain,
                                "--out-dir",
                                t.cache_dir,
                                "--cps",
                                "--compiler",
                                compiler};
  if (compiler == "gcc" && !t.compiler_hint.empty()) {
    v.push_back("--gcc");
    v.push_back(t.compiler_hint);
  } else if (compiler == "tcc") {
    v.push_back("--tcc");
    v.push_back(t.tcc);
  }
  return v;
}

namespace {
// Raised as the worker's last step but its span record and lowered by overlay_session_end. The
// frame step, the session end and the signal hook do nothing while it is down.
std::atomic<bool> s_overlay_started{false};
bool s_live_told = false;
// What the window says at the first frame about entries set aside after a crash (empty: nothing).
std::string s_set_aside_note;
bool s_set_aside_told = false;

// The player meets a crash in native code as a vanished window: the next start says on screen
// which code was set aside and that the game goes on without it.
std::string set_aside_note(const std::vector<uint32_t>& addresses) {
  if (addresses.empty()) return "";
  // One toast line (63 characters at most).
  char text[80];
  // A single address is named, which makes 58 characters; several are only counted, so the text
  // stays within the toast line however many there are.
  if (addresses.size() == 1)
    std::snprintf(text, sizeof text, "Native code at 0x%08X crashed; set aside, game goes on", addresses[0]);
  else
    std::snprintf(text, sizeof text, "%zu native code entries crashed; set aside, game goes on", addresses.size());
  return text;
}

// The start line: how much native code the cache holds, or why none runs.
void announce_native_start() {
  s_live_told = false;
  {
    std::vector<uint32_t> aside;
    // Several libraries can report the same address. The sort has to come before unique, which
    // drops only neighbouring duplicates.
    for (const ShardIndexEntry& e : shard_cache().index) shard_library_set_aside_entries(e.path, &aside);
    std::sort(aside.begin(), aside.end());
    aside.erase(std::unique(aside.begin(), aside.end()), aside.end());
    s_set_aside_note = get_native_exec_enabled() ? set_aside_note(aside) : std::string();
    s_set_aside_told = false;
  }
  // The toast text is prepared above this return, so the player still gets it on screen when the
  // start notes are off.
  if (!start_notes()) return;
  const ShardCacheState& c = shard_cache();
  if (!get_native_exec_enabled()) {
    std::printf("native code: off (PSX_OVERLAY_NATIVE_OFF is set)\n");
  } else if (c.index.empty()) {
    std::printf("native code: off (no compiled code in the cache yet%s)\n",
                autocompile_configured() ? "; it is compiled in the background as the game runs"
                                         : " and no compiler is set up to make it");
  } else {
    // Entries set aside after a crash in their code stay interpreted: not counted.
    size_t entries = 0, set_aside = 0;
    for (const ShardIndexEntry& e : c.index) set_aside += shard_library_set_aside_entries(e.path);
    // A row counts only when its entry is an index into the library list; negative or out-of-range
    // ones have no library to run from.
    for (const ManifestCandidate& row : c.rows) entries += row.entry >= 0 && size_t(row.entry) < c.index.size();
    // The subtraction is unsigned: with 3 entries and 5 set aside, min takes off 3 and leaves 0
    // instead of wrapping to a huge number.
    entries -= std::min(entries, set_aside);
    char aside_note[96] = "";
    if (set_aside)
      std::snprintf(aside_note, sizeof aside_note, "; %zu set aside after a crash in their code", set_aside);
    if (set_aside && entries == 0)
      std::printf("native code: off (every entry in the cache is set aside after a crash in its code)\n");
    else
      std::printf("native code: %zu entries in the cache (%zu libraries%s), live once the code they were made from is "
                  "loaded\n",
                  entries, c.index.size(), aside_note);
  }
  std::fflush(stdout);
}
}  // namespace

void overlay_announce_off(const char* why) {
  std::printf("native code: off (%s)\n", why);
  std::fflush(stdout);
}

// Returns the first candidate this process may execute, or "" when there is none, which
// overlay_worker reads as no generator. Places beside the real executable come before the program
// folder.
std::string find_shard_generator(const fs::path& program_dir) {
  std::vector<fs::path> places;
  // The executable itself, wherever it was started from (a copy, an installed program, a bundle).
  std::error_code ec;
  // On Linux this link names the running binary. Where it cannot be read, the error code is set
  // and these two places are left out.
  const fs::path own = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && own.has_parent_path()) {
    places.push_back(own.parent_path() / "corvael_shardgen");
    places.push_back(own.parent_path() / "tools" / "corvael_shardgen");
  }
  places.push_back(program_dir / "corvael_shardgen");
  places.push_back(program_dir / "tools" / "corvael_shardgen");
#ifdef CORVAEL_SHARDGEN_BUILD_PATH
  places.push_back(CORVAEL_SHARDGEN_BUILD_PATH);
#endif
  for (const fs::path& p : places)
    if (access(p.c_str(), X_OK) == 0) return p.string();
  return "";
}

// Per-frame upkeep on the running game's side: capture writing, an owed rescan and finished
// backend work, then the two one-time messages. Returns at once until the worker has raised the
// started flag.
void overlay_frame_step() {
  if (!s_overlay_started.load(std::memory_order_relaxed)) return;
  run_capture_writer();
  run_owed_overlay_rescan();
  if (const OverlayBackendOps* ops = get_overlay_backend()) ops->finish();
  if (!s_set_aside_told && !s_set_aside_note.empty()) {
    s_set_aside_told = true;
    osd_show_toast(s_set_aside_note.c_str(), 10000);
  }
  // Waits for the first valid entry, since a filled cache alone does not mean the matching code is
  // loaded. Entries can be valid with native execution switched off, hence the second wording.
  if (!s_live_told && overlay_valid_entry_count() > 0) {
    s_live_told = true;
    std::printf("native code: %d entries live from the cache%s\n", overlay_valid_entry_count(),
                get_native_exec_enabled() ? "" : ", not run (PSX_OVERLAY_NATIVE_OFF)");
    std::fflush(stdout);
  }
}

// The exchange lets only the first call after a start do the work; later calls return, and a
// signal arriving afterwards does not print the summary again.
void overlay_session_end() {
  if (!s_overlay_started.exchange(false)) return;
  stop_autocompile();
  overlay_capture_shutdown();
  // With the shadow comparison on: what it compared, and what it could not.
  char line[512];
  if (native_shadow_summary(line, sizeof line) > 0) {
    std::printf("%s\n", line);
    std::fflush(stdout);
  }
}

namespace {
// Ctrl-C, SIGTERM and a soft quit end the process from their signal handler: the summary is
// written from there (plain reads and write(2)).
void overlay_signal_end() {
  if (!s_overlay_started.load(std::memory_order_relaxed)) return;
  char line[512];
  // One byte is held back so that the newline, written at index n over the terminator, still fits
  // in the buffer.
  size_t n = native_shadow_summary(line, sizeof line - 1);
  if (n == 0) return;
  line[n++] = '\n';
  if (::write(1, line, n) < 0) {
    // Nothing else to do for a closed standard output.
  }
}
}  // namespace

// Runs the whole overlay setup: folders, capture store, options, choice of backend and compile
// command, then the start line. It may throw; overlay_worker_start catches that and keeps it for
// the join.
void overlay_worker(const OverlayWorkerInputs& in) {
  const uint64_t span_start = host_clock_us();
  const fs::path program_dir = resolve_data_path(in.program_path);
  // PSX_OVERLAY_CACHE_DIR chooses the shard cache folder (read before this process sets it for
  // its compile child); relative to the current folder.
  static const std::string chosen_cache = env_text(EnvVar::PSX_OVERLAY_CACHE_DIR);
  std::error_code cache_ec;
  // The variable is read once per process, so a later start keeps the first answer. A relative
  // choice is made absolute against the current folder at the time of this call.
  const std::string cache_dir = chosen_cache.empty() ? (program_dir / "cache").string()
                                                     : fs::absolute(chosen_cache, cache_ec).string();
  if (!chosen_cache.empty()) std::printf("corvael: shard cache folder %s (PSX_OVERLAY_CACHE_DIR)\n", cache_dir.c_str());
  const fs::path toolchain = resolve_program_dir(in.program_path) / "overlay_toolchain";

  fs::path store = resolve_overlay_capture_store(in.project_root, program_dir, in.serial);
  // A refused path gets one second try beside the program; only when that is refused too does the
  // worker give up by throwing.
  if (!set_capture_path(store.string().c_str())) {
    store = program_dir / "overlay_captures.json";
    if (!set_capture_path(store.string().c_str())) throw std::runtime_error("overlay capture path exceeds runtime limit");
  }
  set_capture_enabled(true);
  std::printf("corvael: additive overlay capture store = %s (+ .d history)\n", store.string().c_str());

  std::string history;
  if (in.capture_history && !in.capture_persist_dir.empty()) {
    const fs::path dir = in.project_root / in.capture_persist_dir;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
      std::fprintf(stderr, "corvael: cannot create overlay capture history %s: %s\n", dir.string().c_str(),
                   ec.message().c_str());
    else
      history = dir.string();
  }
  // The history string is empty when no folder was asked for or it could not be made; null is
  // passed then, while the on/off switch still follows the input.
  enable_capture_history(in.capture_history, history.empty() ? nullptr : history.c_str(), in.serial.c_str());
  if (start_notes() && in.capture_history)
    std::printf("corvael: overlay capture history on%s%s\n", history.empty() ? "" : ", kept in ", history.c_str());
  read_overlay_options(cache_dir.c_str(), in.serial.c_str(), in.fingerprint);
  for (uint32_t a : in.native_block) add_native_block_entry(a);
  if (!in.native_block.empty())
    std::printf("corvael: overlay native blocklist seeded with %zu entr%s\n", in.native_block.size(),
                in.native_block.size() == 1 ? "y" : "ies");
  // Off until a compile command is configured further down; without one, it stays off.
  set_autocapture_enabled(false);

  // Toolchain check.
  const fs::path include = toolchain / "include";
  // The folder must exist in either case. The environment flag then skips the hash check, which
  // otherwise has to find the toolchain's headers matching this program's code generator.
  const bool toolchain_usable =
      path_exists(toolchain) && (env_flag(EnvVar::PSX_OVERLAY_ALLOW_STALE_TOOLCHAIN) ||
                            check_overlay_codegen_hash(include.string().c_str(), kCodegenHash) == 1);
  std::string hint;
  {
    // The first line of compiler.txt names a compiler. Trailing blanks and a carriage return are
    // cut, and a path that does not exist leaves the hint empty, which means gcc from PATH.
    std::ifstream f(toolchain / "compiler.txt");
    std::string first;
    if (f && std::getline(f, first)) {
      while (!first.empty() && (first.back() == ' ' || first.back() == '\r' || first.back() == '\n')) first.pop_back();
      if (!first.empty() && path_exists(first)) hint = first;
    }
  }
  // Our own generator counts as a gcc toolchain when a compiler is on the path.
  const std::string shardgen = find_shard_generator(resolve_program_dir(in.program_path));
  bool gcc_usable = false;
  // With a user command or the bundled toolchain, the hinted compiler is enough. With only the
  // generator, the hint does not count and a compiler must be on the path.
  if (in.gcc_command_present || toolchain_usable) gcc_usable = find_compiler_on_path() || !hint.empty();
  else if (!shardgen.empty()) gcc_usable = find_compiler_on_path();
  const char* pref = in.backend_preference.empty() ? nullptr : in.backend_preference.c_str();
  const int backend = resolve_overlay_backend(pref, gcc_usable);

  OverlayToolPaths tools;
  tools.python = (toolchain / "python" / "bin" / "python3").string();
  tools.toolchain = toolchain.string();
  tools.captures = store.string();
  tools.recompiler = (toolchain / "corvael-game").string();
  tools.program_dir = program_dir.string();
  tools.cache_dir = cache_dir;
  tools.runtime_include = include.string();
  tools.game_config_path = in.game_config_path;
  tools.compiler_hint = hint;
  tools.tcc = (toolchain / "tcc" / "tcc").string();

  std::string generator_cache;          // our generator writes into this build's shard folder itself
  std::string shell_command;            // a user-written command: runs through the shell
  std::vector<std::string> built;       // the host's own command: exec'd without a shell
  // Backend 3 is the tcc tier; any other value goes through the gcc choices below. In both, a
  // user's command wins over the bundled toolchain, and the generator is the last resort for gcc.
  if (backend == 3) {
    if (in.tcc_command_present) shell_command = in.tcc_command;
    else if (toolchain_usable) {
      built = build_overlay_compile_command(tools, "tcc");
      std::printf("corvael: tcc tier using bundled toolchain (%s)\n", tools.toolchain.c_str());
    } else {
      std::printf("corvael: tcc tier active but no bundled toolchain at %s (overlay gaps -> interpreter)\n",
                  tools.toolchain.c_str());
    }
  } else if (in.gcc_command_present) {
    shell_command = in.gcc_command;
  } else if (toolchain_usable) {
    built = build_overlay_compile_command(tools, "gcc");
    std::printf("corvael: gcc tier using bundled toolchain (%s) with %s\n", tools.toolchain.c_str(),
                hint.empty() ? "gcc from PATH" : hint.c_str());
  } else if (!shardgen.empty() && gcc_usable) {
    // The program's own generator: every path reaches it through its environment.
    built = {shardgen};
    generator_cache = shard_build_dir("gcc");
    std::printf("corvael: gcc tier using the shard generator %s\n", shardgen.c_str());
  }
  // The environment command replaces whatever was chosen above. Clearing the argument vector
  // matters: the configuration below prefers it over the shell command when it is not empty.
  if (const std::string env = env_text(EnvVar::PSX_OVERLAY_AUTOCOMPILE_CMD); !env.empty()) {
    shell_command = env;
    built.clear();
    std::printf("corvael: overlay autocompile command overridden by environment\n");
  }
  // Switching autocompile off skips only the command and autocapture; the backend is still
  // installed, so code already in the cache can be used.
  if (env_flag(EnvVar::PSX_OVERLAY_AUTOCOMPILE_OFF)) {
    std::printf("corvael: overlay autocompile disabled by environment\n");
  } else if (!shell_command.empty() || !built.empty()) {
    if (!generator_cache.empty()) {
      std::error_code ec;
      fs::create_directories(generator_cache, ec);
    }
    set_autocompile_paths(generator_cache.empty() ? cache_dir.c_str() : generator_cache.c_str(),
                          store.string().c_str());
    // The compile child works in the project root unless the environment names another folder;
    // relative arguments such as the default game.toml count from there.
    std::string cwd = in.project_root.string();
    if (const std::string e = env_text(EnvVar::PSX_OVERLAY_AUTOCOMPILE_CWD); !e.empty()) cwd = e;
    if (!built.empty()) {
      configure_autocompile_argv(built, cwd.c_str());
    } else {
      std::printf("corvael: overlay autocompile runs a user-written shell command: %s\n", shell_command.c_str());
      configure_autocompile(shell_command.c_str(), cwd.c_str());
    }
    set_autocapture_enabled(true);
    std::printf("corvael: overlay autocompile enabled (%s); cache=%s; captures=%s\n", overlay_backend_name(backend),
                cache_dir.c_str(), store.string().c_str());
  }
  install_overlay_backend(pref, gcc_usable);
  announce_native_start();
  // The hook tests the started flag itself, so a signal that lands before the next line prints
  // nothing.
  set_exit_signal_hook(overlay_signal_end);
  s_overlay_started.store(true);
  host_span_record(kSpanWorker, span_start, 0);
}

// The thread holds references to both arguments, so they must outlive it, and w must not already
// hold a joinable thread. An exception leaving a thread function would terminate the process, so
// it is stored in w.error instead.
void overlay_worker_start(OverlayWorkerThread& w, const OverlayWorkerInputs& in) {
  w.error = nullptr;
  w.thread = std::thread([&w, &in] {
    try {
      overlay_worker(in);
    } catch (...) {
      w.error = std::current_exception();
    }
  });
}

// Hands back the worker's exception, or null, for the caller to deal with. The error is read only
// after the join because the worker writes it; a second call finds nothing to join and returns the
// same value.
std::exception_ptr overlay_worker_join(OverlayWorkerThread& w, bool span) {
  if (!w.thread.joinable()) return w.error;
  const uint64_t start = host_clock_us();
  w.thread.join();
  if (span) host_span_record(kSpanJoin, start, 0);
  return w.error;
}
