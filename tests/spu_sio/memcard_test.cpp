// Memory cards: blank layout, the card protocol through the controller port, and the card files
// (atomic saves, trailers, refusals, load failures that must never cost the player's saves).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "config/atomic_file.h"
#include "spu_sio/sio_fixture.h"
#include "support/test_support.h"

namespace {

using namespace sio_test;
using corvael_test::read_file;
using corvael_test::TempDir;
using corvael_test::write_file;

// Reference image built in memory by the formatter the cards themselves use, so a test can tell an
// untouched card by comparing with it. The formatter writes straight into the buffer, which
// therefore has to be a full kCardSize long.
std::vector<uint8_t> blank_card() {
  std::vector<uint8_t> img(kCardSize);
  card_format_blank(img.data());
  return img;
}

// The result of the read is dropped: callers compare the size or the whole contents, so a failed
// read shows up there as a mismatch.
std::vector<uint8_t> file_bytes(const std::string& path) {
  std::vector<uint8_t> v;
  read_file(path, v);
  return v;
}

// Gives each test a temporary folder with freshly created card files and speaks to slot 0, or to
// slot 1 when kSioCtrlSlot is in the control word. Tests drive the cards byte by byte through the
// port, then check three places: the replies, the image in g_card_slots and the file on disk.
class CardTest : public SioTest {
 protected:
  void SetUp() override {
    SioTest::SetUp();
    // Callbacks have to be settled before the load: registering them afterwards blocks saving
    // until a reload, as CallbacksRegisteredAfterLoadBlockSavingUntilReload shows.
    card_set_trailer_callbacks(nullptr, nullptr);
    MemoryCardPaths paths = {nullptr, 1, nullptr, 1};
    card_load_files(dir.path().c_str(), &paths);
    card1 = dir.file("card1.mcd");
  }
  // The hook is a global, so it is cleared here to keep it from acting on the saves of a later
  // test.
  void TearDown() override { card_save_before_publish = nullptr; }

  // 0x81 'W' frame: the whole exchange; returns the card's answers.
  std::vector<uint8_t> write_frame(uint16_t frame, const uint8_t* data, int checksum_delta = 0,
                                   uint16_t ctrl = kSelect) {
    // The frame number goes out high byte first: frame 0x0123 is sent as 0x01, 0x23. Both bytes
    // also enter the checksum, so a frame sent to the wrong address is caught as well as damaged
    // data.
    std::vector<uint8_t> out = {0x81, 'W', 0, 0, (uint8_t)(frame >> 8), (uint8_t)frame};
    uint8_t x = (uint8_t)(frame >> 8) ^ (uint8_t)frame;
    for (uint32_t i = 0; i < kCardFrameSize; i++) {
      out.push_back(data[i]);
      x ^= data[i];
    }
    // A delta of 0 sends the right checksum; 1 is off by one modulo 256 and therefore always
    // wrong.
    out.push_back((uint8_t)(x + checksum_delta));
    // These zeros only clock out the card's closing answers. The last of them carries the verdict,
    // which is why tests look at back(): 'G' for good, 'N' for a bad checksum or a failed save,
    // 0xFF for a frame outside the card.
    out.insert(out.end(), {0, 0, 0});
    return exchange(out, nullptr, ctrl);
  }
  // Sends 10 command bytes, then 130 zeros to clock out the rest, 140 in all. In the answer, bytes
  // 0-9 are the preamble, 10-137 the frame's data, 138 the checksum and 139 the end byte.
  std::vector<uint8_t> read_frame(uint16_t frame, std::vector<bool>* acks = nullptr,
                                  uint16_t ctrl = kSelect) {
    std::vector<uint8_t> out = {0x81, 'R', 0, 0, (uint8_t)(frame >> 8), (uint8_t)frame,
                                0,    0,   0, 0};
    out.insert(out.end(), kCardFrameSize + 2, 0);
    return exchange(out, acks, ctrl);
  }

