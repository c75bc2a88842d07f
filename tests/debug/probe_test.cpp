// Probe, CPU, BIOS and dispatch commands: request edge cases in-process, then a guest program of
// our own (known call targets, a self-modified function) run under a forked server and queried
// over loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/bios_hle.h"
#include "core/bios_image.h"
#include "core/cpu_context.h"
#include "core/function_entry.h"
#include "core/guest_runner.h"
#include "debug/code_probes.h"
#include "debug/debug_internal.h"
#include "debug/debug_hooks.h"
#include "debug/postmortem_print.h"
#include "debug/server.h"
#include "support/test_support.h"
#include "tests/debug/debug_client.h"

namespace {

using debug_test::Clock;
using debug_test::count_of;
using debug_test::dispatch;
using debug_test::number_after;

// Sends JSON command lines to the debug server's dispatcher and compares the replies, often byte
// for byte. The fixture's tests work in this process: they feed records straight into the rings
// and hooks, then query them, so they share the recorders' global state and some depend on what
// ran before. A test that would leave permanent state behind runs its body through in_child. The
// last test forks a child that arms the probes, runs a guest program and keeps serving, while the
// parent queries it over a loopback port and checks what the probes caught.
class DebugProbes : public testing::Test {
 protected:
  // Runs once before the first test of the fixture, so the rings exist before SetUp sends its
  // first clear command. The guest test at the end does not use the fixture; its child calls
  // debug_server_start instead.
  static void SetUpTestSuite() { debug_rings_start(); }
  // Every test starts with the recorders that can be emptied empty (the others' records stay).
  void SetUp() override {
    // Each test gets its own output folder inside its own temporary directory, which lets a test
    // count the files it caused.
    debug_set_output_dir(dir_.file("out").c_str());
    dispatch(R"({"cmd":"sreg_trace_clear"})");
    bios_tty_reset();
  }
  corvael_test::TempDir dir_;
};

// Runs `body` in a child process and expects it to pass there: for a test that leaves state
// nothing can clear (the break window keeps its capture and hit count for the process's life), so
// that the other tests of the program still see it untouched. The child's failures are printed.
template <typename Body>
void in_child(Body body) {
  // Text still in the stdout buffer would be copied by fork and printed by both processes.
  std::fflush(stdout);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child starts with a copy of the parent's recorders as they stand now; whatever the body
    // changes is lost when it exits.
    body();
    std::fflush(stdout);
    // _exit runs no destructors or exit handlers, so the child does not tear down the fixture or
    // the test program it inherited. It does not flush stdio either, hence the fflush before it.
    // The exit status is the one thing that carries the result back.
    _exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal, such as a crash in the body, counts as a failure too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "failed in the child process (above)";
}

// The zero totals in these replies hold while nothing in the process has recorded yet. gtest runs
// tests in definition order unless told to shuffle, so this one goes ahead of the tests that fill
// the rings.
TEST_F(DebugProbes, RequestEdgeCases) {
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {R"({"cmd":"dirty_break_range","lo":"0x80010000","hi":"0x80010000"})",
       "{\"id\":0,\"ok\":false,\"error\":\"invalid range\"}\n"},
      {R"({"cmd":"dirty_break_range","hi":"0x10"})", "{\"id\":0,\"ok\":false,\"error\":\"missing lo\"}\n"},
      {R"({"cmd":"dirty_break_range","lo":"0x10"})", "{\"id\":0,\"ok\":false,\"error\":\"missing hi\"}\n"},
      {R"({"cmd":"dirty_break_state"})",
       "{\"id\":0,\"ok\":true,\"active\":false,\"lo\":\"0x00000000\",\"hi\":\"0x00000000\",\"hits\":0,\"target\":"
       "\"0x00000000\",\"ra\":\"0x00000000\",\"a0\":\"0x00000000\",\"a1\":\"0x00000000\",\"a2\":\"0x00000000\",\"a3\":"
       "\"0x00000000\",\"sp\":\"0x00000000\",\"frame\":0,\"paused\":false}\n"},
      {R"({"cmd":"dirty_insn_log"})",
       "{\"id\":0,\"ok\":true,\"total\":0,\"available\":0,\"pc_lo\":\"0x00000000\",\"pc_hi\":\"0xFFFFFFFF\","
       "\"changed_only\":0,\"entries\":[],\"emitted\":0}\n\n"},
      {R"({"cmd":"dirty_ram_unsupported"})",
       "{\"id\":0,\"ok\":true,\"aborts\":0,\"midblock\":0,\"entry\":\"0x00000000\",\"entry_ra\":\"0x00000000\","
       "\"entry_sp\":\"0x00000000\",\"entry_insns\":0,\"last_pc\":\"0x00000000\",\"last_insn\":\"0x00000000\","
       "\"reason\":\"\"}\n\n"},
      {R"({"cmd":"insn_freeze","addr":"0x80012345","nth":0})",
       "{\"id\":0,\"ok\":true,\"freeze_addr\":\"0x00012345\",\"nth\":0}\n\n"},
      {R"({"cmd":"insn_freeze"})", "{\"id\":0,\"ok\":true,\"freeze_addr\":\"0x00012345\",\"nth\":1}\n\n"},
      {R"({"cmd":"s3_smear_watch","lo":"0x100"})",
       "{\"id\":0,\"ok\":true,\"armed\":false,\"lo\":\"0x00000100\",\"hi\":\"0x00000000\",\"excl\":\"0x00000000\","
       "\"valid\":0,\"pc\":\"0x00000000\",\"insn\":\"0x00000000\",\"s3_old\":\"0x00000000\",\"s3_new\":\"0x00000000\","
       "\"call_target\":\"0x00000000\",\"frame\":0}\n\n"},
      {R"({"cmd":"pc_probe_arm","pcs":"0"})",
       "{\"id\":0,\"ok\":false,\"error\":\"pc_probe_arm needs pcs=... and/or qy_intro=1..5\"}\n"},
      {R"({"cmd":"cyc_watch","n":5})", "{\"id\":0,\"ok\":false,\"error\":\"cyc_watch requires pc\"}\n"},
      {R"({"cmd":"cyc_watch","pc":"80010000","end":0,"n":5000})",
       "{\"id\":0,\"ok\":true,\"anchor\":\"0x80010000\",\"anchor_phys\":\"0x00010000\",\"end\":\"0x00000000\","
       "\"end_phys\":\"0x00000000\",\"region\":0,\"max_hits\":1024}\n"},
      {R"({"cmd":"cyc_watch_clear"})", "{\"id\":0,\"ok\":true}\n"},
      {R"({"cmd":"cyc_watch_dump"})",
       "{\"id\":0,\"ok\":true,\"anchor\":\"0x00000000\",\"anchor_phys\":\"0x00000000\",\"end\":\"0x00000000\","
       "\"end_phys\":\"0x00000000\",\"region\":0,\"armed\":0,\"max_hits\":0,\"hits\":0,\"entries\":[\n]}\n"},
      {R"({"cmd":"callret_watch","lo":"0x80010000","hi":"0x80010000"})",
       "{\"id\":0,\"ok\":true,\"lo\":\"0x00010000\",\"hi\":\"0x00010000\",\"armed\":false,\"note\":\"empty window "
       "(hi <= lo) - NOT recording\"}\n\n"},
      {R"({"cmd":"callret_watch","lo":"0x10"})",
       "{\"id\":0,\"ok\":false,\"error\":\"lo without hi\",\"armed\":false,\"lo\":\"0x00010000\",\"hi\":\"0x00010000\","
       "\"note\":\"pass BOTH lo and hi (hi > lo) to arm, or disarm=true to stop; window left unchanged\"}\n\n"},
      {R"({"cmd":"callret_watch","disarm":true})",
       "{\"id\":0,\"ok\":true,\"armed\":false,\"lo\":\"0x00000000\",\"hi\":\"0x00000000\"}\n\n"},
      {R"({"cmd":"callret_watch","disarm":0})",
       "{\"id\":0,\"ok\":true,\"armed\":false,\"lo\":\"0x00000000\",\"hi\":\"0x00000000\",\"total\":0,\"entries\":[]}\n"},
      {R"({"cmd":"sreg_trace_find","window":200})", "{\"id\":0,\"ok\":true,\"found\":false,\"total\":0,\"entries\":[]}\n"},
      {R"({"cmd":"fntrace_arm"})", "{\"id\":0,\"ok\":false,\"error\":\"missing target\"}\n"},
      {R"({"cmd":"fntrace_arm","target":0})", "{\"id\":0,\"ok\":true}\n"},
      {R"({"cmd":"guest_tty_dump","tail":-5})", "{\"id\":0,\"ok\":true,\"total\":0,\"tail\":0,\"hex\":\"\"}\n\n"},
      {R"({"cmd":"synth_recurse"})", ""},
      {R"({"cmd":"thread_trace","count":5,"tcb":"0x100"})",
       "{\"id\":0,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0,\"oldest_seq\":0}\n"},
      {R"({"cmd":"restore_trace"})", "{\"id\":0,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}\n"},
      {R"({"cmd":"restore_trace_window","byte_seq":-1})", "{\"id\":0,\"ok\":false,\"error\":\"missing byte_seq\"}\n"},
      {R"({"cmd":"bioscall_dump"})", "{\"id\":0,\"ok\":true,\"total\":0,\"unique\":0,\"counts\":[]}\n\n"},
      {R"({"cmd":"dispatch_check","addr":"0"})",
       "{\"id\":0,\"ok\":true,\"addr\":\"0x00000000\",\"found\":false,\"total\":0}\n\n"},
      {R"({"cmd":"dispatch_tail","count":"x"})", "{\"id\":0,\"ok\":true,\"total\":0,\"count\":0,\"addrs\":[\n\n]}\n\n"},
      {R"({"cmd":"fn_entry_dump","seq_lo":5,"seq_hi":3})",
       "{\"id\":0,\"ok\":true,\"total\":0,\"oldest\":0,\"seq_lo\":5,\"seq_hi\":0,\"entries\":[],\"emitted\":0}\n"},
      {R"({"cmd":"fn_filter","lo":"0x80010000"})",
       "{\"id\":0,\"ok\":true,\"lo\":\"0x80010000\",\"hi\":\"0xFFFFFFFF\",\"active\":1}\n\n"},
      {R"({"cmd":"fn_disable"})", "{\"id\":0,\"ok\":true,\"active\":0}\n\n"},
      {R"({"cmd":"fn_filter","hi":"0x80020000"})",
       "{\"id\":0,\"ok\":true,\"lo\":\"0x80010000\",\"hi\":\"0x80020000\",\"active\":1}\n\n"},
  };
  // The order of the table matters, since later cases read what earlier ones set. insn_freeze
  // without an address reports the 0x00012345 left by the case before it, callret_watch with a
  // lone lo shows the window unchanged, and fn_filter with a lone hi keeps lo at 0x80010000 even
  // after fn_disable. The comparison includes the trailing newlines, one or two depending on the
  // command.
  for (const Case& c : cases) EXPECT_EQ(dispatch(c.request), c.reply) << c.request;
}

