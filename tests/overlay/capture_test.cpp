// The capture store and its files: a byte-exact captures file from a fixture snapshot, the
// snapshot folder and the history, preserve before a load, the load registry, the autocapture
// back-off.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>


#include <cstring>
#include <string>
#include <vector>

#include "clock/cost.h"
#include "core/bus.h"
#include "core/function_entry.h"
#include "core/hash.h"
#include "core/interp.h"
#include "overlay/capture_file.h"
#include "overlay/capture_store.h"
#include "support/test_support.h"

using corvael_test::TempDir;
using corvael_test::read_text;

namespace {

void set_bit(uint32_t* bm, uint32_t off) { bm[off >> 7] |= 1u << ((off >> 2) & 31); }

uint64_t fnv(const std::string& s) {
  uint64_t h = 0x14650FB0739D0383ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001B3ull;
  }
  return h;
}

using corvael_test::list_dir;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    out.push_back(text.substr(pos, nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_reset_all();
    capture_store_reset();
    ASSERT_TRUE(set_capture_path(dir.file("overlay_captures.json").c_str()));
    set_capture_enabled(true);
    enable_capture_history(false, nullptr, nullptr);
  }
  void TearDown() override { capture_store_reset(); }
  // Marks words executed in live RAM and puts code there.
  static void execute(uint32_t phys, uint32_t words) {
    for (uint32_t i = 0; i < words; ++i) {
      set_bit(g_mem.executed_words, phys + 4 * i);
      g_mem.executed_pages[(phys >> 17)] |= 1u << ((phys >> 12) & 31);
      ++g_code_pages_gen;
    }
  }
  // Sets the game-entered latch through the registry's first load.
  static void enter_game() {
    set_game_entered(1);
    const uint8_t b[4] = {1, 2, 3, 4};
    capture_overlay_on_load(0x1F0000, 4, b);
  }
  TempDir dir;
};

// The last page of 2 MiB RAM: no guard, every list, the segment forms, and the FNV digest.
TEST_F(Capture, FixtureSnapshotGivesTheExactFileAndDigest) {
  const uint32_t ram_size = 0x200000, page = 0x1FF000;
  std::vector<uint8_t> ram(ram_size, 0);
  std::memcpy(&ram[page], "Man", 3);
  std::vector<uint32_t> dispatch(kWordBitmapWords), segs(3 * kWordBitmapWords), exec(kWordBitmapWords);
  set_bit(exec.data(), page);
  set_bit(exec.data(), page + 4);
  set_bit(exec.data(), 0x1FFFFC);
  set_bit(dispatch.data(), page);
  set_bit(dispatch.data(), page + 8);
  set_bit(segs.data(), page);                             // kuseg form of the first
  set_bit(segs.data() + 2 * kWordBitmapWords, page + 8);  // kseg1 form of the second
  uint32_t mask[16] = {};
  mask[15] = 1u << 31;  // page 511
  g_mem.overlay_region_floor = 0x98000;
  const uint64_t digest = write_capture_snapshot(16, mask, dispatch.data(), segs.data(), exec.data(), ram.data(),
                                                 "shutdown-or-manual", 1);
  std::string b64 = "TWFu";
  for (int i = 0; i < 1364; ++i) b64 += "AAAA";
  b64 += "AA==";
  const std::string want =
      "[\n  {\n"
      "    \"schema\": \"corvael overlay capture v3\",\n"
      "    \"load_addr\": \"0x801FF000\",\n"
      "    \"size\": 4096,\n"
      "    \"guard_bytes\": 0,\n"
      "    \"bytes_b64\": \"" + b64 + "\",\n"
      "    \"executed_pcs\": [\"0x801FF000\", \"0x801FF004\", \"0x801FFFFC\"],\n"
      "    \"dispatch_entry_pcs\": [\"0x801FF000\", \"0x801FF008\"],\n"
      "    \"dispatch_entry_segments\": {\"kuseg\": [\"0x001FF000\"], \"kseg0\": [], \"kseg1\": [\"0xA01FF008\"]},\n"
      "    \"function_entry_pcs\": [],\n"
      "    \"seeds\": [\"0x801FF000\", \"0x801FF008\"]\n"
      "  }\n]\n";
  EXPECT_EQ(read_text(dir.file("overlay_captures.json")), want);
  EXPECT_EQ(digest, fnv(want));
  char name[64];
  std::snprintf(name, sizeof name, "%016llX.json", (unsigned long long)digest);
  EXPECT_EQ(read_text(dir.file("overlay_captures.json.d/") + name), want);
  EXPECT_EQ(capture_file_digest(dir.file("overlay_captures.json").c_str()), digest);
}

