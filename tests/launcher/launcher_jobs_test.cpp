// Setup jobs: one owned job thread at a time, the poll that moves progress and results into the
// model, the generate-then-rebuild chain, cancel with a real generator child, and the progress
// modal's status line. Also built with ThreadSanitizer (test_launcher_jobs_tsan).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "codegen_fixture.h"
#include "host/launcher_host.h"
#include "launcher/launcher_child.h"
#include "launcher/launcher_codegen.h"
#include "launcher/launcher_content.h"
#include "launcher/launcher_jobs.h"
#include "launcher/launcher_model.h"

using namespace codegen_test;

namespace {

// Runs the setup jobs with fake callbacks steered by these atomics, and once with a real child
// process. A start function marks the model busy and launches a job thread; that thread's reports
// and result stay out of the model until launcher_poll_setup_job moves them over. The poll that
// finds the job finished joins the thread, writes the outcome, and may start the follow-up job.
// The atomics are shared between the test thread and the job thread, so a test sets the ones it
// relies on before starting a job. The last two tests check model predicates and the status text
// without a job.
std::atomic<bool> g_release{false};
std::atomic<bool> g_step{true};  // the test saw the first report
std::atomic<int> g_generate_calls{0};
std::atomic<int> g_rebuild_calls{0};

// Stands in for the generator and stops at two gates, so a test can look at the model between its
// reports. It returns 1 for success with the disc path as its output; both gates must be open for
// it to finish.
int fake_generate(const char* disc, char* out, size_t out_size, char* message, size_t message_size,
                  CodegenProgressFn progress, void* user) {
  ++g_generate_calls;
  // The wait after this report keeps the second one from replacing it before a poll has picked it
  // up.
  progress(user, "translating", 0.25f);
  while (!g_step.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A negative fraction means "unknown": the text changes, but the model keeps the 0.25 from
  // before.
  progress(user, "phase without fraction", -1.0f);
  while (!g_release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::snprintf(out, out_size, "%s", disc);
  if (message_size) message[0] = 0;
  return 1;
}

// Finishes at once, without a gate. The path it writes is what the model later offers for the
// relaunch.
int fake_rebuild(const char*, char* out, size_t out_size, char*, size_t, CodegenProgressFn progress, void* user) {
  ++g_rebuild_calls;
  progress(user, "compiling", 0.5f);
  std::snprintf(out, out_size, "/opt/build/corvael");
  return 1;
}

// Claims success but names no program, which the model must treat as a failed rebuild.
int empty_rebuild(const char*, char* out, size_t out_size, char*, size_t, CodegenProgressFn, void*) {
  if (out_size) out[0] = 0;
  return 1;
}

// Fails with its own message, which has to reach the model's result text unchanged.
int failing_rebuild(const char*, char*, size_t, char* message, size_t message_size, CodegenProgressFn, void*) {
  std::snprintf(message, message_size, "corvael rebuild failed (exit 2): ninja stopped");
  return 0;
}

// Builds a model with a disc selected and no job run yet. The block is copied in, so a test can
// change or drop its own afterwards.
std::unique_ptr<LauncherModel> model_with(const LauncherCodegenBlock& block) {
  auto m = std::make_unique<LauncherModel>();
  // Flags and text fields that are not set below start as zero or empty. This works only while the
  // model is plain data without members that need construction.
  std::memset(m.get(), 0, sizeof *m);
  m->codegen_host_present = 1;
  m->codegen = block;
  // Below zero stands for no fraction yet; the wait loops use it to tell when the first report has
  // arrived.
  m->job_fraction = -1.0f;
  std::snprintf(m->content_path, sizeof m->content_path, "/discs/game.cue");
  m->content_present = 1;
  return m;
}

// The remembered-choice files the jobs write land in a temporary tree.
struct Sandbox : InTree {
  // The InTree base is built first, so its path exists here. The destructor body runs before that
  // base goes away, so the setting is reset first.
  Sandbox() { remembered_choice_program_dir((base / "prog").c_str()); }
  ~Sandbox() { remembered_choice_program_dir(nullptr); }
};

// Polls like the frames do until the job is taken (10 s at most).
void poll_until_idle(LauncherModel* m) {
  // A poll that chains another job leaves job_busy set, so the loop carries on through the whole
  // chain. It gives up silently at the limit, so callers check the outcome themselves.
  for (int i = 0; i < 10000 && m->job_busy; ++i) {
    launcher_poll_setup_job(m);
    if (m->job_busy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

TEST(SetupJobs, ASecondStartIsIgnoredUntilThePollTakesTheResult) {
  Sandbox sandbox;
  LauncherCodegenBlock b{};
  b.generate = fake_generate;
  b.rebuild = fake_rebuild;
  b.generate_progress_text = "Generating BIOS + game sources…";
  auto m = model_with(b);
  // Both gates are closed before the start, because the job thread may reach them immediately.
  g_release = false;
  g_step = false;
  g_generate_calls = 0;
  g_rebuild_calls = 0;
  launcher_start_disc_prepare(m.get(), m->content_path);
  ASSERT_TRUE(m->job_busy);
  EXPECT_STREQ(m->job_progress_text, "Generating BIOS + game sources…");
  // Each job started gets a new number, so an unchanged number later proves that a start was
  // ignored.
  const uint64_t first = m->job_number;
  // Progress reaches the model only through the poll; an unknown fraction keeps the last one.
  for (int i = 0; i < 5000 && m->job_fraction < 0.0f; ++i) {
    launcher_poll_setup_job(m.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_STREQ(m->job_progress_text, "translating");
  // Lets the fake go on to its second report, now that the first has been seen in the model.
  g_step = true;
  for (int i = 0; i < 5000 && std::strcmp(m->job_progress_text, "phase without fraction") != 0; ++i) {
    launcher_poll_setup_job(m.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_STREQ(m->job_progress_text, "phase without fraction");
  EXPECT_FLOAT_EQ(m->job_fraction, 0.25f);
  EXPECT_GT(m->job_spinner, 0.0f);
  launcher_start_rebuild(m.get());
  EXPECT_EQ(m->job_number, first) << "ignored while running";
  g_release = true;
  // Finished but not yet polled: still ignored.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The result does not depend on the sleep being long enough: the model stays busy until a poll
  // takes the result, whether or not the thread has ended.
  launcher_start_rebuild(m.get());
  launcher_start_disc_prepare(m.get(), "/discs/other.cue");
  EXPECT_EQ(m->job_number, first);
  EXPECT_EQ(g_generate_calls.load(), 1);
  EXPECT_EQ(g_rebuild_calls.load(), 0);
  poll_until_idle(m.get());
  EXPECT_FALSE(m->job_busy);
  EXPECT_STREQ(m->job_progress_text, "Disc ready.") << "no rebuild offered: the generate ends the flow";
  EXPECT_TRUE(m->setup_done);
  EXPECT_FALSE(launcher_job_thread_alive()) << "the poll joined the finished thread";
  // No relaunch is asked for, as the block has a rebuild callback but does not offer it.
  EXPECT_EQ(m->requested_action, 0);
}

TEST(SetupJobs, AGenerateChainsTheRebuildAndEndsInARelaunch) {
  Sandbox sandbox;
  LauncherCodegenBlock b{};
  b.generate = fake_generate;
  b.rebuild = fake_rebuild;
  b.rebuild_offered = 1;
  b.restart_after_rebuild = 1;
  b.play_requires_generate = 1;
  auto m = model_with(b);
  // Opened in advance so that the generate runs straight through. g_step starts true and the test
  // above sets it back to true.
  g_release = true;
  g_rebuild_calls = 0;
  launcher_start_disc_prepare(m.get(), m->content_path);
  const uint64_t first = m->job_number;
  // Waits for the number to change and not for idle, because job_busy stays set when one job
  // follows the other.
  for (int i = 0; i < 10000 && m->job_number == first; ++i) {
    launcher_poll_setup_job(m.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(m->job_busy) << "the rebuild started from inside the poll";
  EXPECT_FALSE(m->show_setup_wizard) << "the wizard does not reopen between the two";
  // This is the starting text of the rebuild. The fake's "compiling" may already be reported, but
  // no poll has moved it into the model yet.
  EXPECT_STREQ(m->job_progress_text, "Building game…");
  poll_until_idle(m.get());
  EXPECT_EQ(g_rebuild_calls.load(), 1);
  EXPECT_STREQ(m->relaunch_path, "/opt/build/corvael");
  EXPECT_STREQ(m->job_progress_text, "Build complete — restarting…");
  // Action 3 goes with the relaunch path; the failing and plain cases in this file leave the
  // action at 0.
  EXPECT_EQ(m->requested_action, 3);
  EXPECT_STREQ(m->job_result_text, "");
}

TEST(SetupJobs, RebuildFailures) {
  Sandbox sandbox;
  struct Case {
    CodegenJobFn rebuild;
    const char* result;
  } cases[] = {{empty_rebuild, "Rebuild failed."}, {failing_rebuild, "corvael rebuild failed (exit 2): ninja stopped"}};
  for (const Case& c : cases) {
    LauncherCodegenBlock b{};
    b.rebuild = c.rebuild;
    // With a restart asked for, a failure wrongly taken as success would show up in the path and
    // the action checked below.
    b.restart_after_rebuild = 1;
    auto m = model_with(b);
    launcher_start_rebuild(m.get());
    ASSERT_TRUE(m->job_busy);
    poll_until_idle(m.get());
    EXPECT_STREQ(m->job_result_text, c.result);
    EXPECT_STREQ(m->relaunch_path, "");
    EXPECT_EQ(m->requested_action, 0);
  }
  // Without a disc nothing starts; without a callback the kind's text is the reason.
  LauncherCodegenBlock b{};
  b.rebuild = fake_rebuild;
  auto m = model_with(b);
  // The callback is present, so the empty disc path is the one reason left for the refusal.
  m->content_path[0] = 0;
  launcher_start_rebuild(m.get());
  EXPECT_FALSE(m->job_busy);
  EXPECT_STREQ(m->job_result_text, "Select a ROM before rebuilding.");
  LauncherCodegenBlock none{};
  none.generate_offered = 1;
  auto n = model_with(none);
  n->auto_download_toolchain = 1;
  launcher_start_toolchain_job(n.get());
  EXPECT_STREQ(n->job_result_text, "Toolchain install is not available in this build.");
}

TEST(SetupJobs, CancelLeavesNoChildAndGeneratedUnchanged) {
  Sandbox t;
  const fs::path root = t.base / "proj";
  // The fake generator works in a temporary folder and renames it into place only at the end.
  make_root(root, "import os, sys, time\n"
                  "root = sys.argv[sys.argv.index('--project-root') + 1]\n"
                  "open(os.path.join(root, 'child.pid'), 'w').write(str(os.getpid()))\n"
                  "os.makedirs(os.path.join(root, 'generated.tmp'), exist_ok=True)\n"
                  "open(os.path.join(root, 'generated.tmp', 'new.c'), 'w').write('new')\n"
                  "print('{\"event\":\"phase\",\"phase\":\"translate\",\"pct\":0.3}', flush=True)\n"
                  "time.sleep(60)\n"
                  "os.rename(os.path.join(root, 'generated'), os.path.join(root, 'generated.old'))\n"
                  "os.rename(os.path.join(root, 'generated.tmp'), os.path.join(root, 'generated'))\n");
  make_generated(root);
  t.cd(root);
  LauncherHostConfig cfg{};
  codegen_host_configure(&cfg, &kTestDescriptor);
  ASSERT_NE(cfg.codegen, nullptr);
  const std::string disc = (t.base / "game.cue").string();
  write(disc, "disc");
  auto m = model_with(*cfg.codegen);
  // Replaces the made-up default path with a file that exists, since a real generator process runs
  // here.
  std::snprintf(m->content_path, sizeof m->content_path, "%s", disc.c_str());
  // Taken before the job starts, to be compared with the folder after the cancel.
  const auto before = corvael_test::list_dir((root / "generated").string());
  testing::internal::CaptureStderr();
  launcher_start_disc_prepare(m.get(), disc.c_str());
  ASSERT_TRUE(m->job_busy);
  // Stops at 0.29 and not at 0.3 so that float rounding cannot keep the loop going. Its limit is
  // meant to end well inside the child's 60 second sleep, so the cancel meets a running process.
  for (int i = 0; i < 20000 && m->job_fraction < 0.29f; ++i) {
    launcher_poll_setup_job(m.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FLOAT_EQ(m->job_fraction, 0.3f);
  EXPECT_STREQ(m->job_progress_text, "translate");
  // The script writes its pid file before it prints the phase event, so the file is complete once
  // 0.3 has shown up in the model.
  const pid_t child = (pid_t)std::stol(corvael_test::read_text((root / "child.pid").string()));
  // Cancelling ends the job within this call: the thread is joined and the result text is set
  // without another poll.
  launcher_cancel_setup_job(m.get());
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(m->job_busy);
  EXPECT_FALSE(launcher_job_thread_alive());
  EXPECT_STREQ(m->job_result_text, "corvael generate cancelled.");
  // Signal 0 sends nothing and just tests whether the process exists. A stopped child that had not
  // been waited for would still exist, so a failure here shows that it was reaped too.
  EXPECT_NE(kill(child, 0), 0) << "the child was stopped and reaped";
  // The renames come after the sleep in the script, so a child stopped during it has touched just
  // the temporary folder.
  EXPECT_EQ(corvael_test::list_dir((root / "generated").string()), before);
  EXPECT_FALSE(fs::exists(root / ".corvael_last_generate"));
}

TEST(SetupJobs, ClosingTheLauncherJoinsARunningJob) {
  Sandbox sandbox;
  LauncherCodegenBlock b{};
  b.generate = fake_generate;
  auto m = model_with(b);
  g_release = false;
  launcher_start_disc_prepare(m.get(), m->content_path);
  ASSERT_TRUE(launcher_job_thread_alive());
  // The shutdown blocks until the job thread ends, and that thread is held at the gate. The gate
  // therefore has to be opened from a third thread while the shutdown is waiting.
  std::thread release([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    g_release = true;
  });
  launcher_job_shutdown();
  // A std::thread that is still joinable when destroyed ends the program, so it is joined before
  // the checks.
  release.join();
  EXPECT_FALSE(launcher_job_thread_alive());
  // The block no longer answers to the old model.
  launcher_poll_setup_job(m.get());
  EXPECT_TRUE(m->job_busy) << "a result nobody polled is not handed to the model afterwards";
}

TEST(SetupJobs, PredicatesAndConfirmations) {
  Sandbox sandbox;
  LauncherCodegenBlock b{};
  // The single callback in this block, so the PGO question may open while the FMV timing one must
  // stay shut.
  b.pgo_optimize = fake_rebuild;
  auto m = model_with(b);
  request_fmv_timing_confirm(m.get());
  EXPECT_FALSE(m->confirm_fmv_timing) << "no FMV timing callback in this system";
  request_pgo_confirm(m.get());
  EXPECT_TRUE(m->confirm_pgo);
  std::snprintf(m->content_size_text, sizeof m->content_size_text, "700 MB");
  EXPECT_EQ(model_play_allowed(m.get()), 1);
  m->bios_required = 1;
  // A BIOS that is required but not yet accepted blocks play, even with a disc present.
  EXPECT_EQ(model_play_allowed(m.get()), 0);
  m->bios_ok = 1;
  // The BIOS is fine from here on, so the refusal below is due to the running job alone.
  m->job_busy = 1;
  EXPECT_EQ(model_play_allowed(m.get()), 0);
  m->job_busy = 0;
  EXPECT_TRUE(setup_tools_step_done(m.get())) << "nothing to install without generate";
}

TEST(SetupJobs, StatusLineShortensToTwoLines) {
  // A measure of 20 characters per 10-pixel line; the limit holds two lines.
  auto height = [](const char* text, void*) { return 10.0f * std::ceil(std::strlen(text) / 20.0f); };
  // Two lines measure 20 and three measure 30, so 21 admits exactly two, with a little slack for
  // rounding.
  const float limit = 2 * 10.0f + 1;
  char out[260];
  EXPECT_FALSE(setup_progress_status_line("Building…", limit, height, nullptr, out, sizeof out));
  EXPECT_STREQ(out, "Building…");
  // An empty status is replaced with a default text, so the line is not left blank.
  EXPECT_FALSE(setup_progress_status_line("", limit, height, nullptr, out, sizeof out));
  EXPECT_STREQ(out, "Working…");
  std::string five;
  // Each piece has 23 characters, 115 in all: six lines of 20, so the text has to be cut to 40
  // bytes or fewer, ellipsis included.
  for (int i = 0; i < 5; ++i) five += "line " + std::to_string(i) + " of the status...";
  setup_progress_status_line(five.c_str(), limit, height, nullptr, out, sizeof out);
  const std::string shown = out;
  ASSERT_GE(shown.size(), 3u);
  // The ellipsis is one character but three bytes in UTF-8, hence the 3 here and in the prefix
  // check.
  EXPECT_EQ(shown.substr(shown.size() - 3), "…");
  EXPECT_LE(height(out, nullptr), limit);
  // rfind with position 0 can match only at the start, which makes it a "starts with" test.
  EXPECT_EQ(five.rfind(shown.substr(0, shown.size() - 3), 0), 0u) << "a prefix of the status";
  // A cut never splits a UTF-8 character.
  std::string wide;
  for (int i = 0; i < 30; ++i) wide += "é";
  // Thirty two-byte characters are 60 bytes, or three lines, so a cut is forced. The longest
  // result that fits is 18 of them plus the ellipsis, 39 bytes.
  setup_progress_status_line(wide.c_str(), limit, height, nullptr, out, sizeof out);
  EXPECT_EQ(std::strlen(out) % 2, 1u) << out;  // whole two-byte characters and the three-byte ellipsis
  // The return value marks a status that warns the user: true for these two texts, false for the
  // ordinary and the empty one above.
  EXPECT_TRUE(setup_progress_status_line("WARNING: low disk", limit, height, nullptr, out, sizeof out));
  EXPECT_TRUE(setup_progress_status_line("Please DO NOT quit", limit, height, nullptr, out, sizeof out));
}
