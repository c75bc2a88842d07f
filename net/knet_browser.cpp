/*
 * Checks a web address, prepares an environment for a foreign program and hands the address to one
 * desktop opener after another until one accepts it. If variables mark a self-contained image, the
 * openers get a filtered copy of the environment, otherwise the process's own. Each candidate is
 * looked up on PATH and run in a detached process, whose exit status comes back through a pipe.
 * The caller blocks while it waits for that verdict.
 */
#include "net/knet_browser.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/env_table.h"

extern char** environ;

namespace {

// The '=' belongs to each prefix so that whole names are compared: "PERLLIB=" does not drop a
// variable called PERLLIB_X.
const char* const kImagePrefixes[] = {
    "LD_LIBRARY_PATH=", "LD_PRELOAD=", "LD_AUDIT=", "GTK_PATH=", "GTK_EXE_PREFIX=", "GTK_DATA_PREFIX=",
    "GTK_IM_MODULE_FILE=", "GDK_PIXBUF_MODULE_FILE=", "GDK_PIXBUF_MODULEDIR=", "GIO_MODULE_DIR=",
    "GSETTINGS_SCHEMA_DIR=", "GST_PLUGIN_SYSTEM_PATH=", "GST_PLUGIN_SYSTEM_PATH_1_0=", "GST_PLUGIN_PATH=",
    "QT_PLUGIN_PATH=", "QML2_IMPORT_PATH=", "QML_IMPORT_PATH=", "FONTCONFIG_FILE=", "FONTCONFIG_PATH=",
    "PYTHONHOME=", "PYTHONPATH=", "PERLLIB=", "PERL5LIB=", "APPDIR=", "APPIMAGE=", "ARGV0=", "OWD=",
    "TAMSEL_HOST_LD_LIBRARY_PATH=",
};

bool env_is_set(EnvVar var) { return env_raw(var) != nullptr; }

// A program missing from PATH is passed over silently; one that was found but failed is reported
// before the next is tried.
bool try_opener(const char* name, const char* url, char* const* env) {
  char path[4096];
  if (!knet_find_in_path(name, path)) return false;
  if (knet_spawn_opener(path, url, env, !std::strcmp(name, "gio"))) return true;
  std::fprintf(stderr, "knet_account: %s failed; trying another browser opener\n", name);
  return false;
}

}  // namespace

