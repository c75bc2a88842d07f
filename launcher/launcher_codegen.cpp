// The code-generator host setup: descriptor, root and build-directory discovery, the generated
// sources check, the generate loop warning, the disc set and the remembered choices.
#include "launcher/launcher_codegen.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "config/atomic_file.h"
#include "config/env_table.h"
#include "host/launcher_host.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_toolchain.h"
#include "launcher/launcher_child.h"

// Finds the port's project and build directory, fills the launcher's code-generator block with
// labels and callbacks, and keeps the disc and BIOS choices in small text files.
// codegen_host_configure drives it: it clears the state, stores the descriptor, finds the root,
// then the script and configuration, then the disc set and the build directory, each step reading
// what earlier ones left in g_state. Paths go into fixed buffers there, where an empty string
// means "not found". The generated sources are checked last, because that result decides whether
// setup is forced or a loop warning replaces the description. Nothing here takes a lock.
extern char** environ;

// The initialiser is positional and made up of strings only, so two swapped entries would still
// compile; keep the order of the struct's members.
const CodegenProductDescriptor kCorvaelCodegenDescriptor = {
    "Tollivant",
    "TOLLIVANTTAMSEL_PROJECT_ROOT",
    "TOLLIVANTTAMSEL_BUILD_DIR",
    "TOLLIVANTTAMSEL_FORCE_SETUP",
    "tools/corvael_cli.py",
    "corvael.sh",
    "tools/codegen.toml",
    "generated/game_dispatch.c",
    "build-release",
    "corvael",
    "corvael",
    "Uses your legal disc with the local corvael SDK to translate the game's code to C, then cmake --build. The product "
    "lives under build-release/; reopening this setup exe forwards there.",
    "Uses your legal disc with the local corvael SDK to translate the game's code to C, then quits and rebuilds via a "
    "helper. "
    "Afterward, this setup exe forwards to build-release/ (bios, mods, settings).",
    "Uses your legal disc with the local corvael SDK to translate the game's code to C. Rebuild into build-release/, "
    "then "
    "relaunch this setup exe (it forwards to the product build).",
};

