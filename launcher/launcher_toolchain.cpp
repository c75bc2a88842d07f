// Toolchain and Python discovery.
#include "launcher/launcher_toolchain.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/env_table.h"
#include "launcher/launcher_child.h"

namespace {

// Limit in milliseconds for each child process, version probes and the link probe alike.
constexpr int kProbeTimeoutMs = 30000;

// Cuts the text to size - 1 and ends it with a NUL; null text gives an empty string, and a null or
// zero-size destination is left alone.
void copy(char* dest, size_t size, const char* text) {
  if (!dest || !size) return;
  const size_t n = text ? strnlen(text, size - 1) : 0;
  if (n) std::memmove(dest, text, n);
  dest[n] = 0;
}

bool executable_file(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a program passes. The regular-file test is needed
  // because directories usually carry the execute bit too.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The quick test for a toolchain's bin folder, used by all the searches; toolchain_ready checks
// the other tools later.
bool bin_with_cmake(const std::string& bin) {
  return is_directory(bin.c_str()) && is_regular_file((bin + "/cmake").c_str());
}

bool set_bin(const std::string& bin) {
  CodegenHostState& st = codegen_state();
  // A path that does not fit is refused, not cut, since a cut path would name a different folder.
  if (bin.size() >= sizeof st.toolchain_bin_dir) return false;
  copy(st.toolchain_bin_dir, sizeof st.toolchain_bin_dir, bin.c_str());
  return true;
}

bool probe_pair(const char* a, const char* b, const char* c) {
  char found[256];
  for (const char* name : {a, b, c}) {
    if (!name) continue;
    // The first name found on PATH decides. If cc exists but fails its version probe, gcc and
    // clang are not tried.
    if (probe_command(name, found, sizeof found)) return probe_version(found) != 0;
  }
  return false;
}

bool nocase_equal(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (std::tolower((unsigned char)*a) != std::tolower((unsigned char)*b)) return false;
  // The loop stops at the end of the shorter text, so "off" and "offline" differ here.
  return *a == *b;
}

// The text value of "version" from the first 4,095 bytes of the manifest.
bool manifest_version(const std::string& dir, char* out, size_t size) {
  FILE* f = std::fopen((dir + "/quellon-toolchain.json").c_str(), "rb");
  if (!f) return false;
  char buf[4096];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // A plain text search, not a JSON parse: the first "version" key in the buffer is used, at
  // whatever depth it stands.
  const char* p = std::strstr(buf, "\"version\"");
  if (!p) return false;
  p += 9;
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  if (*p != ':') return false;
  ++p;
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  if (*p != '"') return false;
  const char* q = std::strchr(p + 1, '"');
  // 63 characters plus the NUL just fill the 64-byte buffer toolchain_ready passes in; a longer
  // version is refused, not cut.
  if (!q || (size_t)(q - p - 1) > 63) return false;
  std::snprintf(out, size, "%.*s", (int)(q - p - 1), p + 1);
  return true;
}

}  // namespace

const char* const kNativeToolsMissing =
    "Native build tools are missing. Install CMake, Ninja, Python 3, and C/C++ compilers with your package manager, "
    "then check tools again.";

// On success the name is copied as given, not the path it was found at, so a later start of the
// program searches PATH again. On failure the output is left untouched.
int probe_command(const char* name, char* out, size_t size) {
  if (!name || !name[0]) return 0;
  if (std::strchr(name, '/')) {
    if (!executable_file(name)) return 0;
    copy(out, size, name);
    return 1;
  }
  const char* path = env_raw(EnvVar::PATH);
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // "<=" lets a trailing colon count as an empty entry: for "/a:" (size 3) the second pass starts
  // at 3 and looks in the current directory.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    // An empty PATH entry means the current directory by POSIX convention.
    const std::string dir = end > start ? dirs.substr(start, end - start) : std::string(1, '.');
    if (executable_file(dir + "/" + name)) {
      copy(out, size, name);
      return 1;
    }
    start = end + 1;
  }
  return 0;
}

