// Memory map decoding, allocators, page tracking and the bus store side effects.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core_fixture.h"

using BusTest = CoreFixture;

TEST_F(BusTest, RamMirrorsAndSegmentsFoldOntoOneByte) {
  bus_ram_base()[0x10] = 0x5A;
  EXPECT_EQ(mem_read8(0xA0000010), 0x5A);
  EXPECT_EQ(mem_read8(0x80000010), 0x5A);
  EXPECT_EQ(mem_read8(0x00000010), 0x5A);
  bus_ram_base()[0] = 0x11;
  bus_ram_base()[0x200000] = 0x22;
  EXPECT_EQ(mem_read8(0x80200000), 0x11);  // 2 MiB: four mirrors in the 8 MiB area
  EXPECT_EQ(mem_read8(0x80600000), 0x11);
  ram_set_8mb_mode(1);
  ram_apply_size_mode();
  EXPECT_EQ(mem_read8(0x80200000), 0x22);
  EXPECT_EQ(ram_dirty_bitmap_words(), 64u);
  ram_8mb_mode_clear();
  ram_apply_size_mode();
  EXPECT_EQ(ram_dirty_bitmap_words(), 16u);
}

TEST_F(BusTest, ScratchpadRomAndUnbackedRegions) {
  mem_write32(0x1F800010, 0xCAFEBABE);
  EXPECT_EQ(bus_scratchpad_base()[0x10], 0xBE);
  EXPECT_EQ(mem_read32(0x9F800010), 0xCAFEBABEu);  // KSEG0 view of the scratchpad
  bus_rom_base()[0x100] = 0x77;
  EXPECT_EQ(mem_read8(0xBFC00100), 0x77);
  EXPECT_EQ(mem_read8(0x9FC00100), 0x77);
  EXPECT_EQ(mem_read8(0x1FC80100), 0);  // past the 512 KiB ROM
  mem_write8(0xBFC00100, 0x00);         // ROM is read-only
  EXPECT_EQ(bus_rom_base()[0x100], 0x77);
  EXPECT_EQ(mem_read32(0x81000000), 0u);
  // EXP1 beyond the allocated prefix reads as all ones.
  EXPECT_EQ(mem_read8(0x1F000000), 0xFF);
  EXPECT_EQ(mem_read16(0x1F000000), 0xFFFF);
  EXPECT_EQ(mem_read32(0x1F000000), 0xFFFFFFFFu);
}

TEST_F(BusTest, Kseg2IsNotMemoryForReadsWritesOrPeeks) {
  bus_ram_base()[0] = 0x42;
  EXPECT_EQ(mem_read8(0xC0000000), 0);
  EXPECT_EQ(mem_read32(0xC0000000), 0u);
  EXPECT_EQ(g_bus_counters.kseg2_reads, 2u);
  mem_write32(0xC0000000, 0xFFFFFFFF);
  EXPECT_EQ(g_bus_counters.kseg2_writes, 1u);
  EXPECT_EQ(bus_ram_base()[0], 0x42);
  EXPECT_EQ(bus_peek32(0xC0000000, nullptr), 0);
  // The cache-control word is the one KSEG2 register.
  mem_write32(0xFFFE0130, 0x804);
  EXPECT_EQ(mem_read32(0xFFFE0130), 0x804u);
  EXPECT_EQ(g_bus_counters.kseg2_reads, 2u);
}

