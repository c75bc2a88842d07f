// DMA controller: registers, channel transfers, completion timing, interrupts, the display-list
// walker and the state blob, driven through the register interface as the bus does.
#include <cstring>
#include <string>
#include <vector>

#include "clock/dma.h"
#include "clock/mdec.h"
#include "clock_fixture.h"
#include "core/bus.h"
#include "gpu/gpu.h"
#include "spu_sio/spu.h"

namespace {

constexpr uint32_t kDpcr = 0x1F8010F0, kDicr = 0x1F8010F4;
constexpr uint32_t madr(uint32_t n) { return 0x1F801080 + 16 * n; }
constexpr uint32_t bcr(uint32_t n) { return madr(n) + 4; }
constexpr uint32_t chcr(uint32_t n) { return madr(n) + 8; }

uint32_t ram32(uint32_t a) {
  uint32_t v;
  std::memcpy(&v, bus_ram_base() + a, 4);
  return v;
}
void poke32(uint32_t a, uint32_t v) { std::memcpy(bus_ram_base() + a, &v, 4); }

void enable_all() { dma_write_register32(kDpcr, 0x08888888); }

class DmaTest : public ClockTest {
 protected:
  void SetUp() override {
    ClockTest::SetUp();
    bus_reset_all();
    gpu_reset(1);
    spu_reset();
    mdec_init();
    dma_reset();
  }
};

TEST_F(DmaTest, ResetDisablesEveryChannel) {
  EXPECT_EQ(dma_read_register(kDpcr), 0x07654321u);
  EXPECT_EQ(dma_read_register(kDicr), 0u);
  dma_write_register32(bcr(6), 4);
  dma_write_register32(madr(6), 0x1000);
  dma_write_register32(chcr(6), 0x11000002);
  // Not enabled: nothing moves and the start bit stays set.
  EXPECT_EQ(ram32(0x1000), 0u);
  EXPECT_EQ(dma_read_register(chcr(6)), 0x11000002u);
}

TEST_F(DmaTest, OrderingTableClear) {
  enable_all();
  dma_write_register32(madr(6), 0x1000);
  dma_write_register32(bcr(6), 4);
  dma_write_register32(chcr(6), 0x11000002);
  EXPECT_EQ(ram32(0x1000), 0xFFCu);
  EXPECT_EQ(ram32(0xFFC), 0xFF8u);
  EXPECT_EQ(ram32(0xFF8), 0xFF4u);
  EXPECT_EQ(ram32(0xFF4), 0xFFFFFFu);
  EXPECT_EQ(ram32(0xFF0), 0u);
  EXPECT_EQ(dma_read_register(madr(6)), 0x1000u);  // left unchanged
  EXPECT_EQ(dma_read_register(chcr(6)) & (1u << 24), 0u);
}

TEST_F(DmaTest, OrderingTableMarksTheWrittenPagesDirty) {
  enable_all();
  std::memset(g_mem.dirty_pages, 0, sizeof g_mem.dirty_pages);
  dma_write_register32(madr(6), 0x30004);  // the table runs backwards across a page boundary
  dma_write_register32(bcr(6), 4);
  dma_write_register32(chcr(6), 0x11000002);
  auto dirty = [](uint32_t page) { return (g_mem.dirty_pages[page >> 5] >> (page & 31)) & 1; };
  EXPECT_TRUE(dirty(0x30));
  EXPECT_TRUE(dirty(0x2F));
  EXPECT_FALSE(dirty(0x31));
}

TEST_F(DmaTest, DicrFlagsAcknowledgeAndMaster) {
  enable_all();
  dma_write_register32(kDicr, (1u << 23) | (1u << 22));  // master + channel 6 enable
  const uint32_t irq_before = g_irq.i_stat;
  dma_write_register32(bcr(6), 1);
  dma_write_register32(chcr(6), 0x11000002);
  EXPECT_EQ(dma_read_register(kDicr), 0x80000000u | (1u << 30) | (1u << 23) | (1u << 22));
  EXPECT_TRUE(g_irq.i_stat & (1u << kIrqDma));
  g_irq.i_stat = irq_before;
  // A second completion with the flag still set raises nothing.
  dma_write_register32(chcr(6), 0x11000002);
  EXPECT_FALSE(g_irq.i_stat & (1u << kIrqDma));
  // Writing 1 to the flag clears it; bit 31 is never stored.
  dma_write_register32(kDicr, 0x80000000u | (1u << 30) | (1u << 23) | (1u << 22));
  EXPECT_EQ(dma_read_register(kDicr), (1u << 23) | (1u << 22));
  // Force bit: raises once when the master flag rises, not again while it stays.
  dma_write_register32(kDicr, 0x8000);
  EXPECT_TRUE(g_irq.i_stat & (1u << kIrqDma));
  g_irq.i_stat = irq_before;
  dma_write_register32(kDicr, 0x8000);
  EXPECT_FALSE(g_irq.i_stat & (1u << kIrqDma));
  EXPECT_EQ(dma_read_register(kDicr), 0x80008000u);
}

TEST_F(DmaTest, GpuBlockMovesAtOnceAndCompletesLater) {
  enable_all();
  for (uint32_t i = 0; i < 256; ++i) poke32(0x2000 + 4 * i, 0);  // GP0 NOPs
  dma_write_register32(madr(2), 0x2000);
  dma_write_register32(bcr(2), 0x00100010);
  dma_write_register32(chcr(2), 0x01000201);
  EXPECT_EQ(dma_read_register(madr(2)), 0x2000u + 1024);
  EXPECT_EQ(dma_read_register(bcr(2)), 0x10u);  // the block count ran down
  // 0110h clocks per 100h words, the first request's 104 cycles and 10 per block handed over.
  EXPECT_EQ(dma_next_event(), 272u + 104 + 16 * 10);
  dma_step(272 + 104 + 16 * 10 - 1);
  EXPECT_TRUE(dma_read_register(chcr(2)) & (1u << 24));
  dma_step(1);
  EXPECT_FALSE(dma_read_register(chcr(2)) & (1u << 24));
  EXPECT_EQ(dma_next_event(), 0xFFFFFFFFu);
}

TEST_F(DmaTest, SpuCompletionDelay) {
  enable_all();
  struct Case { uint32_t bcr, cycles; };
  for (Case c : {Case{16, 768}, Case{0, 3145728}}) {
    dma_write_register32(madr(4), 0x4000);
    dma_write_register32(bcr(4), c.bcr);
    dma_write_register32(chcr(4), 0x11000001);
    EXPECT_EQ(dma_next_event(), c.cycles) << c.bcr;
    dma_step(c.cycles - 1);
    EXPECT_TRUE(dma_read_register(chcr(4)) & (1u << 24));
    dma_step(1);
    EXPECT_FALSE(dma_read_register(chcr(4)) & (1u << 24));
  }
}

TEST_F(DmaTest, StopClearsTimerWithoutCompletion) {
  enable_all();
  dma_write_register32(kDicr, (1u << 23) | (1u << 20));
  dma_write_register32(bcr(4), 16);
  dma_write_register32(chcr(4), 0x11000001);
  dma_write_register32(chcr(4), 0x00000001);
  dma_step(10000);
  EXPECT_EQ(dma_read_register(kDicr) & 0x7F000000, 0u);
  EXPECT_EQ(dma_next_event(), 0xFFFFFFFFu);
}

TEST_F(DmaTest, InsaneBlockLengthStops) {
  enable_all();
  dma_write_register32(bcr(4), 0x10000100);  // 0x100 words x 0x1000 blocks
  EXPECT_EXIT(dma_write_register32(chcr(4), 0x01000201), ::testing::ExitedWithCode(1),
              "DMA ch4 insane transfer length 0x100000 words");
}

TEST_F(DmaTest, CdromFromRamIsCancelledSilently) {
  enable_all();
  dma_write_register32(kDicr, (1u << 23) | (1u << 19));
  dma_write_register32(chcr(3), 0x11000001);
  EXPECT_EQ(dma_read_register(chcr(3)), 0x00000001u);
  EXPECT_EQ(dma_read_register(kDicr) & 0xFF000000, 0u);
}

TEST_F(DmaTest, TraceRecordsStartsCompletionsAndWrites) {
  enable_all();
  const DmaTraceRecord* ring = nullptr;
  dma_write_register32(bcr(6), 2);
  dma_write_register32(chcr(6), 0x11000002);
  dma_write_register32(kDicr, 0);
  ASSERT_EQ(dma_trace_get(&ring), 3u);
  EXPECT_EQ(ring[0].kind, uint32_t('S'));
  EXPECT_EQ(ring[0].words, 2u);
  EXPECT_EQ(ring[1].kind, uint32_t('C'));
  EXPECT_EQ(ring[2].kind, uint32_t('W'));
  EXPECT_EQ(ring[2].ch, -1);
  EXPECT_EQ(ring[2].reg, 0x1F8010F4u);
}

// A reset leaves both rings as zero as they started, whether they were partly filled or wrapped
// (the clear only zeroes the records written since the last one).
TEST_F(DmaTest, ResetZeroesTheTraceAndHistoryRingsFilledOrWrapped) {
  for (const uint32_t n : {5u, kDmaTraceSize + 3u}) {
    for (uint32_t i = 0; i < n; ++i) dma_trace_record('S', 2, i + 1, 0, 0);
    for (uint32_t i = 0; i < n % kCdromHistorySize + (n > 5 ? kCdromHistorySize : 0); ++i) {
      dma_cdrom_history_open();
      dma_cdrom_history_close(0x100, 1);
    }
    dma_reset();
    const DmaTraceRecord* ring = nullptr;
    const CdromDmaHistoryRecord* history = nullptr;
    ASSERT_EQ(dma_trace_get(&ring), 0u);
    ASSERT_EQ(dma_cdrom_history_get(&history), 0u);
    const std::vector<uint8_t> zero(sizeof(DmaTraceRecord) * kDmaTraceSize, 0);
    EXPECT_EQ(std::memcmp(ring, zero.data(), sizeof(DmaTraceRecord) * kDmaTraceSize), 0) << n;
    const std::vector<uint8_t> zero_h(sizeof(CdromDmaHistoryRecord) * kCdromHistorySize, 0);
    EXPECT_EQ(std::memcmp(history, zero_h.data(), zero_h.size()), 0) << n;
  }
}

TEST_F(DmaTest, InjectRefusesBadInput) {
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(dma_inject_cdrom_block(0x1002, data, 8, 1), 0);
  EXPECT_EQ(dma_inject_cdrom_block(0x1000, data, 6, 1), 0);
  EXPECT_EQ(dma_inject_cdrom_block(0x1000, nullptr, 8, 1), 0);
  EXPECT_EQ(dma_inject_cdrom_block(0x1FFFFC, data, 8, 1), 0);
  EXPECT_EQ(dma_inject_cdrom_block(0x1000, data, 8, 7), 1);
  EXPECT_EQ(ram32(0x1004), 0x08070605u);
  int32_t id;
  uint32_t a, size;
  dma_get_load_record(dma_load_record_count() - 1, &id, &a, &size);
  EXPECT_EQ(id, 7);
  EXPECT_EQ(a, 0x1000u);
  EXPECT_EQ(size, 8u);
  dma_get_load_record(dma_load_record_count(), &id, &a, &size);
  EXPECT_EQ(id, -1);
}

// ---- Walker, with a recording sink over a small word array ----
struct ListRam {
  std::vector<uint32_t> mem = std::vector<uint32_t>(0x1000);
  std::vector<std::pair<uint32_t, uint32_t>> words;  // (cycle, word)
  uint32_t cycle = 0, headers_at = 0, node_zero_calls = 0;
  int done = -1;
};
uint32_t lr_read(void* c, uint32_t a) { return static_cast<ListRam*>(c)->mem[(a & 0x3FFF) / 4]; }
void lr_word(void* c, uint32_t, uint32_t w) {
  auto* r = static_cast<ListRam*>(c);
  r->words.push_back({r->cycle, w});
}
bool lr_node(void* c, uint32_t, uint32_t n) {
  if (n == 0) static_cast<ListRam*>(c)->node_zero_calls++;
  return true;
}
void lr_done(void* c, int e) { static_cast<ListRam*>(c)->done = e; }
const GpuListOps kRecOps = {nullptr, lr_read, nullptr, lr_node, lr_word, lr_done};

TEST(GpuListWalker, OneWordPerCycle) {
  ListRam r;
  r.mem[0x800 / 4] = 0x03001000;
  r.mem[0x804 / 4] = 0xA;
  r.mem[0x808 / 4] = 0xB;
  r.mem[0x80C / 4] = 0xC;
  r.mem[0x1000 / 4] = 0x00FFFFFF;
  GpuListWalker w;
  gpu_list_walker_init(&w, 0x800, 0x40000);
  for (r.cycle = 1; w.active && r.cycle < 20; ++r.cycle) gpu_list_walker_step(&w, 1, &kRecOps, &r);
  ASSERT_EQ(r.words.size(), 3u);
  EXPECT_EQ(r.words[0], std::make_pair(2u, 0xAu));
  EXPECT_EQ(r.words[2], std::make_pair(4u, 0xCu));
  EXPECT_EQ(r.cycle, 6u);  // last header read in cycle 5
  EXPECT_EQ(r.done, 0);
  EXPECT_EQ(w.words, 5u);
  // The same list in one big step.
  ListRam r2 = r;
  r2.words.clear();
  gpu_list_walker_init(&w, 0x800, 0x40000);
  gpu_list_walker_step(&w, 1000, &kRecOps, &r2);
  EXPECT_EQ(r2.words.size(), 3u);
  EXPECT_FALSE(w.active);
}

TEST(GpuListWalker, EndMarkerOnlyAndNodeLimit) {
  ListRam r;
  r.mem[0] = 0x00FFFFFF;
  GpuListWalker w;
  gpu_list_walker_init(&w, 0, 0x40000);
  gpu_list_walker_step(&w, 1, &kRecOps, &r);
  EXPECT_FALSE(w.active);
  EXPECT_EQ(w.write_seq, 0u);
  EXPECT_EQ(r.node_zero_calls, 1u);
  // A node that links to itself fails after the limit.
  r.mem[0] = 0x00000000;
  r.done = -1;
  gpu_list_walker_init(&w, 0, 100);
  gpu_list_walker_step(&w, 0xFFFFFFFFu, &kRecOps, &r);
  EXPECT_EQ(r.done, 1);
  EXPECT_EQ(w.nodes, 100u);
}

TEST_F(DmaTest, LinkedListEndMarkerCostsOneCycle) {
  enable_all();
  poke32(0x3000, 0x00FFFFFF);
  dma_write_register32(madr(2), 0x3000);
  const uint64_t t0 = sched_now();
  dma_write_register32(chcr(2), 0x01000401);
  EXPECT_EQ(sched_now() - t0, 1u);
  EXPECT_EQ(dma_read_register(madr(2)), 0xFFFFFFu);
  EXPECT_FALSE(dma_read_register(chcr(2)) & (1u << 24));
  EXPECT_FALSE(dma_gpu_transfer_active());
}

// ---- State blob ----
TEST_F(DmaTest, BlobRoundTripAndRefusals) {
  enable_all();
  dma_write_register32(kDicr, 0x00FF0000);
  dma_write_register32(bcr(4), 16);
  dma_write_register32(chcr(4), 0x11000001);
  ASSERT_EQ(dma_state_size(), 253u);
  std::vector<uint8_t> a(253), b(253);
  dma_save_state(a.data());
  EXPECT_EQ(a[84] | a[85] << 8 | a[86] << 16 | a[87] << 24, 0x08888888);
  dma_reset();
  ASSERT_EQ(dma_load_state(a.data(), 253), 1);
  dma_save_state(b.data());
  EXPECT_EQ(a, b);
  EXPECT_EQ(dma_next_event(), 768u);

  // Refused blobs change nothing.
  std::vector<uint8_t> bad = a;
  bad[4] ^= 0xFF;  // channel 0 BCR differs, so an applied blob would show
  for (uint32_t len : {252u, 254u}) {
    std::vector<uint8_t> sized(len, 0);
    std::memcpy(sized.data(), bad.data(), len < 253 ? len : 253);
    EXPECT_EQ(dma_load_state(sized.data(), len), 0);
  }
  std::vector<uint8_t> state4 = bad;
  state4[147] = 4;  // walker state
  EXPECT_EQ(dma_load_state(state4.data(), 253), 0);
  std::vector<uint8_t> index = bad;
  index[150 + 16] = 5;  // walker index 5 with count 0
  EXPECT_EQ(dma_load_state(index.data(), 253), 0);
  EXPECT_EQ(dma_load_state(nullptr, 253), 0);
  dma_save_state(b.data());
  EXPECT_EQ(a, b);
}

// Blobs whose counts no channel can hold are refused with a reason before anything changes;
// a burst of 2^32 words taken over would make the next step move them all at once.
TEST_F(DmaTest, BlobCountsBeyondTheChannelAreRefused) {
  enable_all();
  std::vector<uint8_t> good(253), after(253);
  dma_save_state(good.data());
  auto put32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); };
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
  } cases[] = {
      {"MDEC-in length and remaining near 2^32", 94, 0xFFFFFFFFu},
      {"MDEC-out longer than RAM", 110 + 2, 0x200000u / 4 + 1},
      {"CD-ROM start outside RAM", 128 + 14, 0x00200000u},
      {"CD-ROM start not a word address", 128 + 14, 0x1002u},
      {"walker next beyond 24 bits", 150 + 8, 0x01000000u},
      {"timer words beyond any transfer", 190 + 1, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    bad[0] ^= 0x10;  // channel 0 MADR differs, so an applied blob would show
    put32(bad, c.at, c.value);
    if (c.at == 94) {
      bad[92] = 1;  // active MDEC-in transfer, everything near 2^32
      put32(bad, 98, 0xFFFFFFFFu);
      put32(bad, 102, 0xFFFFFFFFu);
      put32(bad, 8, 0x01000201);
    }
    std::string reason;
    EXPECT_EQ(dma_load_state(bad.data(), 253, &reason), 0) << c.what;
    EXPECT_FALSE(reason.empty()) << c.what;
    dma_save_state(after.data());
    EXPECT_EQ(after, good) << c.what;
  }
  std::string reason;
  EXPECT_EQ(dma_load_state(good.data(), 252, &reason), 0);
  EXPECT_NE(reason.find("253"), std::string::npos) << reason;
}

