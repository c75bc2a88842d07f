// Code-generator children: fake generator scripts (python3 with scripted lines and exit codes)
// run through spawn_codegen and the generate job, with the progress they report and the messages
// their failures give.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codegen_fixture.h"
#include "host/launcher_host.h"
#include "launcher/launcher_child.h"
#include "launcher/launcher_codegen.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_toolchain.h"

using namespace codegen_test;

namespace {

// One call of the progress callback, kept so a test can check the whole sequence once the child
// has ended. The fraction is stored as received; the tests expect -1 for an event that carries no
// "pct".
struct Report {
  std::string text;  // "(null)" for a null text
  float fraction;
};

// The user pointer must be the address of a std::vector<Report> that outlives the run. The text is
// copied into a string, so a report stays readable after the callback returns, and a null text is
// stored as "(null)" because a std::string cannot be built from null.
void record(void* user, const char* text, float fraction) {
  static_cast<std::vector<Report>*>(user)->push_back({text ? text : "(null)", fraction});
}

// A python script that prints the lines and exits with the code.
std::string script(const std::vector<std::string>& lines, int code) {
  std::string s = "import sys\n";
  for (const std::string& l : lines) {
    std::string escaped;
    for (char c : l) {
      if (c == '\\' || c == '\'') escaped += '\\';
      escaped += c;
    }
    // Flushing sends each line when it is printed; Python otherwise holds output to a pipe back in
    // blocks.
    s += "print('" + escaped + "', flush=True)\n";
  }
  return s + "sys.exit(" + std::to_string(code) + ")\n";
}

// What one run_script call leaves behind: the int that spawn_codegen returned (1 for success, 0
// for failure), the text of its message buffer and the reports in arrival order.
struct ChildResult {
  int ok;
  std::string message;
  std::vector<Report> reports;
};

// Overwrites the script file, so a test can use one path for run after run. The call to
// spawn_codegen returns only when the child is done, which is why the message and reports can be
// handed back by value straight afterwards.
ChildResult run_script(const fs::path& file, const std::string& text, const char* label = "corvael generate") {
  write(file, text);
  ChildResult r;
  // Zeroed so that a run which writes no message reads back as an empty string.
  char message[512] = {0};
  const char* argv[] = {"python3", file.c_str(), nullptr};
  r.ok = spawn_codegen(argv, record, &r.reports, message, sizeof message, label);
  r.message = message;
  return r;
}

}  // namespace

TEST(CodegenChild, ProgressLinesBecomeReports) {
  corvael_test::TempDir tmp;
  // Eight lines go in and five reports come out: one for each of the four phase events and one for
  // the log event with text. The empty log message, the plain line and the unknown event kind give
  // none.
  const ChildResult r = run_script(tmp.file("cli.py"),
                           script({R"({"event":"phase","phase":"compile","pct":0.5})",
                                   R"({"event":"phase","message":"say \"hi\" caf\u00e9 \ud83d\ude00","pct": 0.25})",
                                   R"({"event":"phase","phase":"link"})", R"({"event":"phase"})",
                                   R"({"event":"log","message":"a log line"})", R"({"event":"log","message":""})",
                                   "plain output", R"({"event":"other","message":"x"})"},
                                  0));
  EXPECT_EQ(r.ok, 1) << r.message;
  // An assertion rather than an expectation, because the indexing below would read past the end of
  // a shorter vector.
  ASSERT_EQ(r.reports.size(), 5u);
  EXPECT_EQ(r.reports[0].text, "compile");
  EXPECT_FLOAT_EQ(r.reports[0].fraction, 0.5f);
  EXPECT_EQ(r.reports[1].text, "say \"hi\" caf\xc3\xa9 \xf0\x9f\x98\x80") << "escapes and \\u sequences decoded";
  EXPECT_FLOAT_EQ(r.reports[1].fraction, 0.25f) << "a space before the number is skipped";
  EXPECT_EQ(r.reports[2].text, "link");
  EXPECT_FLOAT_EQ(r.reports[2].fraction, -1.0f);
  // A phase event with neither "phase" nor "message" is still reported, with a null text.
  EXPECT_EQ(r.reports[3].text, "(null)");
  EXPECT_EQ(r.reports[4].text, "a log line");
  EXPECT_FLOAT_EQ(r.reports[4].fraction, -1.0f);
}

