// DMA channel 3 against the real drive: a sector of the drive test disc is read, the guest asks
// for its data and the controller moves it into RAM one word per cycle as the clock advances.
// Covers the length taken from the drive, the transfer history records, a transfer left waiting
// when the data request goes off and the dirty marking of the written range.
#include <cstring>
#include <vector>

#include "../cdrom/drive_test_util.h"
#include "core/bus.h"

using namespace drive_test;

namespace {

constexpr uint32_t kDpcr = 0x1F8010F0, kDicr = 0x1F8010F4;
constexpr uint32_t kMadr3 = 0x1F8010B0, kBcr3 = 0x1F8010B4, kChcr3 = 0x1F8010B8;
constexpr uint32_t kDicrCd = (1u << 23) | (1u << 19);  // master enable + channel 3 enable

uint32_t ram32(uint32_t a) {
  uint32_t v;
  std::memcpy(&v, bus_ram_base() + a, 4);
  return v;
}

bool page_dirty(uint32_t page) { return (g_mem.dirty_pages[page >> 5] >> (page & 31)) & 1; }

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The last history record filed (the ring slot of the newest sequence number).
const CdromDmaHistoryRecord& last_history() {
  const CdromDmaHistoryRecord* ring = nullptr;
  const uint64_t seq = dma_cdrom_history_get(&ring);
  EXPECT_GT(seq, 0u);
  return ring[(seq - 1) & (kCdromHistorySize - 1)];
}

class DmaCdromTest : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    img_ = new DiscImage();
    disc_image_init(img_);
    ASSERT_TRUE(disc_image_open(img_, fixture("disc.cue")));
    IsoDirEntry e;
    ASSERT_TRUE(iso9660_find_entry(img_, "BIG.BIN", &e));
    big_lba_ = e.extent;
  }
  void TearDown() override {
    disc_image_destroy(img_);
    delete img_;
    DriveTest::TearDown();
  }

  // Setmode, Setloc, ReadN; runs to the first sector's INT1, acknowledges it and sets the data
  // request so that the sector sits in the data FIFO.
  void ready_sector(uint8_t mode, uint32_t lba) {
    const uint32_t x = lba + 150;
    exec(0x0E, {mode});
    exec(0x02, {cdrom_bcd(int32_t(x / 4500)), cdrom_bcd(int32_t(x / 75 % 60)),
                cdrom_bcd(int32_t(x % 75))});
    command(0x06);
    settle();
    ASSERT_EQ(irq_flag(), 3);
    ack();
    ASSERT_EQ(wait_flag(2 * kCdSectorCycles1x, 1024), 1);
    ack();
    cd_w(0, 0);
    cd_w(3, 0x80);
    ASSERT_GT(g_cdrom.fifo.size, 0);
  }

  // Enables channel 3 and its interrupt, clears I_STAT and the dirty bitmap, then starts a
  // transfer to RAM as a guest would (the clock brought up to date first, as the bus does).
  void start_dma(uint32_t address, uint32_t bcr, uint32_t chcr = 0x11000000) {
    sched_flush_io_cycles();
    dma_write_register32(kDpcr, 0x0000B000);
    dma_write_register32(kDicr, kDicrCd);
    g_irq.i_stat = 0;
    std::memset(g_mem.dirty_pages, 0, sizeof g_mem.dirty_pages);
    dma_write_register32(kMadr3, address);
    dma_write_register32(kBcr3, bcr);
    dma_write_register32(kChcr3, chcr);
  }

  std::vector<uint8_t> user(uint32_t lba) {
    std::vector<uint8_t> out(2048);
    EXPECT_TRUE(disc_image_read_user(img_, lba, out.data()));
    return out;
  }
  std::vector<uint8_t> raw_2340(uint32_t lba) {
    uint8_t raw[2352];
    EXPECT_TRUE(disc_image_read_raw(img_, lba, raw));
    return std::vector<uint8_t>(raw + 12, raw + 2352);
  }
  std::vector<uint8_t> ram_bytes(uint32_t a, uint32_t n) {
    return std::vector<uint8_t>(bus_ram_base() + a, bus_ram_base() + a + n);
  }

  DiscImage* img_ = nullptr;
  uint32_t big_lba_ = 0;
};

}  // namespace