TEST_F(DebugProbes, LogFilesStayInTheOutputFolder) {
  // Without a path the command picks its default file name, and an empty log still produces a file
  // holding an empty list.
  EXPECT_EQ(dispatch(R"({"cmd":"dirty_insn_dump_file"})"),
            "{\"id\":0,\"ok\":true,\"file\":\"dirty_insn_log.json\",\"entries\":0}\n\n");
  EXPECT_EQ(corvael_test::read_text(dir_.file("out/dirty_insn_log.json")), "[]\n");
  // An absolute path, a parent path and a subfolder are all refused with the same error: a plain
  // file name is what the command accepts.
  for (const char* path : {"/tmp/x", "../x.json", "a/b"}) {
    EXPECT_EQ(dispatch(std::string(R"({"cmd":"dirty_block_dump_file","path":")") + path + "\"}"),
              std::string("{\"id\":0,\"ok\":false,\"error\":\"") + kDebugBadPathError + "\"}\n\n")
        << path;
  }
  EXPECT_EQ(dispatch(R"({"cmd":"dirty_insn_dump_file","path":"/tmp/x"})").find("\"ok\":true"), std::string::npos);
  // This is where "../x.json" would have landed, one level above the output folder.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("x.json")));
  // The default log written at the start is the one entry; the refused requests created nothing in
  // the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.file("out")), {}), 1);
}