TEST(CodegenChild, FailuresNameTheChildAndTheReason) {
  corvael_test::TempDir tmp;
  // The table fixes which text wins. An error event's message comes before plain output, and exit
  // code 3 has its own wording with or without a message. Among plain lines the last one is used
  // ("done", not "compiling"), except that a Traceback heading wins over the line after it.
  struct Case {
    std::vector<std::string> lines;
    int code;
    const char* message;
  } cases[] = {
      {{R"({"event":"error","message":"M"})"}, 2, "corvael generate failed (exit 2): M"},
      {{}, 3, "Disc verification failed (wrong dump)."},
      {{R"({"event":"error","message":"bad TOC"})"}, 3, "Disc verification failed: bad TOC"},
      {{}, 5, "corvael generate failed (exit 5)."},
      {{"Traceback (most recent call last):", "  File x"}, 1,
       "corvael generate failed (exit 1): Traceback (most recent call last):"},
      {{"compiling", "done"}, 1, "corvael generate failed (exit 1): done"},
      // The error comes from the parsed event, not from text that merely looks like one.
      {{R"({"event":"error","message":"real problem"})",
        R"({"event":"log","message":"cleanup","note":"\"event\":\"error\""})"},
       2, "corvael generate failed (exit 2): real problem"},
  };
  for (const Case& c : cases) {
    const ChildResult r = run_script(tmp.file("cli.py"), script(c.lines, c.code));
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.message, c.message);
  }
  // Killed by a signal: reported as exit 1.
  const ChildResult killed = run_script(tmp.file("cli.py"), "import os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n",
                                "corvael rebuild");
  // The script prints nothing, so the message ends after the exit code. The code is 1, not the 137
  // (128 + 9) that a shell would show for SIGKILL.
  EXPECT_EQ(killed.message, "corvael rebuild failed (exit 1).");
  // A program that does not exist.
  char message[256];
  const char* argv[] = {"corvael-no-such-program", nullptr};
  EXPECT_EQ(spawn_codegen(argv, nullptr, nullptr, message, sizeof message, "corvael generate"), 0);
  // rfind with position 0 can match only at the very start, so this is a prefix test; the reason
  // that follows is left open.
  EXPECT_EQ(std::string(message).rfind("Failed to spawn corvael generate: ", 0), 0u) << message;
}

TEST(CodegenChild, AReportedToolchainReachesLaterChildrenOnly) {
  corvael_test::TempDir tmp;
  // This state is shared by the whole process. It is reset here and again at the end, so that a
  // toolchain reported in one test does not reach the children of another.
  codegen_state() = CodegenHostState{};
  ScopedEnv env;
  // Without this, a value inherited from the caller's environment would make the null check
  // further down fail.
  env.unset("CORVAEL_TOOLCHAIN_DIR");
  write(tmp.file("tc/bin/cmake"), "");
  write(tmp.file("afile"), "");
  // A file is not a toolchain folder: nothing changes.
  run_script(tmp.file("cli.py"), script({R"({"event":"result","toolchain_bin":")" + tmp.file("afile") + "\"}"}, 0));
  // The path named in the event exists but is a regular file, so the stored folder must still be
  // empty.
  EXPECT_EQ(codegen_state().reported_toolchain_bin_dir[0], 0);
  run_script(tmp.file("cli.py"), script({R"({"event":"result","toolchain_bin":")" + tmp.file("tc/bin") + "\"}"}, 0));
  EXPECT_EQ(std::string(codegen_state().reported_toolchain_bin_dir), tmp.file("tc/bin"));
  EXPECT_EQ(std::getenv("CORVAEL_TOOLCHAIN_DIR"), nullptr) << "the process environment stays as it was";
  // The script prints the variable and then exits with 1 on purpose: plain output shows up in the
  // result only through the failure message.
  const ChildResult next = run_script(tmp.file("cli.py"),
                              "import os, sys\nprint(os.environ.get('CORVAEL_TOOLCHAIN_DIR', '-'))\nsys.exit(1)\n");
  // The event named tc/bin, but the child is given its parent, tc.
  EXPECT_EQ(next.message, "corvael generate failed (exit 1): " + tmp.file("tc"));
  codegen_state() = CodegenHostState{};
}

