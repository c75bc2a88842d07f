// Guest programs of our own driving the drive's ports against the test disc: a command script
// with every response logged, and sector reads by FIFO byte reads and by DMA channel 3 whose
// results in guest RAM are compared with the image.
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "core/bus.h"
#include "drive_test_util.h"
#include "support/test_support.h"

using namespace drive_test;

namespace {

constexpr uint32_t kDest = 0x80100000;

struct ReadConfig {
  uint32_t lba, count, mode, dma, dest, bcr, fifo_bytes, stride;
};

class DriveGuestTest : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    img_ = new DiscImage();
    disc_image_init(img_);
    ASSERT_TRUE(disc_image_open(img_, fixture("disc.cue")));
  }
  void TearDown() override {
    disc_image_destroy(img_);
    delete img_;
    DriveTest::TearDown();
  }

  bool run_guest(const char* name, const uint32_t* config = nullptr, uint32_t words = 0) {
    std::string error;
    if (!guest_load_exe(&ctx_, corvael_test::guest_path(name), &run_, &error)) {
      ADD_FAILURE() << error;
      return false;
    }
    if (config) guest_poke_words(0x801F0000u, config, words);
    guest_run(&ctx_, &run_);
    return true;
  }

  // A disc of full length as a sparse file: the data track grows to its lead-out at 70:25:16,
  // with real sectors written at 40:00:13, 40:00:16 and 40:00:17.
  void mount_long_disc(corvael_test::TempDir& dir) {
    const std::string bin = dir.file("t1.bin");
    {
      std::ifstream in(fixture("t1.bin"), std::ios::binary);
      std::ofstream out(bin, std::ios::binary);
      out << in.rdbuf();
    }
    constexpr uint32_t kLeadout = 70 * 4500 + 25 * 75 + 16 - 150, kFar = 40 * 4500 + 16 - 150;
    ASSERT_EQ(::truncate(bin.c_str(), off_t(kLeadout) * 2352), 0);
    uint8_t far[2352] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0,
                         0x40, 0x00, 0x16, 0x02, 0x01, 0x02, 0x08, 0x00};
    {
      std::fstream f(bin, std::ios::binary | std::ios::in | std::ios::out);
      f.seekp(std::streamoff(kFar) * 2352);
      f.write(reinterpret_cast<const char*>(far), sizeof far);
      // Three sectors before it, where a double-speed seek to it leaves the newest header.
      far[14] = 0x13;
      far[18] = 0x09;
      f.seekp(std::streamoff(kFar - 3) * 2352);
      f.write(reinterpret_cast<const char*>(far), sizeof far);
      // The one after it, where a read paused after it resumes.
      far[14] = 0x17;
      far[18] = 0x0A;
      f.seekp(std::streamoff(kFar + 1) * 2352);
      f.write(reinterpret_cast<const char*>(far), sizeof far);
    }
    corvael_test::write_file(dir.file("long.cue"),
                             "FILE \"t1.bin\" BINARY\r\n  TRACK 01 MODE2/2352\r\n    INDEX 01 00:00:00\r\n");
    mount(dir.file("long.cue").c_str());
    ASSERT_EQ(cdrom_leadout(g_cdrom.disc), int32_t(kLeadout));
  }

  uint32_t file_lba(const char* path) {
    IsoDirEntry e;
    EXPECT_TRUE(iso9660_find_entry(img_, path, &e)) << path;
    return e.extent;
  }

  const uint8_t* ram(uint32_t addr) { return bus_ram_base() + (addr & 0x1FFFFF); }

  DiscImage* img_ = nullptr;
  GuestRun run_;
};

struct Record {
  uint8_t cmd, irq;
  std::vector<uint8_t> bytes;
};

Record record(uint32_t i) {
  const uint32_t w0 = guest_mailbox(4 + 6 * i);
  Record r{uint8_t(w0), uint8_t(w0 >> 8), {}};
  const uint32_t len = (w0 >> 16) & 0xFF;
  for (uint32_t k = 0; k < len && k < 16; ++k)
    r.bytes.push_back(uint8_t(guest_mailbox(5 + 6 * i + k / 4) >> (8 * (k % 4))));
  return r;
}

