// The code-generator host tests: a project tree in a temporary folder (marker, generator script,
// configuration), the working directory moved into it, and environment variables set for one test.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/launcher_codegen.h"
#include "support/test_support.h"

namespace codegen_test {

namespace fs = std::filesystem;

// A descriptor whose file names no checkout of this repository has, so that walking up from the
// test program never finds the source tree.
inline const CodegenProductDescriptor kTestDescriptor = {
    "Tollivant",
    "TOLLIVANTTAMSEL_PROJECT_ROOT",
    "TOLLIVANTTAMSEL_BUILD_DIR",
    "TOLLIVANTTAMSEL_FORCE_SETUP",
    "tools/test_cli.py",
    "test_root.marker",
    "test_game.toml",
    "generated/TEST_001_dispatch.c",
    "build-release",
    "corvael",
    "corvael",
    "with build",
    "helper",
    "without build",
};

// Sets variables for the life of the record and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv& set(const char* name, const std::string& value) {
    save(name);
    setenv(name, value.c_str(), 1);
    return *this;
  }
  ScopedEnv& unset(const char* name) {
    save(name);
    unsetenv(name);
    return *this;
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second.first) setenv(it->first.c_str(), it->second.second.c_str(), 1);
      else unsetenv(it->first.c_str());
    }
  }

 private:
  void save(const char* name) {
    const char* v = std::getenv(name);
    saved_.push_back({name, {v != nullptr, v ? v : ""}});
  }
  std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

inline void write(const fs::path& p, const std::string& text, bool exec = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  if (exec) chmod(p.c_str(), 0755);
}

// A project root with the marker, the script and the configuration.
inline void make_root(const fs::path& root, const std::string& script = "#!/usr/bin/env python3\n") {
  write(root / "test_root.marker", "");
  write(root / "tools/test_cli.py", script, true);
  write(root / "test_game.toml", "[game]\n");
}

// Generated sources as the setup entry expects them complete.
inline void make_generated(const fs::path& root) {
  write(root / "generated/TEST_001_dispatch.c", "// game\n");
  write(root / "generated/OpenBIOS_full.c", "// bios\n");
  write(root / "generated/OpenBIOS_dispatch.c", "const void* OpenBIOS_psx_bios_backend;\n");
}

struct InTree {
  corvael_test::TempDir tmp;
  fs::path base = fs::canonical(tmp.path());
  std::string old;
  ScopedEnv env;
  InTree() {
    char buf[4096];
    old = getcwd(buf, sizeof buf) ? buf : ".";
    env.unset("TOLLIVANTTAMSEL_PROJECT_ROOT").unset("TOLLIVANTTAMSEL_BUILD_DIR").unset("TOLLIVANTTAMSEL_FORCE_SETUP");
    env.unset("APPIMAGE");
    cd(base);
  }
  ~InTree() { EXPECT_EQ(chdir(old.c_str()), 0); }
  void cd(const fs::path& p) {
    fs::create_directories(p);
    EXPECT_EQ(chdir(p.c_str()), 0);
  }
};

// A tree with the project root "proj" as working directory, found with the test descriptor.
struct InRoot : InTree {
  fs::path root = base / "proj";
  InRoot() {
    make_root(root);
    cd(root);
    EXPECT_TRUE(codegen_set_descriptor(&kTestDescriptor));
    EXPECT_EQ(codegen_find_project_root(), 1);
  }
};

}  // namespace codegen_test