// Covers the limits of the probe list: 16 addresses at most, and a sample limit held between 1 and
// 64, so n = 0 becomes 1 and n = 100 becomes 64.
TEST_F(DebugProbes, PcProbeListsSkipZeroDuplicatesAndExtras) {
  // 0x80044580 is in preset 4: the duplicate is skipped.
  EXPECT_EQ(dispatch(R"({"cmd":"pc_probe_arm","qy_intro":4,"pcs":"0x80044580","n":0})"),
            "{\"id\":0,\"ok\":true,\"armed\":1,\"n_pcs\":9,\"sample_max\":1,\"qy_intro\":4}\n");
  std::string many;
  // Twenty distinct nonzero entries separated by spaces; the probe keeps 16 and drops the rest
  // without an error.
  for (int i = 1; i <= 20; ++i) many += (i > 1 ? " " : "") + std::to_string(0x1000 * i);
  EXPECT_EQ(dispatch(R"({"cmd":"pc_probe_arm","n":100,"pcs":")" + many + "\"}"),
            "{\"id\":0,\"ok\":true,\"armed\":1,\"n_pcs\":16,\"sample_max\":64,\"qy_intro\":0}\n");
  const std::string dump = dispatch(R"({"cmd":"pc_probe_dump"})");
  // Slots open with the pc key, so this counts them. The samples list is empty because nothing was
  // dispatched while the probe was armed.
  EXPECT_EQ(count_of(dump, "{\"pc\":"), 16u);
  EXPECT_NE(dump.find("\n],\"samples\":[\n]}\n"), std::string::npos) << dump.substr(dump.size() - 80);
  EXPECT_EQ(dispatch(R"({"cmd":"pc_probe_clear"})"), "{\"id\":0,\"ok\":true}\n");
  // Clearing empties the list and disarms the probe but leaves the sample limit at its last value,
  // 64.
  EXPECT_EQ(dispatch(R"({"cmd":"pc_probe_dump"})"),
            "{\"id\":0,\"ok\":true,\"armed\":0,\"n_pcs\":0,\"sample_max\":64,\"samples_n\":0,\"slots\":[\n],\"samples\":[\n]}\n");
  // This flag is shared with other dispatch probes; the break window test sees it at 1 while its
  // window is armed. Clearing the last armed probe has to bring it back to 0.
  EXPECT_EQ(dispatch_probe_armed, 0u);
}