struct ExpectedRecord {
  uint8_t cmd, irq;
  std::vector<uint8_t> bytes;
};

// The guest logged exactly these interrupts, in this order.
void expect_records(const ExpectedRecord* expected, size_t count) {
  ASSERT_EQ(guest_mailbox(0), count);
  for (uint32_t i = 0; i < count; ++i) {
    const Record r = record(i);
    EXPECT_EQ(r.cmd, expected[i].cmd) << "record " << i;
    EXPECT_EQ(r.irq, expected[i].irq) << "record " << i;
    EXPECT_EQ(r.bytes, expected[i].bytes) << "record " << i << " command " << int(r.cmd);
  }
}

}  // namespace

constexpr uint8_t kWait = 0xFF, kPoll = 0xFE;  // the script's steps without a command of their own

TEST_F(DriveGuestTest, CommandScriptResponses) {
  ASSERT_TRUE(run_guest("cd_cmds.exe"));
  const uint32_t leadout = disc_image_leadout(img_) + 150;
  const uint32_t track2 = disc_image_track_start(img_, 2) + 150;
  uint8_t raw[2352];
  ASSERT_TRUE(disc_image_read_raw(img_, 16, raw));
  using B = std::vector<uint8_t>;
  const B header16 = {0x00, 0x02, 0x16, 0x02, raw[16], raw[17], raw[18], raw[19]};
  const ExpectedRecord expected[] = {
      {0x01, 3, {0x02}},
      {0x19, 3, {0x94, 0x09, 0x19, 0xC0}},
      {0x02, 5, {0x03, 0x10}},
      {0x1C, 5, {0x03, 0x40}},
      {0x13, 3, {0x02, 0x01, 0x02}},
      {0x14, 3, {0x02, cdrom_bcd(leadout / 4500), cdrom_bcd(leadout % 4500 / 75)}},
      {0x14, 3, {0x02, cdrom_bcd(track2 / 4500), cdrom_bcd(track2 % 4500 / 75)}},
      {0x1A, 3, {0x02}},
      {0x1A, 2, {0x02, 0x00, 0x20, 0x00, 'S', 'C', 'E', 'A'}},
      {0x02, 3, {0x02}},
      {0x15, 3, {0x02}},        // from a spinning idle drive: the status before the seek
      {0x15, 2, {0x02}},
      {0x01, 3, {0x02}},
      {0x10, 3, header16},      // the seek ended on the target's header
      {0x11, 3, {0x01, 0x01, 0x00, 0x00, 0x11, 0x00, 0x02, 0x11}},  // single speed: 5 short
      {0x0E, 3, {0x02}},
      {0x06, 3, {0x42}},        // a read seeks first, also where the head already is
      {0x06, 1, {0x22}},
      {0x10, 3, header16},
      {0x09, 3, {0x22}},        // Pause: the read still shows in its first response
      {0x09, 2, {0x02}},
      {0x0A, 3, {0x02}},
      {0x0A, 2, {0x02}},
      // Init after a read: the head parks in the pregap and reads its headers.
      {0x10, 3, {0x00, 0x01, 0x72, 0x02, 0x00, 0x00, 0x00, 0x00}},
      {0x11, 3, {0x01, 0x00, 0x00, 0x00, 0x07, 0x00, 0x01, 0x67}},
      {0x01, 3, {0x02}},
      {0x0F, 3, {0x02, 0x20, 0x00, 0x00, 0x00}},
      {0x1E, 3, {0x02}},
      {0x1E, 2, {0x02}},
      // Seek status: the Seek bit alone while the head moves, Read or Play once it is there.
      {0x0E, 3, {0x02}},
      {0x02, 3, {0x02}},
      {0x06, 3, {0x42}},        // a read that seeks
      {0x01, 3, {0x42}},
      {0x10, 5, {0x43, 0x80}},  // no sector header during the seek
      {0x09, 5, {0x43, 0x80}},  // Pause fails during the seek
      {kWait, 1, {0x22}},       // the first sector: Seek off, Read on
      {0x02, 3, {0x22}},
      {0x15, 3, {0x42}},        // SeekL ends the read: Seek alone, not 0x62
      {0x01, 3, {0x42}},
      {0x09, 5, {0x43, 0x80}},
      {kWait, 2, {0x02}},       // the queries did not cancel the seek
      {0x01, 3, {0x02}},
      {0x03, 3, {0x42}},        // Play seeks to track 2 first
      {kPoll, 3, {0x82}},       // then plays
      {0x08, 3, {0x02}},
      {0x08, 2, {0x00}},
      {0x16, 3, {0x40}},        // the motor spins up during the seek (bit 1 clear)
      {0x16, 2, {0x02}},        // and is on at its end
      {0x02, 3, {0x02}},
      {0x15, 3, {0x02}},
      {0x1A, 3, {0x02}},        // a command that cancels the seek's INT2 ends the seek
      {0x1A, 2, {0x02, 0x00, 0x20, 0x00, 'S', 'C', 'E', 'A'}},
      {0x01, 3, {0x02}},
  };
  expect_records(expected, std::size(expected));

  // Play's seek lasts until its first audio sector (one sector time at single speed): the
  // program polled GetStat more than once before the Seek bit went.
  for (uint32_t i = 0; i < std::size(expected); ++i)
    if (record(i).cmd == kPoll) {
      EXPECT_GE(guest_mailbox(4 + 6 * i + 5), 3u);
    }

  // Command write to first-response interrupt, as consoles take: the first record of each
  // command is its first response (the guest loop adds a few cycles and counts in eights).
  const struct {
    uint8_t cmd;
    uint32_t lo, hi;
  } delays[] = {{0x01, 24000, 50000}, {0x0E, 24000, 50000}, {0x02, 34000, 50000},
                {0x06, 34000, 50000}, {0x09, 28000, 28400}, {0x0A, 69000, 94000}};
  for (const auto& d : delays) {
    for (uint32_t i = 0; i < std::size(expected); ++i) {
      if (record(i).cmd != d.cmd) continue;
      const uint32_t cycles = guest_mailbox(4 + 6 * i + 5);
      EXPECT_GE(cycles, d.lo) << "command " << int(d.cmd);
      EXPECT_LE(cycles, d.hi) << "command " << int(d.cmd);
      break;
    }
  }
  // Init's second response: about 138,000 cycles after its first, as on consoles.
  for (uint32_t i = 0; i + 1 < std::size(expected); ++i) {
    if (record(i).cmd != 0x0A) continue;
    const uint32_t cycles = guest_mailbox(4 + 6 * (i + 1) + 5);
    EXPECT_GE(cycles, 138000u);
    EXPECT_LE(cycles, 150000u);
    break;
  }
}