// Runs split at the kernel and overlay-floor boundaries; a run inside RAM carries 4 guard bytes;
// a masked run without executed or dispatch words is left out; an empty snapshot is "[\n\n]\n".
TEST_F(Capture, RunsSplitAtTheBoundariesAndCarryGuards) {
  std::vector<uint8_t> ram(0x200000, 0xAB);
  std::vector<uint32_t> dispatch(kWordBitmapWords), segs(3 * kWordBitmapWords), exec(kWordBitmapWords);
  uint32_t mask[16] = {};
  EXPECT_NE(write_capture_snapshot(16, mask, dispatch.data(), segs.data(), exec.data(), ram.data(), "autocap", 1), 0u);
  EXPECT_EQ(read_text(dir.file("overlay_captures.json")), "[\n\n]\n");
  // Pages 15-16 (kernel / text boundary), 0x97-0x98 (text / overlay boundary), 0x100 masked but empty.
  for (uint32_t p : {15u, 16u, 0x97u, 0x98u, 0x100u}) mask[p >> 5] |= 1u << (p & 31);
  for (uint32_t p : {15u, 16u, 0x97u, 0x98u}) set_bit(exec.data(), p << 12);
  g_mem.overlay_region_floor = 0x98000;
  EXPECT_NE(write_capture_snapshot(16, mask, dispatch.data(), segs.data(), exec.data(), ram.data(), "autocap", 2), 0u);
  const std::string text = read_text(dir.file("overlay_captures.json"));
  std::vector<std::string> addrs;
  for (size_t pos = 0; (pos = text.find("\"load_addr\": \"", pos)) != std::string::npos; pos += 14)
    addrs.push_back(text.substr(pos + 14, 10));
  EXPECT_EQ(addrs, (std::vector<std::string>{"0x8000F000", "0x80010000", "0x80097000", "0x80098000"}));
  EXPECT_NE(text.find("\"size\": 4100,\n    \"guard_bytes\": 4,"), std::string::npos);
  EXPECT_EQ(text.find("0x80100000"), std::string::npos);
}

TEST(CaptureText, GameIdentifierBase64AndCompactJson) {
  EXPECT_EQ(capture_sanitize_game_id("Disc 1: A"), "Disc_1__A");
  EXPECT_EQ(capture_sanitize_game_id(""), "UNKNOWN");
  EXPECT_EQ(capture_sanitize_game_id(nullptr), "UNKNOWN");
  EXPECT_EQ(capture_sanitize_game_id(std::string(80, 'x').c_str()).size(), 63u);
  EXPECT_EQ(capture_base64(reinterpret_cast<const uint8_t*>("foobar"), 6), "Zm9vYmFy");
  EXPECT_EQ(capture_base64(reinterpret_cast<const uint8_t*>("fooba"), 5), "Zm9vYmE=");
  EXPECT_EQ(capture_base64(reinterpret_cast<const uint8_t*>("f"), 1), "Zg==");
  const std::string j = "[\n  {\"a b\": \"x \\\" y\",\t\"c\": [1, 2]}\n]\n";
  EXPECT_EQ(capture_json_compact(j.data(), j.size()), "[{\"a b\":\"x \\\" y\",\"c\":[1,2]}]");
  EXPECT_EQ(capture_json_escape(std::string("a\"\\\x01")), "a\\\"\\\\\\u0001");
}

