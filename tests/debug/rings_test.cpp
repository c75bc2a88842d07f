// The recorders and their commands in-process: trace rings filled by the core, the GPU timeline,
// host spans, the phase profile, the capture mark and the start-up switches.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/function_entry.h"
#include "core/postmortem.h"
#include "debug/core_rings.h"
#include "debug/debug_internal.h"
#include "debug/debug_hooks.h"
#include "debug/guest_profile.h"
#include "debug/host_timing.h"
#include "debug/postmortem_print.h"
#include "debug/server.h"
#include "debug/startup_env.h"
#include "overlay/native_exec.h"
#include "support/test_support.h"
#include "tests/debug/debug_client.h"

namespace {

using debug_test::count_of;
using debug_test::dispatch;

std::map<uint32_t, uint32_t> s_guest;  // guest words for the parity reader
// Words not set in s_guest read as 0, so a test needs to fill in just the addresses it cares
// about.
uint32_t read_guest(CpuContext*, uint32_t addr) {
  auto it = s_guest.find(addr);
  return it == s_guest.end() ? 0 : it->second;
}

// The recorders are shared by the whole process. SetUp clears the event, parity and device rings,
// but not the host spans, the GPU timeline, the presented images or the count of capture marks, so
// tests of those compare with a total read first or depend on what ran earlier.
class DebugRings : public testing::Test {
 protected:
  static void SetUpTestSuite() { debug_rings_start(); }
  void SetUp() override {
    debug_set_output_dir(dir_.path().c_str());
    event_ring_clear();
    parity_trace_set_armed(0);
    // The first argument is the thread filter and the second the trigger address; 0 turns each
    // off. The last two are the watched words and their number.
    parity_trace_configure(0, 0, 136, 0, nullptr, 0);
    parity_trace_reset();
    devtrace_reset();
    devtrace_set_armed(0);
    s_guest.clear();
  }
  // A new fixture object is built for each test, so each one writes into its own folder.
  corvael_test::TempDir dir_;
};

TEST_F(DebugRings, EventRingDumpKeepsTheNewest65536) {
  EXPECT_EQ(dispatch(R"({"cmd":"event_ring_dump","path":"empty.json"})"),
            "{\"id\":0,\"ok\":true,\"file\":\"empty.json\",\"entries\":0}\n");
  std::string text = corvael_test::read_text(dir_.file("empty.json"));
  EXPECT_EQ(text, "[]\n");

  // One record more than the ring holds: sequence 0 is overwritten, which leaves 1 to 65,536,
  // while the total in the tail reply still counts 65,537.
  for (uint32_t i = 0; i < 65537; ++i) event_ring_record(9, 16, i);
  EXPECT_EQ(dispatch(R"({"cmd":"event_ring_dump"})"),
            "{\"id\":0,\"ok\":true,\"file\":\"event_ring.json\",\"entries\":65536}\n");
  text = corvael_test::read_text(dir_.file("event_ring.json"));
  EXPECT_EQ(text.rfind("[{\"seq\":1,", 0), 0u);
  EXPECT_EQ(count_of(text, "\"seq\":"), 65536u);
  EXPECT_NE(text.find("\"seq\":65536,"), std::string::npos);
  EXPECT_NE(text.find("\"kind\":\"ENQ\""), std::string::npos);

  const std::string tail = dispatch(R"({"cmd":"event_ring_tail","n":2})");
  EXPECT_EQ(tail.rfind("{\"id\":0,\"ok\":true,\"ring\":{\"total\":65537,\"events\":[{\"seq\":65535,", 0), 0u) << tail;
  EXPECT_EQ(count_of(tail, "\"seq\":"), 2u);
}

// While native overlay code runs (its running address set), the event ring's records carry that
// address and the native mode, the phase sampler counts native samples keyed by it, and the run
// report's overlay_loader section says a native call is in progress.
TEST_F(DebugRings, NativeCodeInProgressIsSeenByTheRingTheSamplerAndTheReport) {
  // Phase samples are not cleared between tests, so the total is compared with this earlier reply.
  const std::string hot_before = dispatch(R"({"cmd":"phase_hot","set":"native"})");
  set_native_overlay_progress(1, 0x00012340u);
  event_ring_record(9, 16, 1);
  phase_sampler_tick();
  static char report[4096];
  // The capacity is one less than the array, which leaves a byte for the NUL that is stored at
  // text.len after the section is written.
  PmText text{report, sizeof report - 1, 0};
  ASSERT_NE(g_pm_overlay_loader_section, nullptr);
  g_pm_overlay_loader_section(&text);
  report[text.len] = 0;
  // Progress is cleared before the second record, so the two newest events differ in mode and
  // exactly one of them may say NATIVE_OVERLAY.
  set_native_overlay_progress(0, 0);
  event_ring_record(9, 16, 2);
  const std::string tail = dispatch(R"({"cmd":"event_ring_tail","n":2})");
  EXPECT_NE(tail.find("\"mode\":\"NATIVE_OVERLAY\",\"pc\""), std::string::npos) << tail;
  EXPECT_NE(tail.find("\"ovl\":\"0x00012340\""), std::string::npos) << tail;
  EXPECT_EQ(count_of(tail, "NATIVE_OVERLAY"), 1u) << "the record after the call is not native: " << tail;
  const std::string hot = dispatch(R"({"cmd":"phase_hot","set":"native"})");
  EXPECT_NE(hot.find("{\"addr\":\"0x00012340\""), std::string::npos) << hot;
  EXPECT_GT(debug_test::number_after(hot, "phase_samples_total"),
            debug_test::number_after(hot_before, "phase_samples_total"));
  EXPECT_NE(std::string(report).find("{\"inprogress\":1,"), std::string::npos) << report;
  // Setting the length back to 0 writes the section again from the start of the same buffer.
  // Without it the old text, with inprogress 1, would still come first.
  text.len = 0;
  g_pm_overlay_loader_section(&text);
  report[text.len] = 0;
  EXPECT_NE(std::string(report).find("{\"inprogress\":0,"), std::string::npos) << report;
}

TEST_F(DebugRings, FileCommandsRefuseNamesOutsideTheOutputFolder) {
  for (const char* line : {R"({"id":4,"cmd":"event_ring_dump","path":"../x.png"})",
                           R"({"id":4,"cmd":"event_ring_dump","path":"/tmp/x.png"})",
                           R"({"id":4,"cmd":"gcp_ring","path":"../x.png"})",
                           R"({"id":4,"cmd":"present_image_ring_get","frame":1,"path":"../x.png"})"}) {
    EXPECT_EQ(dispatch(line), "{\"id\":4,\"ok\":false,\"error\":\"" + std::string(kDebugBadPathError) + "\"}\n") << line;
  }
  // The first check looks where "../x.png" would have landed, the next one at the output folder
  // itself, so a refused command must not leave even an empty file behind.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir_.path()).parent_path() / "x.png"));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(DebugRings, ParityTriggerFreezesUntilReset) {
  EXPECT_EQ(dispatch(R"({"cmd":"parity_ctl","arm":1})"), "{\"id\":0,\"ok\":true,\"armed\":1,\"frozen\":0,\"total\":0}\n");
  // The current thread is found by two reads: the word at 0x108 holds 0x1000, and the word there
  // holds the control block address that the dump shows as cur_tcb.
  s_guest[0x108] = 0x1000;
  s_guest[0x1000] = 0xA000E35C;  // the current thread's control block
  parity_trace_record(0, 0x80010000, 0, 0, 0x80010000, read_guest, nullptr);
  parity_trace_record(3, 0x80020000, 0, 0, 0x800CD3F8, read_guest, nullptr);  // no trigger set yet
  EXPECT_EQ(parity_trace_total(), 2u);
  const uint32_t watch[1] = {0x80001000};
  // Configuring keeps the records already made, so the next one is the third, with sequence 2.
  parity_trace_configure(0, 0x800CD3F8, 136, 0, watch, 1);
  // The same call that was an ordinary record before now matches the trigger. It is stored with
  // kind "trigger" first and the trace freezes after it, so the total is 3 and not 2.
  parity_trace_record(3, 0x80020000, 0, 0, 0x800CD3F8, read_guest, nullptr);
  parity_trace_record(0, 0x80010000, 0, 0, 0x80010000, read_guest, nullptr);  // frozen: ignored
  // Arming again does not thaw a frozen trace. The reset below does, and it zeroes the total but
  // leaves the trace armed.
  EXPECT_EQ(dispatch(R"({"cmd":"parity_ctl","arm":1})"), "{\"id\":0,\"ok\":true,\"armed\":1,\"frozen\":1,\"total\":3}\n");
  const std::string dump = dispatch(R"({"cmd":"parity_dump","count":1})");
  EXPECT_NE(dump.find("\"seq\":2,"), std::string::npos);
  EXPECT_NE(dump.find("\"kind\":\"trigger\""), std::string::npos);
  EXPECT_NE(dump.find("\"cur_tcb\":\"0xA000E35C\""), std::string::npos);
  EXPECT_EQ(dispatch(R"({"cmd":"parity_ctl","reset":1})"), "{\"id\":0,\"ok\":true,\"armed\":1,\"frozen\":0,\"total\":0}\n");
}

TEST_F(DebugRings, ParityFilterWatchesAndTransitions) {
  parity_trace_set_armed(1);
  const uint32_t watch[2] = {0x80001000, 0};
  // The filter 0x2000 is compared with the thread word read through 0x108, so records are kept
  // once s_guest[0x1000] holds 0x2000.
  parity_trace_configure(0x2000, 0, 136, 0, watch, 2);
  s_guest[0x108] = 0x1000;
  s_guest[0x1000] = 0x3000;  // another thread is current: no record, but the word is kept
  parity_trace_record(0, 0x80010000, 0, 0, 0x80010000, read_guest, nullptr);
  EXPECT_EQ(parity_trace_total(), 0u);
  s_guest[0x1000] = 0x2000;
  struct Store {
    uint32_t addr, size;
    bool hits;
  } stores[] = {{0x00001003, 1, true}, {0x00000FFC, 4, false}, {0x00001000, 0, true}, {0x00000FFE, 4, true}};
  // Each row stores from a different pc, so a value left over from an earlier row cannot pass for
  // a hit.
  uint32_t pc = 0x100;
  for (const Store& st : stores) {
    parity_watch_store(st.addr, st.size, pc);
    parity_trace_record(0, 0x80010000, 0, 0, 0x80010000, read_guest, nullptr);
    const std::string dump = dispatch(R"({"cmd":"parity_dump","count":1})");
    // wwpc holds the pc of the last store that hit each watched word, or 0 when there was none.
    // Its first entry belongs to 0x80001000.
    const uint32_t want = st.hits ? pc : 0;
    char text[32];
    std::snprintf(text, sizeof text, "\"wwpc\":[\"0x%08X\"", want);
    EXPECT_NE(dump.find(text), std::string::npos) << std::hex << st.addr << " size " << st.size;
    parity_trace_configure(0x2000, 0, 136, 0, watch, 2);  // forget the last store
    pc += 4;
  }
  parity_trace_reset();
  // Equal dispatch records in a row fold into one run, labelled with its last sequence number:
  // sequences 0 to 9 become seq 9 with reps 10. The two yields stay separate although they are
  // equal, so 1 + 2 = 3 entries are emitted.
  for (int i = 0; i < 10; ++i) parity_trace_record(0, 0x80010000, 0, 0, 0x80010000, read_guest, nullptr);
  for (int i = 0; i < 2; ++i) parity_trace_record(3, 0x80010000, 0, 0, 0x2000, read_guest, nullptr);
  const std::string runs = dispatch(R"({"cmd":"parity_dump","transitions":1})");
  EXPECT_NE(runs.find("{\"seq\":9,\"frame\":"), std::string::npos);
  EXPECT_NE(runs.find("\"reps\":10,\"kind\":\"dispatch\""), std::string::npos);
  EXPECT_EQ(count_of(runs, "\"kind\":\"yield\""), 2u);
  EXPECT_NE(runs.find("],\"emitted\":3}\n"), std::string::npos);
}

TEST_F(DebugRings, DeviceTraceFilters) {
  devtrace_record(0, 1);  // disarmed: dropped
  devtrace_set_armed(1);
  devtrace_record(0, 0);
  devtrace_record(2, 5);
  devtrace_record(0, 0);
  // The disarmed record took no sequence number either: the total counts the three made after
  // arming.
  EXPECT_EQ(devtrace_total(), 3u);
  const std::string vblank = dispatch(R"({"cmd":"devtrace_dump","src":0})");
  EXPECT_EQ(count_of(vblank, "\"src\":\"vblank\""), 2u);
  EXPECT_EQ(count_of(vblank, "\"src\":\"cdrom\""), 0u);
  // The cycle window is [lo, hi): every record here has the same cycle, so hi equal to it empties it.
  const std::string all = dispatch(R"({"cmd":"devtrace_dump"})");
  const size_t at = all.find("\"cycle\":");
  // The key with its quotes and colon is 8 characters long, so the digits start at at + 8 and run
  // up to the next comma. They are sent back as a quoted decimal string.
  const std::string cycle = all.substr(at + 8, all.find(',', at) - at - 8);
  EXPECT_NE(dispatch(R"({"cmd":"devtrace_dump","cyc_hi":")" + cycle + "\"}").find("\"emitted\":0}"), std::string::npos);
  // The lower bound is inclusive, so the same cycle that emptied the window as cyc_hi keeps all
  // three records as cyc_lo.
  EXPECT_NE(dispatch(R"({"cmd":"devtrace_dump","cyc_lo":")" + cycle + "\"}").find("\"emitted\":3}"), std::string::npos);
}