TEST_F(DriveGuestTest, BootPathReadsSystemCnfByFifo) {
  const uint32_t lba = file_lba("SYSTEM.CNF");
  const uint32_t cfg[] = {lba, 1, 0x80, 0, kDest, 0, 2048, 2048};
  ASSERT_TRUE(run_guest("cd_read.exe", cfg, 8));
  EXPECT_EQ(guest_mailbox(8), 0x0302u);  // GetID: INT3 then INT2
  EXPECT_EQ(guest_mailbox(9), 0u);
  EXPECT_EQ(guest_mailbox(10), 1u);
  EXPECT_EQ(guest_mailbox(12), 0x0302u);  // Pause: INT3 then INT2
  EXPECT_EQ(guest_mailbox(13) & 0x40, 0u);  // the FIFO is empty after 2048 reads
  uint8_t user[2048];
  ASSERT_TRUE(disc_image_read_user(img_, lba, user));
  EXPECT_EQ(std::memcmp(ram(kDest), user, 2048), 0);
  EXPECT_EQ(std::memcmp(ram(kDest), "BOOT = cdrom:\\BIG.BIN;1", 23), 0);
}

TEST_F(DriveGuestTest, HundredSectorFileByDma) {
  const uint32_t lba = file_lba("BIG.BIN");
  const uint32_t cfg[] = {lba, 100, 0x80, 1, kDest, 0x200, 0, 2048};
  ASSERT_TRUE(run_guest("cd_read.exe", cfg, 8));
  EXPECT_EQ(guest_mailbox(9), 0u);
  EXPECT_EQ(guest_mailbox(10), 100u);
  EXPECT_EQ(guest_mailbox(11), 512u);
  std::vector<uint8_t> want(100 * 2048);
  ASSERT_EQ(iso9660_read_file(img_, "BIG.BIN", want.data(), uint32_t(want.size())), want.size());
  EXPECT_EQ(std::memcmp(ram(kDest), want.data(), want.size()), 0);
  EXPECT_EQ(g_cdrom.ring_overwrites, 0u);
  EXPECT_EQ(g_cdrom.held_count, 0u);
}