  TempDir dir;
  std::string card1;
};

TEST_F(CardTest, BlankCardLayoutFilesAndProbe) {
  TempDir other;
  const std::string nested = other.file("a/b/cards");
  // None of the folders a/b/cards exists yet, so the load has to create the whole path as well as
  // both card files.
  card_load_files(nested.c_str(), nullptr);
  const auto img = file_bytes(nested + "/card1.mcd");
  ASSERT_EQ(img.size(), kCardSize);
  EXPECT_EQ(file_bytes(nested + "/card2.mcd"), img);
  auto frame = [&](uint32_t n) { return img.data() + n * kCardFrameSize; };
  EXPECT_EQ(frame(0)[0], 'M');
  EXPECT_EQ(frame(0)[1], 'C');
  // The last byte of a frame is the XOR of the 127 before it. Here only 'M' and 'C' are set: 0x4D
  // ^ 0x43 = 0x0E.
  EXPECT_EQ(frame(0)[127], 0x0E);
  for (uint32_t n = 1; n <= 15; n++) {
    EXPECT_EQ(frame(n)[0], 0xA0);
    EXPECT_EQ(frame(n)[8], 0xFF);
    EXPECT_EQ(frame(n)[9], 0xFF);
  }
  // With the checksum byte included, a correct frame XORs to 0, so one test serves whatever the
  // frame holds.
  for (uint32_t n = 0; n <= 35; n++) {
    uint8_t x = 0;
    for (uint32_t i = 0; i < kCardFrameSize; i++) x ^= frame(n)[i];
    EXPECT_EQ(x, 0) << "frame " << n;
  }
  EXPECT_EQ(frame(16)[3], 0xFF);
  EXPECT_EQ(std::memcmp(frame(63), frame(0), kCardFrameSize), 0);
  // Frame 64 begins at byte 8192, past the frames that hold the card's own bookkeeping. ASSERT
  // stops at the first wrong byte instead of reporting up to 122,880 of them.
  for (uint32_t i = 64 * kCardFrameSize; i < kCardSize; i++) ASSERT_EQ(img[i], 0xFF);

  MemoryCardInfo info;
  ASSERT_EQ(card_probe_file((nested + "/card1.mcd").c_str(), &info), 0);
  EXPECT_EQ(info.exists, 1);
  EXPECT_EQ(info.formatted, 1);
  EXPECT_EQ(info.used_entries, 0);
  // The 15 entries are the directory frames 1-15 checked above, one for each block a save can
  // occupy.
  EXPECT_EQ(info.total_entries, 15);
  EXPECT_EQ(info.file_size, (int64_t)kCardSize);
}

TEST_F(CardTest, ReadFrameZeroOfBlankCard) {
  std::vector<bool> acks;
  const auto in = read_frame(0, &acks);
  // The second byte is the FLAG, 0x08 until the card is first written. The pair after 0x5C, 0x5D
  // is the card confirming the frame number, 0x0000 here.
  const std::vector<uint8_t> head = {0xFF, 0x08, 0x5A, 0x5D, 0x00, 0x00, 0x5C, 0x5D, 0x00, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(in.begin(), in.begin() + 10), head);
  EXPECT_EQ(in[10], 0x4D);
  EXPECT_EQ(in[11], 0x43);
  EXPECT_EQ(in[10 + 127], 0x0E);
  // The checksum covers the two address bytes and the data. The address is 0 and a formatted frame
  // XORs to 0 by itself, so the result is 0.
  EXPECT_EQ(in[138], 0x00);  // checksum
  EXPECT_EQ(in[139], 'G');
  EXPECT_TRUE(acks[138]);
  // The end byte has no acknowledge, since nothing follows it; a card that acknowledged it would
  // announce a further byte.
  EXPECT_FALSE(acks[139]);
  // Frames past the card read as 0xFF and end with 0xFF.
  const auto far = read_frame(0x400);
  // The card has 131072 / 128 = 1024 frames, 0 to 0x3FF, which makes 0x400 the first number out of
  // range.
  EXPECT_EQ(far[10], 0xFF);
  EXPECT_EQ(far[139], 0xFF);
}

TEST_F(CardTest, WriteThenReadEndsGoodAndReachesTheFile) {
  uint8_t data[kCardFrameSize];
  for (uint32_t i = 0; i < kCardFrameSize; i++) data[i] = (uint8_t)(i * 7 + 1);
  // The card file is saved before the end byte is answered, so a 'G' means that the data is
  // already on disk. That is why the file can be compared below without a flush.
  const auto w = write_frame(5, data);
  EXPECT_EQ(w[1], 0x08);  // FLAG before the first write
  EXPECT_EQ(w.back(), 'G');
  const auto r = read_frame(5);
  EXPECT_EQ(r[1], 0x00);  // FLAG after a write, across the deselect
  EXPECT_EQ(std::memcmp(&r[10], data, kCardFrameSize), 0);
  EXPECT_EQ(r.back(), 'G');
  const auto disk = file_bytes(card1);
  ASSERT_EQ(disk.size(), kCardSize);
  // Frame 5 lies at byte 5 * 128 = 640; a raw card file has no header to add to that.
  EXPECT_EQ(std::memcmp(&disk[5 * kCardFrameSize], data, kCardFrameSize), 0);
  EXPECT_EQ(g_card_slots[0].dirty, 0);
  // The second socket keeps its own FLAG.
  const auto other = read_frame(0, nullptr, kSelect | kSioCtrlSlot);
  EXPECT_EQ(other[1], 0x08);
}

// The rename that publishes a save is flushed with its folder, or a power loss can lose the card.
TEST_F(CardTest, ASaveSyncsTheCardsFolder) {
  // The hook is a plain function pointer, so its lambda cannot capture. It reaches the local
  // vector through this static pointer instead.
  static std::vector<std::string>* s_synced;
  std::vector<std::string> synced;
  s_synced = &synced;
  folder_synced = [](const char* folder) { s_synced->push_back(folder); };
  uint8_t data[kCardFrameSize] = {0x33};
  EXPECT_EQ(write_frame(3, data).back(), 'G');
  // Cleared before synced goes out of scope, because a later save would otherwise push into a
  // vector that no longer exists.
  folder_synced = nullptr;
  EXPECT_EQ(synced, std::vector<std::string>{dir.path()});
}

TEST_F(CardTest, BadChecksumFrameOutOfRangeAndSaveFailure) {
  const auto before = blank_card();
  uint8_t data[kCardFrameSize];
  std::memset(data, 0x33, sizeof data);
  // A rejected frame must leave the image as it was: the data is held apart until its checksum has
  // been compared.
  EXPECT_EQ(write_frame(1, data, 1).back(), 'N');
  EXPECT_EQ(std::memcmp(g_card_slots[0].image, before.data(), kCardSize), 0);
  EXPECT_EQ(write_frame(0x400, data).back(), 0xFF);
  EXPECT_EQ(std::memcmp(g_card_slots[0].image, before.data(), kCardSize), 0);

  // The file cannot be saved: the frame stays in memory, the card stays dirty, the game sees 'N'.
  std::snprintf(g_card_slots[0].path, kCardPathMax, "%s", dir.file("gone/card1.mcd").c_str());
  // The slot's path now names a folder that does not exist, so no temporary file can be created
  // next to it and the save fails.
  EXPECT_EQ(write_frame(1, data).back(), 'N');
  EXPECT_EQ(g_card_slots[0].image[kCardFrameSize], 0x33);
  EXPECT_EQ(g_card_slots[0].dirty, 1);
  // -1 means the write was tried and failed. Saves that are refused before anything is written
  // give -2, as the trailer tests below show.
  EXPECT_EQ(card_last_save_result(0), -1);
}

TEST_F(CardTest, IdentifyAndAbsentCard) {
  std::vector<bool> acks;
  const auto in = exchange({0x81, 'S', 0, 0, 0, 0, 0, 0, 0, 0}, &acks);
  // The last four bytes give the geometry, high byte first: 0x0400 = 1024 frames of 0x0080 = 128
  // bytes, together the 131072 bytes of a card.
  EXPECT_EQ(in, (std::vector<uint8_t>{0xFF, 0x08, 0x5A, 0x5D, 0x5C, 0x5D, 0x04, 0x00, 0x00, 0x80}));
  EXPECT_TRUE(acks[8]);
  EXPECT_FALSE(acks[9]);
  card_set_path(1, "");
  acks.clear();
  EXPECT_EQ(exchange({0x81, 'S'}, &acks, kSelect | kSioCtrlSlot)[0], 0xFF);
  EXPECT_FALSE(acks[0]);
}

TEST_F(CardTest, DeselectMidWriteAndPadBetweenCommands) {
  const auto before = file_bytes(card1);
  sio_write_register(kCtrl, kSelect);
  // Six command bytes and only 3 of the frame's 128 data bytes, so no checksum has been sent when
  // the deselect comes.
  for (uint8_t b : std::vector<uint8_t>{0x81, 'W', 0, 0, 0, 2, 1, 2, 3}) xfer(b);
  EXPECT_TRUE(card_transaction_active());
  sio_write_register(kCtrl, 0);
  EXPECT_FALSE(card_transaction_active());
  EXPECT_EQ(file_bytes(card1), before);
  // Neither the file nor the image may hold the three bytes that did arrive, or a game that gives
  // up halfway would leave a torn frame.
  EXPECT_EQ(std::memcmp(g_card_slots[0].image, blank_card().data(), kCardSize), 0);

  // After a finished card command, 0x01 without a deselect selects the pad.
  sio_write_register(kCtrl, kSelect);
  for (uint8_t b : std::vector<uint8_t>{0x81, 'S', 0, 0, 0, 0, 0, 0, 0, 0}) xfer(b);
  bool acked = false;
  xfer(0x01, &acked);
  EXPECT_TRUE(acked);
  // 0x41 is the ID of a digital pad, which proves that the pad answers and not the card selected
  // before it.
  EXPECT_EQ(xfer(0x42), 0x41);
  sio_write_register(kCtrl, 0);
}

// The port's rings: every routed byte, every acknowledge interrupt, and one record per card
// command with the bytes it carried and how it ended.
TEST_F(CardTest, TheTransactionRingKeepsEachCommandAndHowItEnded) {
  sio_trace_rings_start();
  const SioByteRecord* bytes = nullptr;
  const SioIrqRecord* irqs = nullptr;
  const CardTxnRecord* txns = nullptr;
  // The ring functions return running totals and not fill levels. The test notes them first, works
  // with differences, and finds a record by its total modulo the ring size, so earlier traffic
  // does not matter.
  const uint64_t bytes0 = sio_get_trace_ring(&bytes, nullptr), irqs0 = sio_get_irq_ring(&irqs, nullptr);
  const uint64_t closed0 = card_txn_ring(&txns, nullptr, nullptr);
  ASSERT_NE(bytes, nullptr);
  const uint32_t seq0 = sio_get_transfer_count();
  std::vector<bool> acks;
  // kSelectIrq in place of kSelect, because the interrupt ring is checked as well and needs the
  // port to raise one for each acknowledge.
  read_frame(5, &acks, kSelectIrq);
  ASSERT_EQ(card_txn_ring(&txns, nullptr, nullptr), closed0 + 1);
  const CardTxnRecord& read = txns[closed0 % kCardTxnRing];
  EXPECT_EQ(read.cmd, 'R');
  EXPECT_EQ(read.sector, 5);
  EXPECT_EQ(read.bytes, 140);
  EXPECT_EQ(read.tx[0], 0x81);
  EXPECT_EQ(read.rx[139], 'G');
  EXPECT_EQ(read.acks, 1);
  EXPECT_EQ(read.start_byte_seq, seq0);
  // The end is inclusive: 140 bytes starting at seq0 finish at seq0 + 139.
  EXPECT_EQ(read.end_byte_seq, seq0 + 139);
  EXPECT_STREQ(card_txn_reason_name(read.end_reason), "success");
  // A finished command is closed by its last byte, without waiting for the deselect.
  EXPECT_EQ(card_txn_open_record(), nullptr);
  // Every byte has its record at its sequence number; the acknowledged ones raised interrupts.
  EXPECT_EQ(sio_get_trace_ring(&bytes, nullptr), bytes0 + 140);
  EXPECT_EQ(bytes[(seq0 + 1) % kSioTraceRing].seq, seq0 + 1);
  EXPECT_EQ(bytes[(seq0 + 1) % kSioTraceRing].tx, 'R');
  EXPECT_EQ(bytes[(seq0 + 1) % kSioTraceRing].dev_post, kSioDeviceCard);
  const uint64_t acked = uint64_t(std::count(acks.begin(), acks.end(), true));
  EXPECT_EQ(sio_get_irq_ring(&irqs, nullptr), irqs0 + acked);
  EXPECT_EQ(irqs[irqs0 % kSioTraceRing].src, 1) << "the card";
  EXPECT_EQ(irqs[irqs0 % kSioTraceRing].byte_seq, seq0);
  // A write cut off by a deselect; the command open until then.
  sio_write_register(kCtrl, kSelect);
  for (uint8_t b : std::vector<uint8_t>{0x81, 'W', 0, 0, 0, 2, 1, 2, 3}) xfer(b);
  ASSERT_NE(card_txn_open_record(), nullptr);
  // The open record already counts its bytes: six of command and address, then three of data.
  EXPECT_EQ(card_txn_open_record()->bytes, 9);
  sio_write_register(kCtrl, 0);
  ASSERT_EQ(card_txn_ring(&txns, nullptr, nullptr), closed0 + 2);
  EXPECT_STREQ(card_txn_reason_name(txns[(closed0 + 1) % kCardTxnRing].end_reason), "abort_other");
  EXPECT_EQ(txns[(closed0 + 1) % kCardTxnRing].cmd, 'W');
  // A probe of the second slot deselected after its first byte.
  sio_write_register(kCtrl, kSelect | kSioCtrlSlot);
  xfer(0x81);
  sio_write_register(kCtrl, 0);
  // Even a single select byte makes a record of its own, so probes that go no further stay visible
  // in the ring.
  EXPECT_EQ(card_txn_ring(&txns, nullptr, nullptr), closed0 + 3);
}

TEST_F(CardTest, TrailerKeptAndWrittenBackOversizeTrailerRefused) {
  auto img = blank_card();
  // One extra byte after the image is the smallest trailer. The card has to carry it through a
  // save even though no callbacks are registered that know its meaning.
  img.push_back(0x5E);
  ASSERT_TRUE(write_file(card1, img.data(), img.size()));
  card_reload_files();
  ASSERT_EQ(card_is_present(0), 1);
  EXPECT_EQ(g_card_slots[0].trailer_length, 1);
  uint8_t data[kCardFrameSize] = {9};
  EXPECT_EQ(write_frame(3, data).back(), 'G');
  auto disk = file_bytes(card1);
  ASSERT_EQ(disk.size(), kCardSize + 1);
  EXPECT_EQ(disk.back(), 0x5E);

  // One byte over the limit. The card still loads, but it is marked read_error, because a save
  // could not write back the part it did not keep.
  img.resize(kCardSize + kCardTrailerMax + 1, 0x11);
  ASSERT_TRUE(write_file(card1, img.data(), img.size()));
  card_reload_files();
  EXPECT_EQ(card_is_present(0), 1);
  EXPECT_EQ(g_card_slots[0].read_error, 1);
  EXPECT_EQ(write_frame(3, data).back(), 'N');
  // Refused and not failed: the file keeps its full length, trailer included.
  EXPECT_EQ(card_last_save_result(0), -2);
  EXPECT_EQ(file_bytes(card1).size(), img.size());
}

// Card files as a player may have them: what loads (and how it is saved back), what is refused
// with its reason, and that a refused file is never written.
TEST_F(CardTest, CardFilesOfEveryKindLoadOrAreRefusedWithTheirReason) {
  // Builds a card file with a header: the signature at the start, zeros, a marker in the last
  // header byte, then the image. length must be greater than the signature's, or the marker would
  // overwrite it.
  auto with_header = [](const char* signature, size_t length, std::vector<uint8_t> image) {
    std::vector<uint8_t> f(length, 0);
    std::memcpy(f.data(), signature, std::strlen(signature));
    f[length - 1] = 0x77;  // the rest of the header is kept byte for byte
    f.insert(f.end(), image.begin(), image.end());
    return f;
  };
  std::vector<uint8_t> random(kCardSize);
  // A fixed seed gives the same bytes on every run, so whether the first frame happens to look
  // like a card cannot change between runs.
  uint32_t x = 12345;
  for (uint8_t& b : random) b = (uint8_t)((x = x * 1103515245u + 12345u) >> 16);
  auto bad_checksum = blank_card();
  // Flips one bit of the checksum byte, 0x0E ^ 0x40 = 0x4E, the value the message has to report.
  bad_checksum[127] ^= 0x40;
  auto long_trailer = blank_card();
  long_trailer.resize(kCardSize + kCardTrailerMax + 1, 0x11);
  auto gme_short = with_header("123-456-STD", 0xF40, blank_card());
  // The header stays whole and half the image goes: 3904 + 65536 = 69440 bytes, the length named
  // in the message.
  gme_short.resize(0xF40 + kCardSize / 2);
  // One file and its expected fate. A null line means that no message is looked for; toast must be
  // set wherever loads is false, since the refusal branch builds a string from it.
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    bool loads;
    uint32_t header;  // bytes in front of the image, written back on a save
    const char* line;
    const char* toast = nullptr;  // the refusal's toast, for a card left unplugged
  };
  const Case cases[] = {
      {"raw image", blank_card(), true, 0, nullptr},
      {".gme file", with_header("123-456-STD", 0xF40, blank_card()), true, 0xF40,
       "is a .gme card file (header \"123-456-STD\", 3,904 bytes); it is read and saved in that format"},
      {".mem file", with_header("VgsM", 64, blank_card()), true, 64, "is a .mem card file (header \"VgsM\", 64 bytes)"},
      {"trailer too long", long_trailer, true, 0,
       "holds more than 131072 bytes after the image, more than a mod's trailer may have; the card is used but never "
       "written"},
      {"random bytes", random, false, 0, "is not a memory-card image: its first frame does not begin with \"MC\"",
       "Memory card 1 unplugged: not a memory-card image"},
      {"bad header frame", bad_checksum, false, 0,
       "is not a memory-card image: its first frame's checksum byte is 4E, the frame gives 0E",
       "Memory card 1 unplugged: not a memory-card image"},
      {".psx file of one save", with_header("PSV", 256, random), false, 0,
       "is a .psx card file (header \"PSV\", 256 bytes) whose image is not a memory card",
       "Memory card 1 unplugged: not a memory-card image"},
      {".gme cut short", gme_short, false, 0,
       "is a .gme card file (header \"123-456-STD\", 3,904 bytes) cut short: 69440 bytes, where the header and the "
       "image take 134976", "Memory card 1 unplugged: the file is cut short"},
      {"short file", std::vector<uint8_t>(1000, 0), false, 0, "is 1000 bytes, shorter than the 131072 of a card image",
       "Memory card 1 unplugged: the file is cut short"},
  };
  std::vector<std::string> toasts;
  static std::vector<std::string>* s_toasts;
  s_toasts = &toasts;
  card_notice = [](const char* text) { s_toasts->push_back(text); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write_file(card1, c.file.data(), c.file.size()));
    toasts.clear();
    testing::internal::CaptureStderr();
    MemoryCardPaths paths = {nullptr, 1, nullptr, 0};
    card_load_files(dir.path().c_str(), &paths);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(card_is_present(0), c.loads ? 1 : 0);
    if (c.line) {
      EXPECT_NE(err.find(card1 + " " + c.line), std::string::npos) << err;
    }
    if (!c.loads) {
      EXPECT_NE(err.find("card 1 stays unplugged and the file is left as it is"), std::string::npos) << err;
      EXPECT_EQ(file_bytes(card1), c.file);
      // Compares the whole list, so a second toast for the same file fails as well.
      EXPECT_EQ(toasts, std::vector<std::string>{c.toast});
      continue;
    }
    // The card pages' probe sees the same card the loader does.
    MemoryCardInfo info;
    // The probe reads the file by itself, apart from the loaded slot, so both have to recognise
    // the same headers.
    ASSERT_EQ(card_probe_file(card1.c_str(), &info), 0);
    EXPECT_EQ(info.formatted, 1);
    EXPECT_EQ(info.used_entries, 0);
    // Two frames written: the card saves them in its own format, or tells once that it cannot.
    uint8_t data[kCardFrameSize] = {0x51};
    testing::internal::CaptureStderr();
    // Two frames and not one, because the second shows whether a card that cannot be saved repeats
    // its toast.
    const uint8_t first = write_frame(1, data).back(), second = write_frame(2, data).back();
    err = testing::internal::GetCapturedStderr();
    const auto disk = file_bytes(card1);
    // Of the files that load, the one with too long a trailer ends up here: it is readable but
    // must stay as it was on disk.
    if (g_card_slots[0].read_error) {
      EXPECT_EQ(first, 'N');
      EXPECT_EQ(second, 'N');
      EXPECT_EQ(disk, c.file);
      EXPECT_NE(err.find("card 1 (" + card1 + ") cannot keep what the game writes"), std::string::npos) << err;
      EXPECT_EQ(toasts, std::vector<std::string>{"Memory card 1 cannot be saved"}) << "one toast, not one a frame";
      continue;
    }
    EXPECT_EQ(first, 'G');
    EXPECT_EQ(second, 'G');
    EXPECT_TRUE(toasts.empty());
    ASSERT_EQ(disk.size(), c.file.size());
    // The header goes back as it was (but for the .gme header's directory copy, bytes 0x15-0x34).
    const uint32_t copy_from = c.header == 0xF40 ? 0x15 : c.header, copy_to = c.header == 0xF40 ? 0x35 : c.header;
    // For the formats other than .gme both bounds equal the header length, so this compares the
    // whole header and the next line an empty range.
    EXPECT_TRUE(std::equal(disk.begin(), disk.begin() + copy_from, c.file.begin()));
    EXPECT_TRUE(std::equal(disk.begin() + copy_to, disk.begin() + c.header, c.file.begin() + copy_to));
    EXPECT_EQ(disk[c.header + kCardFrameSize], 0x51);
    EXPECT_EQ(disk[c.header + 2 * kCardFrameSize], 0x51);
    if (c.header == 0xF40) {
      // The .gme header's copy of the directory frames' first bytes follows the image.
      EXPECT_EQ(std::memcmp(disk.data(), "123-456-STD", 11), 0);
      // Byte 0x15 + n holds the first byte of frame n: 'M' for frame 0, the 0x51 just written for
      // frames 1 and 2, and 0xA0 for frame 3, which is still a free entry.
      EXPECT_EQ(disk[0x15], 'M');
      EXPECT_EQ(disk[0x16], 0x51);
      EXPECT_EQ(disk[0x17], 0x51);
      EXPECT_EQ(disk[0x18], 0xA0);
      EXPECT_EQ(disk[0xF3F], 0x77);
    }
  }
  card_notice = nullptr;
}

