// The drive's state blob: layout and older lengths, refusal of crafted blobs without touching the
// drive, a read resumed from a state behaving as the original, a Pause after a read kept, the
// post-load catch-up and the lid rebuilt from the status byte.
#include <cstring>
#include <functional>

#include "drive_test_util.h"

using namespace drive_test;

namespace {

using Blob = std::vector<uint8_t>;

Blob save() {
  Blob b(cdrom_state_size());
  cdrom_state_save(b.data());
  return b;
}

void put32(Blob& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
// Setmode, Setloc 00:02:16, ReadN, its first answer acknowledged.
void start_read(uint8_t mode) {
  exec(0x0E, {mode});
  exec(0x02, {0x00, 0x02, 0x16});
  exec(0x06);
}

constexpr size_t kCdf2 = 4935;
constexpr size_t kSlot7Length = kCdf2 + 20 + 7 * 2348 + 2344;

// What the guest sees of a read: the cycle of each interrupt after `t0` and the first bytes of
// each delivered sector.
std::vector<uint64_t> follow_read(uint64_t t0, int sectors, std::vector<uint8_t>* data) {
  std::vector<uint64_t> when;
  for (int i = 0; i < sectors; ++i) {
    if (wait_flag(2000000, 16) == 0) break;
    when.push_back(sched_now() - t0);
    response();
    ack();
    cd_w(0, 0);
    cd_w(3, 0x80);
    for (int k = 0; k < 8; ++k) data->push_back(cd_r(2));
    cd_w(3, 0x00);
  }
  return when;
}

class DriveStateTest : public DriveTest {};

}  // namespace

TEST_F(DriveStateTest, BlobIsStableAndOlderLengthsLoad) {
  start_read(0x80);
  run(300000);
  const Blob a = save();
  ASSERT_EQ(a.size(), 23744u);
  EXPECT_EQ(std::memcmp(a.data() + kCdf2, "CDF2", 4), 0);
  EXPECT_EQ(std::memcmp(a.data() + 23739, "CDF3", 4), 0);
  run(123457);  // loads at any clock: deadlines travel as deltas
  ASSERT_TRUE(cdrom_state_load(a.data(), uint32_t(a.size())));
  EXPECT_EQ(save(), a);

  // The base block alone: the FIFO's sector resumes in slot 0 of an empty ring.
  Blob v0 = a;
  v0.resize(4935);
  put32(v0, 2405, 100);   // FIFO pos
  put32(v0, 2413, 2048);  // FIFO size
  v0[65] = 0xAB;
  g_cdrom.setloc_pending = 1;
  ASSERT_TRUE(cdrom_state_validate(v0.data(), uint32_t(v0.size())));
  ASSERT_TRUE(cdrom_state_load(v0.data(), uint32_t(v0.size())));
  EXPECT_EQ(g_cdrom.ring[0].length, 2048);
  EXPECT_EQ(g_cdrom.ring[0].delivered, 100);
  EXPECT_EQ(g_cdrom.ring[0].data[0], 0xAB);
  for (int s = 1; s < 8; ++s) EXPECT_EQ(g_cdrom.ring[s].length, 0) << s;
  EXPECT_EQ(g_cdrom.held_due, 0u);
  EXPECT_EQ(g_cdrom.setloc_pending, 0);

  // Base and ring without the last block: no Setloc pending.
  Blob v1 = a;
  v1.resize(23739);
  g_cdrom.setloc_pending = 1;
  ASSERT_TRUE(cdrom_state_load(v1.data(), uint32_t(v1.size())));
  EXPECT_EQ(g_cdrom.setloc_pending, 0);

  // Out-of-range FIFO fields are repaired, not refused.
  Blob r = a;
  put32(r, 2413, 5000);
  put32(r, 2405, 7);
  ASSERT_TRUE(cdrom_state_load(r.data(), uint32_t(r.size())));
  EXPECT_EQ(g_cdrom.fifo.size, 0);
  EXPECT_EQ(g_cdrom.fifo.pos, 0);
}

TEST_F(DriveStateTest, CraftedBlobsAreRefusedAndTheDriveStaysAsItWas) {
  start_read(0x80);
  run(700000);
  const Blob good = save();
  struct Case {
    const char* what;
    std::function<void(Blob&)> edit;
  };
  const Case cases[] = {
      {"truncated by one byte", [](Blob& b) { b.resize(23738); }},
      {"empty", [](Blob& b) { b.clear(); }},
      {"index 4", [](Blob& b) { b[0] = 4; }},
      {"param_count 17", [](Blob& b) { put32(b, 37, 17); }},
      {"param_count -1", [](Blob& b) { put32(b, 37, 0xFFFFFFFFu); }},
      {"response_count 17", [](Blob& b) { put32(b, 61, 17); }},
      {"response_read past count", [](Blob& b) { put32(b, 61, 2), put32(b, 57, 3); }},
      {"response_read -1", [](Blob& b) { put32(b, 57, 0xFFFFFFFFu); }},
      {"last_length 2341", [](Blob& b) { put32(b, 4761, 2341); }},
      {"queued_count 17", [](Blob& b) { put32(b, 4925, 17); }},
      {"CDF2 magic", [](Blob& b) { b[kCdf2 + 3] = '3'; }},
      {"read_slot 8", [](Blob& b) { put32(b, kCdf2 + 4, 8); }},
      {"write_slot -1", [](Blob& b) { put32(b, kCdf2 + 8, 0xFFFFFFFFu); }},
      {"held_slot 8", [](Blob& b) { put32(b, kCdf2 + 12, 8); }},
      {"held delivery 502", [](Blob& b) { put32(b, kCdf2 + 16, 502); }},
      {"delivered 2341",
       [](Blob& b) { put32(b, kCdf2 + 20 + 2340, 2341), put32(b, kCdf2 + 20 + 2344, 2340); }},
      {"length 2341", [](Blob& b) { put32(b, kSlot7Length, 2341); }},
      {"delivered past length",
       [](Blob& b) { put32(b, kCdf2 + 20 + 2340, 9), put32(b, kCdf2 + 20 + 2344, 8); }},
      {"CDF3 magic", [](Blob& b) { b[23739] = 'X'; }},
      {"CDF3 flags 8", [](Blob& b) { b[23743] = 8; }},
  };
  for (const Case& c : cases) {
    Blob bad = good;
    c.edit(bad);
    EXPECT_FALSE(cdrom_state_validate(bad.data(), uint32_t(bad.size()))) << c.what;
    EXPECT_FALSE(cdrom_state_load(bad.data(), uint32_t(bad.size()))) << c.what;
    EXPECT_EQ(save(), good) << c.what;
  }
  EXPECT_FALSE(cdrom_state_load(nullptr, 23744));
  // The limits themselves are fine: delivered 2,048 of 2,340, held delivery 501.
  Blob edge = good;
  put32(edge, kCdf2 + 20 + 2340, 2048);
  put32(edge, kCdf2 + 20 + 2344, 2340);
  put32(edge, kCdf2 + 16, 501);
  EXPECT_TRUE(cdrom_state_load(edge.data(), uint32_t(edge.size())));
}

TEST_F(DriveStateTest, ResumedReadMatchesTheOriginal) {
  exec(0x0E, {0x80});
  exec(0x02, {0x00, 0x02, 0x16});
  command(0x06);  // saved while the controller still processes the ReadN
  const Blob at = save();
  uint64_t t0 = sched_now();
  std::vector<uint8_t> first_data;
  const std::vector<uint64_t> first = follow_read(t0, 4, &first_data);
  ASSERT_EQ(first.size(), 4u);

  run(999);
  ASSERT_TRUE(cdrom_state_load(at.data(), uint32_t(at.size())));
  t0 = sched_now();
  std::vector<uint8_t> again_data;
  EXPECT_EQ(follow_read(t0, 4, &again_data), first);
  EXPECT_EQ(again_data, first_data);
}

// A Pause after a read's sector leaves GetlocP on the sector read last; a state saved then
// brings that back (it rides in the last block's flags).
TEST_F(DriveStateTest, PauseAfterAReadSurvivesTheState) {
  start_read(0x80);
  std::vector<uint8_t> data;
  ASSERT_EQ(follow_read(sched_now(), 1, &data).size(), 1u);
  exec(0x09);
  ASSERT_TRUE(cdrom_paused_on_read());
  EXPECT_EQ(g_cdrom.paused_read_lba, 2 * 75 + 16 - 150);
  const Blob at = save();
  g_cdrom.paused_read_lba = -1;
  ASSERT_TRUE(cdrom_state_load(at.data(), uint32_t(at.size())));
  EXPECT_TRUE(cdrom_paused_on_read());
  EXPECT_EQ(g_cdrom.paused_read_lba, 2 * 75 + 16 - 150);
}

TEST_F(DriveStateTest, PostLoadClampShortensPendingDelays) {
  exec(0x02, {0x00, 0x40, 0x00});
  exec(0x15);  // SeekL with its completion pending
  ASSERT_TRUE(g_cdrom.second_pending);
  g_cdrom.second_due = sched_now() + 10000;
  const Blob b = save();
  run(5000000);
  ASSERT_TRUE(cdrom_state_load(b.data(), uint32_t(b.size())));
  EXPECT_EQ(g_cdrom.second_due - sched_now(), 10000u);
  cdrom_post_load_clamp();
  EXPECT_EQ(g_cdrom.second_due - sched_now(), 4096u);
  EXPECT_EQ(cdrom_post_load_frames_left(), 180);
  EXPECT_TRUE(cdrom_post_load_boost_active());

  // A slow read in flight: the next sector comes within 4,096 cycles, for the whole window.
  start_read(0x00);
  g_cdrom.sector_countdown = 400000;
  const Blob r = save();
  ASSERT_TRUE(cdrom_state_load(r.data(), uint32_t(r.size())));
  cdrom_post_load_clamp();
  EXPECT_EQ(g_cdrom.sector_countdown, 4096);
  g_cdrom.sector_countdown = 300000;
  EXPECT_EQ(cdrom_post_load_frame(), 179);
  EXPECT_EQ(g_cdrom.sector_countdown, 4096);
  for (int i = 0; i < 179; ++i) cdrom_post_load_frame();
  EXPECT_EQ(cdrom_post_load_frames_left(), 0);
  EXPECT_FALSE(cdrom_post_load_boost_active());
  g_cdrom.sector_countdown = 300000;
  cdrom_post_load_frame();
  EXPECT_EQ(g_cdrom.sector_countdown, 300000);
}

TEST_F(DriveStateTest, LidOpenStateClosesAfterLoadAndRollbackRearm) {
  cdrom_open_lid();
  ack();
  ASSERT_EQ(g_cdrom.stat, 0x11);
  const Blob b = save();
  for (bool rearm : {false, true}) {
    SCOPED_TRACE(rearm ? "with rollback re-arm" : "plain load");
    mount(fixture("disc.cue").c_str());
    run(777);
    ASSERT_TRUE(cdrom_state_load(b.data(), uint32_t(b.size())));
    const uint64_t t0 = sched_now();
    if (rearm) cdrom_rollback_rearm();
    EXPECT_FALSE(cdrom_disc_present());
    run(kCdLidOpenCycles - 1);
    EXPECT_EQ(g_cdrom.lid_open, 1);
    run(1);
    EXPECT_EQ(sched_now() - t0, uint64_t(kCdLidOpenCycles));
    EXPECT_TRUE(cdrom_disc_present());
    EXPECT_EQ(exec(0x01), (std::vector<uint8_t>{0x12}));  // the shell bit once
    EXPECT_EQ(exec(0x01), (std::vector<uint8_t>{0x02}));
  }
}