TEST_F(BusTest, ExtraHeapServesOnlyAllocatedBytes) {
  EXPECT_EQ(mem_read8(0x80800000), 0);
  ASSERT_EQ(extra_heap_alloc(16, 4), 0x80800000u);
  mem_write32(0x8080000C, 0x44332211);
  EXPECT_EQ(mem_read8(0x80800000 + 0xC), 0x11);
  EXPECT_EQ(mem_read16(0x8080000E), 0x4433);
  EXPECT_EQ(mem_read32(0x8080000E), 0u);  // only 2 used bytes remain
  mem_write32(0x8080000E, 0xFFFFFFFF);    // dropped for the same reason
  EXPECT_EQ(mem_read16(0x8080000E), 0x4433);
  EXPECT_EQ(mem_read8(0x80800010), 0);
  EXPECT_TRUE(extra_heap_contains(0x80800000, 16));
  EXPECT_FALSE(extra_heap_contains(0x80800008, 9));
  EXPECT_EQ(bus_word_offset(0x8080000C), 0x80000Cu);   // heap word
  EXPECT_EQ(bus_word_offset(0x8080000E), 0x80000Cu);   // aligned down first
  EXPECT_EQ(bus_word_offset(0x80808000), 0x8000u);     // unused heap: RAM offset
}

TEST_F(BusTest, AllocatorRules) {
  EXPECT_EQ(extra_heap_alloc(1, 3), 0u);
  EXPECT_EQ(extra_heap_alloc(1, 8192), 0u);
  EXPECT_EQ(extra_heap_alloc(0, 4), 0u);
  EXPECT_EQ(g_mem.extra_heap_used, 0u);
  EXPECT_EQ(extra_heap_alloc(0x800000, 1), 0x80800000u);
  EXPECT_EQ(extra_heap_alloc(1, 0), 0u);
  EXPECT_EQ(exp1_alloc(3, 0), 0x9F000000u);
  EXPECT_EQ(exp1_alloc(4, 16), 0x9F000010u);  // mark rounded up to the alignment
  EXPECT_EQ(g_mem.exp1_size, 0x14u);
  mem_write8(0x1F000011, 0xAB);
  EXPECT_EQ(mem_read8(0x9F000011), 0xAB);
}

TEST_F(BusTest, PeekRefusesUnalignedAndUnbacked) {
  bus_ram_base()[0x1FFFFC] = 9;
  uint32_t v = 0;
  EXPECT_EQ(bus_peek32(0x801FFFFC, &v), 1);
  EXPECT_EQ(v, 9u);
  EXPECT_EQ(bus_peek32(0x801FFFFD, &v), 0);
  EXPECT_EQ(bus_peek32(0x1F8003FC, &v), 1);
  EXPECT_EQ(bus_peek32(0x1F800400, &v), 0);
  EXPECT_EQ(bus_peek32(0x1F801070, &v), 0);  // I/O has side effects: never peeked
  EXPECT_EQ(bus_peek32(0xBFC7FFFC, nullptr), 1);
}

TEST_F(BusTest, DirtyPageMarkingClampsToRam) {
  uint32_t gen = g_mem.code_generation;
  ram_mark_dirty(0x1FF000, 0x3000);
  EXPECT_EQ(ram_dirty_bitmap_word(0x1FF >> 5), 1u << (0x1FF & 31));
  EXPECT_EQ(g_mem.code_generation, gen + 1);
  ram_mark_dirty(0x200000, 4);  // past the 2 MiB RAM: nothing
  ram_mark_dirty(0x1000, 0);
  EXPECT_EQ(g_mem.code_generation, gen + 1);
  // CPU stores into the kernel area mark its page, once.
  bus_write32(0x80002000, 1);
  EXPECT_EQ(ram_dirty_bitmap_word0(), 1u << 2);
  EXPECT_EQ(g_mem.code_generation, gen + 2);
  bus_write32(0x80002004, 1);
  EXPECT_EQ(g_mem.code_generation, gen + 2);
  bus_write32(0x80010000, 1);  // outside the kernel area: untracked
  EXPECT_EQ(ram_dirty_bitmap_word0(), 1u << 2);
}