int accept_trailer(int, const uint8_t*, const uint8_t*, int32_t) { return 0; }
int32_t write_trailer(int, const uint8_t*, uint8_t* out, uint32_t) {
  std::memcpy(out, "mod", 3);
  return 3;
}

TEST_F(CardTest, CallbacksRegisteredAfterLoadBlockSavingUntilReload) {
  card_set_trailer_callbacks(accept_trailer, write_trailer);
  EXPECT_EQ(card_trailer_callbacks_set(), 1);
  g_card_slots[0].dirty = 1;
  // The card was loaded before these callbacks existed, so they have not seen its trailer. Saving
  // now could replace bytes they never had the chance to read, hence the refusal.
  EXPECT_EQ(card_save_slot(0), -2);
  card_reload_files();
  EXPECT_EQ(card_save_slot(0), 0);
  const auto disk = file_bytes(card1);
  ASSERT_EQ(disk.size(), kCardSize + 3);
  EXPECT_EQ(std::memcmp(&disk[kCardSize], "mod", 3), 0);
  // Taken back because registration is global and not part of the slot.
  card_set_trailer_callbacks(nullptr, nullptr);
}

TEST_F(CardTest, ThirtyTwoTakenTemporaryNamesFailTheSave) {
  const auto before = file_bytes(card1);
  // The counter in the names only grows; occupy every name this process can try next.
  for (unsigned n = 1; n <= 4096; n++) {
    const std::string t = temporary_name(card1, (long)getpid(), n, TemporaryForm::kCounted);
    ASSERT_TRUE(write_file(t, "x"));
  }
  auto img = blank_card();
  // Makes the new image differ from the file, so that a save which went through would be noticed.
  img[0] = 'X';
  EXPECT_EQ(card_save_atomic(card1.c_str(), img.data(), nullptr, 0), -1);
  EXPECT_EQ(file_bytes(card1), before);
}