int probe_version(const char* program) {
  if (!program || !program[0]) return 0;
  const char* argv[] = {program, "--version", nullptr};
  CodegenEnv env;
  env.build(nullptr);
  return child_run(argv, env.envp(), kProbeTimeoutMs, true) == 0;
}

int find_python() {
  CodegenHostState& st = codegen_state();
  for (const char* var : {"QUELLON_PYTHON", "PYTHON"}) {
    const char* v = env_raw_named(var);
    // The variables win over PATH but must name a file; a bare command name or a path too long for
    // the field is skipped. The interpreter is not run here.
    if (v && v[0] && is_regular_file(v) && std::strlen(v) < sizeof st.python) {
      copy(st.python, sizeof st.python, v);
      return 1;
    }
  }
  for (const char* name : {"python3", "python"}) {
    if (probe_command(name, st.python, sizeof st.python)) return 1;
  }
  // A failed probe_command does not touch its output, so without this an interpreter from an
  // earlier search would remain.
  st.python[0] = 0;
  return 0;
}

// Stops at the first tool that is absent or fails. cmake_command is stored before cmake is run, so
// it can be set even when the result is 0.
int probe_native_build_tools() {
  CodegenHostState& st = codegen_state();
  char found[256];
  if (!probe_command("cmake", found, sizeof found)) return 0;
  copy(st.cmake_command, sizeof st.cmake_command, "cmake");
  if (!probe_version("cmake")) return 0;
  if (!probe_pair("python3", "python", nullptr)) return 0;
  if (!probe_pair("ninja", nullptr, nullptr)) return 0;
  if (!probe_pair("cc", "gcc", "clang")) return 0;
  if (!probe_pair("c++", "g++", "clang++")) return 0;
  return 1;
}

int toolchain_bin_in_dir(const char* dir) {
  if (!dir || !is_directory(dir)) return 0;
  const std::string base = dir;
  // The folder's own bin wins; otherwise each direct subfolder is tried, one level deep.
  if (bin_with_cmake(base + "/bin")) return set_bin(base + "/bin");
  DIR* d = opendir(dir);
  if (!d) return 0;
  int result = 0;
  while (dirent* e = readdir(d)) {
    // Skips "." and ".." as well as hidden folders. readdir gives no fixed order, so with several
    // toolchains side by side any of them may be the one taken.
    if (e->d_name[0] == '.') continue;
    const std::string bin = base + "/" + e->d_name + "/bin";
    if (bin_with_cmake(bin) && set_bin(bin)) {
      result = 1;
      break;
    }
  }
  closedir(d);
  return result;
}