TEST_F(DebugRings, CardStores) {
  // SetUp does not clear the card stores, so each half of this test resets the one it counts.
  dispatch(R"({"cmd":"card_read_summary_reset"})");
  const uint8_t data[16] = {0xAB, 1};
  // This store keeps the first 32 records and drops the rest, unlike the event ring, which keeps
  // the newest. Sectors 0 to 31 stay and sector 32 must be missing.
  for (int i = 0; i < 33; ++i) card_read_summary_record(0, 0x52, uint32_t(i), 0x11, 128, data);
  const std::string sum = dispatch(R"({"cmd":"card_read_summary"})");
  EXPECT_EQ(sum.rfind("{\"id\":0,\"ok\":true,\"count\":32,\"cap\":32,", 0), 0u);
  EXPECT_EQ(sum.find("\"sector\":32,"), std::string::npos);
  EXPECT_NE(sum.find("\"data_peek\":\"AB010000000000000000000000000000\""), std::string::npos);

  dispatch(R"({"cmd":"card_data_writes_reset"})");
  // Arms for one store of the byte 0x41. The 10 and 3 are carried along and come back as mc_state
  // and mc_idx in the record.
  card_data_write_arm(0x41, 10, 3, 1);
  EXPECT_EQ(card_data_record_armed, 1u);
  card_data_write_record(0x100, 0x42, 1);  // another byte: not recorded, still armed
  // A wider store matches as well: the value is 0x41 in a four-byte write. It uses up the arming,
  // so the identical byte stored next is ignored.
  card_data_write_record(0x104, 0x00000041, 4);
  card_data_write_record(0x108, 0x41, 1);  // one store per arming
  const std::string w = dispatch(R"({"cmd":"card_data_writes"})");
  EXPECT_NE(w.find("\"total_seq\":1,\"avail\":1,\"count\":1,"), std::string::npos) << w;
  EXPECT_NE(w.find("\"addr\":\"0x00000104\",\"value\":\"0x00000041\",\"width\":4,\"mc_state\":10,\"mc_idx\":3"),
            std::string::npos);
}