TEST_F(CardTest, KillBeforeRenameLeavesOldFileWhole) {
  const auto before = file_bytes(card1);
  // The save runs in a child process, because the kill has to end it for real: SIGKILL cannot be
  // caught, so no cleanup code gets to run, much as in a crash.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The hook is called once the temporary file is written and before it is renamed over the
    // card, the moment when both files exist.
    card_save_before_publish = [](const char*) { raise(SIGKILL); };
    uint8_t data[kCardFrameSize];
    std::memset(data, 0x77, sizeof data);
    card_write_frame(0, 0, data);
    card_flush(0);
    // Reached only if the hook never ran. The child then exits normally and WIFSIGNALED fails in
    // the parent.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(file_bytes(card1), before);
  // The killed writer's temporary ("<card>.tmp.<pid>.<n>") is removed when the cards are loaded
  // at the next start; files that only look like one (no pid, another file's name) stay.
  const std::string prefix = "card1.mcd.tmp." + std::to_string(pid) + ".";
  // Counts the names that begin with the prefix; rfind with position 0 matches at the start of the
  // name and nowhere else.
  auto left = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      n += e.path().filename().string().rfind(prefix, 0) == 0;
    return n;
  };
  EXPECT_EQ(left(), 1);
  // Each breaks the pattern in one way: a different naming form, no number where the pid belongs,
  // and two names that belong to other files although they carry the dead writer's pid.
  const std::string lookalikes[] = {".corvael-tmp.card1.mcd.x.0", "card1.mcd.tmp.x.1",
                                     "card1.mcd.bak.tmp." + std::to_string(pid) + ".1",
                                     "notes.tmp." + std::to_string(pid) + ".1"};
  for (const std::string& name : lookalikes) write_file(dir.file(name), std::string("mine"));
  MemoryCardPaths paths = {nullptr, 1, nullptr, 1};
  card_load_files(dir.path().c_str(), &paths);
  EXPECT_EQ(left(), 0);
  for (const std::string& name : lookalikes) EXPECT_TRUE(std::filesystem::exists(dir.file(name))) << name;
  EXPECT_EQ(file_bytes(card1), before);
}