// Goes from the most specific place to the most general and stops at the first hit: the reported
// folder, the environment variables, the project's own toolchain folder, then the per-user caches.
// A hit only means that bin holds cmake; toolchain_ready does the rest.
int find_toolchain_dir() {
  CodegenHostState& st = codegen_state();
  if (st.reported_toolchain_bin_dir[0] && bin_with_cmake(st.reported_toolchain_bin_dir))
    return set_bin(st.reported_toolchain_bin_dir);
  for (const char* var : {"QUELLON_TOOLCHAIN_DIR", "CORVAEL_TOOLCHAIN_DIR", "TOOLCHAIN_DIR", "KRV_TOOLCHAIN_DIR"}) {
    const char* v = env_raw_named(var);
    if (v && v[0] && toolchain_bin_in_dir(v)) return 1;
  }
  if (st.project_root[0]) {
    char line[1400];
    const std::string root = st.project_root;
    // The first line of this file names the bin folder itself, not its parent.
    if (read_first_line((root + "/toolchain/.corvael-bin").c_str(), line, sizeof line) && bin_with_cmake(line))
      return set_bin(line);
    if (toolchain_bin_in_dir((root + "/toolchain").c_str())) return 1;
  }
  std::vector<std::string> candidates;
  // Ignores unset or empty variables and drops repeats: with XDG_DATA_HOME=/home/u/.local/share
  // and HOME=/home/u, the XDG and HOME entries give the same paths, and each is searched once.
  auto add = [&](const char* var, const char* suffix) {
    const char* v = env_raw_named(var);
    if (!v || !v[0]) return;
    std::string c = v;
    if (suffix) c += std::string("/") + suffix;
    if (c.size() >= 1400) return;
    for (const std::string& have : candidates)
      if (have == c) return;
    if (candidates.size() < 12) candidates.push_back(c);
  };
  add("QUELLON_TOOLCHAIN_CACHE", nullptr);
  add("QUELLON_DATA_HOME", "toolchains/cmake-clang-v1");
  add("XDG_DATA_HOME", "quellon/toolchains/cmake-clang-v1");
  add("XDG_DATA_HOME", "corvael/toolchains/cmake-clang-v1");
  add("HOME", ".local/share/quellon/toolchains/cmake-clang-v1");
  add("HOME", ".local/share/corvael/toolchains/cmake-clang-v1");
  for (const std::string& c : candidates) {
    // Within a cache, "latest" is preferred to "offline"; the cache folder itself comes last,
    // because its one-level scan could pick any version in it.
    if (toolchain_bin_in_dir((c + "/latest").c_str()) || toolchain_bin_in_dir((c + "/offline").c_str()) ||
        toolchain_bin_in_dir(c.c_str()))
      return 1;
  }
  return 0;
}

// Compares number by number, not as text: "1.0.14" against "1.0.9" ties on 1 and 0, then 14 > 9
// passes. An empty minimum passes everything.
bool toolchain_version_passes(const char* version, const char* minimum) {
  const char* a = version ? version : "";
  const char* b = minimum ? minimum : "";
  auto skip_v = [](const char* p) { return (p[0] == 'v' || p[0] == 'V') && std::isdigit((unsigned char)p[1]) ? p + 1 : p; };
  a = skip_v(a);
  b = skip_v(b);
  for (;;) {
    const bool da = std::isdigit((unsigned char)*a) != 0;
    const bool db = std::isdigit((unsigned char)*b) != 0;
    // Neither side has another number, so all were equal. A suffix is not compared: "1.0.14-rc1"
    // passes a minimum of "1.0.14".
    if (!da && !db) return true;
    unsigned long long na = 0, nb = 0;
    while (std::isdigit((unsigned char)*a)) na = na * 10 + (unsigned)(*a++ - '0');
    while (std::isdigit((unsigned char)*b)) nb = nb * 10 + (unsigned)(*b++ - '0');
    if (na != nb) return na > nb;
    if (da && !db) return true;
    // A version that runs out of numbers first fails: "1.0" does not pass "1.0.14", nor even
    // "1.0.0".
    if (!da && db) return false;
    if (*a == '.') ++a;
    if (*b == '.') ++b;
  }
}

int toolchain_link_probe(const char* bin_dir) {
  if (!bin_dir || !bin_dir[0]) return 0;
  const char* tmp = env_raw(EnvVar::TMPDIR);
  std::string templ = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/corvael-tc-probe-XXXXXX";
  // mkdtemp replaces the X's in place and creates the folder with access for its owner only, so
  // the paths below must be built after it.
  if (!mkdtemp(templ.data())) return 0;
  const std::string src = templ + "/probe.c";
  const std::string exe = templ + "/probe";
  int ok = 0;
  if (FILE* f = std::fopen(src.c_str(), "w")) {
    const bool written = std::fputs("int main(void){return 0;}\n", f) >= 0;
    // Buffered text may reach the disk only at fclose, so a full disk can show up here and not at
    // fputs.
    if (std::fclose(f) == 0 && written) {
      const std::string clang = std::string(bin_dir) + "/clang";
      // clang is named by its full path, so one elsewhere on PATH cannot pass in its place.
      const char* argv[] = {clang.c_str(), "-fuse-ld=lld", src.c_str(), "-o", exe.c_str(), nullptr};
      CodegenEnv env;
      env.build(bin_dir);
      ok = child_run(argv, env.envp(), kProbeTimeoutMs, true) == 0;
    }
  }
  // rmdir removes only an empty folder, so both files go first; unlinking one that was never
  // created does no harm.
  unlink(src.c_str());
  unlink(exe.c_str());
  rmdir(templ.c_str());
  return ok;
}

