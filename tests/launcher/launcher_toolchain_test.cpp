// Toolchain and Python discovery on real files: the version table, the PATH search, the toolchain
// search, and the readiness check with a toolchain "bin" of links to Debian's cmake, clang and
// ld.lld (skipped where they are not installed).
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "codegen_fixture.h"
#include "launcher/launcher_codegen.h"
#include "launcher/launcher_toolchain.h"
#include "support/test_support.h"

using namespace codegen_test;

namespace {

std::string which(const char* name) {
  char found[256];
  if (!probe_command(name, found, sizeof found)) return std::string();
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return fs::canonical(candidate).string();
    start = end + 1;
  }
  return std::string();
}

// A toolchain folder: bin/ with links to the system's tools and the manifest.
void make_toolchain(const fs::path& dir, const std::string& version) {
  fs::create_directories(dir / "bin");
  for (const char* tool : {"cmake", "clang", "ld.lld"}) {
    const std::string target = which(tool);
    if (!target.empty()) fs::create_symlink(target, dir / "bin" / tool);
  }
  if (!version.empty()) write(dir / "quellon-toolchain.json", "{\n  \"name\": \"cmake-clang-v1\",\n  \"version\": \"" + version + "\"\n}\n");
}

std::vector<std::string> tmp_entries(const std::string& dir) { return corvael_test::list_dir(dir); }

}  // namespace