// A BCR low half of 0 takes the drive's count: a whole 2048-byte sector is 512 words, a whole
// 2340-byte sector 585, and a block count in the high half does not multiply it.
TEST_F(DmaCdromTest, ZeroBlockSizeTakesTheWordCountFromTheDrive) {
  struct Case {
    uint8_t mode;
    uint32_t bcr, chcr, words;
    bool raw;
  } cases[] = {
      {0x80, 0x00000000, 0x11000000, 512, false},
      {0xA0, 0x00000000, 0x11000000, 585, true},
      {0x80, 0x00030000, 0x11000200, 512, false},  // block mode, 3 blocks of "0"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode 0x" << std::hex << int(c.mode) << " bcr 0x" << c.bcr);
    mount(fixture("disc.cue").c_str());
    ready_sector(c.mode, big_lba_ + 3);
    EXPECT_EQ(cdrom_dma_length_words(), c.words);
    const uint32_t base = 0x40000;
    start_dma(base, c.bcr, c.chcr);
    EXPECT_TRUE(dma_cdrom_active());
    run(c.words + 64);
    EXPECT_FALSE(dma_cdrom_active());
    EXPECT_EQ(dma_read_register(kChcr3) & 0x11000000u, 0u);
    EXPECT_EQ(dma_read_register(kMadr3), base + 4 * c.words);
    EXPECT_EQ(ram_bytes(base, 4 * c.words), c.raw ? raw_2340(big_lba_ + 3) : user(big_lba_ + 3));
    EXPECT_EQ(ram32(base + 4 * c.words), 0u);  // nothing beyond the drive's count
    const CdromDmaHistoryRecord& h = last_history();
    EXPECT_EQ(h.requested_words, c.words);
    EXPECT_EQ(h.moved_words, c.words);
    EXPECT_EQ(h.completed, 1);
  }
}

// One word per cycle granted; the completion sets the DICR flag and raises the DMA interrupt;
// the pages written (and only those) are marked dirty so that code loaded there is checked again.
TEST_F(DmaCdromTest, SectorTransferCompletesAndMarksTheWrittenPagesDirty) {
  ready_sector(0x80, big_lba_);
  const uint32_t base = 0x30E00;  // 2,048 bytes across the page boundary at 0x31000
  start_dma(base, 0);
  run(511);
  EXPECT_TRUE(dma_cdrom_active());
  EXPECT_EQ(dma_read_register(kMadr3), base + 4 * 511);
  EXPECT_EQ(g_irq.i_stat & 8, 0u);
  run(1);
  EXPECT_FALSE(dma_cdrom_active());
  EXPECT_EQ(dma_read_register(kMadr3), base + 2048);
  EXPECT_EQ(dma_read_register(kChcr3), 0u);
  EXPECT_EQ(dma_read_register(kDicr), 0x80000000u | (1u << 27) | kDicrCd);
  EXPECT_EQ(g_irq.i_stat & 8, 8u);
  EXPECT_EQ(ram_bytes(base, 2048), user(big_lba_));
  EXPECT_TRUE(page_dirty(0x30));
  EXPECT_TRUE(page_dirty(0x31));
  EXPECT_FALSE(page_dirty(0x2F));
  EXPECT_FALSE(page_dirty(0x32));
}