TEST(CodegenChild, GenerateHandsTheDiscOverAsOneArgument) {
  InTree t;
  const fs::path root = t.base / "proj";
  // The fake generator writes its arguments, NUL-separated, and reports two phases.
  make_root(root, "import sys\n"
                  "open(sys.argv[0] + '.args', 'wb').write(b'\\0'.join(a.encode() for a in sys.argv[1:]))\n"
                  "print('{\"event\":\"phase\",\"phase\":\"translate\",\"pct\":0.4}', flush=True)\n"
                  "sys.exit(0)\n");
  make_generated(root);
  // Neither the empty config nor the shared descriptor names this temporary root, so the working
  // directory has to be changed before codegen_host_configure is called.
  t.cd(root);
  LauncherHostConfig cfg{};
  codegen_host_configure(&cfg, &kTestDescriptor);
  ASSERT_NE(cfg.codegen, nullptr);
  ASSERT_NE(cfg.codegen->generate, nullptr);
  // The name holds spaces, both kinds of quotes, two command substitutions and a semicolon.
  // Passing it through a shell command line without quoting would split or change it.
  const std::string disc = (t.base / "my discs/it's \"the\" $(id) `id`; game.cue").string();
  write(disc, "disc");
  char out[512] = {0}, message[256] = {0};
  std::vector<Report> reports;
  testing::internal::CaptureStderr();
  const int ok = cfg.codegen->generate(disc.c_str(), out, sizeof out, message, sizeof message, record, &reports);
  // Ends the capture. googletest allows one stderr capture at a time, so this must come before the
  // next CaptureStderr below.
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(ok, 1) << message;
  EXPECT_EQ(std::string(out), disc);
  const std::string args = corvael_test::read_text((root / "tools/test_cli.py.args").string());
  std::vector<std::string> argv;
  size_t start = 0;
  // The loop runs one step past the last byte because the final argument has no NUL after it. For
  // "a\0b" (size 3) it stores "a" at i = 1, sets start to 2 and stores "b" at i = 3.
  for (size_t i = 0; i <= args.size(); ++i)
    if (i == args.size() || args[i] == '\0') {
      argv.push_back(args.substr(start, i - start));
      start = i + 1;
    }
  const std::vector<std::string> want = {"generate", "--project-root", root.string(), "--config",
                                         (root / "test_game.toml").string(), "--disc", disc, "--gen-marker",
                                         "TEST_001_dispatch.c", "--json-progress"};
  // Comparing the whole list shows that the disc arrived as one element, and that no --build-dir
  // is passed while the build folder does not exist.
  EXPECT_EQ(argv, want);
  EXPECT_FALSE(fs::exists(root / "uid=0"));
  // With the build folder present, the generator is looked for there first.
  fs::create_directories(root / "build-release");
  {
    std::vector<Report> again;
    testing::internal::CaptureStderr();
    ASSERT_EQ(cfg.codegen->generate(disc.c_str(), out, sizeof out, message, sizeof message, record, &again), 1);
    testing::internal::GetCapturedStderr();
    const std::string more = corvael_test::read_text((root / "tools/test_cli.py.args").string());
    // The NUL on each side of the path proves that it is a complete argument. The separators are
    // added as chars, since a "\0" literal would append nothing.
    EXPECT_NE(more.find(std::string("--build-dir") + '\0' + (root / "build-release").string() + '\0'),
              std::string::npos);
  }
  // These are the reports of the first run, as the second filled its own vector. The script
  // printed only the "translate" phase, so the opening and closing reports come from the job
  // itself.
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports.front().text, "Starting corvael generate…");
  EXPECT_EQ(reports.back().text, "Generate complete");
  EXPECT_FLOAT_EQ(reports.back().fraction, 1.0f);
  EXPECT_TRUE(fs::exists(root / ".corvael_last_generate"));
  EXPECT_EQ(corvael_test::read_text((root / "disc.cfg").string()), disc + "\n");
  // Without a disc nothing runs.
  EXPECT_EQ(cfg.codegen->generate("", out, sizeof out, message, sizeof message, nullptr, nullptr), 0);
  EXPECT_STREQ(message, "No disc selected.");
}