TEST_F(BusTest, StoreClearsExecutedBitsOfItsPageOnly) {
  uint32_t page = 0x12;  // 0x12000-0x12FFF
  g_mem.executed_pages[0] = (1u << page) | (1u << (page + 1));
  ++g_code_pages_gen;
  for (uint32_t w = 0; w < kWordBitmapWords; ++w) g_mem.executed_words[w] = ~0u;
  for (auto& bm : g_mem.dispatch_entry_bits)
    for (uint32_t w = 0; w < kWordBitmapWords; ++w) bm[w] = ~0u;
  bus_write8(0x80012345, 1);
  EXPECT_EQ(g_mem.executed_pages[0], 1u << (page + 1));
  for (uint32_t w = 0; w < kWordBitmapWords; ++w) {
    uint32_t want = (w >= page * 32 && w < page * 32 + 32) ? 0u : ~0u;
    ASSERT_EQ(g_mem.executed_words[w], want) << w;
    for (auto& bm : g_mem.dispatch_entry_bits) ASSERT_EQ(bm[w], want) << w;
  }
}

TEST_F(BusTest, OverlayCodePageStoresCountWrites) {
  ram_mark_code_pages(0x40000, 0x2000);
  bus_write32(0x80041000, 5);
  bus_write32(0x80043000, 5);  // unmarked page
  EXPECT_EQ(ram_page_counter_sum(0x40000, 0x2000), 1u);
  bus_after_state_load();
  EXPECT_EQ(ram_page_counter_sum(0x40000, 0x2000), 3u);
}

TEST_F(BusTest, IsolatedCpuStoreSkipsRamButHostStoreDoesNot) {
  ctx.cop0[kCop0Status] |= 0x10000;
  bus_write32(0x80001000, 0xDEADBEEF);
  EXPECT_EQ(mem_read32(0x80001000), 0u);
  host_write32(0x80001000, 0xDEADBEEF);
  EXPECT_EQ(mem_read32(0x80001000), 0xDEADBEEFu);
  // Scratchpad mode of the data cache: the isolated store lands in the scratchpad. (The
  // cache-control store itself would be isolated too, so it is made by the host here.)
  g_mem.cache_control = 0x80;
  bus_write16(0x80001402, 0x1234);
  EXPECT_EQ(bus_scratchpad_base()[2], 0x34);
  EXPECT_EQ(mem_read32(0x80001400), 0u);
}

TEST_F(BusTest, NullPageGuardsApplyAfterGameEntryOnly) {
  bus_ram_base()[0] = 0x99;
  guest_store_pc = 0x80012434;
  guest_game_entered = 0;
  bus_write32(0x80000000, 0);
  EXPECT_EQ(bus_ram_base()[0], 0);
  bus_ram_base()[0] = 0x99;
  guest_game_entered = 1;
  bus_write32(0x80000000, 0);
  EXPECT_EQ(bus_ram_base()[0], 0x99);
  guest_store_pc = 0x80012438;  // any other store PC writes
  bus_write32(0x80000000, 0);
  EXPECT_EQ(bus_ram_base()[0], 0);
  guest_game_entered = 0;
  guest_store_pc = 0;
}

TEST_F(BusTest, StoreRecordAndWatch) {
  g_store_record.enable = 1;
  bus_write32(0x80010000, 7);
  EXPECT_EQ(g_store_record.last_addr, 0x80010000u);
  EXPECT_EQ(g_store_record.last_value, 7u);
  bus_write8(0x80010000, 7);
  EXPECT_EQ(g_store_record.last_addr, 0xFFFFFFFFu);
  static uint32_t seen;
  seen = 0;
  g_store_watch = [](uint32_t a, uint32_t) { seen = a; };
  bus_write16(0x80010002, 1);
  g_store_watch = nullptr;
  EXPECT_EQ(seen, 0x80010002u);
}

// --- I/O window ---------------------------------------------------------------------------