namespace {

// Cleared with memset in codegen_host_configure, so it must stay plain data for which all-zero
// bytes mean "empty". A std::string member would be broken by that.
CodegenHostState g_state;
// The host's record points at this block after configuration, so it has static storage and is
// reused by a second configuration.
LauncherCodegenBlock g_block;
bool g_block_valid = false;
// Entries hold pointers into g_state.disc_set_paths, not copies. The limit of 8 is repeated in
// codegen_read_disc_set and codegen_write_disc_set; change them together.
DiscSetEntry g_disc_entries[8];

// Treats null and "" alike, so an unset descriptor field or variable falls through to the default.
const char* text_or(const char* text, const char* fallback) { return text && text[0] ? text : fallback; }

// Cuts text that is too long and ends it with a zero byte; null text gives "". With size 4,
// "abcdef" becomes "abc". Use fits_copy where a cut path would be wrong.
void copy(char* dest, size_t size, const char* text) {
  if (!dest || !size) return;
  const size_t n = text ? strnlen(text, size - 1) : 0;
  // memmove because source and destination may overlap.
  if (n) std::memmove(dest, text, n);
  dest[n] = 0;
}

// Refuses instead of cutting, and leaves dest untouched on failure. The test is >= because the
// zero byte needs room too.
bool fits_copy(char* dest, size_t size, const std::string& text) {
  if (text.size() >= size) return false;
  std::memcpy(dest, text.c_str(), text.size() + 1);
  return true;
}

// Before a descriptor is set this gives one with all fields null, so callers can pass any field to
// text_or without a check of their own.
const CodegenProductDescriptor& desc() {
  static const CodegenProductDescriptor kEmpty{};
  return g_state.descriptor ? *g_state.descriptor : kEmpty;
}

// realpath needs an existing path and resolves symbolic links, so a stored root is the real
// directory, not the link it was reached through. On a false return, out may be untouched or hold
// cut text.
bool absolute_of(const char* path, char* out, size_t size) {
  char resolved[PATH_MAX];
  if (realpath(path, resolved)) return std::snprintf(out, size, "%s", resolved) < (int)size;
  return false;
}

// A directory is a project root when the marker file and the generator script are both there.
bool root_script(const char* dir, char* script, size_t size) {
  char marker[1100];
  if (!path_join(marker, sizeof marker, dir, text_or(desc().root_marker_config, "game.toml")) ||
      !is_regular_file(marker))
    return false;
  // The descriptor's script path is tried first and the default path second, so the first match
  // wins when both exist. A null script asks only whether the directory is a root.
  char cli[1100];
  if (path_join(cli, sizeof cli, dir, text_or(desc().cli_relpath, "corvael/corvael_cli.py")) && is_regular_file(cli)) {
    if (script) copy(script, size, cli);
    return true;
  }
  if (path_join(cli, sizeof cli, dir, "corvael/corvael_cli.py") && is_regular_file(cli)) {
    if (script) copy(script, size, cli);
    return true;
  }
  return false;
}

// A root found by walking up must belong to the user (or root) and be writable by nobody else:
// otherwise another account could plant the script the launcher runs.
bool root_is_trusted(const char* dir) {
  struct stat st;
  if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != getuid() && st.st_uid != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Stores the root only after every test has passed, so a failed candidate leaves project_root as
// it was. `walked` marks a directory that was discovered instead of named, which adds the
// ownership test.
bool take_root(const char* dir, bool walked) {
  if (!root_script(dir, nullptr, 0)) return false;
  if (walked && !root_is_trusted(dir)) {
    std::fprintf(stderr, "corvael-codegen: ignoring project root %s: it is writable by other users\n", dir);
    return false;
  }
  char abs[1024];
  if (!absolute_of(dir, abs, sizeof abs)) return false;
  copy(g_state.project_root, sizeof g_state.project_root, abs);
  return true;
}

// Tests the start directory and its parents, ten directories at most.
bool walk_up(const char* start) {
  char dir[1100];
  copy(dir, sizeof dir, start);
  for (int i = 0; i < 10; ++i) {
    if (take_root(dir, true)) return true;
    char parent[1100];
    path_parent_dir(parent, sizeof parent, dir);
    // path_parent_dir ends at ".", which is its own parent; an unchanged result therefore means
    // there is nothing further up.
    if (!std::strcmp(parent, dir)) break;
    copy(dir, sizeof dir, parent);
  }
  return false;
}

// Trailing separators are dropped first, so "/opt/p/releases/" gives "releases" and not an empty
// name.
const char* last_component(const char* path, char* out, size_t size) {
  std::string p = path;
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  const size_t cut = p.find_last_of("/\\");
  copy(out, size, cut == std::string::npos ? p.c_str() : p.c_str() + cut + 1);
  return out;
}

// Recognises a program installed below a "releases" directory whose project sits beside it: for
// /opt/p/releases the candidate is /opt/p/src/current. The candidate counts as walked, so it must
// pass the ownership test.
bool releases_test(const char* dir) {
  char name[256];
  if (std::strcmp(last_component(dir, name, sizeof name), "releases") != 0) return false;
  char parent[1100], candidate[1100];
  path_parent_dir(parent, sizeof parent, dir);
  return path_join(candidate, sizeof candidate, parent, "src/current") && take_root(candidate, true);
}

// Climbs like walk_up, but looks for a "releases" directory on the way instead of a root. Each
// round tests the directory and its parent, so the last round reaches one level beyond the eight
// visited.
bool releases_layout(const char* start) {
  char dir[1100];
  copy(dir, sizeof dir, start);
  for (int i = 0; i < 8; ++i) {
    if (releases_test(dir)) return true;
    char parent[1100];
    path_parent_dir(parent, sizeof parent, dir);
    if (releases_test(parent)) return true;
    if (!std::strcmp(parent, dir)) break;
    copy(dir, sizeof dir, parent);
  }
  return false;
}

// Inside an AppImage, /proc/self/exe names a file in the temporary mount, so the image's own path
// from APPIMAGE is preferred when it is a regular file.
bool program_dir(char* out, size_t size) {
  char exe[PATH_MAX] = {0};
  const char* appimage = env_raw(EnvVar::APPIMAGE);
  if (appimage && is_regular_file(appimage)) {
    copy(exe, sizeof exe, appimage);
  } else {
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return false;
    // readlink does not end the text; the size - 1 above keeps room for this byte.
    exe[n] = 0;
  }
  path_parent_dir(out, size, exe);
  return true;
}

// A backend counts only when both of its sources exist and the dispatch file mentions its backend
// symbol. For "OpenBIOS" these are OpenBIOS_full.c, OpenBIOS_dispatch.c and the text
// OpenBIOS_psx_bios_backend. File names alone are not enough.
bool backend_generated(const char* name) {
  char gen[1100], full[1100], dispatch[1100];
  if (!path_join(gen, sizeof gen, g_state.project_root, "generated")) return false;
  const std::string full_name = std::string(name) + "_full.c";
  const std::string dispatch_name = std::string(name) + "_dispatch.c";
  if (!path_join(full, sizeof full, gen, full_name.c_str()) || !is_regular_file(full)) return false;
  if (!path_join(dispatch, sizeof dispatch, gen, dispatch_name.c_str()) || !is_regular_file(dispatch)) return false;
  FILE* f = std::fopen(dispatch, "r");
  if (!f) return false;
  const std::string symbol = std::string(name) + "_psx_bios_backend";
  char line[4096];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f)) found = std::strstr(line, symbol.c_str()) != nullptr;
  std::fclose(f);
  return found;
}