TEST_F(DebugRings, GpuTimelineWindow) {
  EXPECT_EQ(dispatch(R"({"cmd":"gpu_timeline","from":10,"to":5})"), "{\"id\":0,\"ok\":false,\"error\":\"to < from\"}\n");
  const std::string empty = dispatch(R"({"cmd":"gpu_timeline"})");
  // The timeline is not cleared between tests, so the exact empty reply is checked just when
  // nothing has been recorded yet.
  if (empty.find("\"total\":0,") != std::string::npos) {
    EXPECT_EQ(empty, "{\"id\":0,\"ok\":true,\"total\":0,\"frames\":[0,0],\"events\":[],\"truncated\":false}\n");
  }
  // One reply lists at most 4,096 events, so with 4,100 recorded some are left out and truncated
  // turns true.
  for (int i = 0; i < 4100; ++i) gpu_timeline_record(9, uint32_t(i), 0);
  const std::string full = dispatch(R"({"cmd":"gpu_timeline"})");
  EXPECT_EQ(count_of(full, "\"fill\""), 4096u);
  EXPECT_NE(full.find("\"truncated\":true}"), std::string::npos);
}

TEST_F(DebugRings, CaptureMarkFreezesDisplaySideRings) {
  EXPECT_EQ(dispatch(R"({"cmd":"capture_mark","op":"flip"})"),
            "{\"id\":0,\"ok\":false,\"error\":\"op must be status|mark|release\"}\n");
  // The count is of every mark this process took (other tests take some too).
  const std::string status = dispatch(R"({"cmd":"capture_mark"})");
  const size_t at = status.find("\"count\":");
  ASSERT_NE(at, std::string::npos) << status;
  // stoull stops at the comma after the number. One is added because the mark taken below must
  // raise the count by exactly one.
  const std::string count = "\"count\":" + std::to_string(std::stoull(status.substr(at + 8)) + 1) + ",";
  // The mark takes its frame number from the latest host frame, and the name of the wide picture
  // is built from it: 40 gives capture_mark_40_wide.png.
  host_frame_mark(40, 0, 0);
  const std::string first = dispatch(R"({"cmd":"capture_mark","op":"mark"})");
  EXPECT_NE(first.find("\"frozen\":1,\"mark_frame\":40," + count + "\"wide_path\":\"capture_mark_40_wide.png\","
                       "\"wide_ok\":0"),
            std::string::npos)
      << first;
  // Read while the mark holds, so this text must come back unchanged after the dropped record.
  const std::string before = dispatch(R"({"cmd":"gpu_timeline","from":0,"to":1000000})");
  gpu_timeline_record(6, 3, 0);  // paused: dropped
  // Host frames keep counting during the hold, which is why the last status shows frame 41 while
  // mark_frame is still 40.
  host_frame_mark(41, 0, 0);
  // Marking again while a mark holds changes nothing: the frame stays 40 and the count is not
  // raised a second time.
  EXPECT_NE(dispatch(R"({"cmd":"capture_mark","op":"mark"})").find("\"mark_frame\":40," + count), std::string::npos);
  EXPECT_EQ(dispatch(R"({"cmd":"gpu_timeline","from":0,"to":1000000})"), before);
  // Release must come before the test ends, since the hold is process-wide and would make later
  // tests' display records vanish. It keeps mark_frame for later status replies.
  EXPECT_NE(dispatch(R"({"cmd":"capture_mark","op":"release"})").find("\"frozen\":0,\"mark_frame\":40,"),
            std::string::npos);
  EXPECT_NE(dispatch(R"({"cmd":"capture_mark"})").find("\"frame\":41}"), std::string::npos);
}