// A kernel CD-ROM driver asks for data with `li a0, -128` in the load delay slot of a dummy read
// into a0: the console writes 0x80 (want data) to the request register, and DMA channel 3 with
// one block of 0x200 words moves the sector.
TEST_F(DriveGuestTest, KernelDriverRequestFromTheLoadDelaySlotReadsTheFileByDma) {
  const uint32_t lba = file_lba("SYSTEM.CNF");
  const uint32_t cfg[] = {lba, 1, 0x80, 2, kDest, 0x00010200, 0, 2048};
  ASSERT_TRUE(run_guest("cd_read.exe", cfg, 8));
  EXPECT_EQ(guest_mailbox(9), 0u);
  EXPECT_EQ(guest_mailbox(10), 1u);
  EXPECT_EQ(guest_mailbox(14), 0xFFFFFF80u) << "value written to the request register";
  EXPECT_EQ(guest_mailbox(11), 512u);
  uint8_t user[2048];
  ASSERT_TRUE(disc_image_read_user(img_, lba, user));
  EXPECT_EQ(std::memcmp(ram(kDest), user, 2048), 0);
}

TEST_F(DriveGuestTest, RawSectorsByDmaWithTheDrivesLength) {
  const uint32_t lba = file_lba("BIG.BIN");
  const uint32_t cfg[] = {lba, 3, 0xA0, 1, kDest, 0, 0, 2352};
  ASSERT_TRUE(run_guest("cd_read.exe", cfg, 8));
  EXPECT_EQ(guest_mailbox(10), 3u);
  EXPECT_EQ(guest_mailbox(11), 585u);
  for (uint32_t s = 0; s < 3; ++s) {
    uint8_t raw[2352];
    ASSERT_TRUE(disc_image_read_raw(img_, lba + s, raw));
    EXPECT_EQ(std::memcmp(ram(kDest + s * 2352), raw + 12, 2340), 0) << "sector " << s;
  }
}

TEST_F(DriveGuestTest, GetIdWithoutDiscAnswersError) {
  mount("/nonexistent/none.cue");
  const uint32_t cfg[] = {16, 1, 0x80, 0, kDest, 0, 2048, 2048};
  ASSERT_TRUE(run_guest("cd_read.exe", cfg, 8));
  EXPECT_EQ(guest_mailbox(8), 0x0305u);
  EXPECT_EQ(guest_mailbox(10), 0u);
}