TEST(Toolchain, VersionTable) {
  struct Case {
    const char* version;
    const char* minimum;
    bool passes;
  } cases[] = {
      {"v1.0.15", "1.0.14", true},  {"1.0.14", "1.0.14", true},    {"1.0.9", "1.0.14", false},
      {"1.0", "1.0.0", false},       {"1.0.0", "1.0", true},        {"1.0.14-rc1", "1.0.14", true},
      {"V2", "1.9.9", true},         {"1.1", "v1.0.99", true},      {"0.9", "1.0", false},
      {"", "1.0", false},            {"1.0.14", "", true},          {"vx1", "1.0", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(toolchain_version_passes(c.version, c.minimum), c.passes) << c.version << " vs " << c.minimum;
}

TEST(Toolchain, PythonAndCommandsComeFromThePathSearch) {
  InTree t;
  ScopedEnv env;
  // A directory named by QUELLON_PYTHON is ignored and PYTHON is tried next.
  fs::create_directories(t.base / "pydir");
  write(t.base / "py/python-fake", "#!/bin/sh\nexit 0\n", true);
  env.set("QUELLON_PYTHON", (t.base / "pydir").string()).set("PYTHON", (t.base / "py/python-fake").string());
  ASSERT_EQ(find_python(), 1);
  EXPECT_EQ(fs::path(codegen_state().python), t.base / "py/python-fake");
  // A PATH of our own: only what lies there (and is executable) is found, by its bare name.
  write(t.base / "bin/gcc", "#!/bin/sh\nexit 0\n", true);
  write(t.base / "bin/cc", "not executable\n");
  env.set("PATH", (t.base / "bin").string());
  char out[64];
  EXPECT_EQ(probe_command("gcc", out, sizeof out), 1);
  EXPECT_STREQ(out, "gcc");
  EXPECT_EQ(probe_command("cc", out, sizeof out), 0);
  EXPECT_EQ(probe_command("x; touch pwned", out, sizeof out), 0);
  EXPECT_FALSE(fs::exists("pwned"));
  // The version probe runs the program directly; exit status decides.
  write(t.base / "bin/fails", "#!/bin/sh\nexit 4\n", true);
  EXPECT_EQ(probe_version("gcc"), 1);
  EXPECT_EQ(probe_version("fails"), 0);
  EXPECT_EQ(probe_version("missing-tool"), 0);
  // Without cmake on PATH the native tools fail at once.
  EXPECT_EQ(probe_native_build_tools(), 0);
  env.unset("QUELLON_PYTHON").unset("PYTHON");
  EXPECT_EQ(find_python(), 0);
}

TEST(Toolchain, SearchFindsBinOneLevelBelowLatest) {
  InTree t;
  ScopedEnv env;
  for (const char* v : {"QUELLON_TOOLCHAIN_DIR", "CORVAEL_TOOLCHAIN_DIR", "TOOLCHAIN_DIR", "KRV_TOOLCHAIN_DIR",
                        "QUELLON_TOOLCHAIN_CACHE", "QUELLON_DATA_HOME", "XDG_DATA_HOME"})
    env.unset(v);
  env.set("HOME", (t.base / "home").string());
  codegen_state() = CodegenHostState{};
  EXPECT_EQ(find_toolchain_dir(), 0);
  const fs::path latest = t.base / "home/.local/share/corvael/toolchains/cmake-clang-v1/latest";
  write(latest / "cmake-clang-1.0.15/bin/cmake", "", true);
  ASSERT_EQ(find_toolchain_dir(), 1);
  EXPECT_EQ(fs::path(codegen_state().toolchain_bin_dir), latest / "cmake-clang-1.0.15/bin");
  // A toolchain a generator child reported comes first.
  write(t.base / "reported/bin/cmake", "", true);
  std::snprintf(codegen_state().reported_toolchain_bin_dir, 1400, "%s", (t.base / "reported/bin").c_str());
  ASSERT_EQ(find_toolchain_dir(), 1);
  EXPECT_EQ(fs::path(codegen_state().toolchain_bin_dir), t.base / "reported/bin");
}

TEST(Toolchain, ReadyWithDebianClangAndLldLeavesNoProbeFile) {
  if (which("cmake").empty() || which("clang").empty() || which("ld.lld").empty())
    GTEST_SKIP() << "cmake, clang or ld.lld is not installed";
  InTree t;
  ScopedEnv env;
  const fs::path probe_tmp = t.base / "tmp";
  fs::create_directories(probe_tmp);
  env.set("TMPDIR", probe_tmp.string()).unset("CMAKE").unset("QUELLON_TOOLCHAIN_MIN_VERSION");
  for (const char* v : {"CORVAEL_TOOLCHAIN_DIR", "TOOLCHAIN_DIR", "KRV_TOOLCHAIN_DIR"}) env.unset(v);
  const fs::path tc = t.base / "tc";
  make_toolchain(tc, "v1.0.15");
  env.set("QUELLON_TOOLCHAIN_DIR", tc.string());
  codegen_state() = CodegenHostState{};
  EXPECT_EQ(toolchain_ready(), 1);
  EXPECT_EQ(fs::path(codegen_state().toolchain_bin_dir), tc / "bin");
  EXPECT_TRUE(tmp_entries(probe_tmp.string()).empty()) << "the link probe removes its folder";
  // Too old, unless the version test is switched off (in any case).
  write(tc / "quellon-toolchain.json", "{\"version\": \"1.0.9\"}");
  EXPECT_EQ(toolchain_ready(), 0);
  env.set("QUELLON_TOOLCHAIN_MIN_VERSION", "OFF");
  EXPECT_EQ(toolchain_ready(), 1);
  // Without ld.lld the toolchain is incomplete.
  fs::remove(tc / "bin/ld.lld");
  EXPECT_EQ(toolchain_ready(), 0);
  EXPECT_TRUE(tmp_entries(probe_tmp.string()).empty());
}

TEST(Toolchain, LinkProbeFailsWithAClangThatCannotLink) {
  InTree t;
  ScopedEnv env;
  const fs::path probe_tmp = t.base / "tmp";
  fs::create_directories(probe_tmp);
  env.set("TMPDIR", probe_tmp.string());
  write(t.base / "bin/clang", "#!/bin/sh\nexit 1\n", true);
  EXPECT_EQ(toolchain_link_probe((t.base / "bin").c_str()), 0);
  EXPECT_TRUE(tmp_entries(probe_tmp.string()).empty());
}

TEST(Toolchain, CallbacksOfTheBlock) {
  codegen_state() = CodegenHostState{};
  char version[8] = "x", notes[8] = "y";
  EXPECT_EQ(codegen_check_toolchain_update(version, sizeof version, notes, sizeof notes), 0);
  EXPECT_STREQ(version, "");
  EXPECT_STREQ(notes, "");
  EXPECT_EQ(codegen_toolchain_status_text(), nullptr);
  EXPECT_EQ(codegen_tools_present(), 0) << "no project root";
  char message[128];
  EXPECT_EQ(codegen_check_toolchain(1, nullptr, message, sizeof message, nullptr, nullptr), 0);
  EXPECT_STREQ(message, "Project root is not available.");
}