TEST_F(BusTest, UnservedIoReadsGiveZeroAndAreCounted) {
  struct Case {
    uint32_t addr;
    unsigned width;
    uint64_t unknown;  // expected unknown-read count after the read
  } cases[] = {
      {0x1F801810, 2, 1},  // GPUREAD is word-only
      {0x1F801810, 1, 2},
      {0x1F801200, 4, 3},  // nothing there
      {0x1F801072, 4, 4},  // I_STAT word read only at its own address
  };
  for (const Case& c : cases) {
    uint32_t v = c.width == 1 ? mem_read8(c.addr) : c.width == 2 ? mem_read16(c.addr) : mem_read32(c.addr);
    EXPECT_EQ(v, 0u) << std::hex << c.addr;
    EXPECT_EQ(g_bus_counters.unknown_reads, c.unknown) << std::hex << c.addr << " w" << c.width;
  }
  // Expansion regions 2 and 3 have nothing fitted: open bus in every width, not counted.
  for (const uint32_t a : {0x1F802000u, 0x1FA00000u, 0x1FBFFFFCu}) {
    EXPECT_EQ(mem_read32(a), 0xFFFFFFFFu) << std::hex << a;
    EXPECT_EQ(mem_read16(a + 2), 0xFFFFu) << std::hex << a;
    EXPECT_EQ(mem_read8(a + 1), 0xFFu) << std::hex << a;
  }
  EXPECT_EQ(g_bus_counters.unknown_reads, 4u);
}

TEST_F(BusTest, IstatAcknowledgeClearsWrittenZeros) {
  g_irq.i_stat = 0x5;
  bus_write32(0x1F801070, 0xFFFFFFFE);
  EXPECT_EQ(g_irq.i_stat, 0x4u);
  EXPECT_EQ(g_bus_counters.vblank_acks, 1u);
  bus_write16(0x1F801072, 0x0000);  // upper lane holds no interrupt bits
  EXPECT_EQ(g_irq.i_stat, 0x4u);
  bus_write8(0x1F801070, 0xFB);
  EXPECT_EQ(g_irq.i_stat, 0x0u);
  EXPECT_EQ(g_bus_counters.vblank_acks, 1u);
  g_irq.i_stat = 0x304;
  EXPECT_EQ(mem_read8(0x1F801071), 0x03);
  EXPECT_EQ(mem_read16(0x1F801070), 0x304);
}

TEST_F(BusTest, ImaskWritesMergeLanesAndTrace) {
  uint32_t next0;
  uint64_t total0;
  imask_trace_ring(&next0, &total0);
  bus_write32(0x1F801074, 0xFFFFFFFF);
  EXPECT_EQ(g_irq.i_mask, 0x7FFu);
  bus_write8(0x1F801075, 0x00);
  EXPECT_EQ(g_irq.i_mask, 0xFFu);
  bus_write16(0x1F801074, 0x0001);
  EXPECT_EQ(g_irq.i_mask, 0x1u);
  EXPECT_EQ(imask_trace_disabled_count(), 1u);
  EXPECT_EQ(imask_trace_enabled_count(), 1u);
  for (int i = 0; i < 5; ++i) bus_write32(0x1F801074, i);
  uint32_t next;
  uint64_t total;
  const ImaskTraceRecord* ring = imask_trace_ring(&next, &total);
  EXPECT_EQ(next, (next0 + 8) % kImaskTraceSize);
  EXPECT_EQ(total, total0 + 8);
  EXPECT_EQ(ring[(next + kImaskTraceSize - 1) % kImaskTraceSize].new_mask, 4u);
  for (uint32_t i = 0; i < kImaskTraceSize - 8; ++i) bus_write32(0x1F801074, 0);
  bus_write32(0x1F801074, 0x80);  // the 4097th write lands on record 0
  imask_trace_ring(&next, &total);
  EXPECT_EQ(next, 1u);
  EXPECT_EQ(ring[0].new_mask, 0x80u);
  EXPECT_EQ(ring[0].width, 32);
}