// A disc of full length costs no space: the data track's file grows to 70 minutes as a sparse
// file (its lead-out at 70:25:16), with real sectors written at 40:00:13 and 40:00:16. The
// console's figures: a Stop's second response comes long after its first (the motor is still on
// for the first seek), GetlocL answers a pregap header after an Init that follows a seek, GetlocP
// counts the pregap down to 00:00:00, GetlocL after a double-speed seek to 40:00:16 answers
// 40:00:13, the lead-out is found (track AAh) where a read keeps seeking, and a seek past the
// disc's end answers 04h 04h with the disc stopped (GetlocP then fails).
TEST_F(DriveGuestTest, PositionsOnAFullLengthDisc) {
  corvael_test::TempDir dir;
  mount_long_disc(dir);
  ASSERT_TRUE(run_guest("cd_positions.exe"));

  uint8_t raw[2352];
  ASSERT_TRUE(disc_image_read_raw(img_, 16, raw));
  using B = std::vector<uint8_t>;
  const B header16 = {0x00, 0x02, 0x16, 0x02, raw[16], raw[17], raw[18], raw[19]};
  const ExpectedRecord expected[] = {
      {0x08, 3, {0x02}},  // Stop: its second response would come after the brakes
      {0x0E, 3, {0x02}},  // and this command cancels it
      {0x02, 3, {0x02}},
      {0x15, 3, {0x02}},  // the first seek: the status before it, the motor on
      {0x15, 2, {0x02}},
      {0x10, 3, header16},                                          // the target's header
      {0x11, 3, {0x01, 0x01, 0x00, 0x00, 0x11, 0x00, 0x02, 0x11}},  // 00:02:11, 5 short
      {0x0A, 3, {0x02}},
      {0x0A, 2, {0x02}},  // the first Init ends
      {0x0A, 0, {}},      // the second one, sent while it ran, has no response at all
      {0x10, 3, {0x00, 0x01, 0x72, 0x02, 0x00, 0x00, 0x00, 0x00}},  // a pregap header
      {0x11, 3, {0x01, 0x00, 0x00, 0x00, 0x07, 0x00, 0x01, 0x67}},  // 00:01:67: 7 to 00:00:00
      {0x0E, 3, {0x02}},
      {0x02, 3, {0x02}},
      {0x06, 3, {0x42}},
      {0x01, 3, {0x42}},  // the read's seek
      {0x06, 1, {0x22}},
      {0x09, 3, {0x22}},
      {0x09, 2, {0x02}},
      {0x02, 3, {0x02}},
      {0x15, 3, {0x02}},
      {0x15, 2, {0x02}},
      {0x11, 3, {0x01, 0x01, 0x39, 0x58, 0x16, 0x40, 0x00, 0x16}},  // double speed: on target
      {0x10, 3, {0x40, 0x00, 0x13, 0x02, 0x01, 0x02, 0x09, 0x00}},  // the header 3 before
      // Into the lead-out (from 70:25:16): found, GetlocP names track AAh three sectors past the
      // target, GetlocL the lead-out header before it; a read keeps seeking for a data sector.
      {0x02, 3, {0x02}},
      {0x15, 3, {0x02}},
      {0x15, 2, {0x02}},
      {0x11, 3, {0xAA, 0x01, 0x03, 0x34, 0x62, 0x74, 0x00, 0x03}},
      {0x10, 3, {0x73, 0x59, 0x74, 0x02, 0x00, 0x00, 0x00, 0x00}},
      {0x06, 3, {0x42}},
      {0x01, 3, {0x42}},
      // Past the end: the seek fails with the disc stopped, GetlocP fails; so does a read.
      {0x02, 3, {0x42}},
      {0x15, 3, {0x42}},
      {0x15, 5, {0x04, 0x04}},
      {0x11, 5, {0x01, 0x80}},
      {0x02, 3, {0x00}},
      {0x06, 3, {0x40}},  // the motor spins up during the read's seek
      {0x06, 5, {0x04, 0x04}},
  };
  expect_records(expected, std::size(expected));
  // Pause from the command write to its completion at double speed: the console's span
  // (0x10477A-0x11B302 cycles) at the start of the disc.
  const uint32_t pause = guest_mailbox(4 + 6 * 18 + 5);
  EXPECT_GE(pause, 1066874u);
  EXPECT_LE(pause, 1159938u);
}

