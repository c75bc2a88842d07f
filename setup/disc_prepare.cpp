#include "setup/disc_prepare.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "host/cmdline.h"
#include "host/data_paths.h"

extern char** environ;

namespace fs = std::filesystem;

const char* const kPrepareDiscLabel = "Convert 2448-byte dump…";
const char* const kPrepareDiscDescription =
    "If you have a 2448-byte/sector disc dump, convert it to a MODE2/2352 .bin/.cue.";

namespace {

void say(char* buf, size_t size, const std::string& text) {
  if (buf && size) std::snprintf(buf, size, "%s", text.c_str());
}

constexpr int kNotStarted = -1;

// The interpreter's exit status, 128 + the signal after a death by signal (as a shell reports
// it), or kNotStarted when the interpreter could not be started at all (not installed).
int run_python(const char* interpreter, const std::string& script, const std::string& source, const std::string& out) {
  std::string words[] = {interpreter, script, source, "--out-dir", out};
  char* argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data(), words[4].data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, interpreter, nullptr, nullptr, argv, environ) != 0) return kNotStarted;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 127;
}

bool exists_quiet(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

}  // namespace

std::string prepare_disc_tool(const char* program_path) {
  const fs::path script = resolve_program_dir(program_path ? program_path : "") / "tools" / "prepare_disc.py";
  struct stat st;
  // lstat: a link is not the file it looks like; the checked file is the one Python runs.
  if (::lstat(script.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if (st.st_uid != ::getuid() && st.st_uid != 0) return {};
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return {};
  return script.string();
}

bool prepare_disc_action(const char* source, char* out, size_t out_size, char* err, size_t err_size) {
  if (!source || !source[0] || !out || !out_size) return false;
  out[0] = 0;
  if (err && err_size) err[0] = 0;
  std::error_code ec;
  if (!fs::is_regular_file(source, ec) || ec) {
    say(err, err_size, "Source dump not found.");
    return false;
  }
  const char* program = g_host_argc > 0 && g_host_argv ? g_host_argv[0] : "";
  const std::string script = prepare_disc_tool(program);
  if (script.empty()) {
    say(err, err_size, "tools/prepare_disc.py not found near the executable.");
    return false;
  }
  const fs::path root = fs::path(script).parent_path().parent_path();
  const fs::path dir = root / "converted";
  fs::create_directories(dir, ec);
  if (ec) {
    say(err, err_size, "Cannot create the output folder " + dir.string() + ": " + ec.message());
    return false;
  }
  // An absolute source never reads as one of the script's options.
  fs::path src = fs::absolute(source, ec);
  if (ec) src = source;
  // "python" stands in only for a python3 that is not there: a script that ran and failed has
  // given its answer (Debian has no "python", whose start failure would hide that answer).
  int status = run_python("python3", script, src.string(), dir.string());
  if (status == kNotStarted) status = run_python("python", script, src.string(), dir.string());
  if (status == kNotStarted) {
    say(err, err_size, "Python 3 is needed to convert the dump, but neither python3 nor python could be started.");
    return false;
  }
  if (status != 0) {
    say(err, err_size,
        "prepare_disc.py failed (exit " + std::to_string(status) + "). Check the dump is 2448 bytes/sector.");
    return false;
  }
  fs::path chosen = dir / "converted.cue";
  if (!exists_quiet(chosen)) chosen = dir / "converted.bin";
  if (!exists_quiet(chosen)) {
    say(err, err_size, "prepare_disc finished but no .cue/.bin was written.");
    return false;
  }
  say(out, out_size, resolved_disc_path_string(chosen.string()));
  return true;
}