TEST_F(Capture, PathOfSevenHundredSixtyEightBytesIsRefused) {
  EXPECT_FALSE(set_capture_path(std::string(768, 'a').c_str()));
  EXPECT_TRUE(set_capture_path(dir.file("overlay_captures.json").c_str()));
}

// Identical consecutive snapshots give one history line and one folder name; a different one in
// between gives three lines.
TEST_F(Capture, HistoryLinesAndSnapshotNames) {
  enable_capture_history(true, nullptr, "Disc 1: A");
  std::vector<uint8_t> ram(0x200000, 0);
  std::vector<uint32_t> dispatch(kWordBitmapWords), segs(3 * kWordBitmapWords), exec(kWordBitmapWords);
  uint32_t mask[16] = {};
  mask[4] = 1;  // page 128
  set_bit(exec.data(), 0x80000);
  std::memcpy(&ram[0x80000], "a b", 3);
  auto write = [&](uint64_t seq) {
    return write_capture_snapshot(16, mask, dispatch.data(), segs.data(), exec.data(), ram.data(), "autocap", seq);
  };
  const uint64_t d1 = write(1);
  EXPECT_EQ(write(2), d1);
  EXPECT_EQ(list_dir(dir.file("overlay_captures.json.d")).size(), 1u);
  std::vector<std::string> lines = lines_of(read_text(capture_history_path()));
  ASSERT_EQ(lines.size(), 1u);
  const std::string& l = lines[0];
  EXPECT_EQ(l.rfind("{\"schema\":\"corvael overlay capture addendum v1\",\"game\":\"Disc_1__A\",\"session\":\"", 0), 0u);
  EXPECT_NE(l.find("\",\"sequence\":1,\"reason\":\"autocap\",\"fnv64\":\""), std::string::npos);
  EXPECT_NE(l.find(",\"captures\":[{\"schema\":\"corvael overlay capture v3\",\"load_addr\":\"0x80080000\""),
            std::string::npos);
  ram[0x80010] = 1;
  const uint64_t d2 = write(3);
  EXPECT_NE(d2, d1);
  ram[0x80010] = 0;
  EXPECT_EQ(write(4), d1);
  lines = lines_of(read_text(capture_history_path()));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find("\"sequence\":3"), std::string::npos);
  EXPECT_EQ(list_dir(dir.file("overlay_captures.json.d")).size(), 2u);
}

// With an archive folder the line names the archive copy (v2); an archive that cannot be
// written falls back to the v1 line.
TEST_F(Capture, ArchiveCopiesGiveVersionTwoLines) {
  const std::string archive = dir.file("archive");
  ASSERT_EQ(mkdir(archive.c_str(), 0755), 0);
  enable_capture_history(true, archive.c_str(), "GAME-1");
  std::vector<uint8_t> ram(0x200000, 0);
  std::vector<uint32_t> dispatch(kWordBitmapWords), segs(3 * kWordBitmapWords), exec(kWordBitmapWords);
  uint32_t mask[16] = {1u << 20};
  set_bit(exec.data(), 20 << 12);
  const uint64_t d = write_capture_snapshot(16, mask, dispatch.data(), segs.data(), exec.data(), ram.data(), "autocap", 1);
  char name[128];
  std::snprintf(name, sizeof name, "GAME-1_%s_0001_%016llX.json", capture_history_session().c_str(),
                (unsigned long long)d);
  EXPECT_EQ(list_dir(archive), std::vector<std::string>{name});
  const std::string line = read_text(capture_history_path());
  EXPECT_NE(line.find("addendum v2"), std::string::npos);
  EXPECT_NE(line.find(",\"snapshot\":\"" + archive + "/" + name + "\"}\n"), std::string::npos);
  enable_capture_history(true, dir.file("missing").c_str(), "GAME-1");
  testing::internal::CaptureStderr();
  write_capture_snapshot(16, mask, dispatch.data(), segs.data(), exec.data(), ram.data(), "autocap", 2);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("failed to persist overlay capture snapshot"), std::string::npos);
  const std::vector<std::string> lines = lines_of(read_text(capture_history_path()));
  EXPECT_NE(lines[1].find("addendum v1"), std::string::npos);
}