// The drive as a homebrew SDK's CD library meets it (acknowledge, then read the FIFO), on the
// 70-minute disc, against the console's figures: a SeekL's INT2 comes after INT3 is
// acknowledged, in a later pass of the controller (its interrupt 1,000-6,000 cycles on), with a
// status of its own; GetlocL fails after the Init of power-on, answers the pregap header
// 00:01:72 (GetlocP 00:01:67) after a later one, and 00:00:29 after a seek to 00:00:30; a read
// 40 minutes away still seeks four million cycles after it started; a one-sector read there
// ended by Pause leaves GetlocL at 40:00:13 (GetlocP 40:00:16); the lead-out reads 73:59:74
// (GetlocP track AAh, 74:00:03) after a seek to 74:00:00, and 74:30:00 is past the disc's end.
TEST_F(DriveGuestTest, ResponsesReadAfterTheAcknowledgeAndPositions) {
  corvael_test::TempDir dir;
  mount_long_disc(dir);
  ASSERT_TRUE(run_guest("cd_library.exe"));
  using B = std::vector<uint8_t>;
  const B none = {0x03, 0x80};
  const ExpectedRecord expected[] = {
      {0x0A, 3, {0x02}}, {0x0A, 2, {0x02}},
      {0x10, 5, none},  // Init after power-on: no header read yet
      {0x11, 3, {0x01, 0x00, 0x00, 0x00, 0x06, 0x00, 0x01, 0x68}},
      {0x0E, 3, {0x02}}, {0x02, 3, {0x02}}, {0x15, 3, {0x02}}, {0x15, 2, {0x02}},
      {0x02, 3, {0x02}}, {0x15, 3, {0x02}}, {0x15, 2, {0x02}},  // near: its INT2 on its own
      {0x0A, 3, {0x02}}, {0x0A, 2, {0x02}},
      {0x10, 3, {0x00, 0x01, 0x72, 0x02, 0x00, 0x00, 0x00, 0x00}},  // a later Init: pregap
      {0x11, 3, {0x01, 0x00, 0x00, 0x00, 0x07, 0x00, 0x01, 0x67}},
      {0x02, 3, {0x02}}, {0x15, 3, {0x02}}, {0x15, 2, {0x02}},
      {0x10, 3, {0x00, 0x00, 0x29, 0x02, 0x00, 0x00, 0x00, 0x00}},  // the pregap, one before
      {0x02, 3, {0x02}}, {0x15, 3, {0x02}}, {0x15, 2, {0x02}},
      {0x02, 3, {0x02}}, {0x06, 3, {0x42}},
      {0x01, 3, {0x42}},  // still seeking 40 minutes away
      {0x06, 1, {0x22}}, {0x09, 3, {0x22}}, {0x09, 2, {0x02}},
      {0x10, 3, {0x40, 0x00, 0x13, 0x02, 0x01, 0x02, 0x09, 0x00}},  // three before the sector
      {0x11, 3, {0x01, 0x01, 0x39, 0x58, 0x16, 0x40, 0x00, 0x16}},  // the sector read last
      {0x06, 3, {0x42}}, {0x06, 1, {0x22}},                         // resumed after it
      {0x10, 3, {0x40, 0x00, 0x17, 0x02, 0x01, 0x02, 0x0A, 0x00}},
      {0x09, 3, {0x22}}, {0x09, 2, {0x02}},
      {0x02, 3, {0x02}}, {0x15, 3, {0x02}}, {0x15, 2, {0x02}},
      {0x10, 3, {0x73, 0x59, 0x74, 0x02, 0x00, 0x00, 0x00, 0x00}},  // the lead-out, one before
      {0x11, 3, {0xAA, 0x01, 0x03, 0x34, 0x62, 0x74, 0x00, 0x03}},  // three past the target
      {0x02, 3, {0x02}}, {0x15, 3, {0x02}},
      {0x15, 5, {0x04, 0x04}},  // past the disc's end
  };
  expect_records(expected, std::size(expected));
  auto cycles = [](uint32_t i) { return guest_mailbox(4 + 6 * i + 5); };
  // The near seek's INT2 after its INT3's acknowledge: in the controller's next pass.
  EXPECT_GE(cycles(10), 1000u);
  EXPECT_LE(cycles(10), 6000u);
  // The far read was started more than four million cycles before that GetStat.
  EXPECT_GT(cycles(24), 4000000u);
}
