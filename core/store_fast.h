// Guest stores into plain main RAM without the bus's store callback.
//
// The interpreter's stores go through ctx->write8/16/32. When that callback is the bus's own and
// nothing the callback would do besides the write itself can act (no store watch, render pass,
// lockstep, data-shard capture, store record, cache isolation, write trace, parity watch, card
// record, text image, DMA or host store; not the kernel area, not a page with executed or overlay
// code, not the fixed word the bus records, not the card event store site; inside the backing),
// the store is counted and written here inline, exactly as the callback would. Every other store
// takes the callback.
//
// IMPORTANT: main thread only.
#pragma once

#include <cstdint>
#include <cstring>

#include "clock/data_shard.h"
#include "clock/dma.h"
#include "core/bios_image.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/lockstep.h"
#include "core/debug_slots.h"
#include "core/render_pass_slots.h"

namespace store_fast {

// The offset the bus records every 32-bit store to, and the kernel's card event store site.
constexpr uint32_t kFixedWordOff = 0x79D44;
constexpr uint32_t kCardEventStorePc = 0x1CE4;

// The RAM offset addr stores to when the plain path may take it, else kNoOff.
constexpr uint32_t kNoOff = 0xFFFFFFFFu;

// The switches part of plain_offset: no watch, record, trace, capture, DMA or host store. Stores
// into plain RAM and the plain ALU ops change none of them.
[[gnu::always_inline]] inline bool plain_switches_clear() {
  return ((uintptr_t)g_store_watch | render_pass_active | lockstep_state | data_shard_capture_active |
          g_store_record.enable | write_trace_armed | parity_watch_armed | card_data_record_armed |
          g_text_image.armed | (uint32_t)dma_depth | (uint32_t)g_host_store_depth) == 0;
}

// The rest of plain_offset, for one store (the switches already found clear): the address and
// the cache-isolation bit, which a stepped MTC0 between two stores of one run can change.
template <unsigned W>
[[gnu::always_inline]] inline uint32_t plain_address_offset(uint32_t addr, uint32_t pc) {
  if (addr > 0xBFFFFFFFu || (addr & 0x1F800000) != 0) return kNoOff;
  const uint32_t off = addr & 0x1FFFFFFF & g_mem.ram_mask;
  const uint32_t page = off >> 12;
  const uint32_t marks =
      (g_mem.executed_pages[page >> 5] | g_mem.overlay_code_pages[page >> 5]) >> (page & 31);
  if ((off <= 0xFFFF) | (marks & 1) | (off > kRamBacking - W) | (W == 4 && off == kFixedWordOff) |
      (pc == kCardEventStorePc)) [[unlikely]]
    return kNoOff;
  const uint32_t* sr = g_mem.status_register_ref;
  if (sr && (*sr & 0x10000)) [[unlikely]] return kNoOff;
  return off;
}

template <unsigned W>
[[gnu::always_inline]] inline uint32_t plain_offset(uint32_t addr, uint32_t pc) {
  if (!plain_switches_clear()) [[unlikely]] return kNoOff;
  return plain_address_offset<W>(addr, pc);
}

template <unsigned W>
[[gnu::always_inline]] inline void plain_write(uint32_t off, uint32_t v) {
  ++g_bus_counters.stores;
  if constexpr (W == 4) std::memcpy(g_mem.ram + off, &v, 4);
  else if constexpr (W == 2) {
    const uint16_t h = (uint16_t)v;
    std::memcpy(g_mem.ram + off, &h, 2);
  } else {
    g_mem.ram[off] = (uint8_t)v;
  }
}

}  // namespace store_fast

// ctx->write32 (write16, write8) for a guest store at pc (guest_store_pc already set).
[[gnu::always_inline]] inline void guest_store32(CpuContext* ctx, uint32_t pc, uint32_t addr, uint32_t v) {
  if (ctx->write32 == bus_write32) [[likely]] {
    const uint32_t off = store_fast::plain_offset<4>(addr, pc);
    if (off != store_fast::kNoOff) [[likely]] return store_fast::plain_write<4>(off, v);
  }
  ctx->write32(addr, v);
}
// v is the whole source register; the store writes its low 16 (8) bits, and an I/O register
// reached through the callback sees the word the bus delivers (g_narrow_store).
[[gnu::always_inline]] inline void guest_store16(CpuContext* ctx, uint32_t pc, uint32_t addr, uint32_t v) {
  if (ctx->write16 == bus_write16) [[likely]] {
    const uint32_t off = store_fast::plain_offset<2>(addr, pc);
    if (off != store_fast::kNoOff) [[likely]] return store_fast::plain_write<2>(off, v);
  }
  narrow_store_through(ctx->write16, addr, v, 0xFFFF);
}
[[gnu::always_inline]] inline void guest_store8(CpuContext* ctx, uint32_t pc, uint32_t addr, uint32_t v) {
  if (ctx->write8 == bus_write8) [[likely]] {
    const uint32_t off = store_fast::plain_offset<1>(addr, pc);
    if (off != store_fast::kNoOff) [[likely]] return store_fast::plain_write<1>(off, v);
  }
  narrow_store_through(ctx->write8, addr, v, 0xFF);
}