// Runs the file checks on the toolchain before starting its programs, and the link probe last. A
// late failure leaves cmake_command and toolchain_bin_dir filled, so the result, not those fields,
// tells whether the toolchain is ready.
int toolchain_ready() {
  CodegenHostState& st = codegen_state();
  st.toolchain_status_text[0] = 0;
  st.toolchain_bin_dir[0] = 0;
  const char* cm = env_raw(EnvVar::CMAKE);
  if (cm && cm[0] && is_regular_file(cm)) {
    copy(st.cmake_command, sizeof st.cmake_command, cm);
  } else {
    char found[256];
    if (!probe_command("cmake", found, sizeof found)) return 0;
    copy(st.cmake_command, sizeof st.cmake_command, found);
  }
  if (!probe_version(st.cmake_command)) return 0;
  if (!find_toolchain_dir()) return 0;
  char dir[1400];
  // The manifest sits beside bin: for /x/bin it is /x/quellon-toolchain.json.
  path_parent_dir(dir, sizeof dir, st.toolchain_bin_dir);
  const char* min = env_raw(EnvVar::QUELLON_TOOLCHAIN_MIN_VERSION);
  if (!min || !min[0]) min = "1.0.14";
  // With "0", "off" or "none" the manifest is not opened at all, so a toolchain without one can
  // pass.
  if (!(std::strcmp(min, "0") == 0 || nocase_equal(min, "off") || nocase_equal(min, "none"))) {
    char version[64];
    if (!manifest_version(dir, version, sizeof version)) return 0;
    if (!toolchain_version_passes(version, min)) return 0;
  }
  const std::string bin = st.toolchain_bin_dir;
  for (const char* tool : {"/cmake", "/clang", "/ld.lld"})
    if (!is_regular_file((bin + tool).c_str())) return 0;
  if (!probe_version((bin + "/cmake").c_str()) || !probe_version((bin + "/clang").c_str())) return 0;
  return toolchain_link_probe(bin.c_str());
}

// ---- callbacks ---------------------------------------------------------------------------------

int codegen_tools_present() {
  CodegenHostState& st = codegen_state();
  if (!st.project_root[0]) return 0;
  st.toolchain_status_text[0] = 0;
  return probe_native_build_tools();
}

// The message is written only on failure. This looks at the native tools alone and does not run
// toolchain_ready.
int codegen_check_toolchain(int, const char*, char* message, size_t message_size, CodegenProgressFn progress,
                            void* user) {
  if (!codegen_state().project_root[0]) {
    copy(message, message_size, "Project root is not available.");
    return 0;
  }
  if (progress) progress(user, "Checking build tools…", 0.02f);
  if (probe_native_build_tools()) return 1;
  copy(message, message_size, kNativeToolsMissing);
  return 0;
}

// Reports no update, with both texts emptied so that the caller does not read old contents.
int codegen_check_toolchain_update(char* version, size_t version_size, char* notes, size_t notes_size) {
  if (version && version_size) version[0] = 0;
  if (notes && notes_size) notes[0] = 0;
  return 0;
}

// Points into the shared state, so the text can change with the next probe; null stands for no
// text.
const char* codegen_toolchain_status_text() {
  const CodegenHostState& st = codegen_state();
  return st.toolchain_status_text[0] ? st.toolchain_status_text : nullptr;
}