TEST_F(DebugRings, HostSpansAndFrameWallRing) {
  const uint64_t total = host_span_total();
  const uint64_t now = host_clock_us();
  host_span_record_duration(2, now, 0x1FFFFFFFFull, 1);  // longer than 32 bits: saturated
  HostSpanEntry e;
  // Spans are numbered from 0, so the total read before recording is the number of the new span.
  ASSERT_TRUE(host_span_entry(total, &e));
  EXPECT_EQ(e.duration, 0xFFFFFFFFu);
  // Spans shorter than 50 microseconds are not kept: 1049 - 1000 = 49 is dropped and 50 is the
  // first length that stays.
  EXPECT_FALSE(host_span_kept(1000, 1049));
  EXPECT_TRUE(host_span_kept(1000, 1050));
  // As unsigned numbers 999 - 1000 would wrap to a huge duration and pass the minimum, so an end
  // before the start has to be refused.
  EXPECT_FALSE(host_span_kept(1000, 999));  // the clock read before the start
  const uint64_t t0 = host_clock_us();
  // Busy-waits until the span is long enough to be kept.
  while (host_clock_us() - t0 < 50) {
  }
  host_span_record(16, t0, 77);
  ASSERT_EQ(host_span_total(), total + 2);
  ASSERT_TRUE(host_span_entry(total + 1, &e));
  EXPECT_GE(e.duration, 50u);
  EXPECT_EQ(e.value, 77u);
  host_span_record(16, host_clock_us(), 1);  // a few microseconds: no slot claimed
  EXPECT_EQ(host_span_total(), total + 2);
  const std::string ring = dispatch(R"({"cmd":"host_span_ring","from":0})");
  EXPECT_NE(ring.find(",\"disc_read\","), std::string::npos);
  EXPECT_NE(ring.find(",\"provider_poll\","), std::string::npos);

  // Two threads recording at once claim different span numbers.
  const uint64_t before = host_span_total();
  auto writer = [] {
    // The recorder must claim numbers atomically: if both threads took the same one, the total
    // would grow by less than 2 x 200 = 400.
    for (int i = 0; i < 200; ++i) host_span_record_duration(1, 0, 60, 0);
  };
  std::thread a(writer), b(writer);
  a.join();
  b.join();
  EXPECT_EQ(host_span_total(), before + 400);

  // Used as "from" below, so the reply starts at the frame marked next. The f array is flat, six
  // values per frame, and its first value is the frame number 7.
  const uint64_t marks = host_frame_total();  // earlier tests' frames stay in the ring
  host_frame_mark(7, 3, 0);
  const std::string frames =
      dispatch(R"({"cmd":"frame_wall_ring","n":0,"from":)" + std::to_string(marks) + "}");
  EXPECT_NE(frames.find("\"stride\":6,\"f\":[7,"), std::string::npos) << frames;
  EXPECT_EQ(dispatch(R"({"cmd":"host_profile"})"),
            "{\"id\":0,\"ok\":true,\"supported\":0,\"seq\":0,\"image_base\":\"0x0\",\"samples\":0,\"unbinned\":0,"
            "\"top\":[],\"modules\":[]}\n");
}

