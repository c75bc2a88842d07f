// Native file pickers: the dialog programs run through posix_spawnp with an argument vector and a
// cleaned environment; their first output line is the chosen path.
#include "launcher/launcher_pickers.h"

#include <poll.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/env_table.h"

// Runs a zenity or kdialog child, reads its output through pipes and turns the exit into 1, 0 or
// -1. The public pick functions go through pick, which builds the title and filter, chooses the
// program by desktop and PATH, and tries the second program when the first returns -1. Picked
// files, unlike folders and save names, are then checked against the patterns, because a dialog
// can return a name outside its filter. A refusal arms a warning in shared static state, which
// picker_take_warning hands out once.
extern char** environ;

namespace {

constexpr int kOpen = 0, kFolder = 1, kSave = 2;

char g_warning_title[256];
bool g_warning_armed = false;
const char kWarningText[] =
    "That file type is not allowed for this picker.\nPlease choose a file matching the filter (for PlayStation "
    "discs, select the .cue sheet).";

// Joins the patterns with spaces, so "*.cue" and "*.chd" give "*.cue *.chd". Null and empty
// entries are skipped, and a null array or no usable entry gives "*".
std::string pattern_text(const char* const* patterns, int count) {
  std::string s;
  for (int i = 0; patterns && i < count; ++i) {
    if (!patterns[i] || !patterns[i][0]) continue;
    // The separating space counts towards the 255 character limit. The first pattern that would
    // pass it ends the list, so a pattern is never cut in half.
    const size_t add = std::strlen(patterns[i]) + (s.empty() ? 0 : 1);
    if (s.size() + add > 255) break;
    if (!s.empty()) s += ' ';
    s += patterns[i];
  }
  return s.empty() ? "*" : s;
}

bool kde_like() {
  const char* d = env_raw(EnvVar::XDG_SESSION_DESKTOP);
  // The second variable is a fallback for a missing or empty first one; a first value that names
  // another desktop is final.
  if (!d || !d[0]) d = env_raw(EnvVar::XDG_CURRENT_DESKTOP);
  if (!d) return false;
  std::string low(d);
  for (char& c : low) c = (char)std::tolower((unsigned char)c);
  return low.find("kde") != std::string::npos || low.find("plasma") != std::string::npos ||
         low.find("lxqt") != std::string::npos;
}

// Copies the environment without the loader, toolkit and interpreter variables that could make a
// system dialog load this program's libraries or modules. The entries end in '=' so that the
// prefix test matches whole names: "PYTHONPATH=" does not drop a variable called PYTHONPATH_X.
std::vector<std::string> child_environment() {
  static const char* const drop[] = {
      "LD_LIBRARY_PATH=", "LD_PRELOAD=", "LD_AUDIT=", "GTK_PATH=", "GTK_EXE_PREFIX=", "GTK_DATA_PREFIX=",
      "GTK_IM_MODULE_FILE=", "GDK_PIXBUF_MODULE_FILE=", "GDK_PIXBUF_MODULEDIR=", "GIO_MODULE_DIR=",
      "GSETTINGS_SCHEMA_DIR=", "GST_PLUGIN_SYSTEM_PATH=", "GST_PLUGIN_SYSTEM_PATH_1_0=", "GST_PLUGIN_PATH=",
      "QT_PLUGIN_PATH=", "QML2_IMPORT_PATH=", "QML_IMPORT_PATH=", "FONTCONFIG_FILE=", "FONTCONFIG_PATH=",
      "PYTHONHOME=", "PYTHONPATH=", "PERLLIB=", "PERL5LIB=", "APPDIR=", "APPIMAGE=", "ARGV0=", "OWD=",
      "TAMSEL_HOST_LD_LIBRARY_PATH="};
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    bool keep = true;
    for (const char* d : drop)
      if (std::strncmp(*e, d, std::strlen(d)) == 0) keep = false;
    if (keep) env.emplace_back(*e);
  }
  // The host's own library path, when it was passed along, goes back in under the real name. The
  // inherited LD_LIBRARY_PATH was dropped above, so the list does not hold two.
  const char* host = env_raw(EnvVar::TAMSEL_HOST_LD_LIBRARY_PATH);
  if (host && host[0]) env.push_back(std::string("LD_LIBRARY_PATH=") + host);
  return env;
}

// Logs the reason and returns -1, so a failing step can report and leave in one statement.
// Trailing whitespace is cut from the detail because a child's error text usually ends in a
// newline.
PickerResult picker_fail(const char* program, const std::string& reason, std::string detail) {
  while (!detail.empty() && std::strchr("\t\n\r ", detail.back())) detail.pop_back();
  std::fprintf(stderr, "[launcher] file picker: %s %s; falling back to the built-in browser%s%s\n",
               program ? program : "(picker)", reason.c_str(), detail.empty() ? "" : " \xe2\x80\x94 ",
               detail.c_str());
  return -1;
}