TEST_F(CardTest, UnreadableCardFileIsNeverReplaced) {
  // A card file that exists but cannot be opened for reading (here: write-only for its owner)
  // must survive start-up untouched, with the card unplugged.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child reports by exit code, since a failed EXPECT in it would not reach the parent: 3 for
  // setuid, 4 for writing the file, 5 for a card that was loaded, 6 for changed contents.
  if (pid == 0) {
    // Root can read a file whatever its mode, so the child first gives up root. The folder is
    // opened to everyone before that, or the new user could not create the file in it.
    if (getuid() == 0) {
      chmod(dir.path().c_str(), 0777);
      if (setuid(65534) != 0) _exit(3);
    }
    const std::string path = dir.file("locked.mcd");
    std::vector<uint8_t> saves(kCardSize, 0x42);
    if (!write_file(path, saves.data(), saves.size())) _exit(4);
    chmod(path.c_str(), 0200);
    MemoryCardPaths paths = {path.c_str(), 1, nullptr, 0};
    card_load_files(nullptr, &paths);
    // Made readable again only after the load, so that the contents can be compared.
    chmod(path.c_str(), 0600);
    if (card_is_present(0)) _exit(5);
    if (file_bytes(path) != saves) _exit(6);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(CardTest, ShortFileNotLoadedAndByteAccessClipped) {
  ASSERT_TRUE(write_file(card1, std::string(1000, 'M')));
  card_reload_files();
  EXPECT_EQ(card_is_present(0), 0);
  // The reload above works on known paths; this goes through the start-up load, which creates
  // missing cards. A file that is too short must not count as missing, or a blank card would
  // overwrite it.
  MemoryCardPaths paths = {nullptr, 1, nullptr, 1};
  card_load_files(dir.path().c_str(), &paths);
  EXPECT_EQ(card_is_present(0), 0);
  EXPECT_EQ(file_bytes(card1).size(), 1000u);  // kept as it was

  uint8_t out[1000];
  // Slot 1 still has its card. Only 72 bytes remain from this offset, so 72 of the 1000 are
  // returned; starting exactly at the end gives 0, and so does slot 0, which has no card.
  EXPECT_EQ(card_read_bytes(1, kCardSize - 72, 1000, out), 72u);
  EXPECT_EQ(card_read_bytes(1, kCardSize, 10, out), 0u);
  EXPECT_EQ(card_read_bytes(0, 0, 10, out), 0u);
}

}  // namespace