TEST_F(DebugRings, ProfilesAnswerEmptyWindows) {
  // The window is limited to 62 seconds, so a request for 100 is answered with 62.
  EXPECT_NE(dispatch(R"({"cmd":"phase_profile","window":100})").find("\"window_s\":62,"), std::string::npos);
  EXPECT_NE(dispatch(R"({"cmd":"phase_hot","top":1,"set":"static"})").find("\"set\":\"static\""), std::string::npos);
  EXPECT_EQ(dispatch(R"({"cmd":"stack_profile"})").rfind(
                "{\"id\":0,\"ok\":true,\"sp\":{\"now\":{\"f\":0,\"kb\":0},\"max_kb\":0,\"stride\":128,", 0),
            0u);
  EXPECT_EQ(dispatch(R"({"cmd":"starv_ring"})"), "{\"id\":0,\"ok\":true,\"total\":0,\"returned\":0,\"entries\":[]}\n");
  const std::string fc = dispatch(R"({"cmd":"freeze_check"})");
  EXPECT_NE(fc.find("\"hist\":["), std::string::npos);
  const std::string lat = dispatch(R"({"cmd":"latency","raw":1})");
  EXPECT_NE(lat.find("\"swap_block\":{"), std::string::npos);
  // A frame alone is not enough, as the picture is written to a file and needs a path.
  EXPECT_EQ(dispatch(R"({"cmd":"present_image_ring_get","frame":5})"),
            "{\"id\":0,\"ok\":false,\"error\":\"need frame or sequence and path\"}\n");
}