// Blocks until the dialog closes. The args must hold at least the program name, and out is written
// just when a path was read, so pick's empty string stays in place on cancel and failure.
PickerResult run_picker_process(const std::vector<std::string>& args, char* out, size_t size) {
  const char* program = args[0].c_str();
  int po[2], pe[2];
  if (pipe(po) != 0) return picker_fail(program, "could not be piped", std::strerror(errno));
  if (pipe(pe) != 0) {
    close(po[0]);
    close(po[1]);
    return picker_fail(program, "could not be piped", std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  if (posix_spawn_file_actions_init(&fa) != 0) {
    for (int fd : {po[0], po[1], pe[0], pe[1]}) close(fd);
    return picker_fail(program, "could not be prepared", "");
  }
  // File actions run in the order they are added: the pipe ends must become the child's stdout and
  // stderr before the originals are closed.
  posix_spawn_file_actions_adddup2(&fa, po[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pe[1], 2);
  for (int fd : {po[0], po[1], pe[0], pe[1]}) posix_spawn_file_actions_addclose(&fa, fd);
  std::vector<char*> argv;
  // These pointers refer into args, and those in envp into env, so both vectors must stay
  // unchanged until the spawn call returns.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment();
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its copies of the write ends. While it held them, the reads below would
  // never see end of file and the loop would not finish.
  close(po[1]);
  close(pe[1]);
  if (rc != 0) {
    close(po[0]);
    close(pe[0]);
    // posix_spawnp returns its error number directly, so the text comes from rc and not from
    // errno.
    return picker_fail(program, "could not be started", std::strerror(rc));
  }
  std::string so, se;
  pollfd fds[2] = {{po[0], POLLIN, 0}, {pe[0], POLLIN, 0}};
  int open_count = 2;
  // Both pipes are drained together. Reading one to its end first could leave the child blocked on
  // the other once that pipe was full.
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[1024];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll ignores a negative descriptor, so a finished pipe stays in its slot while the other
        // is still read.
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      std::string& dst = i == 0 ? so : se;
      const size_t cap = i == 0 ? 4095 : 511;
      // Output past the cap is read and thrown away, so a talkative child can still write and
      // exit. The caps are 4095 bytes for the path and 511 for the error text.
      if (dst.size() < cap) dst.append(buf, std::min(cap - dst.size(), (size_t)n));
    }
  }
  for (pollfd& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  pid_t w;
  // A signal can interrupt the wait; repeating it still collects the child's status.
  while ((w = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (w < 0) return picker_fail(program, "could not be waited on", std::strerror(errno));
  if (WIFSIGNALED(status)) return picker_fail(program, "was killed by signal " + std::to_string(WTERMSIG(status)), se);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Exit code 1 counts as the user cancelling. It gives 0 and not -1, so neither the second
  // program nor the built-in browser opens after a cancel.
  if (code == 1) return 0;
  if (code != 0) return picker_fail(program, "exited " + std::to_string(code), se);
  // Keeps the first line. Without a line break find_first_of gives npos, and substr then takes the
  // whole text.
  const std::string line = so.substr(0, so.find_first_of("\r\n"));
  if (line.empty()) return picker_fail(program, "exited 0 without printing a path", se);
  std::snprintf(out, size, "%s", line.c_str());
  return 1;
}

// Each argument is its own vector element and no shell is involved, so spaces and quotes in a
// title need no escaping. A folder dialog returns before any filter is added.
std::vector<std::string> zenity_args(int kind, const std::string& title, const std::string& filter,
                                     const char* description, bool no_patterns) {
  std::vector<std::string> a = {"zenity", "--file-selection"};
  if (kind == kFolder) {
    a.push_back("--directory");
    a.push_back("--title=" + title);
    return a;
  }
  if (kind == kSave) {
    a.push_back("--save");
    a.push_back("--confirm-overwrite");
  }
  a.push_back("--title=" + title);
  // zenity takes the name before the patterns, as in "Discs | *.cue *.chd"; kdialog_args puts them
  // the other way round.
  a.push_back(description && description[0] ? "--file-filter=" + std::string(description) + " | " + filter
                                            : "--file-filter=" + filter);
  if (no_patterns) a.push_back("--file-filter=All files | *");
  return a;
}

std::vector<std::string> kdialog_args(int kind, const std::string& title, const std::string& filter,
                                      const char* description) {
  const std::string f = description && description[0] ? filter + " | " + description : filter;
  if (kind == kFolder) return {"kdialog", "--getexistingdirectory", ".", "--title", title};
  return {"kdialog", kind == kSave ? "--getsavefilename" : "--getopenfilename", ".", f, "--title", title};
}

// Cancelling (0) and choosing (1) are final; -1 alone moves on to the other program. A KDE-like
// desktop tries kdialog first, others zenity.
PickerResult pick(int kind, const char* title, const char* const* patterns, int count, const char* description,
                  char* out, size_t size) {
  if (!out || !size) return -1;
  // Cleared up front so that out is a valid empty string on each path that chooses nothing.
  out[0] = 0;
  const char* fallback = kind == kOpen ? "Select file" : (kind == kFolder ? "Select folder" : "Save file");
  const std::string t = title && title[0] ? title : fallback;
  const std::string filter = pattern_text(patterns, count);
  bool no_patterns = true;
  for (int i = 0; patterns && i < count; ++i)
    if (patterns[i] && patterns[i][0]) no_patterns = false;
  const bool kde = kde_like();
  const bool have_z = find_in_path("zenity") != 0, have_k = find_in_path("kdialog") != 0;
  PickerResult r = -1;
  if (kde && have_k) {
    r = run_picker_process(kdialog_args(kind, t, filter, description), out, size);
    if (r == -1 && have_z) r = run_picker_process(zenity_args(kind, t, filter, description, no_patterns), out, size);
    return r;
  }
  if (have_z) r = run_picker_process(zenity_args(kind, t, filter, description, no_patterns), out, size);
  if (r == -1 && !kde && have_k) r = run_picker_process(kdialog_args(kind, t, filter, description), out, size);
  return r;
}

}  // namespace

int find_in_path(const char* name) {
  const char* path = env_raw(EnvVar::PATH);
  if (!name || !name[0] || !path) return 0;
  // strtok_r writes into its input, so it works on a copy and the real PATH stays intact. It also
  // skips empty entries.
  char copy[4096];
  std::snprintf(copy, sizeof copy, "%s", path);
  char* save = nullptr;
  for (char* dir = strtok_r(copy, ":", &save); dir; dir = strtok_r(nullptr, ":", &save)) {
    char full[512];
    const int n = std::snprintf(full, sizeof full, "%s/%s", dir, name);
    // A joined path that did not fit in the buffer is passed over, since its cut form would name a
    // different file.
    if (n > 0 && (size_t)n < sizeof full && access(full, X_OK) == 0) return 1;
  }
  return 0;
}

bool native_picker_available() { return find_in_path("zenity") || find_in_path("kdialog"); }

// Accepts "*", "*.*" and "*.ext" patterns, the last without regard to case, so "*.cue" takes
// "GAME.CUE". With no usable pattern any name passes.
int picker_accepts_file(const char* title, const char* const* patterns, int count, char* path) {
  if (!path) return 0;
  bool any = false;
  for (int i = 0; patterns && i < count; ++i)
    if (patterns[i] && patterns[i][0]) any = true;
  if (!any) return 1;
  // The dot is looked for after the last slash: "/games.v2/disc" has no extension, although its
  // folder has a dot.
  const char* base = std::strrchr(path, '/');
  base = base ? base + 1 : path;
  const char* dot = std::strrchr(base, '.');
  const char* ext = dot ? dot + 1 : nullptr;
  for (int i = 0; i < count; ++i) {
    const char* p = patterns[i];
    if (!p) continue;
    if (!std::strcmp(p, "*") || !std::strcmp(p, "*.*")) return 1;
    if (!std::strncmp(p, "*.", 2) && ext && !strcasecmp(p + 2, ext)) return 1;
  }
  // The warning is a modal of the launcher's own page loop: no child process sees the title.
  std::snprintf(g_warning_title, sizeof g_warning_title, "%s", title && title[0] ? title : "Select file");
  g_warning_armed = true;
  path[0] = 0;
  return 0;
}

// Returns false and leaves the outputs alone when nothing is armed. The title points at a static
// buffer that the next refused file overwrites.
bool picker_take_warning(const char** title, const char** text) {
  if (!g_warning_armed) return false;
  g_warning_armed = false;
  if (title) *title = g_warning_title;
  if (text) *text = kWarningText;
  return true;
}

PickerResult native_pick_file(const char* title, const char* const* patterns, int count, const char* description,
                              char* out, size_t size) {
  const PickerResult r = pick(kOpen, title, patterns, count, description, out, size);
  // A refused file reports 0 like a cancel, with out already emptied, so the warning appears and
  // not the built-in browser.
  if (r == 1 && !picker_accepts_file(title, patterns, count, out)) return 0;
  return r;
}

PickerResult native_pick_folder(const char* title, char* out, size_t size) {
  return pick(kFolder, title, nullptr, 0, nullptr, out, size);
}

PickerResult native_pick_save_file(const char* title, const char* const* patterns, int count,
                                   const char* description, char* out, size_t size) {
  return pick(kSave, title, patterns, count, description, out, size);
}

// Returns 1 when the test ran, which makes run_window leave before opening a window. An unset,
// empty, "0" or "false" variable turns it off.
int run_picker_selftest() {
  const char* v = env_raw(EnvVar::TAMSEL_UI_PICKER_SELFTEST);
  if (!v || !v[0] || !std::strcmp(v, "0") || !std::strcmp(v, "false")) return 0;
  if (native_picker_available()) {
    std::printf("[picker-selftest] native_available=%d\n", 1);
    static char path[4096];
    const PickerResult r = native_pick_file("Select game file", nullptr, 0, nullptr, path, sizeof path);
    std::printf("[picker-selftest] result=%d path=[%s]\n", r, path);
    std::printf("[picker-selftest] builtin_fallback=%s\n", r == -1 ? "yes" : "no");
  } else {
    std::printf("[picker-selftest] native_available=%d\n", 0);
    std::printf("[picker-selftest] result=%d path=[%s]\n", -1, "");
    std::printf("[picker-selftest] builtin_fallback=%s\n", "yes");
  }
  std::fflush(stdout);
  return 1;
}
