// The mod commit job on its real worker thread, and the prepare-before-play bookkeeping with a
// table of our own that offers the protocol.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "../launcher/launcher_fixture.h"
#include "launcher_ui/launcher_commit_job.h"
#include "modrt/launcher_ops.h"

namespace {

// Plays the mod table: its address travels as the user pointer and the static callbacks cast it
// back. The plain fields are set by the test only while no worker runs, that is before start() or
// after join().
struct Table {
  std::string last_error;
  int result = 1;
  int throws = 0;  // 1 a standard exception, 2 anything else
  // Atomic because the test flips it while the worker is spinning on it in commit(). False holds
  // the operation open; true, the default, lets it run straight through.
  std::atomic<bool> release{true};
  int commits = 0, checks = 0, check_answer = 0;
  const char* token = "plan-1";
  // Runs on the worker thread. It counts the call, waits for `release`, and only then throws or
  // returns, so a test can hold a job in mid-operation for as long as it needs.
  static int commit(void* u, const char*) {
    auto* t = static_cast<Table*>(u);
    ++t->commits;
    while (!t->release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (t->throws == 1) throw std::runtime_error("disc image unreadable");
    if (t->throws == 2) throw 7;
    return t->result;
  }
  static const char* error(void* u) { return static_cast<Table*>(u)->last_error.c_str(); }
  static int check(void* u, const char*, const char*, int) {
    auto* t = static_cast<Table*>(u);
    ++t->checks;
    return t->check_answer;
  }
  static const char* name(void* u) { return static_cast<Table*>(u)->token; }
};

// Runs a queued job to its end. The wait allows 5000 polls of at least 1 ms each, then join()
// makes the worker's writes visible here. `running` is cleared by hand, since no launcher loop
// does it in these tests and the next queue() would be refused.
void finish(LauncherModCommitJob& job) {
  job.start();
  for (int i = 0; i < 5000 && !job.done.load(std::memory_order_acquire); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  job.join();
  job.running = false;
}

TEST(ModCommitJob, QueueRefusesWhileRunningAndReportsEveryFailure) {
  Table t;
  LauncherModCommitJob job;
  EXPECT_FALSE(job.queue(nullptr, Table::error, &t, "a.cue"));
  // Set before start(), so the worker is sure to be inside commit() when the second queue() is
  // tried.
  t.release = false;
  ASSERT_TRUE(job.queue(Table::commit, Table::error, &t, "a.cue"));
  job.start();
  EXPECT_FALSE(job.queue(Table::commit, Table::error, &t, "b.cue")) << "one operation at a time";
  // The refused call must not touch the first job's argument, which its worker may still be
  // reading.
  EXPECT_EQ(job.argument, "a.cue");
  t.release = true;
  for (int i = 0; i < 5000 && !job.done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  job.join();
  job.running = false;
  EXPECT_TRUE(job.ok);

  // An empty last error falls back to a fixed text, and 2000 characters are cut to 1023. The
  // throwing rows keep result 1, so the failure can come only from the exception.
  const struct {
    int result, throws;
    std::string last_error, want;
  } cases[] = {
      {0, 0, "", "The mod operation failed."},
      {0, 0, "patch 3 does not match", "patch 3 does not match"},
      {0, 0, std::string(2000, 'x'), std::string(1023, 'x')},
      {1, 1, "", "disc image unreadable"},
      {1, 2, "", "The mod operation raised an exception."},
  };
  for (const auto& c : cases) {
    t.result = c.result;
    t.throws = c.throws;
    t.last_error = c.last_error;
    ASSERT_TRUE(job.queue(Table::commit, Table::error, &t, nullptr));
    EXPECT_EQ(job.argument, "") << "a null argument counts as empty";
    finish(job);
    EXPECT_FALSE(job.ok);
    EXPECT_EQ(std::string(job.error), c.want);
  }
}

TEST(ModCommitJob, AFailedPreparationIsNotRetriedForTheSameDisc) {
  launcher_test::Cwd cwd;
  LauncherHostConfig cfg = launcher_test::host_config();
  auto m = launcher_test::model_of(cfg);
  Table t;
  ModLauncherOps ops{};
  ops.user_data = &t;
  ops.mod_api_commit = Table::commit;
  ops.mod_api_last_error = Table::error;
  ops.commit_in_background = 1;
  ops.check_background_commit = Table::check;
  ops.background_commit_name = Table::name;
  ASSERT_TRUE(mod_table_offers_preparation(&ops));

  LauncherModCommitJob job;
  // Here 5 is a check that fails and 0, further down, one that asks for the commit. The failing
  // answer starts no commit; it puts the table's last error in the model's status.
  t.check_answer = 5;
  t.last_error = "the plan needs a second disc";
  launcher_auto_prepare(&job, m.get(), &ops, "one.cue");
  EXPECT_EQ(t.checks, 1);
  EXPECT_STREQ(m->mod_status, "the plan needs a second disc");
  EXPECT_EQ(m->page, 4) << "a failure shows the Mods page";
  launcher_auto_prepare(&job, m.get(), &ops, "one.cue");
  EXPECT_EQ(t.checks, 1) << "not retried for the same disc";
  launcher_auto_prepare(&job, m.get(), &ops, "two.cue");
  EXPECT_EQ(t.checks, 2) << "another disc tries again";

  t.check_answer = 0;  // preparation needed: the commit is queued
  launcher_auto_prepare(&job, m.get(), &ops, "three.cue");
  // The call only queues the commit and asks for a start; the thread itself is started by finish()
  // below.
  EXPECT_TRUE(job.running);
  EXPECT_TRUE(job.start_requested);
  finish(job);
  EXPECT_EQ(t.commits, 1);
  // finish() has cleared `running`, so a busy job can't be what holds this call back. The disc and
  // the token "plan-1" are both unchanged, and the check count stays at 3.
  launcher_auto_prepare(&job, m.get(), &ops, "three.cue");
  EXPECT_EQ(t.checks, 3) << "the same disc and plan token are not prepared twice";
}

}  // namespace