// Two writers finishing out of order: the captures file keeps the higher sequence, the lower
// one still gets its folder name.
TEST_F(Capture, OutOfOrderWritersLeaveTheHigherSequencePublished) {
  std::vector<uint8_t> ram(0x200000, 0);
  std::vector<uint32_t> dispatch(kWordBitmapWords), segs(3 * kWordBitmapWords), exec(kWordBitmapWords);
  uint32_t mask[16] = {1u << 20};
  set_bit(exec.data(), 20 << 12);
  ram[20 << 12] = 9;
  const uint64_t newer = write_capture_snapshot(16, mask, dispatch.data(), segs.data(), exec.data(), ram.data(), "a", 7);
  ram[20 << 12] = 8;
  const uint64_t older = write_capture_snapshot(16, mask, dispatch.data(), segs.data(), exec.data(), ram.data(), "b", 6);
  ASSERT_NE(older, 0u);
  EXPECT_EQ(capture_file_digest(dir.file("overlay_captures.json").c_str()), newer);
  EXPECT_EQ(capture_latest_sequence(), 7u);
  EXPECT_EQ(list_dir(dir.file("overlay_captures.json.d")).size(), 2u);
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"overlay_captures.json", "overlay_captures.json.d"}));
}

// A name taken by other content gets the suffix -1.
TEST_F(Capture, TakenNameGetsASuffix) {
  std::vector<uint8_t> ram(0x200000, 0);
  std::vector<uint32_t> dispatch(kWordBitmapWords), segs(3 * kWordBitmapWords), exec(kWordBitmapWords);
  uint32_t mask[16] = {};
  const uint64_t d = write_capture_snapshot(16, mask, dispatch.data(), segs.data(), exec.data(), ram.data(), "a", 1);
  char name[64];
  std::snprintf(name, sizeof name, "%016llX", (unsigned long long)d);
  const std::string taken = dir.file("overlay_captures.json.d/") + name + ".json";
  ASSERT_TRUE(corvael_test::write_file(taken, std::string("other")));
  write_capture_snapshot(16, mask, dispatch.data(), segs.data(), exec.data(), ram.data(), "a", 2);
  EXPECT_EQ(read_text(dir.file("overlay_captures.json.d/") + name + "-1.json"), "[\n\n]\n");
  EXPECT_EQ(read_text(taken), "other");
}

TEST_F(Capture, LoadIntoPagesWithoutExecutedWordsPreservesNothing) {
  enter_game();
  set_bit(g_mem.dispatch_entry_bits[0], 0x150000);  // a dispatch mark alone does not count
  preserve_outgoing_capture(0x80100000, 0x2000);
  capture_wait_preserve_idle();
  EXPECT_TRUE(list_dir(dir.path()).empty());
  EXPECT_NE(g_mem.dispatch_entry_bits[0][0x150000 >> 7], 0u);
}

