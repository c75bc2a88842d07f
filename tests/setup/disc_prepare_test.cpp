// The disc preparation action with the real tools/prepare_disc.py on a dump made from the
// fixture disc, with stand-in scripts, and with scripts it must not run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cdrom/disc_image.h"
#include "setup/disc_prepare.h"
#include "tests/setup/setup_test_util.h"

namespace fs = std::filesystem;
using setup_test::ProgramHere;

namespace {

struct Result {
  bool ok;
  std::string out, err;
};

Result prepare(const std::string& source) {
  char out[512], err[256];
  std::memset(out, 'x', sizeof out);
  std::memset(err, 'x', sizeof err);
  Result r;
  r.ok = prepare_disc_action(source.c_str(), out, sizeof out, err, sizeof err);
  r.out = out;
  r.err = err;
  return r;
}

// Puts a script at <folder>/tools/prepare_disc.py with the given mode.
std::string plant(const std::string& folder, const std::string& text, mode_t mode = 0755) {
  fs::create_directories(folder + "/tools");
  const std::string path = folder + "/tools/prepare_disc.py";
  corvael_test::write_file(path, text);
  chmod(path.c_str(), mode);
  return path;
}

struct ScopedPath {
  std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  explicit ScopedPath(const std::string& value) { setenv("PATH", value.c_str(), 1); }
  ~ScopedPath() { setenv("PATH", old.c_str(), 1); }
};

// The installed script, copied beside a program in a temporary folder, converts a dump of
// 2448-byte records (the fixture's raw sectors plus 96 bytes of subchannel each).
TEST(DiscPrepare, InstalledScriptConvertsA2448ByteDump) {
  const std::string installed = corvael_test::build_dir() + "/tools/prepare_disc.py";
  const std::string build_program = corvael_test::build_dir() + "/corvael";
  EXPECT_EQ(prepare_disc_tool(build_program.c_str()), installed) << "installed, and safe to run";

  ProgramHere here;
  const std::string script = corvael_test::read_text(installed);
  ASSERT_FALSE(script.empty());
  plant(here.dir.path(), script);
  std::vector<uint8_t> sectors, dump;
  ASSERT_TRUE(corvael_test::read_file(setup_test::fixture("disc.bin"), sectors));
  ASSERT_EQ(sectors.size() % 2352, 0u);
  for (size_t at = 0; at < sectors.size(); at += 2352) {
    dump.insert(dump.end(), sectors.begin() + at, sectors.begin() + at + 2352);
    dump.insert(dump.end(), 96, uint8_t(0xA5));
  }
  corvael_test::write_file(here.dir.file("dump.img"), dump.data(), dump.size());

  const Result r = prepare(here.dir.file("dump.img"));
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.out, here.dir.file("converted/converted.cue"));
  std::vector<uint8_t> bin;
  ASSERT_TRUE(corvael_test::read_file(here.dir.file("converted/converted.bin"), bin));
  EXPECT_TRUE(bin == sectors) << "exactly the 2352-byte sectors";
  EXPECT_EQ(corvael_test::read_text(r.out), "FILE \"converted.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
  DiscImage img;
  disc_image_init(&img);
  ASSERT_TRUE(disc_image_open(&img, r.out));
  EXPECT_GT(iso9660_file_size(&img, "SYSTEM.CNF"), 0u);
  disc_image_destroy(&img);

  // A size that is not a whole number of records, and an empty file: the script refuses (2).
  dump.push_back(0);
  corvael_test::write_file(here.dir.file("odd.img"), dump.data(), dump.size());
  corvael_test::write_file(here.dir.file("empty.img"), "");
  for (const char* name : {"odd.img", "empty.img"}) {
    const Result bad = prepare(here.dir.file(name));
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.err, "prepare_disc.py failed (exit 2). Check the dump is 2448 bytes/sector.") << name;
    EXPECT_EQ(bad.out, "");
  }
}