// Appends without a bounds check: the caller's array needs one slot for each call it makes.
// Duplicates are found by comparing text, so two spellings of one directory both stay in the list.
void add_remember_dir(std::string* dirs, int* n, const std::string& dir) {
  if (dir.empty()) return;
  for (int i = 0; i < *n; ++i)
    if (dirs[i] == dir) return;
  dirs[(*n)++] = dir;
}

// Empty until codegen_resolve_build_dir has set the program path; add_remember_dir then skips it.
std::string exe_dir() {
  if (!g_state.product_exe_path[0]) return std::string();
  char dir[1100];
  path_parent_dir(dir, sizeof dir, g_state.product_exe_path);
  return dir;
}

std::string cwd_text() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
}

// Writes the same file into each directory. Empty text removes the file instead, through
// write_line_file, and a directory whose path does not fit is skipped.
void write_named_in(const std::string* dirs, int n, const char* name, const char* text) {
  for (int i = 0; i < n; ++i) {
    char path[1100];
    if (path_join(path, sizeof path, dirs[i].c_str(), name)) write_line_file(path, text);
  }
}

// These adapters drop the user pointer that the block's callback signatures carry.
int block_tools_present(void*) { return codegen_tools_present(); }
const char* block_toolchain_status(void*) { return codegen_toolchain_status_text(); }
int block_check_update(void*, char version[64], char notes[64]) {
  return codegen_check_toolchain_update(version, 64, notes, 64);
}

}  // namespace

CodegenHostState& codegen_state() { return g_state; }
// Null until codegen_host_configure has accepted its arguments. It can be non-null even when no
// project root was found, so it does not show that generating is possible.
LauncherCodegenBlock* codegen_host_block() { return g_block_valid ? &g_block : nullptr; }

// ---- path helpers ------------------------------------------------------------------------------