TEST_F(DebugRings, PresentImagesByFrameAndSequence) {
  // A 4 x 120 picture pushed as rows (R, G, B, A) and a 240 x 240 one scaled to 120 rows.
  std::vector<uint8_t> rows(4 * 4 * 120, 0);
  // A row is 4 pixels of 4 bytes, so y * 16 is the red byte of its first pixel.
  for (int y = 0; y < 120; ++y) rows[size_t(y) * 16 + 0] = uint8_t(y);  // red ramp in column 0
  present_image_ring_push_rgba(77, rows.data(), 4, 16, 0);
  // An ignored push takes no sequence number, which is why frame 90 gets sequence 2 right after
  // frame 77 got 1.
  present_image_ring_push_rgba(78, rows.data(), 0, 16, 0);  // width 0: ignored
  std::vector<uint32_t> big(240 * 240, 0x00FF8000u);
  // The picture is halved both ways, 240 x 240 to 120 x 120, so it keeps its proportions.
  present_image_ring_push_scaled(90, big.data(), 240, 240, 240);
  const std::string stats = dispatch(R"({"cmd":"present_image_ring_stats"})");
  // The exact counts and sequence numbers hold as long as no earlier test in this process pushes a
  // picture, since SetUp does not empty this ring.
  EXPECT_NE(stats.find("\"oldest\":77,\"newest\":90,\"count\":2,"), std::string::npos) << stats;
  const std::string scaled = dispatch(R"({"cmd":"present_image_ring_get","frame":90,"path":"p.png"})");
  EXPECT_NE(scaled.find("\"frame\":90,\"sequence\":2,\"width\":120,\"height\":120}"), std::string::npos) << scaled;
  const std::string by_seq = dispatch(R"({"cmd":"present_image_ring_get","sequence":1,"path":"q.png"})");
  EXPECT_NE(by_seq.find("\"frame\":77,\"sequence\":1,\"width\":4,\"height\":120}"), std::string::npos) << by_seq;
  std::vector<uint8_t> png;
  ASSERT_TRUE(corvael_test::read_file(dir_.file("q.png"), png));
  // A PNG starts with an 8-byte signature, then a 4-byte length and the 4-byte chunk type. The
  // big-endian width fills bytes 16 to 19, so its low byte is at 19.
  EXPECT_EQ(png[19], 4);  // IHDR width
  EXPECT_EQ(dispatch(R"({"cmd":"present_image_ring_get","frame":5,"path":"r.png"})"),
            "{\"id\":0,\"ok\":false,\"error\":\"image not in presented-image ring\"}\n");
  // While a capture mark holds, pushes are ignored.
  dispatch(R"({"cmd":"capture_mark","op":"mark"})");
  present_image_ring_push_rgba(79, rows.data(), 4, 16, 0);
  // The mark is released before the check so that later tests can push pictures again.
  dispatch(R"({"cmd":"capture_mark","op":"release"})");
  EXPECT_NE(dispatch(R"({"cmd":"present_image_ring_stats"})").find("\"count\":2,"), std::string::npos);
}