// A remembered disc set is recorded before the generate, into the game's own game.toml (the
// generator's settings file stays the --config of the generate itself).
TEST(CodegenChild, DiscSetIsRecordedIntoTheGamesGameToml) {
  InTree t;
  const fs::path root = t.base / "proj";
  // Each script writes beside itself, to its own path plus ".args", so the same source can stand
  // in for both programs without one record overwriting the other.
  const char* kArgs = "import sys\n"
                      "open(sys.argv[0] + '.args', 'wb').write(b'\\0'.join(a.encode() for a in sys.argv[1:]))\n";
  make_root(root, kArgs);
  write(root / "tools/tools/new_project_layout/update_disc_set.py", kArgs, true);
  make_generated(root);
  const fs::path game = t.base / "games/saga/game.toml";
  write(game, "[game]\nname = \"Saga\"\ndiscs = [\"a.cue\", \"b.cue\"]\n");
  const std::string a = (game.parent_path() / "a.cue").string(), b = (game.parent_path() / "b.cue").string();
  write(a, "disc");
  write(b, "disc");
  t.cd(root);
  LauncherHostConfig cfg{};
  // The config keeps a bare pointer into this path object, so game must stay alive and unchanged
  // while cfg is in use.
  cfg.game_config_path = game.c_str();
  codegen_host_configure(&cfg, &kTestDescriptor);
  ASSERT_NE(cfg.codegen->write_disc_set, nullptr);
  const char* chosen[] = {a.c_str(), b.c_str()};
  cfg.codegen->write_disc_set(nullptr, chosen, 2, nullptr);
  char out[512] = {0}, message[256] = {0};
  testing::internal::CaptureStderr();
  const int ok = cfg.codegen->generate(a.c_str(), out, sizeof out, message, sizeof message, nullptr, nullptr);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(ok, 1) << message;
  // Only a is passed to generate below the call to write_disc_set, yet both discs must appear, in
  // the chosen order. Nothing follows b because it is the last argument.
  const std::string want = std::string("--game-toml") + '\0' + game.string() + '\0' + a + '\0' + b;
  EXPECT_EQ(corvael_test::read_text((root / "tools/tools/new_project_layout/update_disc_set.py.args").string()), want);
  EXPECT_NE(corvael_test::read_text((root / "tools/test_cli.py.args").string())
                .find(std::string("--config") + '\0' + (root / "test_game.toml").string() + '\0'),
            std::string::npos);
}