TEST_F(DebugProbes, BreakWindowAndCycleWatchStepOnDispatch) {
  in_child([] {
    CpuContext ctx{};
    ctx.gpr[31] = 0x80010100;
    ctx.gpr[4] = 7;
    ctx.gpr[29] = 0x801FFF00;
    EXPECT_EQ(dispatch(R"({"cmd":"dirty_break_range","lo":"0x80010000","hi":"0x80010010"})"),
              "{\"id\":0,\"ok\":true,\"active\":true,\"lo\":\"0x80010000\",\"hi\":\"0x80010010\"}\n");
    // Arming the window raises the shared flag, and the hit below lowers it again because the
    // window disarms itself.
    EXPECT_EQ(dispatch_probe_armed, 1u);
    // The upper bound is exclusive: 0x80010010 is outside the window, while 0x8001000C is inside
    // and makes the step return true.
    EXPECT_FALSE(dispatch_watch_step(0x80010010, &ctx));
    EXPECT_TRUE(dispatch_watch_step(0x8001000C, &ctx));
    EXPECT_FALSE(dispatch_watch_step(0x8001000C, &ctx));  // one shot
    EXPECT_EQ(dispatch_probe_armed, 0u);
    const std::string state = dispatch(R"({"cmd":"dirty_break_state"})");
    // The hit captured ra, a0 and sp from gpr 31, 4 and 29 as set above. The window's bounds stay
    // readable after it has gone inactive.
    EXPECT_NE(state.find(R"("active":false,"lo":"0x80010000","hi":"0x80010010","hits":1,"target":"0x8001000C","ra":"0x80010100","a0":"0x00000007",)"),
              std::string::npos)
        << state;
    EXPECT_NE(state.find(R"("sp":"0x801FFF00")"), std::string::npos);

    // Region mode: the anchor starts a measurement, the end closes it; two hits disarm.
    dispatch(R"({"cmd":"cyc_watch","pc":"0x80020000","end":"0x80020100","n":2})");
    // The first pass ignores the leading end, starts at 0x80020000 and closes at 0xA0020100, which
    // is the same physical address as the end: hit 0. The second pass does the same for hit 1 and
    // reaches n = 2, so the third pass records nothing.
    for (int i = 0; i < 3; ++i) {
      dispatch_watch_step(0x80020100, &ctx);  // end before any start: ignored
      dispatch_watch_step(0x80020000, &ctx);
      dispatch_watch_step(0xA0020100, &ctx);  // physical compare
    }
    const std::string dump = dispatch(R"({"cmd":"cyc_watch_dump"})");
    EXPECT_NE(dump.find(R"("region":1,"armed":0,"max_hits":2,"hits":2,"entries":[)"), std::string::npos) << dump;
    // The entries name the physical end address, and the measured span is 0 cycles because no
    // guest code runs between the steps.
    EXPECT_NE(dump.find("\n{\"hit_index\":0,\"pc\":\"0x00020100\",\"cycles\":0}\n,{\"hit_index\":1,"), std::string::npos);
    dispatch(R"({"cmd":"cyc_watch_clear"})");
  });
}