// A script that ran and failed is not run again under "python": its own status is reported.
TEST(DiscPrepare, FailingScriptRunsOnceAndReportsItsStatus) {
  ProgramHere here;
  corvael_test::TempDir bin;
  // python3 and python both lead to the system interpreter, whatever the caller's PATH holds.
  ASSERT_TRUE(fs::exists("/usr/bin/python3"));
  fs::create_symlink("/usr/bin/python3", bin.file("python3"));
  fs::create_symlink("/usr/bin/python3", bin.file("python"));
  ScopedPath path(bin.path());
  const std::string runs = here.dir.file("runs");
  plant(here.dir.path(), "import sys\nopen(" + std::string("'") + runs + "', 'a').write('x')\nsys.exit(3)\n");
  corvael_test::write_file(here.dir.file("dump.img"), std::string(2448, '\0'));
  const Result r = prepare(here.dir.file("dump.img"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.err, "prepare_disc.py failed (exit 3). Check the dump is 2448 bytes/sector.");
  EXPECT_EQ(corvael_test::read_text(runs), "x");
  // Without python3, "python" runs it; with neither the message says what is missing.
  fs::remove(bin.file("python3"));
  EXPECT_EQ(prepare(here.dir.file("dump.img")).err, "prepare_disc.py failed (exit 3). Check the dump is 2448 bytes/sector.");
  EXPECT_EQ(corvael_test::read_text(runs), "xx");
  fs::remove(bin.file("python"));
  EXPECT_EQ(prepare(here.dir.file("dump.img")).err,
            "Python 3 is needed to convert the dump, but neither python3 nor python could be started.");
  EXPECT_EQ(corvael_test::read_text(runs), "xx");
  fs::create_symlink("/usr/bin/python3", bin.file("python3"));

  // Only the .bin written: the cue sheet beside it that names it is the result.
  plant(here.dir.path(),
        "import os, sys\nd = sys.argv[sys.argv.index('--out-dir') + 1]\nos.makedirs(d, exist_ok=True)\n"
        "open(os.path.join(d, 'converted.bin'), 'wb').write(bytes(2352))\n"
        "open(os.path.join(d, 'other.cue'), 'w').write('FILE \"converted.bin\" BINARY\\n  TRACK 01 MODE2/2352\\n"
        "    INDEX 01 00:00:00\\n')\n");
  Result only_bin = prepare(here.dir.file("dump.img"));
  ASSERT_TRUE(only_bin.ok) << only_bin.err;
  EXPECT_EQ(only_bin.out, here.dir.file("converted/other.cue"));
  // Nothing written at all.
  fs::remove_all(here.dir.file("converted"));
  plant(here.dir.path(), "pass\n");
  EXPECT_EQ(prepare(here.dir.file("dump.img")).err, "prepare_disc finished but no .cue/.bin was written.");
}

TEST(DiscPrepare, OnlyTheScriptBesideTheProgramRunsAndOnlyWhenSafe) {
  corvael_test::TempDir top;
  const std::string marker = top.file("ran");
  const std::string evil = "open('" + marker + "', 'w').write('ran')\n";
  // A copy one folder above the program's folder is never used.
  plant(top.path(), evil);
  fs::create_directories(top.file("app"));
  std::string program = top.file("app/corvael");
  char* argv[] = {program.data(), nullptr};
  const int saved_argc = g_host_argc;
  char** saved_argv = g_host_argv;
  g_host_argc = 1;
  g_host_argv = argv;
  corvael_test::write_file(top.file("dump.img"), std::string(2448, '\0'));
  const std::string not_found = "tools/prepare_disc.py not found near the executable.";
  EXPECT_EQ(prepare(top.file("dump.img")).err, not_found);
  EXPECT_EQ(prepare_disc_tool(program.c_str()), "");
  // Beside the program but writable by others, or a link: not offered, not run.
  plant(top.file("app"), evil, 0775);
  EXPECT_EQ(prepare(top.file("dump.img")).err, not_found);
  plant(top.file("app"), evil, 0757);
  EXPECT_EQ(prepare(top.file("dump.img")).err, not_found);
  fs::remove(top.file("app/tools/prepare_disc.py"));
  fs::create_symlink(top.file("tools/prepare_disc.py"), top.file("app/tools/prepare_disc.py"));
  EXPECT_EQ(prepare(top.file("dump.img")).err, not_found);
  EXPECT_FALSE(fs::exists(marker));
  g_host_argc = saved_argc;
  g_host_argv = saved_argv;

  // The source must be a regular file; a missing source or output buffer does nothing.
  EXPECT_EQ(prepare(top.path()).err, "Source dump not found.");
  EXPECT_EQ(prepare(top.file("gone.img")).err, "Source dump not found.");
  char out[8] = "keep";
  EXPECT_FALSE(prepare_disc_action("", out, sizeof out, nullptr, 0));
  EXPECT_FALSE(prepare_disc_action(top.file("dump.img").c_str(), nullptr, 0, nullptr, 0));
  EXPECT_STREQ(out, "keep");
}

}  // namespace