// A running walker only stands where its own steps leave it. One inside a node of no words, or
// at the end of its words, would step past the node, and the blob the controller then writes
// would itself be refused: refused on load, with a reason, and nothing changes.
TEST_F(DmaTest, WalkerPositionsTheWalkCannotReachAreRefused) {
  enable_all();
  std::vector<uint8_t> good(253), after(253);
  dma_save_state(good.data());
  auto put32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); };
  struct Case {
    const char* what;
    uint8_t state;
    uint32_t count, index;
    bool loads;
  } cases[] = {
      {"node start of a node without words", 2, 0, 0, false},
      {"data words of a node without words", 3, 0, 0, false},
      {"data words at their end", 3, 4, 4, false},
      {"running without a state", 0, 4, 0, false},
      {"node start", 2, 4, 0, true},
      {"last data word", 3, 4, 3, true},
      {"header next after a finished node", 1, 4, 4, true},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> blob = good;
    put32(blob, 24 + 8, 0x01000401);  // channel 2 started in linked-list mode
    blob[146] = 1;                    // walker running
    blob[147] = c.state;
    put32(blob, 150 + 12, c.count);
    put32(blob, 150 + 16, c.index);
    put32(blob, 150 + 20, 1);        // countdown
    put32(blob, 150 + 28, 0x40000);  // node limit
    std::string reason;
    const int loaded = dma_load_state(blob.data(), 253, &reason);
    EXPECT_EQ(loaded, c.loads ? 1 : 0) << c.what << ": " << reason;
    if (c.loads) {
      // RAM is zero: the walk goes on through headers of no words and stays running.
      dma_step(64);
      dma_save_state(after.data());
      EXPECT_EQ(dma_load_state(after.data(), 253, &reason), 1) << c.what << ": " << reason;
      ASSERT_EQ(dma_load_state(good.data(), 253), 1);
    } else {
      EXPECT_FALSE(reason.empty()) << c.what;
      dma_save_state(after.data());
      EXPECT_EQ(after, good) << c.what;
    }
  }
}

// An accepted transfer with nothing left stops on the step-back path as on the others.
TEST_F(DmaTest, StepBackMdecInputWithNothingLeftStaysStopped) {
  enable_all();
  std::vector<uint8_t> blob(253);
  dma_save_state(blob.data());
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&blob[at], &v, 4); };
  put32(0, 0x1000);       // channel 0 MADR
  put32(8, 0x01000203);   // started, from RAM, step back, block mode
  blob[92] = 1;           // MDEC-in active
  blob[93] = 1;
  put32(94, 4);           // length 4, remaining 0
  put32(98, 0);
  ASSERT_EQ(dma_load_state(blob.data(), 253), 1);
  dma_step(100);
  std::vector<uint8_t> after(253);
  dma_save_state(after.data());
  uint32_t remaining;
  std::memcpy(&remaining, &after[98], 4);
  EXPECT_EQ(remaining, 0u);
  EXPECT_EQ(after[0] | after[1] << 8, 0x1000);  // MADR did not move
}

}  // namespace
