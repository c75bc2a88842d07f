// The setup self-check on real trees: exit statuses, the report's fields, the overlay-cache line
// of game.toml, and that every report parses as JSON (checked by python3's json module); and the
// relaunch into a rebuilt program.
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "codegen_fixture.h"
#include "host/relaunch.h"
#include "launcher/launcher_child.h"
#include "launcher/launcher_selfcheck.h"

using namespace codegen_test;

namespace {

// python3's json module accepts the text.
bool parses_as_json(const corvael_test::TempDir& tmp, const std::string& text) {
  const std::string file = tmp.file("report.json");
  write(file, text);
  const char* argv[] = {"python3", "-c", "import json, sys; json.load(open(sys.argv[1]))", file.c_str(), nullptr};
  return child_run(argv, nullptr, 30000, false) == 0;
}

bool has(const std::string& report, const std::string& line) { return report.find(line) != std::string::npos; }

}  // namespace

// Status 0 means the sources are there, 2 that some are missing, and 1 that no report could be
// made, because there is no project root or the descriptor has no runtime target. The error texts
// must be valid JSON too.
TEST(SetupSelfcheck, ExitStatusFollowsTheSources) {
  InTree t;
  ScopedEnv env;
  // Points the toolchain folder and the home folder into the test tree, so a toolchain installed
  // on the machine cannot turn toolchain_ready true.
  env.set("QUELLON_TOOLCHAIN_DIR", (t.base / "none").string()).set("HOME", (t.base / "home").string());
  const fs::path root = t.base / "proj";
  make_root(root);
  make_generated(root);
  // Starts below the root, so the check has to walk up to find it.
  t.cd(root / "deep");
  int status = -1;
  std::string report = setup_selfcheck_report(&kTestDescriptor, &status);
  EXPECT_EQ(status, 0) << report;
  EXPECT_TRUE(parses_as_json(t.tmp, report)) << report;
  // Searching backwards from position 0 can match only at the start, so this tests the report's
  // opening fields and their order.
  EXPECT_EQ(report.rfind("{\n  \"display_name\": \"Tollivant\",\n  \"project_root\": ", 0), 0u) << report;
  EXPECT_TRUE(has(report, "  \"expected_bios_crc32\": \"0x37157331\",\n")) << report;
  EXPECT_TRUE(has(report, "  \"game_dispatch_present\": true,\n"));
  EXPECT_TRUE(has(report, "  \"sources_missing\": false,\n"));
  EXPECT_TRUE(has(report, "  \"toolchain_ready\": false,\n"));
  EXPECT_TRUE(has(report, "  \"toolchain_note\": \"\"\n}\n"));

  // Removing one generated file changes the status from 0 to 2, while the BIOS sources are still
  // reported as present.
  fs::remove(root / "generated/TEST_001_dispatch.c");
  report = setup_selfcheck_report(&kTestDescriptor, &status);
  EXPECT_EQ(status, 2);
  EXPECT_TRUE(parses_as_json(t.tmp, report)) << report;
  EXPECT_TRUE(has(report, "  \"game_dispatch_present\": false,\n"));
  EXPECT_TRUE(has(report, "  \"bios_backends_present\": true,\n"));
  EXPECT_TRUE(has(report, "  \"sources_missing\": true,\n"));

  t.cd(t.base / "outside");
  report = setup_selfcheck_report(&kTestDescriptor, &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(report, "{\"error\": \"project root not found\"}\n");
  EXPECT_TRUE(parses_as_json(t.tmp, report));

  CodegenProductDescriptor bad = kTestDescriptor;
  bad.runtime_target = nullptr;
  report = setup_selfcheck_report(&bad, &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(report, "{\"error\": \"no codegen host config linked\"}\n");
}

TEST(SetupSelfcheck, StringsEscapeQuotesBackslashesAndControlCharacters) {
  InTree t;
  // A root path holding a quote, a backslash and a tab.
  const fs::path root = t.base / "we\"ird\\na\tme";
  make_root(root);
  t.cd(root);
  CodegenProductDescriptor d = kTestDescriptor;
  d.display_name = "The \"Game\"\n";
  int status = -1;
  const std::string report = setup_selfcheck_report(&d, &status);
  EXPECT_EQ(status, 2);
  EXPECT_TRUE(has(report, "\"display_name\": \"The \\\"Game\\\"\\u000a\",")) << report;
  EXPECT_TRUE(has(report, "we\\\"ird\\\\na\\u0009me")) << report;
  EXPECT_TRUE(parses_as_json(t.tmp, report)) << report;
  EXPECT_EQ(selfcheck_json_string("\x7f"), "\"\\u007f\"");
}

// Only an unquoted true on the exact key counts. Spaces and tabs around it are accepted, a longer
// key or a comment is not, and of two lines the later one decides. A file that cannot be found
// counts as off.
TEST(SetupSelfcheck, OverlayCacheLine) {
  corvael_test::TempDir tmp;
  struct Case {
    const char* toml;
    bool on;
  } cases[] = {
      {"[runtime]\n\toverlay_cache = true\n", true},
      {"overlay_cache=true\n", true},
      {"overlay_cache = \"true\"\n", false},
      {"overlay_cache = false\n", false},
      {"overlay_cache = true\noverlay_cache = false\n", false},
      {"overlay_cache_dir = true\n", false},
      {"# overlay_cache = true\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    write(tmp.file("game.toml"), c.toml);
    EXPECT_EQ(selfcheck_overlay_cache_configured(tmp.file("game.toml").c_str()), c.on) << c.toml;
  }
  EXPECT_FALSE(selfcheck_overlay_cache_configured(tmp.file("missing.toml").c_str()));
}

// With the option present the function ends the process, so that call runs inside an exit test, in
// a child process.
TEST(SetupSelfcheck, TheOptionPrintsAndEnds) {
  InTree t;
  ScopedEnv env;
  env.set("QUELLON_TOOLCHAIN_DIR", (t.base / "none").string()).set("HOME", (t.base / "home").string());
  char arg0[] = "corvael", flag[] = "--setup-selfcheck", other[] = "--launcher";
  char* without[] = {arg0, other, nullptr};
  print_setup_selfcheck(2, without);  // returns: the option is not there
  char* with[] = {arg0, other, flag, nullptr};
  // The built-in descriptor: no root below a temporary folder (1), unless the walk up from the
  // test program reaches a checkout with the generator script (2: nothing generated there).
  EXPECT_EXIT(print_setup_selfcheck(3, with),
              [](int s) { return WIFEXITED(s) && (WEXITSTATUS(s) == 1 || WEXITSTATUS(s) == 2); }, "");
}

// The child process is replaced by the script, and the parent waits for it and reads what the
// script recorded. Quotes, spaces and shell signs in an argument must arrive unchanged, which
// shows that no shell reads them.
TEST(Relaunch, ExecsTheAbsoluteTargetWithTheOriginalArgumentsEvenWhenChdirFails) {
  InTree t;
  const fs::path out = t.base / "args.bin";
  // The "rebuilt program" writes what it was started with, NUL-separated, and where.
  write(t.base / "build/prog.sh", "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > \"$RELAUNCH_OUT\"\npwd > \"$RELAUNCH_OUT.cwd\"\n",
        true);
  ScopedEnv env;
  env.set("RELAUNCH_OUT", out.string());
  // This state is shared by the whole program, so it is reset before the test and again at the
  // end.
  CodegenHostState& st = codegen_state();
  st = CodegenHostState{};
  // The folder "gone" is never created, so changing into the project root fails and the relaunch
  // has to go on from the current folder.
  std::snprintf(st.project_root, sizeof st.project_root, "%s", (t.base / "gone").c_str());
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char a0[] = "corvael", a1[] = "--disc", a2[] = "my disc $(id) \"x\".cue", a3[] = "";
    char* argv[] = {a0, a1, a2, a3, nullptr};
    // Relative on purpose: it is made absolute before the working directory changes.
    relaunch_self("", 4, argv, "build/prog.sh");
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string got = corvael_test::read_text(out.string());
  // The program name is replaced by the absolute target and "--launcher" is put before the
  // original arguments. The empty last argument survives as a lone NUL, which is why the text ends
  // with two.
  const std::string want = (t.base / "build/prog.sh").string() + '\0' + "--launcher" + '\0' + "--disc" + '\0' +
                           "my disc $(id) \"x\".cue" + '\0' + '\0';
  EXPECT_EQ(got, want);
  EXPECT_EQ(corvael_test::read_text(out.string() + ".cwd"), t.base.string() + "\n") << "the failed chdir left it";
  st = CodegenHostState{};
}