// The covering pages (and only they) lose their execution record; the snapshot holds the
// executed words of the covering pages and their neighbours.
TEST_F(Capture, LoadIntoExecutedPagesClearsExactlyThosePages) {
  enter_game();
  execute(0x0FF000, 1);  // neighbour below
  execute(0x100010, 2);
  execute(0x101FFC, 1);
  execute(0x103000, 1);  // beyond the neighbour
  set_bit(g_mem.dispatch_entry_bits[0], 0x100010);
  set_bit(g_mem.dispatch_entry_bits[2], 0x100010);
  preserve_outgoing_capture(0x80100008, 0x1FF0);  // pages 0x100 and 0x101
  capture_wait_preserve_idle();
  for (uint32_t p : {0x100u, 0x101u}) {
    for (uint32_t w = p * 32; w < p * 32 + 32; ++w) {
      ASSERT_EQ(g_mem.executed_words[w], 0u);
      for (auto& bm : g_mem.dispatch_entry_bits) ASSERT_EQ(bm[w], 0u);
    }
    EXPECT_FALSE((g_mem.executed_pages[p >> 5] >> (p & 31)) & 1);
  }
  EXPECT_NE(g_mem.executed_words[0x0FF000 >> 7], 0u);
  EXPECT_NE(g_mem.executed_words[0x103000 >> 7], 0u);
  const std::string text = read_text(dir.file("overlay_captures.json"));
  EXPECT_NE(text.find("\"load_addr\": \"0x800FF000\",\n    \"size\": 12292,"), std::string::npos);
  EXPECT_NE(text.find("\"executed_pcs\": [\"0x800FF000\", \"0x80100010\", \"0x80100014\", \"0x80101FFC\"]"),
            std::string::npos);
  EXPECT_NE(text.find("\"kseg0\": [\"0x80100010\"]"), std::string::npos);
  EXPECT_EQ(text.find("0x80103000"), std::string::npos);
}

TEST_F(Capture, FailedPreserveStillClearsTheCoveringPages) {
  ASSERT_TRUE(set_capture_path(dir.file("missing/overlay_captures.json").c_str()));
  enter_game();
  execute(0x100000, 1);
  execute(0x102000, 1);
  // The queue cap is exceeded by nothing here: the writer retries in the background while the
  // record is cleared at once.
  preserve_outgoing_capture(0x100000, 0x1000);
  EXPECT_EQ(g_mem.executed_words[0x100000 >> 7], 0u);
  EXPECT_NE(g_mem.executed_words[0x102000 >> 7], 0u);
  EXPECT_GT(capture_preserve_queue_bytes(), 0u);
  ASSERT_EQ(mkdir(dir.file("missing").c_str(), 0755), 0);  // lets the retries drain the queue
  capture_wait_preserve_idle();
  EXPECT_NE(read_text(dir.file("missing/overlay_captures.json")).find("0x80100000"), std::string::npos);
}

// Beyond the queue's byte cap a preserve is written at once on the calling thread.
TEST_F(Capture, FullQueueFallsBackToASynchronousWrite) {
  enter_game();
  ASSERT_TRUE(set_capture_path(dir.file("missing/overlay_captures.json").c_str()));
  uint32_t page = 0x40;
  while (capture_preserve_queue_bytes() + 0x200000 + 5 * 4 * kWordBitmapWords <= kPreserveQueueCapBytes) {
    execute(page << 12, 1);
    preserve_outgoing_capture(page << 12, 4);
    ++page;
  }
  const size_t held = capture_preserve_queue_bytes();
  EXPECT_GT(held, kPreserveQueueCapBytes / 2);
  execute(0x180000, 1);
  testing::internal::CaptureStderr();
  preserve_outgoing_capture(0x180000, 4);  // written here, and failing: the folder is missing
  EXPECT_NE(testing::internal::GetCapturedStderr().find("could not preserve outgoing overlay evidence"),
            std::string::npos);
  EXPECT_EQ(capture_preserve_queue_bytes(), held);
  EXPECT_EQ(g_mem.executed_words[0x180000 >> 7], 0u);
  ASSERT_EQ(mkdir(dir.file("missing").c_str(), 0755), 0);
  capture_wait_preserve_idle();
}