TEST_F(DebugProbes, RingDumpsClampTheirCounts) {
  // Stack-register trace: one yield with s0 = 0 in the middle of 300 records.
  dispatch(R"({"cmd":"sreg_trace_clear"})");
  // The frame number equals the record index, so sequence numbers and frame filters can be checked
  // against the same value. Record 150 is the one that differs in function and in s0.
  for (uint32_t i = 0; i < 300; ++i) {
    SregTraceRecord r{};
    r.func = i == 150 ? 0x800223E0u : 0x80030000u;
    r.s[0] = i == 150 ? 0 : 1;
    r.frame = i;
    sreg_trace_append(r);
  }
  const std::string found = dispatch(R"({"cmd":"sreg_trace_find","window":200})");
  // The requested window of 200 is cut to 80 on either side of the match: 150 - 80 = 70 is the
  // first entry, and 70 to 230 inclusive makes the 161 entries counted below.
  EXPECT_NE(found.find(R"("found":true,"match_seq":150,"match_frame":150,"entries":[{"seq":70,)"), std::string::npos)
      << found.substr(0, 200);
  EXPECT_EQ(count_of(found, "{\"seq\":"), 161u);
  // The single match sits at frame 150, so a lower frame bound of 151 leaves nothing to find.
  EXPECT_NE(dispatch(R"({"cmd":"sreg_trace_find","zero":1,"yield_only":1,"frame_lo":"151"})").find("\"found\":false"),
            std::string::npos);
  const std::string by_frame = dispatch(R"({"cmd":"sreg_trace_dump","frame_lo":"10","frame_hi":"12"})");
  EXPECT_EQ(count_of(by_frame, "{\"seq\":"), 3u);  // inclusive upper frame bound
  EXPECT_EQ(number_after(dispatch(R"({"cmd":"sreg_trace_stats"})"), "available"), 300u);

  // Probe trace: 70,000 records, the ring keeps 65,536.
  for (uint32_t i = 0; i < 70000; ++i) probe_trace_append(ProbeTraceRecord{0, i, 0, 0, i, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  // The oldest record left is 70000 - 65536 = 4464, which must come first in the dump. Checking
  // the tail as well shows that a reply of this length arrives complete.
  const std::string all = dispatch(R"({"cmd":"probe_trace","count":100000})");
  EXPECT_EQ(count_of(all, "{\"seq\":"), 65536u);
  EXPECT_EQ(all.rfind("{\"id\":0,\"ok\":true,\"total\":70000,\"available\":65536,\"entries\":[\n{\"seq\":4464,", 0), 0u);
  EXPECT_EQ(all.substr(all.size() - 5), "\n]}\n\n");
  // A negative count lists nothing, rather than turning into a huge unsigned number and listing
  // the whole ring.
  EXPECT_EQ(dispatch(R"({"cmd":"probe_trace","count":-1})"),
            "{\"id\":0,\"ok\":true,\"total\":70000,\"available\":65536,\"entries\":[\n]}\n\n");
  dispatch(R"({"cmd":"probe_clear"})");

  // Stack switches: a count of 1000 lists the 512 the ring holds.
  g_fn_entry.stack_seq = 1000;
  EXPECT_EQ(count_of(dispatch(R"({"cmd":"sp_ring","count":1000})"), "{\"seq\":"), 512u);
  // The counter was set by hand without real stack switches, so it goes back to 0; that also gives
  // the empty reply checked next.
  g_fn_entry.stack_seq = 0;
  EXPECT_EQ(dispatch(R"({"cmd":"sp_ring"})"), "{\"id\":0,\"ok\":true,\"total\":0,\"entries\":[]}\n");
}

TEST_F(DebugProbes, UnknownDispatchSummariesAreRepeatable) {
  // Sequence numbers 0 to 2 go to 0x51000 and number 3 to 0x52000. The exact summary below needs a
  // log without earlier misses in this process.
  for (int i = 0; i < 3; ++i) dispatch_miss_record(0x80051000, 0x51000, 0x80010000, 0, 0);
  dispatch_miss_record(0x80052000, 0x52000, 0x80010000, 0, 0);
  const std::string first = dispatch(R"({"cmd":"unknown_dispatch_log"})");
  EXPECT_NE(first.find(R"("summary":[{"phys":"0x00051000","count":3},{"phys":"0x00052000","count":1}]})"), std::string::npos)
      << first;
  // Asking twice must give the same text: building the summary may not change the log or add to
  // counts kept from the previous request.
  EXPECT_EQ(dispatch(R"({"cmd":"unknown_dispatch_log"})"), first);
  const std::string tail = dispatch(R"({"cmd":"unknown_dispatch_log","tail":2})");
  // With four records, a tail of 2 starts at sequence 2, the last miss at 0x80051000.
  EXPECT_NE(tail.find(R"("tail":2,"entries":[{"seq":2,"addr":"0x80051000","phys":"0x00051000",)"), std::string::npos)
      << tail;
  EXPECT_EQ(count_of(tail, "{\"seq\":"), 2u);
}

TEST_F(DebugProbes, BiosCallTraceAndTty) {
  CpuContext ctx{};
  guest_machine_reset(&ctx);
  bios_tty_reset();
  // The totals below count from zero, so both the text buffer and the call trace are emptied
  // first.
  bios_hle_reset();
  // putchar(B0h:3Dh) for "hi\n", then 20,000 distinct A0h calls (distinct a0: no folding).
  for (const char c : std::string("hi\n")) {
    // The hook takes the function number from gpr 9 and the first argument from gpr 4; its second
    // parameter is the call vector.
    ctx.gpr[9] = 0x3D;
    ctx.gpr[4] = uint32_t(c);
    bios_hle_hook(&ctx, 0xB0);
  }
  for (uint32_t i = 0; i < 20000; ++i) {
    ctx.gpr[9] = 0x13;
    ctx.gpr[4] = i;
    bios_hle_hook(&ctx, 0xA0);
  }
  const std::string tty = dispatch(R"({"cmd":"guest_tty_dump","tail":2})");
  // The total counts all three characters while the tail keeps the last two: 0x69 is "i" and 0x0A
  // the newline.
  EXPECT_EQ(tty, "{\"id\":0,\"ok\":true,\"total\":3,\"tail\":2,\"hex\":\"690a\"}\n\n");
  const std::string head = dispatch(R"({"cmd":"hle_dump"})");
  EXPECT_NE(head.find(R"(,"total":20003})"), std::string::npos) << head;
  // A since value takes precedence over the tail of 10. Sequence 0 has already been overwritten,
  // so the dump starts at the oldest record kept, 20003 - 16384 = 3619, and lists the whole ring.
  const std::string old = dispatch(R"({"cmd":"hle_dump","tail":10,"since":0})");
  EXPECT_NE(old.find(R"({"id":0,"ok":true,"total":20003,"start":3619,"entries":[{"seq":3619,)"), std::string::npos)
      << old.substr(0, 200);
  EXPECT_EQ(count_of(old, "{\"seq\":"), 16384u);
  // The fn filter is a decimal number here, 19 for 13h. The tail holds sequences 20001 and 20002;
  // the latter is the last call, with a0 = 19999 = 0x4E1F.
  const std::string newest = dispatch(R"({"cmd":"hle_dump","tail":2,"fn":19})");
  EXPECT_NE(newest.find(R"("start":20001,"entries":[{"seq":20001,"cycle":)"), std::string::npos) << newest;
  EXPECT_NE(newest.find(R"("vec":"0xA0","fn":"0x13","a0":"0x00004E1F",)"), std::string::npos) << newest;
  EXPECT_NE(newest.find("],\"truncated\":0}\n\n"), std::string::npos);
  // 61 is 3Dh, the putchar calls at sequences 0 to 2. The filter works within the chosen tail and
  // does not search further back for matches.
  EXPECT_EQ(count_of(dispatch(R"({"cmd":"hle_dump","tail":5,"fn":61})"), "{\"seq\":"), 0u);  // only A0h:13h in the tail
}

// ---- the guest program under a forked server ----------------------------------------------------

// One request line over loopback.
std::string ask(int port, const std::string& request) { return debug_test::ask(port, request + "\n"); }

TEST(DebugProbeGuest, CallTargetsAndPatchedCodeReachTheProbes) {
  // Chosen before the fork so that both processes know the port.
  const int port = corvael_test::free_loopback_port();
  const pid_t pid = fork();
  if (pid == 0) {
    if (!std::freopen("/dev/null", "w", stdout)) _exit(97);
    CpuContext ctx{};
    GuestRun run;
    std::string error;
    guest_machine_reset(&ctx);
    if (!guest_load_exe(&ctx, corvael_test::guest_path("debug_calls.exe"), &run, &error)) _exit(96);
    // Armed from the start-up switches, as a tool would before the game runs.
    setenv("PSX_PC_PROBE", "0x8000F000", 1);
    // These variables are start-up switches, so they have to be set before debug_server_start; the
    // two commands after it arm the remaining probes before the guest executes anything.
    setenv("PSX_CYC_WATCH", "0x8000F000", 1);
    setenv("PSX_FNTRACE_ARM", "0x8000F000", 1);
    debug_server_start(port);
    debug_dispatch_line(R"({"cmd":"insn_freeze","addr":"0x8000F000","nth":3})");
    debug_dispatch_line(R"({"cmd":"callret_watch","lo":"0x80010000","hi":"0x80100000"})");
    guest_run(&ctx, &run);
    const auto start = Clock::now();
    // Once the guest program has finished, the child keeps answering requests. The 60 second limit
    // ends it even if the parent stops at a failed ASSERT and does not reach the kill.
    while (std::chrono::duration<double>(Clock::now() - start).count() < 60) {
      debug_server_poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    _exit(0);
  }
  // The patched function ran in both versions: 5 x (n + 1) + 3 x (n + 0x100) = 801.
  std::string sum;
  const auto start = Clock::now();
  // The server may not be up yet and the guest may still be running, so the parent keeps asking
  // until the finished sum, 801 = 0x321, appears in guest memory or 30 seconds have passed.
  while (std::chrono::duration<double>(Clock::now() - start).count() < 30 &&
         (sum = ask(port, R"({"cmd":"mem_words","addr":"0x801F0000","count":4})")).find("\"0x00000321\"") ==
             std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_NE(sum.find(R"("words":["0x8000F000","0x00000321",)"), std::string::npos) << sum;
  // Searching from 5 characters into the sum's own text skips its opening quote, so the next match
  // is the third word. The 10 characters taken after the quote are "0x" and eight digits.
  const size_t at = sum.find("\"0x", sum.find("\"0x00000321\"") + 5);
  const std::string twice = sum.substr(at + 1, 10);  // twice()'s address
  EXPECT_NE(sum.find("\"0x00000014\"]"), std::string::npos);

  // Each of the 8 calls into low RAM is a dispatch: the PC probe and the cycle watch count them.
  const std::string probe = ask(port, R"({"cmd":"pc_probe_dump"})");
  // The probe was armed with 0x8000F000 but reports the physical address. In the reply, a pc
  // followed by count is a slot and one followed by frame is a sample, which keeps the two checks
  // apart.
  EXPECT_NE(probe.find(R"({"pc":"0x0000F000","count":8,)"), std::string::npos) << probe;
  EXPECT_EQ(count_of(probe, R"({"pc":"0x0000F000","frame":)"), 8u);
  const std::string cyc = ask(port, R"({"cmd":"cyc_watch_dump"})");
  // No end address was given, so this is not region mode; 8 hits are below the limit of 16 and the
  // watch stays armed.
  EXPECT_NE(cyc.find(R"("region":0,"armed":1,"max_hits":16,"hits":8,)"), std::string::npos) << cyc;
  // The freeze tripped on the third call: the entry trace holds the first three (a0 = 0, 1, 2).
  EXPECT_EQ(ask(port, R"({"cmd":"insn_freeze_status"})"),
            "{\"id\":0,\"ok\":true,\"freeze_addr\":\"0x0000F000\",\"nth\":3,\"count\":8,\"frozen\":1,\"insn_log_seq\":0}\n\n");
  const std::string trace = ask(port, R"({"cmd":"fntrace_dump","target_lo":"0x8000F000","target_hi":"0x8000F001"})");
  // Entries are listed newest first, so sequence 2 leads and the call with a0 = 0 comes last.
  EXPECT_NE(trace.find(R"("armed":1,"entries":[{"seq":2,"target":"0x8000F000","ra":)"), std::string::npos) << trace;
  EXPECT_NE(trace.find(R"("a0":"0x00000000",)"), std::string::npos);
  EXPECT_NE(trace.find(R"("emitted":3})"), std::string::npos);
  EXPECT_NE(ask(port, R"({"cmd":"disp_ring","count":128})").find(R"("target":"0x8000F000")"), std::string::npos);
  // The call/return window saw every call made through a register from the program's text.
  const std::string calls = ask(port, R"({"cmd":"callret_watch"})");
  EXPECT_NE(calls.find(R"({"id":0,"ok":true,"armed":true,"lo":"0x00010000","hi":"0x00100000","total":12,)"),
            std::string::npos)
      << calls.substr(0, 300);
  // Four calls to this address and eight to 0x8000F000 account for the total of 12.
  EXPECT_EQ(count_of(calls, "\"tgt\":\"" + twice + "\""), 4u) << twice;
  EXPECT_EQ(count_of(calls, R"("tgt":"0x8000F000")"), 8u);
  // The patched page is dirty and its entry has per-PC statistics.
  const std::string dirty = ask(port, R"({"cmd":"dirty_ram_stats","lo":"0x8000F000","hi":"0x8000F004"})");
  // The range spans one instruction word, the entry of the patched function, so exactly one PC can
  // match.
  EXPECT_EQ(number_after(dirty, "per_pc_matching"), 1u) << dirty.substr(0, 400);
  EXPECT_NE(dirty.find(R"("per_pc":[{"pc":)"), std::string::npos);
  // The GTE registers of the guest's context: 32 control words, then 32 data words.
  const std::string gte = ask(port, R"({"cmd":"gte_state"})");
  EXPECT_LT(gte.find("\"gte_ctrl\":["), gte.find("\"gte_data\":[")) << gte;
  EXPECT_EQ(count_of(gte, "\"0x"), 64u);
  const std::string freeze = ask(port, R"({"cmd":"freeze_check"})");
  EXPECT_NE(freeze.find(R"({"func":"0x8000F000","count":)"), std::string::npos) << freeze.substr(freeze.find("hist"));
  // The child would otherwise go on polling until its time limit; waitpid then collects it so that
  // no zombie process is left.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace
