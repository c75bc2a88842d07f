// Fatal stops and post-mortem reports, run in a temporary working folder; the BIOS call hook.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/bios_backend.h"
#include "core/bios_hle.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/debug_slots.h"
#include "core/fatal.h"
#include "core/guest_runner.h"
#include "core/postmortem.h"
#include "support/test_support.h"

using corvael_test::TempDir;

namespace {

// Returns bare entry names, not paths, in whatever order the directory lists them, so callers
// check the count before they rely on a position. A folder that cannot be opened gives an empty
// list.
std::vector<std::string> files_with_prefix(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

// Top-level keys of a report, in file order.
std::vector<std::string> top_keys(const std::string& json) {
  std::vector<std::string> keys;
  size_t pos = 0;
  // The pattern is a newline, two spaces and a quote, four characters, so the key starts at pos +
  // 4. Keys nested deeper have a third space where the quote would be and do not match.
  while ((pos = json.find("\n  \"", pos)) != std::string::npos) {
    const size_t start = pos + 4, end = json.find('"', start);
    keys.push_back(json.substr(start, end - start));
    pos = end;
  }
  return keys;
}

// The fixed keys of the last-run report; the boundary probe's own sections (counters and the
// "xprobe" text) sit between "recent_fn" and "dispatch_tail".
std::vector<std::string> fixed_keys(std::vector<std::string> keys) {
  std::vector<std::string> out;
  bool probe = false;
  for (const std::string& k : keys) {
    // Both border keys are kept: "recent_fn" sets the flag and still reaches the push, and
    // "dispatch_tail" clears it before its own push. The keys recent_fn, xprobe, dispatch_tail
    // thus come out as recent_fn, dispatch_tail.
    if (k == "recent_fn") probe = true;
    else if (k == "dispatch_tail") probe = false;
    else if (probe) continue;
    out.push_back(k);
  }
  return out;
}

// Compared as whole vectors, so a missing, additional or reordered key in the report fails the
// test.
const std::vector<std::string> kReportKeys = {
    "reason", "exit_origin", "autocompile_degraded", "autocompile_degraded_reason", "build",
    "timestamp", "frame", "dispatch_depth", "last_func_addr", "last_store_pc",
    "interp_unsupported", "cpu", "ram_peeks", "overlay_loader", "recursion_func", "recent_fn",
    "dispatch_tail", "unknown_dispatch_tail", "segment_misses", "dirty_block_tail"};

// Resets the machine before each test and gives it a folder of its own. EXPECT_EXIT runs its
// statement in a child process, so the change of folder and of globals there does not reach the
// test process, which afterwards reads the files the child left in dir. Status 9 means the child
// could not enter the folder and matches none of the expected codes.
class FatalTest : public testing::Test {
 protected:
  void SetUp() override { guest_machine_reset(&ctx); }
  CpuContext ctx;
  TempDir dir;
};

}  // namespace

TEST_F(FatalTest, MisalignedTargetStopsWithItsReport) {
  EXPECT_EXIT(
      {
        if (chdir(dir.path().c_str()) != 0) _exit(9);
        bios_backend_dispatch(&ctx, 0x80001233);
      },
      testing::ExitedWithCode(1),
      "DISPATCH FATAL: misaligned target 0x80001233\n  aligned form: 0x80001230");
  const std::string crash = corvael_test::read_text(dir.file("psx_crash.txt"));
  // rfind with position 0 can match only at the start, so this tests for a prefix and lets more
  // text follow the line.
  EXPECT_EQ(crash.rfind("DISPATCH FATAL: misaligned target 0x80001233\n", 0), 0u);
  EXPECT_EQ(files_with_prefix(dir.path(), "psx_freeze_dump_psx-runtime_").size(), 1u);
}

// The BREAK is the second word, so the reported PC is 0x80010004. Its code field is the word
// shifted right by six: 0x0048D0CD >> 6 = 0x12343.
TEST_F(FatalTest, BreakWritesCrashLineReportAndOneFreezeDump) {
  const uint32_t prog[] = {0x24040005,   // addiu a0,zero,5
                           0x0048D0CD};  // break 0x1234 (code field 0x12343)
  guest_poke_words(0x80010000, prog, 2);
  ctx.gpr[31] = 0x80012390;
  // Builds the call that r31 would have come from: a JAL sits eight bytes before its return
  // address, and 0x80012390 - 8 = 0x80012388. The target is stored as a word index, 0x80019FA4 >>
  // 2 masked to 26 bits = 0x67E9, giving the word 0x0C0067E9. The report has to decode it back
  // into its "jal_target".
  const uint32_t jal = 0x0C000000 | ((0x80019FA4 >> 2) & 0x03FFFFFF);
  std::memcpy(bus_ram_base() + 0x12388, &jal, 4);
  EXPECT_EXIT(
      {
        if (chdir(dir.path().c_str()) != 0) _exit(9);
        write_freeze_dump("first");  // a second fatal stop writes no second dump
        guest_dispatch_entry(&ctx, 0x80010000);
      },
      testing::ExitedWithCode(1), "BREAK @ PC=0x80010004");
  EXPECT_EQ(corvael_test::read_text(dir.file("psx_crash.txt")),
            "BREAK @ PC=0x80010004, code=0x12343\n");
  const std::string report = corvael_test::read_text(dir.file("psx_last_run_report.json"));
  EXPECT_EQ(fixed_keys(top_keys(report)), kReportKeys);
  EXPECT_NE(report.find("\"reason\": \"BREAK @ PC=0x80010004, code=0x12343\""), std::string::npos);
  EXPECT_NE(report.find("\"exit_origin\": \"unknown\""), std::string::npos);
  EXPECT_NE(report.find("\"jal_target\": {\"addr\":\"0x80019FA4\",\"len\":64"), std::string::npos);
  // The dump of memory around r31 starts 0x20 bytes before it: 0x80012390 - 0x20 = 0x80012370.
  EXPECT_NE(report.find("\"ra\": {\"addr\":\"0x80012370\""), std::string::npos);
  EXPECT_EQ(files_with_prefix(dir.path(), "psx_freeze_dump_").size(), 1u);
}

// Without the debug layer's slots (a program or test that never fills them) the freeze dump stays
// whole: every ring's section is an empty array and the post-mortem stop returns at once.
TEST_F(FatalTest, FreezeDumpWithEmptyDebugSlotsHoldsEmptyRings) {
  // The child reports through its status: 8 if the debug server counts as started or any send time
  // was recorded, 0 otherwise. _exit skips the atexit handlers.
  EXPECT_EXIT(
      {
        if (chdir(dir.path().c_str()) != 0) _exit(9);
        g_debug_slots = DebugSlots{};
        debug_server_post_mortem("no server");
        write_freeze_dump("empty");
        _exit(debug_server_started() || debug_send_total_ms() != 0 ? 8 : 0);
      },
      testing::ExitedWithCode(0), "");
  const std::vector<std::string> dumps = files_with_prefix(dir.path(), "psx_freeze_dump_");
  // The assertion has to stop the test here on an empty list, because dumps[0] is read next.
  ASSERT_EQ(dumps.size(), 1u);
  const std::string dump = corvael_test::read_text(dir.file(dumps[0]));
  // The quotes on both sides of the name keep "wtrace" from being satisfied by the "wtrace_all"
  // section.
  for (const char* ring : {"wtrace_all", "wtrace", "frame_history", "sio_pc_trace", "thread_trace", "restore_trace",
                           "fn_entry", "dirty_block"})
    EXPECT_NE(dump.find("\"" + std::string(ring) + "\": [],\n"), std::string::npos) << ring << "\n" << dump;
}

// Both the faulting address and r31 are odd, so the report also has to be completed with a return
// address that is not word-aligned.
TEST_F(FatalTest, AddressErrorReport) {
  ctx.gpr[31] = 0x80011111;
  EXPECT_EXIT(
      {
        if (chdir(dir.path().c_str()) != 0) _exit(9);
        guest_address_error_fatal(&ctx, 0x80012341, 0x80010010);
      },
      testing::ExitedWithCode(1), "ADEL: addr=0x80012341 PC=0x80010010 ra=0x80011111");
  const std::string crash = corvael_test::read_text(dir.file("psx_crash.txt"));
  EXPECT_EQ(crash.rfind("ADEL: addr=0x80012341 PC=0x80010010 ra=0x80011111", 0), 0u);
  // The test stores nothing at this address, so the first table entry is expected to read as zero
  // after the reset.
  EXPECT_NE(crash.find("Callback table at 0x800DFEE0: [0]=0x00000000"), std::string::npos);
  EXPECT_EQ(fixed_keys(top_keys(corvael_test::read_text(dir.file("psx_last_run_report.json")))),
            kReportKeys);
  EXPECT_EQ(files_with_prefix(dir.path(), "psx_freeze_dump_").size(), 1u);
}

// With nothing armed to stop at its next frame, Ctrl-C ends the process in the handler: status 0,
// as for a quit, with the exit-time report.
TEST_F(FatalTest, SigintLeavesAnAtexitReportAndExitsZero) {
  // The handler itself has to end the child: if raise returned, the statement would run to its end
  // and the death test would fail.
  EXPECT_EXIT(
      {
        if (chdir(dir.path().c_str()) != 0) _exit(9);
        install_crash_handlers();
        raise(SIGINT);
      },
      testing::ExitedWithCode(0), "");
  const std::string report = corvael_test::read_text(dir.file("psx_last_run_report.json"));
  // The reason names the exit path that wrote the report, while the origin below still tells which
  // signal led there.
  EXPECT_NE(report.find("\"reason\": \"atexit\""), std::string::npos) << report;
  EXPECT_NE(report.find("\"exit_origin\": \"signal_sigint\""), std::string::npos);
}

// Every crash signal leaves its line on the terminal and in the crash file, the report and one
// freeze dump, and ends the process by that signal.
TEST_F(FatalTest, CrashSignalsPrintTheirLineAndLeaveTheReports) {
  // The lines spell out Linux signal numbers (SIGBUS is 7 there), while the check of the report's
  // reason further down takes the number from the platform's own constant.
  const struct {
    int sig;
    const char* line;
  } cases[] = {
      {SIGSEGV, "corvael crashed (SIGSEGV, signal_11); see psx_last_run_report.json"},
      {SIGBUS, "corvael crashed (SIGBUS, signal_7); see psx_last_run_report.json"},
      {SIGILL, "corvael crashed (SIGILL, signal_4); see psx_last_run_report.json"},
      {SIGFPE, "corvael crashed (SIGFPE, signal_8); see psx_last_run_report.json"},
      {SIGABRT, "corvael crashed (SIGABRT, signal_6); see psx_last_run_report.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A folder for each signal, so that the count of one freeze dump and the exact crash file
    // below belong to this case alone.
    TempDir here;
    std::string pattern;  // the line as a death-test pattern
    for (const char* p = c.line; *p; ++p) {
      // Parentheses and dots are special in a regular expression, so "(SIGSEGV" becomes
      // "\(SIGSEGV". The loop stops before the terminating zero, which strchr would also find.
      if (std::strchr("().", *p)) pattern += '\\';
      pattern += *p;
    }
    // KilledBySignal looks at how the process ended, so a handler that wrote its reports and then
    // exited with a status would not pass.
    EXPECT_EXIT(
        {
          if (chdir(here.path().c_str()) != 0) _exit(9);
          install_crash_handlers();
          raise(c.sig);
        },
        testing::KilledBySignal(c.sig), pattern);
    // Compared for equality: the crash file holds this one line and nothing else.
    EXPECT_EQ(corvael_test::read_text(here.file("psx_crash.txt")), std::string(c.line) + "\n");
    const std::string report = corvael_test::read_text(here.file("psx_last_run_report.json"));
    EXPECT_NE(report.find("\"reason\": \"signal_" + std::to_string(c.sig) + "\""), std::string::npos) << report;
    EXPECT_EQ(files_with_prefix(here.path(), "psx_freeze_dump_").size(), 1u);
  }
}

// Runs in the test process itself, without a child, so the last line must leave the temporary
// folder again or later tests would start in it. With no current context the CPU section is null
// and r31 counts as 0. In the reason the newline is dropped and the quotes are escaped.
TEST_F(FatalTest, ReportWithoutContextAndEscapedReason) {
  set_current_cpu_context(nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  write_last_run_report("line\nwith \"quote\"");
  const std::string report = corvael_test::read_text(dir.file("psx_last_run_report.json"));
  EXPECT_NE(report.find("\"reason\": \"linewith \\\"quote\\\"\""), std::string::npos) << report;
  EXPECT_NE(report.find("\"cpu\": null"), std::string::npos);
  EXPECT_NE(report.find("\"ra\": {\"addr\":\"0x00000000\""), std::string::npos);
  ASSERT_EQ(chdir(corvael_test::build_dir().c_str()), 0);
}

// The stub loads 0x80010000 and adds 0x2324, so its jump goes to 0x80012324. The call must return
// with that address in pc; a fatal stop would end the whole test program.
TEST_F(FatalTest, TrampolineStubResolvesWithoutStopping) {
  const uint32_t stub[] = {0x3C088001, 0x25082324, 0x01000008};  // lui/addiu/jr t0
  std::memcpy(bus_ram_base() + 0x12000, stub, sizeof stub);
  fail_fast_unknown_dispatch(&ctx, 0x80012000, 0x12000);
  EXPECT_EQ(ctx.pc, 0x80012324u);
}

// ---- BIOS call hook ----

namespace {
constexpr uint32_t kTable = 0x80002000;

// Sets up a kernel event table of two 28-byte entries at kTable, with its address and its size in
// bytes written to low RAM where the hook looks them up. The handle of entry i is 0xF1000000 + i.
class HleTest : public testing::Test {
 protected:
  void SetUp() override {
    guest_machine_reset(&ctx);
    desc = {0, 0, 0, 0, 0x80001000, 524288, 1, 0, "", "HLETEST", 0};
    backend = {&desc, guest_dispatch_entry, guest_dispatch_call_entry, nullptr, 0, nullptr, 0};
    ASSERT_EQ(bios_backend_select(&backend), 1);
    bios_hle_reset();
    bios_hle_install(1, 0);
    mem_write32(0xA0000120, kTable);
    mem_write32(0xA0000124, 28 * 2);
  }
  // Makes one B0h call as a guest would: function number in r9, first argument in r4, answer in
  // r2. Returns 1 when the hook answered the call and 0 when it is left to the BIOS.
  int b0(uint32_t fn, uint32_t a0) {
    ctx.gpr[9] = fn;
    ctx.gpr[4] = a0;
    return bios_hle_hook(&ctx, 0xB0);
  }
  // The status is the second word of an entry: for entry 1 it lies at 0x80002000 + 28 + 4 =
  // 0x80002020.
  uint32_t status(uint32_t i) { return mem_read32(kTable + 28 * i + 4); }
  CpuContext ctx;
  psx_bios_image desc;
  BiosBackend backend;
};
}  // namespace

// Two opens fill both entries; the third still returns 1 from the hook, so the failure is answered
// here and not handed on to the BIOS.
TEST_F(HleTest, OpenEventOnAFullTableAnswersMinusOne) {
  EXPECT_STREQ(bios_hle_mode_name(), "HLE (LLE fallback)");
  ASSERT_EQ(b0(0x08, 0xF0000001), 1);
  EXPECT_EQ(ctx.gpr[2], 0xF1000000u);
  ASSERT_EQ(b0(0x08, 0xF0000002), 1);
  EXPECT_EQ(ctx.gpr[2], 0xF1000001u);
  EXPECT_EQ(status(1), 0x1000u);
  ASSERT_EQ(b0(0x08, 0xF0000003), 1);
  EXPECT_EQ(ctx.gpr[2], 0xFFFFFFFFu);
}

// Status 0x4000 marks the event as delivered. The test consumes it by setting 0x2000, which is why
// the same call then answers 0.
TEST_F(HleTest, TestEventOnADeliveredEventAnswersOneThenZero) {
  mem_write32(kTable + 4, 0x4000);
  ASSERT_EQ(b0(0x0B, 0xF1000000), 1);
  EXPECT_EQ(ctx.gpr[2], 1u);
  EXPECT_EQ(status(0), 0x2000u);
  ASSERT_EQ(b0(0x0B, 0xF1000000), 1);
  EXPECT_EQ(ctx.gpr[2], 0u);
}

TEST_F(HleTest, PollingLoopAppendsOneRecordAndRaisesItsCount) {
  // The count carries on from earlier calls, so the test works with differences from it and uses
  // the old count as the index of the next record.
  const uint64_t n0 = bios_call_trace_count();
  for (int i = 0; i < 5; ++i) b0(0x0B, 0xF1000001);
  EXPECT_EQ(bios_call_trace_count(), n0 + 1);
  const BiosCallRecord* r = bios_call_trace_entry(n0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->count, 5u);
  EXPECT_EQ(r->outcome, 1);
  // A0h calls are traced and left to the BIOS; with HLE off B0h calls are only traced.
  ctx.gpr[9] = 0x17;
  EXPECT_EQ(bios_hle_hook(&ctx, 0xA0), 0);
  bios_hle_install(0, 0);
  EXPECT_EQ(b0(0x0B, 0xF1000001), 0);
  // One record for the five polls, one for the A0h call and one for the B0h call made with HLE
  // off.
  EXPECT_EQ(bios_call_trace_count(), n0 + 3);
}

TEST(BiosHlePlan, Table) {
  struct Case {
    bool hle, keep, fast, has_de, has_shell, skip;
    BiosHlePlan want;
  };
  // Rows two and three differ only in keep, which turns the plan's second member from true to
  // false. The last two rows have HLE off, and the last expects a plan with nothing set.
  const Case cases[] = {
      {true, false, false, false, false, true, {false, false, true, true}},
      {true, false, false, true, true, true, {true, true, false, false}},
      {true, true, false, true, true, true, {true, false, false, false}},
      {false, false, true, false, true, true, {false, true, false, false}},
      {false, false, false, true, true, true, {false, false, false, false}},
  };
  for (const Case& c : cases) {
    const BiosHlePlan p = bios_hle_plan(c.hle, c.keep, c.fast, c.has_de, c.has_shell, c.skip);
    EXPECT_EQ(p.install_hle, c.want.install_hle);
    EXPECT_EQ(p.arm_skip, c.want.arm_skip);
    EXPECT_EQ(p.warn_hle, c.want.warn_hle);
    EXPECT_EQ(p.warn_skip, c.want.warn_skip);
  }
}
