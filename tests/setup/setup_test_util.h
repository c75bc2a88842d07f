// Shared by the disc set-up tests: fixture paths, a program path inside a temporary data folder
// (the host's process-wide argv points at it), and stderr/stdout capture.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>

#include "host/cmdline.h"
#include "support/test_support.h"

namespace setup_test {

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
inline std::string fixture(const std::string& name) { return env("SETUP_FIXTURE_DIR") + "/" + name; }

// A program "installed" in a temporary folder: resolve_data_path gives that folder.
struct ProgramHere {
  corvael_test::TempDir dir;
  std::string program = dir.file("corvael");
  char* argv[2] = {program.data(), nullptr};
  HostFlags saved_flags = g_host_flags;
  int saved_argc = g_host_argc;
  char** saved_argv = g_host_argv;
  ProgramHere() {
    g_host_argc = 1;
    g_host_argv = argv;
    g_host_flags.headless = true;  // notices go to stderr only
  }
  ~ProgramHere() {
    g_host_flags = saved_flags;
    g_host_argc = saved_argc;
    g_host_argv = saved_argv;
  }
};

}  // namespace setup_test