TEST_F(BusTest, IoStoreColumns) {
  bus_write32(0x1F802000, 1);  // expansion 2 word: ignored silently
  EXPECT_EQ(g_bus_counters.unknown_writes, 0u);
  bus_write16(0x1F802000, 1);
  EXPECT_EQ(g_bus_counters.unknown_writes, 1u);
  bus_write16(0x1F801810, 1);  // GPU ports take words only (from stores without a CPU source)
  EXPECT_EQ(g_bus_counters.unknown_writes, 2u);
  bus_write16(0x1F801800, 0x0102);  // the CD-ROM takes a halfword a byte at a time: index 1
  EXPECT_EQ(g_bus_counters.unknown_writes, 2u);
  EXPECT_EQ(bus_read8(0x1F801800) & 3u, 1u);
  bus_write8(0x1F801800, 0);
  // Plain registers are stored and read back in every width.
  bus_write32(0x1F801010, 0x11223344);
  bus_write8(0x1F801011, 0xAA);
  EXPECT_EQ(mem_read32(0x1F801010), 0x1122AA44u);
  bus_write16(0x1F801062, 0xBEEF);
  EXPECT_EQ(mem_read32(0x1F801060), 0xBEEF0000u);
  EXPECT_EQ(mem_read8(0x1F801063), 0xBE);
  EXPECT_GE(g_bus_counters.io_accesses, 8u);
}

TEST_F(BusTest, CodeStateDigestAndTheMarksARenderPassKeeps) {
  const uint64_t clean = bus_code_state_digest();
  EXPECT_EQ(bus_code_state_digest(), clean);
  // Each table the digest covers moves it.
  struct Change {
    const char* what;
    uint32_t* word;
  } changes[] = {{"code generation", &g_mem.code_generation},
                 {"dirty pages", &g_mem.dirty_pages[3]},
                 {"overlay code pages", &g_mem.overlay_code_pages[0]},
                 {"page write counters", &g_mem.page_write_counter[kRamPages - 1]},
                 {"executed words", &g_mem.executed_words[kWordBitmapWords - 1]},
                 {"dispatch entries", &g_mem.dispatch_entry_bits[3][0]}};
  for (const Change& c : changes) {
    const uint32_t was = *c.word;
    *c.word ^= 1;
    EXPECT_NE(bus_code_state_digest(), clean) << c.what;
    *c.word = was;
  }
  EXPECT_EQ(bus_code_state_digest(), clean);

  // The marks of the RAM size in use go out and back whole; the fetch epoch moves.
  g_mem.executed_words[5] = 0x11;
  g_mem.dispatch_entry_bits[2][0x200000 / 128 - 1] = 0x22;
  const uint64_t marked = bus_code_state_digest();
  std::vector<uint8_t> copy(bus_code_marks_size());
  EXPECT_EQ(copy.size(), 256u + 5 * 0x200000 / 32);
  bus_code_marks_save(copy.data());
  std::memset(g_mem.executed_pages, 0xFF, sizeof g_mem.executed_pages);
  ++g_code_pages_gen;
  g_mem.executed_words[5] = 0;
  g_mem.dispatch_entry_bits[2][0x200000 / 128 - 1] = 0;
  g_mem.dispatch_entry_bits[0][7] = 1;
  const uint32_t epoch = g_fetch_epoch;
  bus_code_marks_restore(copy.data());
  EXPECT_EQ(bus_code_state_digest(), marked);
  EXPECT_NE(g_fetch_epoch, epoch);

  // The cache tag block and its control word.
  BusPassBlock block;
  g_icache.tag[1023] = 0x1234;
  g_mem.cache_control = 0x804;
  bus_pass_block_save(&block);
  g_icache.tag[1023] = 7;
  g_mem.cache_control = 0;
  bus_pass_block_restore(&block);
  EXPECT_EQ(g_icache.tag[1023], 0x1234u);
  EXPECT_EQ(g_mem.cache_control, 0x804u);
}