// A 600-word transfer spans two sectors: the first 512 words come from the sector in the FIFO,
// the transfer waits for the next one and takes 88 words of it. The record keeps words 0-15 and
// 584-599 and what the registers and the drive showed at open and close.
TEST_F(DmaCdromTest, SixHundredWordHistoryRecord) {
  ready_sector(0x80, big_lba_ + 10);
  const uint32_t base = 0x50000;
  start_dma(base, 600);
  run(kCdSectorCycles1x);
  ASSERT_FALSE(dma_cdrom_active());
  const std::vector<uint8_t> a = user(big_lba_ + 10), b = user(big_lba_ + 11);
  std::vector<uint8_t> want(a);
  want.insert(want.end(), b.begin(), b.begin() + 352);
  EXPECT_EQ(ram_bytes(base, 2400), want);

  const CdromDmaHistoryRecord* ring = nullptr;
  ASSERT_EQ(dma_cdrom_history_get(&ring), 1u);
  const CdromDmaHistoryRecord& h = ring[0];
  EXPECT_EQ(h.seq, 0u);
  EXPECT_EQ(h.completed, 1);
  EXPECT_EQ(h.requested_words, 600u);
  EXPECT_EQ(h.moved_words, 600u);
  EXPECT_EQ(h.start_addr, base);
  EXPECT_EQ(h.final_addr, base + 2400);
  EXPECT_EQ(h.bcr, 600u);
  EXPECT_EQ(h.chcr, 0x01000000u);  // trigger already cleared when the record opens
  EXPECT_EQ(h.dpcr, 0x0000B000u);
  EXPECT_EQ(h.dicr_start, kDicrCd);
  // The record is filed as the last word lands, just before the completion raises the flag.
  EXPECT_EQ(h.dicr_end, kDicrCd);
  EXPECT_EQ(h.i_stat_start & 8, 0u);
  EXPECT_EQ(h.i_stat_end & 8, 0u);
  EXPECT_EQ(dma_read_register(kDicr), 0x80000000u | (1u << 27) | kDicrCd);
  EXPECT_EQ(h.lba, int32_t(big_lba_ + 10));
  EXPECT_EQ(h.sector_size, 2048);
  EXPECT_EQ(h.mode, 0x80);
  EXPECT_EQ(h.sector_read_pos_start, 0);
  EXPECT_EQ(h.sector_available_start, 1);
  EXPECT_EQ(h.sector_read_pos_end, 352);
  EXPECT_EQ(h.sector_available_end, 1);
  EXPECT_EQ(h.first_count, 16);
  EXPECT_EQ(h.last_count, 16);
  for (uint32_t i = 0; i < 16; ++i) {
    EXPECT_EQ(h.first_words[i], le32(a.data() + 4 * i)) << "first word " << i;
    EXPECT_EQ(h.last_words[i], le32(b.data() + 4 * (72 + i))) << "last word " << i;  // 584 + i
  }
}

// With the data request off the drive serves no word: the transfer waits without asking the
// scheduler for steps, a second start changes nothing, and the guest's stop files the record
// as not completed, with no flag and no interrupt. Asking for data again moves nothing more.
TEST_F(DmaCdromTest, TransferWaitsWhileTheDataRequestIsOffAndStopFilesItUncompleted) {
  ready_sector(0x80, big_lba_ + 20);
  const uint32_t base = 0x60000;
  start_dma(base, 0);
  run(100);
  EXPECT_EQ(dma_read_register(kMadr3), base + 400);
  cd_w(0, 0);
  cd_w(3, 0x00);  // data request off: the FIFO is dropped
  EXPECT_FALSE(cdrom_dma_ready());
  EXPECT_EQ(dma_next_event(), 0xFFFFFFFFu);
  run(5000);
  EXPECT_TRUE(dma_cdrom_active());
  EXPECT_EQ(dma_read_register(kMadr3), base + 400);
  EXPECT_EQ(ram32(base + 400), 0u);
  EXPECT_TRUE(dma_cdrom_history_is_open());

  dma_write_register32(kChcr3, 0x11000000);  // restart while in flight: ignored
  EXPECT_EQ(g_dma.cdrom.remaining, 412u);
  EXPECT_EQ(dma_cdrom_history_get(nullptr), 1u);

  dma_write_register32(kChcr3, 0);
  EXPECT_FALSE(dma_cdrom_active());
  EXPECT_FALSE(dma_cdrom_history_is_open());
  const CdromDmaHistoryRecord& h = last_history();
  EXPECT_EQ(h.completed, 0);
  EXPECT_EQ(h.requested_words, 512u);
  EXPECT_EQ(h.moved_words, 100u);
  EXPECT_EQ(h.final_addr, base + 400);
  EXPECT_EQ(dma_read_register(kDicr), kDicrCd);  // no flag, no master
  EXPECT_EQ(g_irq.i_stat & 8, 0u);

  cd_w(3, 0x80);
  run(5000);
  EXPECT_EQ(ram32(base + 400), 0u);
  EXPECT_EQ(dma_read_register(kMadr3), base + 400);
}