bool knet_browser_url_ok(const char* url) {
  if (!url) return false;
  const size_t n = std::strlen(url);
  if (n > 2048) return false;
  size_t scheme = 0;
  if (!std::strncmp(url, "http://", 7)) scheme = 7;
  else if (!std::strncmp(url, "https://", 8)) scheme = 8;
  else return false;
  for (size_t i = 0; i < n; ++i)
    if ((unsigned char)url[i] <= 0x20 || url[i] == 0x7F) return false;  // control characters and blanks
  // A host: the authority up to the first '/', '?' or '#', without user information, not empty.
  std::string authority(url + scheme, std::strcspn(url + scheme, "/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  if (authority.empty() || authority[0] == ':') return false;
  return true;
}

int knet_open_browser(const char* url) {
  if (!knet_browser_url_ok(url)) {
    std::fprintf(stderr, "knet_account: refusing to open a non-http(s) URL\n");
    return 0;
  }
  // From a self-contained image the opener must not inherit its private library paths.
  std::vector<std::string> kept;
  std::vector<char*> env;
  char* const* use_env = environ;
  if (env_is_set(EnvVar::APPIMAGE) || env_is_set(EnvVar::APPDIR) || env_is_set(EnvVar::TAMSEL_HOST_LD_LIBRARY_PATH)) {
    for (char** e = environ; e && *e; ++e) {
      bool drop = false;
      for (const char* p : kImagePrefixes)
        if (!std::strncmp(*e, p, std::strlen(p))) drop = true;
      if (!drop) kept.emplace_back(*e);
    }
    const char* host_lib = env_raw(EnvVar::TAMSEL_HOST_LD_LIBRARY_PATH);
    if (host_lib && *host_lib) kept.push_back(std::string("LD_LIBRARY_PATH=") + host_lib);
    // Take the pointers only once kept is complete: a later push_back could reallocate it and
    // leave env pointing at moved strings. kept must also outlive the opener calls below.
    for (std::string& s : kept) env.push_back(s.data());
    env.push_back(nullptr);
    use_env = env.data();
  }
  static const char* const kOpeners[] = {"xdg-open", "gio", "sensible-browser", "wslview"};
  const bool wsl = env_is_set(EnvVar::WSL_INTEROP);
  // Under WSL wslview goes first and the loop then skips it, so it is not tried twice; elsewhere
  // it is the last resort.
  if (wsl && try_opener("wslview", url, use_env)) return 1;
  for (const char* o : kOpeners) {
    if (wsl && !std::strcmp(o, "wslview")) continue;
    if (try_opener(o, url, use_env)) return 1;
  }
  std::fprintf(stderr, "knet_account: could not launch a browser; visit:\n  %s\n", url);
  return 0;
}

int knet_find_in_path(const char* name, char* out) {
  if (!name || !out) return 0;
  const char* path = env_raw(EnvVar::PATH);
  const std::string list = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t at = 0;
  // "<=" lets a trailing colon produce one last empty entry, which is legal for substr and skipped
  // below.
  while (at <= list.size()) {
    const size_t colon = list.find(':', at);
    const std::string dir = list.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    if (!dir.empty()) {
      const int n = std::snprintf(out, 4096, "%.*s/%s", (int)dir.size(), dir.c_str(), name);
      // A length of 4095 or more counts as too long, so a truncated path is never tested or
      // returned.
      if (n > 0 && n < 4095 && access(out, X_OK) == 0) return 1;
    }
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  out[0] = '\0';
  return 0;
}

int knet_spawn_opener(const char* path, const char* url, char* const* env, int gio_style) {
  int fds[2];
  // Close-on-exec keeps the opener, and any browser it starts, from holding the pipe open.
  if (pipe2(fds, O_CLOEXEC) != 0) return 0;
  const pid_t first = fork();
  if (first < 0) {
    close(fds[0]);
    close(fds[1]);
    return 0;
  }
  if (first == 0) {
    close(fds[0]);
    const pid_t second = fork();
    if (second < 0) {
      const int32_t status = -1;
      (void)!write(fds[1], &status, 4);
      _exit(127);
    }
    // The first child leaves at once, so the caller can reap it and the second is orphaned,
    // leaving no zombie behind. _exit avoids flushing stdio buffers copied from the parent a
    // second time.
    if (second > 0) _exit(0);
    // The second child: runs the opener and reports its exit status.
    const pid_t opener = fork();
    if (opener == 0) {
      const char* argv[4] = {path, gio_style ? "open" : url, gio_style ? url : nullptr, nullptr};
      execve(path, const_cast<char* const*>(argv), env);
      _exit(127);
    }
    // Stays -1, a failure, when the fork fails or a signal kills the opener; a failed execve
    // arrives here as 127.
    int32_t status = -1;
    if (opener > 0) {
      int st = 0;
      pid_t r;
      do r = waitpid(opener, &st, 0);
      while (r < 0 && errno == EINTR);
      if (r == opener && WIFEXITED(st)) status = WEXITSTATUS(st);
    }
    (void)!write(fds[1], &status, 4);
    _exit(0);
  }
  // Without this close, the parent's own write end would hide the end of file if the second child
  // died without reporting.
  close(fds[1]);
  int st = 0;
  pid_t r;
  do r = waitpid(first, &st, 0);
  while (r < 0 && errno == EINTR);
  if (r != first || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    close(fds[0]);
    return 0;
  }
  pollfd p{fds[0], POLLIN, 0};
  const int ready = poll(&p, 1, 2000);
  int ok = 1;  // no verdict within 2 s: the opener is still running, as a browser in the foreground does
  if (ready > 0) {
    int32_t status = -1;
    // End of file gives a read of 0 bytes, so a missing report counts as failure, like a nonzero
    // status.
    ok = read(fds[0], &status, 4) == 4 && status == 0 ? 1 : 0;
  }
  close(fds[0]);
  return ok;
}