TEST_F(DebugRings, LatencyOfUnstampedFrames) {
  frame_latency_begin();
  frame_latency_mark(1);
  frame_latency_begin();
  // A stage without a stamp is reported as -1.0, while input reads 0.0. A frame without a swap
  // stamp adds no sample to input_to_swap, so n stays 0 and the figures stay at zero.
  const std::string r = dispatch(R"({"cmd":"latency","raw":1,"count":2})");
  EXPECT_NE(r.find("\"swap_begin\":-1.0,"), std::string::npos) << r;
  EXPECT_NE(r.find("\"input\":0.0,"), std::string::npos);
  EXPECT_NE(r.find("\"input_to_swap\":{\"mean_us\":0.0,\"min_us\":0.0,\"max_us\":0.0,\"p50_us\":0.0,\"p95_us\":0.0,\"n\":0}"),
            std::string::npos);
}

TEST(DebugStartEnv, SwitchesArmFromTheEnvironment) {
  struct Case {
    const char* text;
    // Unset or empty text gives the default of 16. A given number is clamped to 1 to 1,024, so "0"
    // becomes 1 and not the default, and 0x20 is read as hexadecimal, 32.
    uint32_t want;
  } limits[] = {{nullptr, 16}, {"", 16}, {"0", 1}, {"-4", 1}, {"5000", 1024}, {"0x20", 32}};
  for (const Case& c : limits) EXPECT_EQ(cyc_watch_limit_from_text(c.text), c.want) << (c.text ? c.text : "unset");

  setenv("PSX_CYC_WATCH", "0x80010000-0x80010100", 1);
  setenv("PSX_CYC_WATCH_N", "5000", 1);
  // The list may be split by commas or blanks. The repeated address is stored once and 0 is
  // skipped, which leaves one pc.
  setenv("PSX_PC_PROBE", "0x80044580, 0x80044580 0", 1);
  setenv("PSX_DEBUG_INITIAL_PAD_TYPE", "3", 1);
  // An empty range, with equal ends, leaves the watch off although its lower bound is still
  // stored.
  setenv("PSX_READ_WATCH", "0x100,0x100", 1);
  // Both streams are captured because armed switches are reported on stdout and refused values on
  // stderr.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  debug_read_start_env();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("corvael: cyc_watch armed from boot pc=0x80010000 end=0x80010100 n=1024\n"), std::string::npos);
  EXPECT_NE(out.find("corvael: pc_probe armed (1 pcs)\n"), std::string::npos);
  EXPECT_NE(err.find("corvael: invalid PSX_DEBUG_INITIAL_PAD_TYPE='3' (expected 0, 1, or 2)\n"), std::string::npos);
  EXPECT_EQ(g_debug_start.pad_override, 0);
  EXPECT_EQ(g_debug_start.read_watch_lo, 0x100u);
  EXPECT_EQ(g_debug_start.read_watch_on, 0);
  setenv("PSX_DEBUG_INITIAL_PAD_TYPE", "0x2", 1);
  testing::internal::CaptureStdout();
  debug_read_start_env();
  EXPECT_NE(testing::internal::GetCapturedStdout().find("corvael: debug cold-boot pad type=2\n"), std::string::npos);
  // Environment variables last as long as the process, so they are removed before other tests
  // start the rings again.
  for (const char* v : {"PSX_CYC_WATCH", "PSX_CYC_WATCH_N", "PSX_PC_PROBE", "PSX_DEBUG_INITIAL_PAD_TYPE", "PSX_READ_WATCH"})
    unsetenv(v);

  // Emptied first so that the count checked below comes from PSX_FNTRACE_ARM alone.
  fntrace_filter_clear();
  setenv("PSX_FNTRACE_ARM", "0x80010000,0x80020000", 1);
  // The second item has no upper end. One bad item refuses the whole list, so the good range
  // before it is not armed either.
  setenv("PSX_WTRACE_BOOT_RANGES", "1000-2000, 3000", 1);
  testing::internal::CaptureStdout();
  debug_rings_start();
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "corvael: PSX_WTRACE_BOOT_RANGES refused (range 2: expected hex lo-hi); no extra write-ring ranges armed\n"),
            std::string::npos);
  setenv("PSX_WTRACE_BOOT_RANGES", "1000-2000, 3000-4000", 1);
  debug_rings_start();
  EXPECT_EQ(g_debug_start.wtrace_env_ranges, 2);
  // The rings were started twice with the same two addresses set, and the count is still 2, so
  // arming again does not add them twice.
  EXPECT_EQ(fntrace_filter_count(), 2u);
  unsetenv("PSX_FNTRACE_ARM");
  fntrace_filter_clear();
  // A list that parses clears the error left by the refused one.
  EXPECT_STREQ(g_debug_start.wtrace_env_error, "");
  unsetenv("PSX_WTRACE_BOOT_RANGES");
}