bool is_regular_file(const char* path) {
  // stat follows symbolic links, so a link to a regular file counts. Null and "" give false.
  struct stat st;
  return path && path[0] && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const char* path) {
  struct stat st;
  return path && path[0] && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Adds a separator only when one is needed: "/a" and "/a/" with "b" both give "/a/b", and an empty
// dir gives "b", a relative path. False means the result did not fit and out holds a cut path, so
// callers must not use it.
bool path_join(char* out, size_t size, const char* dir, const char* name) {
  if (!out || !size) return false;
  const char* d = dir ? dir : "";
  const size_t len = std::strlen(d);
  const bool sep = len > 0 && (d[len - 1] == '/' || d[len - 1] == '\\');
  const int n = std::snprintf(out, size, "%s%s%s", d, sep || len == 0 ? "" : "/", name ? name : "");
  return n >= 0 && (size_t)n < size;
}

// Works on the text alone and does not look at the disk: "/a/b/" gives "/a", "a//b" gives "a", and
// "file" gives ".". The input is copied first, so out may be the same buffer as path.
void path_parent_dir(char* out, size_t size, const char* path) {
  std::string p = path ? path : "";
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  while (p.size() > 1 && is_sep(p.back())) p.pop_back();
  const size_t cut = p.find_last_of("/\\");
  if (cut == std::string::npos) {
    copy(out, size, ".");
    return;
  }
  size_t end = cut;
  while (end > 0 && is_sep(p[end - 1])) --end;
  if (end == 0) {  // nothing is left, also for a single component below "/"
    copy(out, size, ".");
    return;
  }
  copy(out, size, p.substr(0, end).c_str());
}

// Returns 0 both for a file that can't be opened and for a blank first line; buffer is then "".
// Trailing blanks and line ends are stripped, leading blanks stay, and a line longer than the
// buffer is cut.
int read_first_line(const char* path, char* buffer, size_t size) {
  if (!buffer || !size) return 0;
  buffer[0] = 0;
  FILE* f = path ? std::fopen(path, "r") : nullptr;
  if (!f) return 0;
  if (!std::fgets(buffer, (int)size, f)) buffer[0] = 0;
  std::fclose(f);
  size_t n = std::strlen(buffer);
  while (n && (buffer[n - 1] == ' ' || buffer[n - 1] == '\t' || buffer[n - 1] == '\r' || buffer[n - 1] == '\n'))
    buffer[--n] = 0;
  return n > 0;
}

// Null or empty text deletes the file, so "no choice" is stored as a missing file. The outcome is
// not reported to the caller.
void write_line_file(const char* path, const char* text) {
  if (!path || !path[0]) return;
  if (!text || !text[0]) {
    unlink(path);
    return;
  }
  // A reader never sees half a file.
  const std::string line = std::string(text) + "\n";
  atomic_write_file(path, line.data(), line.size(), nullptr);
}

void write_line_file_beside(const char* file, const char* name, const char* text) {
  char dir[1100], path[1100];
  path_parent_dir(dir, sizeof dir, file);
  if (path_join(path, sizeof path, dir, name)) write_line_file(path, text);
}

// ---- environment -------------------------------------------------------------------------------

void CodegenEnv::build(const char* path_prefix) {
  // Rebuilds from the current environment each time, so pointers from an earlier envp() call are
  // invalid afterwards.
  entries_.clear();
  pointers_.clear();
  const char* toolchain = g_state.child_toolchain_dir;
  bool have_path = false;
  for (char** e = environ; e && *e; ++e) {
    // The inherited value is dropped only when a replacement is added below; otherwise the child
    // would see the variable twice. Without a replacement the inherited one passes through.
    if (toolchain[0] && !std::strncmp(*e, "CORVAEL_TOOLCHAIN_DIR=", 22)) continue;
    if (path_prefix && path_prefix[0] && !std::strncmp(*e, "PATH=", 5)) {
      // The prefix goes in front so its tools are found first: prefix /t/bin and PATH=/usr/bin
      // give PATH=/t/bin:/usr/bin.
      entries_.push_back(std::string("PATH=") + path_prefix + ":" + (*e + 5));
      have_path = true;
      continue;
    }
    entries_.emplace_back(*e);
  }
  if (path_prefix && path_prefix[0] && !have_path) entries_.push_back(std::string("PATH=") + path_prefix);
  if (toolchain[0]) entries_.push_back(std::string("CORVAEL_TOOLCHAIN_DIR=") + toolchain);
  // Pointers are taken only after the last push_back. Growing entries_ moves the strings, and a
  // short string keeps its text inside the object, so earlier pointers would dangle.
  for (std::string& s : entries_) pointers_.push_back(s.data());
  pointers_.push_back(nullptr);
}

// A built table has at least its closing null, so an empty one means build has not run. Later
// changes to the environment or toolchain directory need another build call.
char** CodegenEnv::envp() {
  if (pointers_.empty()) build(nullptr);
  return pointers_.data();
}

// ---- discovery ---------------------------------------------------------------------------------

bool codegen_set_descriptor(const CodegenProductDescriptor* d) {
  if (!d || !d->runtime_target || !d->runtime_target[0] || !d->product_name || !d->product_name[0]) return false;
  g_state.descriptor = d;
  copy(g_state.title, sizeof g_state.title, text_or(d->display_name, "Game"));
  copy(g_state.runtime_target, sizeof g_state.runtime_target, d->runtime_target);
  copy(g_state.product_name, sizeof g_state.product_name, d->product_name);
  return true;
}

// Search order is the named root, then the working directory, then the program's directory. A
// named directory that is no root is not an error: the search goes on. The named root skips the
// ownership test that walked directories must pass.
int codegen_find_project_root() {
  g_state.project_root[0] = 0;
  if (!g_state.descriptor) return 0;
  const char* env = env_raw_named(text_or(desc().project_root_env, "CORVAEL_PROJECT_ROOT"));
  // A root the user named is taken as named.
  if (env && env[0] && root_script(env, nullptr, 0)) {
    char abs[1024];
    if (absolute_of(env, abs, sizeof abs)) {
      copy(g_state.project_root, sizeof g_state.project_root, abs);
      return 1;
    }
  }
  const std::string cwd = cwd_text();
  if (walk_up(cwd.c_str()) || releases_layout(cwd.c_str())) return 1;
  char dir[1100];
  if (program_dir(dir, sizeof dir) && (walk_up(dir) || releases_layout(dir))) return 1;
  return 0;
}

// A directory named in the environment is taken even if it does not exist yet, and it needs no
// project root. Otherwise the first existing candidate wins, with the descriptor's name ahead of
// the usual ones. Returns 1 once both paths are stored; the program itself need not exist.
int codegen_resolve_build_dir() {
  g_state.build_dir[0] = 0;
  g_state.product_exe_path[0] = 0;
  const char* env = env_raw_named(text_or(desc().build_dir_env, "CORVAEL_BUILD_DIR"));
  std::string dir;
  if (env && env[0]) {
    dir = env;
  } else {
    if (!g_state.project_root[0]) return 0;
    const char* names[] = {text_or(desc().build_dir_name, "build"), "build-release", "build", "build-ci"};
    char path[1100];
    for (const char* n : names)
      if (path_join(path, sizeof path, g_state.project_root, n) && is_directory(path)) {
        dir = path;
        break;
      }
    // No candidate exists yet, for example before the first build: settle on the name the build
    // directory is to have.
    if (dir.empty()) {
      if (!path_join(path, sizeof path, g_state.project_root, text_or(desc().build_dir_name, "build-release")))
        return 0;
      dir = path;
    }
  }
  // Made absolute now: a later chdir must not move the build or the program.
  char abs[1100];
  if (dir[0] != '/') {
    if (absolute_of(dir.c_str(), abs, sizeof abs)) dir = abs;
    else dir = cwd_text() + "/" + dir;
  }
  // A cut path would name a different directory, so a path that is too long fails and build_dir
  // stays empty.
  if (!fits_copy(g_state.build_dir, sizeof g_state.build_dir, dir)) return 0;
  // The descriptor's product name is the default; a name file in the build directory can replace
  // it.
  std::string exe = g_state.product_name;
  char name_file[1100], line[256];
  const std::string file_name = std::string("corvael_exe_name-") + g_state.runtime_target + ".txt";
  if (path_join(name_file, sizeof name_file, g_state.build_dir, file_name.c_str()) &&
      read_first_line(name_file, line, sizeof line)) {
    // Only a plain file name is taken: a path here would start a program outside the build.
    if (!std::strchr(line, '/') && !std::strchr(line, '\\') && std::strcmp(line, ".") && std::strcmp(line, ".."))
      exe = line;
    else
      std::fprintf(stderr, "corvael-codegen: ignoring %s: \"%s\" is not a plain file name\n", name_file, line);
  }
  return path_join(g_state.product_exe_path, sizeof g_state.product_exe_path, g_state.build_dir, exe.c_str());
}

const char* codegen_game_dispatch_relpath() {
  return text_or(desc().game_dispatch_relpath, "generated/QLUS_012.64_dispatch.c");
}

bool codegen_game_dispatch_present() {
  char path[1100];
  return g_state.project_root[0] && path_join(path, sizeof path, g_state.project_root, codegen_game_dispatch_relpath()) &&
         is_regular_file(path);
}

// Either backend is enough.
bool codegen_bios_backends_present() {
  if (!g_state.project_root[0]) return false;
  return backend_generated("OpenBIOS") || backend_generated("SCPH1001");
}

// Note the sense: 1 means something is missing, including when there is no project root. Both the
// game's dispatch file and a BIOS backend are needed for 0.
int codegen_sources_missing(const char* dispatch_relpath) {
  char path[1100];
  const char* rel = dispatch_relpath && dispatch_relpath[0] ? dispatch_relpath : codegen_game_dispatch_relpath();
  if (!g_state.project_root[0] || !path_join(path, sizeof path, g_state.project_root, rel) || !is_regular_file(path))
    return 1;
  return codegen_bios_backends_present() ? 0 : 1;
}

// Returns a warning when a recent generate left a stamp but sources are still missing, else null.
// The text lives in g_state, so it is overwritten by the next warning and cleared by the next
// configuration.
const char* codegen_generate_loop_message() {
  char marker[1100], line[64];
  if (!path_join(marker, sizeof marker, g_state.project_root, ".corvael_last_generate") ||
      !read_first_line(marker, line, sizeof line))
    return nullptr;
  char* end = nullptr;
  const long long stamp = std::strtoll(line, &end, 10);
  const long long now = (long long)std::time(nullptr);
  // Only a stamp from the last 21600 seconds (six hours) counts. Text that is no number parses as
  // 0 and is rejected, as is a stamp in the future.
  if (stamp <= 0 || stamp > now || now - stamp > 21600) return nullptr;
  const bool game = codegen_game_dispatch_present();
  const bool bios = codegen_bios_backends_present();
  if (game && bios) return nullptr;
  std::string list;
  char gen[1100];
  if (path_join(gen, sizeof gen, g_state.project_root, "generated"))
    if (DIR* d = opendir(gen)) {
      while (dirent* e = readdir(d)) {
        const size_t n = std::strlen(e->d_name);
        // The suffix is 11 characters long, so 12 demands at least one character in front of it.
        if (n < 12 || std::strcmp(e->d_name + n - 11, "_dispatch.c") != 0) continue;
        const std::string add = (list.empty() ? "" : ", ") + std::string(e->d_name);
        // Whole names only: the listing stops before a name that would take it past 511 bytes.
        if (list.size() + add.size() > 511) break;
        list += add;
      }
      closedir(d);
    }
  if (list.empty()) list = "no *_dispatch.c at all";
  const char* kBios = "the BIOS backends under corvael/generated/";
  std::string missing, joiner, second, advice;
  // With the game code present, the BIOS backend must be what is missing, since the case with both
  // returned above.
  if (game) {
    missing = kBios;
    advice =
        "Generate produced the game code but no BIOS backend, which normally means it had no retail BIOS to work "
        "from. Select the PlayStation BIOS dump this port requires (named in the README; it must be exactly 512 KB) "
        "in the launcher, then run Generate again";
  } else {
    missing = codegen_game_dispatch_relpath();
    if (!bios) {
      joiner = " and ";
      second = kBios;
    }
    advice = "please report this to the port maintainer: the project's boot-EXE names disagree";
  }
  std::snprintf(g_state.loop_message, sizeof g_state.loop_message,
                "A Generate completed here recently, yet the launcher still cannot find %s%s%s. generated/ contains: "
                "%s. Running Generate again will very likely loop — %s.",
                missing.c_str(), joiner.c_str(), second.c_str(), list.c_str(), advice.c_str());
  std::fprintf(stderr, "corvael-codegen: %s\n", g_state.loop_message);
  return g_state.loop_message;
}

// A small line reader for the `discs` array in the [game] section, not a full TOML parser. The
// array may span lines, so in_array carries over from one line to the next. Paths are collected
// locally first and published only when there are at least two.
void codegen_read_disc_set() {
  g_state.disc_set_count = 0;
  // The generator's own settings (tools/codegen.toml) name no discs: the set is the game's.
  FILE* f = g_state.game_config_path[0] ? std::fopen(g_state.game_config_path, "r") : nullptr;
  if (!f) return;
  std::string found[8];
  int count = 0;
  bool in_game = false, in_array = false;
  char raw[1600];
  while (std::fgets(raw, sizeof raw, f)) {
    const char* p = raw;
    while (*p == ' ' || *p == '\t') ++p;
    if (!in_array) {
      if (!*p || *p == '\n' || *p == '\r' || *p == '#') continue;
      if (*p == '[') {
        in_game = !std::strncmp(p, "[game]", 6);
        continue;
      }
      if (!in_game || std::strncmp(p, "discs", 5) != 0) continue;
      p += 5;
      while (*p == ' ' || *p == '\t') ++p;
      // Also rejects longer keys that begin with the same letters, such as "discs_extra": the next
      // character is "_", not "=".
      if (*p != '=') continue;
      ++p;
      in_array = true;
    }
    // Inside the array: quoted strings until "]"; "#" ends the line.
    while (*p && in_array) {
      if (*p == '#') break;
      if (*p == ']') {
        in_array = false;
        break;
      }
      if (*p == '"') {
        const char* q = std::strchr(p + 1, '"');
        if (!q) break;
        const std::string value(p + 1, q);
        if (count < 8 && value.size() < 1024) found[count++] = value;
        p = q + 1;
        continue;
      }
      ++p;
    }
  }
  std::fclose(f);
  // A single disc is no set; the count stays 0 and codegen_disc_set returns null.
  if (count < 2) return;
  // Relative entries are the game's files: they sit beside its game.toml.
  char game_dir[1100];
  path_parent_dir(game_dir, sizeof game_dir, g_state.game_config_path);
  for (int i = 0; i < count; ++i) {
    const std::string& v = found[i];
    // A leading slash or backslash, or a drive letter as in "C:", marks an absolute entry, which
    // is kept as written. With the config at /g/game.toml, "d1.cue" becomes /g/d1.cue.
    const bool absolute = v[0] == '/' || v[0] == '\\' || (v.size() >= 2 && std::isalpha((unsigned char)v[0]) && v[1] == ':');
    char path[1100];
    if (!absolute && path_join(path, sizeof path, game_dir, v.c_str()))
      copy(g_state.disc_set_paths[i], sizeof g_state.disc_set_paths[i], path);
    else
      copy(g_state.disc_set_paths[i], sizeof g_state.disc_set_paths[i], v.c_str());
    // Disc numbers start at 1, array indexes at 0.
    g_disc_entries[i] = DiscSetEntry{i + 1, nullptr, g_state.disc_set_paths[i]};
  }
  // Set last, after paths and entries are filled in.
  g_state.disc_set_count = count;
}

const DiscSetEntry* codegen_disc_set(int* count) {
  if (count) *count = g_state.disc_set_count;
  return g_state.disc_set_count ? g_disc_entries : nullptr;
}

// ---- remembered choices ------------------------------------------------------------------------

int resolve_remembered_path(char out[1100], const char* path) {
  // out is cleared before path is read, so the two must not be the same buffer.
  if (!out) return 0;
  out[0] = 0;
  if (!path || !path[0]) return 0;
  char candidates[3][1100];
  int n = 0;
  // Candidates go in order of preference: as given (a relative path is then relative to the
  // working directory), below the project root, beside the program. An absolute path has only the
  // first.
  copy(candidates[n++], 1100, path);
  if (path[0] != '/') {
    if (g_state.project_root[0] && path_join(candidates[n], 1100, g_state.project_root, path)) ++n;
    const std::string dir = exe_dir();
    if (!dir.empty() && path_join(candidates[n], 1100, dir.c_str(), path)) ++n;
  }
  for (int i = 0; i < n; ++i) {
    if (!is_regular_file(candidates[i])) continue;
    if (!absolute_of(candidates[i], out, 1100)) copy(out, 1100, candidates[i]);
    return 1;
  }
  return 0;
}

// For bios, null means "leave alone" while "" means "none chosen" and removes bios.cfg. A null or
// empty disc leaves disc.cfg unchanged. The files go into up to four directories, so later starts
// from different places can find them.
int codegen_write_selection(void*, const char* disc, const char* bios) {
  std::string dirs[4];
  int n = 0;
  add_remember_dir(dirs, &n, g_state.project_root);
  add_remember_dir(dirs, &n, cwd_text());
  add_remember_dir(dirs, &n, exe_dir());
  add_remember_dir(dirs, &n, g_state.build_dir);
  if (bios) {
    g_state.bios_choice_made = 1;
    char resolved[1100];
    // Only a path that leads to an existing file is staged, in absolute form. The text written to
    // bios.cfg is still the one the user gave.
    if (bios[0] && resolve_remembered_path(resolved, bios)) copy(g_state.staged_bios_path, sizeof g_state.staged_bios_path, resolved);
    else g_state.staged_bios_path[0] = 0;
    write_named_in(dirs, n, "bios.cfg", bios[0] ? bios : "");
  }
  if (disc && disc[0]) write_named_in(dirs, n, "disc.cfg", disc);
  return 0;
}

int codegen_write_disc_set(void* user, const char* const* discs, int count, const char* bios) {
  // disc is null here, so this call handles only the BIOS; disc.cfg is written below with the
  // whole set.
  codegen_write_selection(user, nullptr, bios);
  if (!discs || count <= 0) return 0;
  const int n = count > 8 ? 8 : count;
  // Becomes the position of the last non-empty disc plus one, so gaps keep their place: "a", "",
  // "c" gives 3. When all are empty, 0 leaves disc.cfg as it was.
  int last = 0;
  for (int i = 0; i < n; ++i) {
    copy(g_state.recorded_discs[i], sizeof g_state.recorded_discs[i], discs[i] ? discs[i] : "");
    if (g_state.recorded_discs[i][0]) last = i + 1;
  }
  g_state.recorded_disc_count = last;
  if (!last) return 0;
  std::string text;
  // One path per line, with empty lines for gaps, so the line number still tells the disc.
  for (int i = 0; i < n; ++i) {
    if (i) text += '\n';
    text += g_state.recorded_discs[i];
  }
  if (text.size() > 8239) text.resize(8239);
  std::string dirs[4];
  int d = 0;
  add_remember_dir(dirs, &d, g_state.project_root);
  add_remember_dir(dirs, &d, cwd_text());
  add_remember_dir(dirs, &d, exe_dir());
  add_remember_dir(dirs, &d, g_state.build_dir);
  write_named_in(dirs, d, "disc.cfg", text.c_str());
  return 0;
}

// Stores the choices where the next program will look: beside the file `beside`, in the working
// directory and in the project root. The BIOS comes from the staged path if it still exists, else
// from an earlier bios.cfg, unless the user made a choice in this session.
void codegen_remember_for_relaunch(const char* beside, const char* disc) {
  char beside_dir[1100];
  path_parent_dir(beside_dir, sizeof beside_dir, beside ? beside : ".");
  std::string dirs[3];
  int n = 0;
  add_remember_dir(dirs, &n, beside_dir);
  add_remember_dir(dirs, &n, cwd_text());
  add_remember_dir(dirs, &n, g_state.project_root);
  if (disc && disc[0]) write_named_in(dirs, n, "disc.cfg", disc);
  char resolved[1100];
  if (!(g_state.staged_bios_path[0] && resolve_remembered_path(resolved, g_state.staged_bios_path))) {
    // The user's choice was "none" or no longer resolves. Old bios.cfg files are removed, also in
    // the build directory, which is not in dirs, so that an earlier choice does not come back.
    if (g_state.bios_choice_made) {
      write_named_in(dirs, n, "bios.cfg", "");
      char path[1100];
      if (g_state.build_dir[0] && path_join(path, sizeof path, g_state.build_dir, "bios.cfg")) write_line_file(path, "");
      return;
    }
    char line[1100], path[1100];
    // When no path was staged, resolve_remembered_path has not run and the buffer is
    // uninitialised.
    resolved[0] = 0;
    if (read_first_line("bios.cfg", line, sizeof line)) resolve_remembered_path(resolved, line);
    if (!resolved[0] && path_join(path, sizeof path, g_state.project_root, "bios.cfg") &&
        read_first_line(path, line, sizeof line))
      resolve_remembered_path(resolved, line);
    // Nothing usable was found, so existing files are left untouched.
    if (!resolved[0]) return;
  }
  copy(g_state.staged_bios_path, sizeof g_state.staged_bios_path, resolved);
  write_named_in(dirs, n, "bios.cfg", resolved);
}

// ---- setup entry -------------------------------------------------------------------------------

void codegen_setup_entry(LauncherHostConfig* config) { codegen_host_configure(config, &kCorvaelCodegenDescriptor); }

// Returns 0 on every path; callers learn the outcome from the block and from
// g_state.codegen_available. It can be called again, since it starts from cleared state.
int codegen_host_configure(LauncherHostConfig* config, const CodegenProductDescriptor* d) {
  // Checked before anything is cleared, so a bad call leaves an earlier configuration intact.
  if (!config || !d || !d->runtime_target || !d->runtime_target[0] || !d->product_name || !d->product_name[0])
    return 0;
  // The block starts from what the host already put in the record (the prepare actions).
  LauncherCodegenBlock keep{};
  // Copied by value before g_block is assigned: on a second call config->codegen may already point
  // at g_block.
  if (config->codegen) keep = *config->codegen;
  std::memset(&g_state, 0, sizeof g_state);
  // Must follow the memset, which would wipe the descriptor pointer again.
  codegen_set_descriptor(d);
  g_block = keep;
  g_block_valid = true;
  LauncherCodegenBlock& b = g_block;
  config->codegen = &g_block;
  // A path that is too long is ignored instead of cut; the disc set is then not read.
  if (config->game_config_path && std::strlen(config->game_config_path) < sizeof g_state.game_config_path &&
      is_regular_file(config->game_config_path))
    copy(g_state.game_config_path, sizeof g_state.game_config_path, config->game_config_path);
  const char* force_text = env_raw_named(text_or(d->force_setup_env, "CORVAEL_FORCE_SETUP"));
  // Any non-empty value forces setup unless it begins with "0", so "no" forces it too.
  const bool forcing = force_text && force_text[0] && force_text[0] != '0';
  if (!codegen_find_project_root()) {
    // The block is already attached to config, so a forced setup shows even without a project.
    if (forcing) b.setup_required = b.play_requires_generate = 1;
    return 0;
  }
  root_script(g_state.project_root, g_state.cli_path, sizeof g_state.cli_path);
  if (!path_join(g_state.config_path, sizeof g_state.config_path, g_state.project_root,
                 text_or(d->generator_config, "game.toml")) ||
      !is_regular_file(g_state.config_path)) {
    // path_join has already written the candidate here; clear it so an empty string keeps meaning
    // "not found".
    g_state.config_path[0] = 0;
    return 0;
  }
  g_state.toolchain_bin_dir[0] = 0;
  g_state.codegen_available = 1;
  find_python();
  b.write_selection = codegen_write_selection;
  b.user = nullptr;
  codegen_read_disc_set();
  // The count is either 0 or at least 2. A single-disc game keeps write_selection as its only way
  // to store a disc.
  if (g_state.disc_set_count > 1) {
    config->disc_set = g_disc_entries;
    config->disc_set_count = g_state.disc_set_count;
    b.write_disc_set = codegen_write_disc_set;
  }
  b.generate_offered = 1;
  b.generate = codegen_generate;
  // The generator translates the game's code and the kernel of our boot ROM (a retail BIOS stays
  // interpreted; the generate log says so).
  b.generate_label = "Generate BIOS + game C & rebuild";
  b.generate_progress_text = "Generating BIOS + game sources…";
  b.generate_done_text = "Sources ready — building…";
  // Rebuild, PGO and toolchain actions are offered only with a build directory. Without one the
  // user can generate but must build by hand.
  if (codegen_resolve_build_dir()) {
    b.setup_action_label = "Generate & rebuild…";
    b.setup_action_description =
        text_or(d->description_with_build,
                "Uses your disc with the local corvael SDK to regenerate generated/, then runs cmake --build and restarts.");
    b.build_dir_found = 1;
    b.rebuild = codegen_rebuild;
    b.rebuild_offered = 1;
    b.restart_after_rebuild = 1;
    b.rebuild_progress_text = "Building…";
    b.rebuild_done_text = "Build complete — restarting…";
    b.pgo_optimize = codegen_pgo_optimize;
    b.pgo_progress_text = "Optimizing FMV (instrument → train → rebuild)…";
    b.pgo_done_text = "FMV optimize complete — restarting…";
    b.tools_present = block_tools_present;
    b.ensure_toolchain = codegen_check_toolchain;
    b.check_toolchain_update = block_check_update;
    b.toolchain_status = block_toolchain_status;
  } else {
    b.setup_action_label = "Generate sources…";
    b.setup_action_description =
        text_or(d->description_without_build,
                "Regenerates generated/ with the local corvael SDK. Build dir could not be resolved — rebuild manually, "
                "then relaunch.");
    // Replaces the text set above, which promises a build that can't follow here.
    b.generate_done_text = "Sources generated. Rebuild manually, then relaunch.";
  }
  if (codegen_sources_missing(d->game_dispatch_relpath)) {
    // Without translated sources every guest address runs in the interpreter, so PLAY does not
    // wait for a generate: it stays offered, and only forcing makes it a required step.
    if (forcing) b.setup_required = b.play_requires_generate = 1;
    else if (const char* loop = codegen_generate_loop_message()) b.setup_action_description = loop;
    // The stamp file stays while sources are missing, so a later start can still give the loop
    // warning.
    return 0;
  }
  if (forcing) {
    b.setup_required = b.play_requires_generate = 1;
  } else {
    char marker[1100];
    // Both sources are present, so the last generate worked. Leaving the stamp would make sources
    // deleted within six hours look like a failed generate.
    if (path_join(marker, sizeof marker, g_state.project_root, ".corvael_last_generate")) unlink(marker);
  }
  return 0;
}