TEST_F(Capture, RegistryKeepsAddressLengthAndCrc) {
  const uint8_t a[4] = {1, 2, 3, 4}, b[8] = {5, 6, 7, 8, 9, 10, 11, 12};
  set_game_entered(0);
  capture_overlay_on_load(0x100000, 4, a);  // before the game's entry point
  EXPECT_EQ(get_capture_count(), 0u);
  set_game_entered(1);
  capture_overlay_on_load(0x100000, 0, a);  // zero bytes
  EXPECT_EQ(get_capture_count(), 0u);
  capture_overlay_on_load(0x100000, 4, a);
  capture_overlay_on_load(0x100000, 8, b);  // same address: replaced
  ASSERT_EQ(get_capture_count(), 1u);
  EXPECT_EQ(get_capture_entry(0)->length, 8u);
  EXPECT_EQ(get_capture_entry(0)->crc32, crc32_buffer(b, 8));
  for (uint32_t i = 1; i < 4097; ++i) capture_overlay_on_load(0x100000 + i * 4, 4, a);
  EXPECT_EQ(get_capture_count(), 4096u);
  EXPECT_EQ(get_capture_entry(4095)->address, 0x100000u + 4095 * 4);
}

int g_running = 0;
int g_started = 0;
int fake_running() { return g_running; }
int fake_start(uint64_t) { return ++g_started; }
int fake_entries() { return 3; }

// Autocapture: a heavy sample starts a job; its digest is handed to the compile back end; the
// same digest with no new valid entry doubles the cool-down up to 128 times.
TEST_F(Capture, AutocaptureHandsOffAndBacksOffFutileRepeats) {
  enter_game();
  set_autocapture_enabled(true);
  set_capture_compile_hooks(CaptureCompileHooks{fake_running, fake_start, fake_entries});
  execute(0x100000, 4);
  g_mem.executed_pages[0] |= 1;
  ++g_code_pages_gen;
  uint64_t frame = 1000, ms = 1000000;
  uint32_t mult = 0;
  uint64_t futile = 0;
  for (int round = 0; round < 10; ++round) {
    // The same code ran again, heavily, since the last sample.
    execute(0x100000, 4);
    g_interp.step_count += 200000;
    run_capture_writer_at(frame, ms);
    for (int i = 0; i < 6000 && get_capture_job_status().job_state != 2; ++i) usleep(10000);
    run_capture_writer_at(frame + 1, ms + 1);  // join and hand-off
    frame += 1000000;
    ms += 100000000;
  }
  get_capture_backoff(&mult, &futile);
  bool autocap = false;
  uint64_t triggers = 0, pressure = 0;
  get_capture_write_stats(&autocap, &triggers, &pressure);
  EXPECT_TRUE(autocap);
  EXPECT_EQ(triggers, 1u);  // the same RAM every time: only the first one starts a compile
  EXPECT_EQ(futile, 9u);
  EXPECT_EQ(mult, 128u);
  EXPECT_STREQ(capture_writer_state_name(), "write-join");
}

// A periodic snapshot whose write failed is handed to the preserve writer at shutdown and
// written there once its folder exists.
TEST_F(Capture, ShutdownRetriesAWaitingPeriodicSnapshot) {
  enter_game();
  ASSERT_TRUE(set_capture_path(dir.file("later/overlay_captures.json").c_str()));
  set_autocapture_enabled(true);
  execute(0x120000, 2);
  g_interp.step_count += 200000;
  const uint32_t epoch = g_fetch_epoch;
  run_capture_writer_at(5000, 50000000);
  for (int i = 0; i < 30000 && get_capture_job_status().job_state != 2; ++i) usleep(2000);
  run_capture_writer_at(5001, 50000001);  // joined: the write failed, the snapshot waits
  const CaptureJobStatus st = get_capture_job_status();
  EXPECT_TRUE(st.has_job_snapshot);
  EXPECT_EQ(st.job_attempts, 1u);
  EXPECT_EQ(g_mem.executed_words[0x120000 >> 7], 0u);  // the live record was reset at the start
  EXPECT_NE(g_fetch_epoch, epoch);  // so decoded blocks mark their words again
  ASSERT_EQ(mkdir(dir.file("later").c_str(), 0755), 0);
  discard_capture_job();
  stop_capture_writers();
  EXPECT_NE(read_text(dir.file("later/overlay_captures.json")).find("\"executed_pcs\": [\"0x80120000\", \"0x80120004\"]"),
            std::string::npos);
}

}  // namespace