TEST(CodegenChild, CancelStopsTheWholeGroup) {
  corvael_test::TempDir tmp;
  // This process reaps what the child leaves behind, so a stopped grandchild can be seen to end.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const std::string pid_file = tmp.file("grandchild.pid");
  // The child ignores SIGTERM, and the sleep it starts inherits that, so a polite stop would end
  // neither. The pid file is created after the sleep has started, so its presence shows that both
  // processes exist.
  write(tmp.file("cli.py"),
        "import subprocess, sys, time, signal\n"
        "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
        "p = subprocess.Popen(['sleep', '60'])\n"
        "open('" + pid_file + "', 'w').write(str(p.pid))\n"
        "print('{\"event\":\"phase\",\"phase\":\"slow\",\"pct\":0.1}', flush=True)\n"
        "time.sleep(60)\n");
  char message[256] = {0};
  // Neither result that the tests expect from spawn_codegen, so the check for 0 cannot pass on an
  // unset value.
  int ok = -1;
  codegen_clear_cancel();
  const auto t0 = std::chrono::steady_clock::now();
  // spawn_codegen blocks until its child ends, so it runs on a second thread while this one
  // cancels it. That thread writes ok and message, which may be read only after the join.
  std::thread job([&] {
    const std::string file = tmp.file("cli.py");
    const char* argv[] = {"python3", file.c_str(), nullptr};
    ok = spawn_codegen(argv, nullptr, nullptr, message, sizeof message, "corvael generate");
  });
  while (!fs::exists(pid_file) && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The file appears when it is opened, slightly before the pid is written. The pause gives the
  // script time to write it; an empty file would make the std::stol below throw.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  codegen_request_cancel();
  job.join();
  // Cleared only after the join, so the request cannot be withdrawn before the job has seen it,
  // and so that it does not cancel later children.
  codegen_clear_cancel();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(ok, 0);
  EXPECT_STREQ(message, "corvael generate cancelled.");
  // Both sleeps last 60 seconds, so finishing within 30 means the child was stopped and did not
  // just run out.
  EXPECT_LT(took, std::chrono::seconds(30));
  const pid_t grandchild = (pid_t)std::stol(corvael_test::read_text(pid_file));
  // SIGKILL reached the grandchild with the group: it ends (and is reaped here).
  bool gone = false;
  // Polls for about five seconds at most (500 rounds of 10 ms). waitpid returns 0 while the
  // process still runs and its pid once it is reaped. If waitpid fails, kill with signal 0 sends
  // nothing and only tells whether the pid still exists.
  for (int i = 0; i < 500 && !gone; ++i) {
    int status;
    const pid_t r = waitpid(grandchild, &status, WNOHANG);
    gone = r == grandchild || (r < 0 && kill(grandchild, 0) != 0);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  // The subreaper setting belongs to the whole process, so it is switched off again for the tests
  // that follow.
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(CodegenChild, RebuildRunsTheBuildAndHandsBackTheProgram) {
  if (!probe_native_build_tools()) GTEST_SKIP() << "cmake, ninja, python3 or the compilers are missing";
  InTree t;
  const fs::path root = t.base / "proj";
  // The fake builder records its arguments and makes the program only when asked to.
  make_root(root, "import os, sys\n"
                  "open(sys.argv[0] + '.args', 'wb').write(b'\\0'.join(a.encode() for a in sys.argv[1:]))\n"
                  "build = sys.argv[sys.argv.index('--build-dir') + 1]\n"
                  "print('{\"event\":\"phase\",\"phase\":\"build\",\"pct\":0.5}', flush=True)\n"
                  "if os.environ.get('FAKE_MAKE_EXE') == '1':\n"
                  "    open(os.path.join(build, 'corvael'), 'w').write('x')\n");
  make_generated(root);
  // The folder must exist before the rebuild, as the fake builder creates the program inside it.
  fs::create_directories(root / "build-release");
  t.cd(root);
  LauncherHostConfig cfg{};
  codegen_host_configure(&cfg, &kTestDescriptor);
  ASSERT_NE(cfg.codegen, nullptr);
  ASSERT_NE(cfg.codegen->rebuild, nullptr);
  char out[512] = {0}, message[256] = {0};
  std::vector<Report> reports;
  ScopedEnv env;
  // With "0" the builder exits successfully but writes no program. The rebuild must therefore look
  // for the file itself and return 0.
  env.set("FAKE_MAKE_EXE", "0");
  EXPECT_EQ(cfg.codegen->rebuild("/d/game.cue", out, sizeof out, message, sizeof message, record, &reports), 0);
  EXPECT_EQ(std::string(message), "Build succeeded but binary missing: " + (root / "build-release/corvael").string());
  const std::string args = corvael_test::read_text((root / "tools/test_cli.py.args").string());
  // The expected record is built with NULs between the arguments and none before the first.
  // std::string(1, '\0') is needed because the literal "\0" would convert to an empty string.
  std::string expect;
  for (const std::string& a : {std::string("rebuild"), std::string("--project-root"), root.string(), std::string("--config"),
                               (root / "test_game.toml").string(), std::string("--build-dir"),
                               (root / "build-release").string(), std::string("--target"), std::string("corvael"),
                               std::string("--exe-basename"), std::string("corvael"), std::string("--disc"),
                               std::string("/d/game.cue"), std::string("--no-pgo"), std::string("--prune-after"),
                               std::string("build-intermediates"), std::string("--json-progress")})
    expect += (expect.empty() ? "" : std::string(1, '\0')) + a;
  EXPECT_EQ(args, expect);
  env.set("FAKE_MAKE_EXE", "1");
  // Emptied so that the indexes below count from the second run.
  reports.clear();
  ASSERT_EQ(cfg.codegen->rebuild("/d/game.cue", out, sizeof out, message, sizeof message, record, &reports), 1) << message;
  EXPECT_EQ(fs::path(out), root / "build-release/corvael");
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports[1].text, "Starting rebuild (cmake)…");
  EXPECT_EQ(reports.back().text, "Build complete");
  // The optimised build wants a real disc file.
  EXPECT_EQ(cfg.codegen->pgo_optimize("/d/none.cue", out, sizeof out, message, sizeof message, nullptr, nullptr), 0);
  EXPECT_STREQ(message, "Select a playable disc image before optimizing FMV.");
}

// The generator CLI of this repository through the generate job, on the demo disc: the progress
// rises to the end, generated/ is replaced by the translation and the setup finds it complete.
TEST(CodegenChild, OurGeneratorCliTranslatesTheDemoDisc) {
  const char* cli = std::getenv("CORVAEL_CLI");
  const char* shardgen = std::getenv("SHARDGEN");
  const char* cue = std::getenv("DEMO_DISC_CUE");
  if (!cli || !shardgen || !cue) GTEST_SKIP() << "CORVAEL_CLI, SHARDGEN and DEMO_DISC_CUE name the inputs";
  InTree t;
  const fs::path root = t.base / "proj";
  make_root(root, corvael_test::read_text(cli));
  // Placed in generated/ beforehand to show that this file survives the translation; its content
  // is compared at the end.
  write(root / "generated/CMakeLists.txt", "# tables\n");
  fs::create_directories(root / "build/tools");
  fs::create_symlink(shardgen, root / "build/tools/corvael_shardgen");
  t.cd(root);
  LauncherHostConfig cfg{};
  codegen_host_configure(&cfg, &kTestDescriptor);
  ASSERT_NE(cfg.codegen, nullptr);
  // Returns 1 while the translated sources are missing; the same call must return 0 after the
  // generate.
  EXPECT_EQ(codegen_sources_missing(nullptr), 1);
  char out[512] = {0}, message[256] = {0};
  std::vector<Report> reports;
  testing::internal::CaptureStderr();
  const int ok = cfg.codegen->generate(cue, out, sizeof out, message, sizeof message, record, &reports);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(ok, 1) << message;
  float last = 0;
  bool translating = false;
  for (const Report& r : reports) {
    // A negative fraction means that the report carries no progress. Comparing it would fail the
    // rising check, and storing it would lower the mark for the next report.
    if (r.fraction < 0) continue;
    EXPECT_GE(r.fraction, last) << r.text;
    last = r.fraction;
    // Reached only by reports that have a fraction, so the translating text must arrive as real
    // progress and not as a log line.
    translating |= r.text == "Translating DEMO.EXE…";
  }
  EXPECT_TRUE(translating);
  EXPECT_FLOAT_EQ(last, 1.0f);
  EXPECT_TRUE(fs::exists(root / "generated/dispatch_tables.cpp"));
  EXPECT_TRUE(fs::exists(root / "generated/game_functions_0.cpp"));
  EXPECT_EQ(corvael_test::read_text((root / "generated/CMakeLists.txt").string()), "# tables\n");
  EXPECT_EQ(codegen_sources_missing(nullptr), 0);  // the game marker and the BIOS record are there
}