TEST(DebugStartEnv, CycleProfilePeriodZeroLeavesTheProfileEmpty) {
  setenv("PSX_GCP_PERIOD", "0", 1);
  debug_rings_start();
  // Arming after a start with period 0 must not turn sampling on: the reply still gives the
  // capacity, but the total and the frame and cycle bounds stay 0.
  guest_cycle_profile_arm();
  const std::string r = dispatch(R"({"cmd":"gcp_ring"})");
  unsetenv("PSX_GCP_PERIOD");
  EXPECT_EQ(r, "{\"id\":0,\"ok\":true,\"period\":0,\"total\":0,\"capacity\":524288,\"oldest_frame\":0,"
               "\"newest_frame\":0,\"oldest_cycle\":0,\"newest_cycle\":0}\n");
}

}  // namespace

namespace {

// Dispatch misses: every record is kept in the ring, distinct physical addresses are counted in a
// table of 1,024 slots that stops counting new ones once full; "ping" reports both.
TEST(DispatchMisses, DistinctAddressesStopAtTheTableSize) {
  debug_install_slots();  // the host's start-up fills the slots; the records need no server
  const uint64_t before = dispatch_miss_total();
  // The addresses are 4 bytes apart, so each is new. The table is full after i = 1023, and the one
  // for i = 1024 goes uncounted.
  for (uint32_t i = 0; i < 1025; ++i) dispatch_miss_record(0x80100000u + i * 4, 0x100000u + i * 4, 0x80001234u, i, 0);
  dispatch_miss_record(0x80100000u, 0x100000u, 0, 0, 0);  // seen before
  // 1,025 new records and one repeat make 1,026: the total counts repeats and also addresses that
  // found no slot.
  EXPECT_EQ(dispatch_miss_total(), before + 1026);
  EXPECT_EQ(dispatch_miss_unique(), 1024u);
  DispatchMissRecord r{};
  // This is the record for i = 1024, whose address had no slot in the table. It is still in the
  // ring, with phys 0x100000 + 4096 = 0x101000.
  dispatch_miss_entry(&r, before + 1024);
  EXPECT_EQ(r.index, before + 1024);
  EXPECT_EQ(r.phys, 0x100000u + 1024 * 4);
  EXPECT_EQ(r.a0, 1024u);
  EXPECT_NE(dispatch(R"({"cmd":"ping"})").find(",\"dispatch_miss_unique\":1024,"), std::string::npos);
}

}  // namespace
