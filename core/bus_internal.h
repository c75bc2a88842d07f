#pragma once
// Internal to the bus files (bus.cpp, bus_map.cpp, bus_render_pass.cpp, bus_io_write.cpp): the
// backing stores and the state more than one of them keeps, and the small helpers they share.
#include <cstdint>
#include <cstring>

#include "core/bus.h"

namespace bus_detail {

// Backing stores (defined in bus.cpp).
extern uint8_t s_ram[kRamBacking];
extern uint8_t s_extra_heap[kExtraHeapSize];
extern uint8_t s_exp1[kExp1Size];
extern uint8_t s_scratch[kScratchSize];
extern uint8_t s_rom[kRomSize];

// I_MASK trace.
extern ImaskTraceRecord s_imask_ring[kImaskTraceSize];
extern uint32_t s_imask_next;
extern uint64_t s_imask_total;
extern uint32_t s_imask_enabled;
extern uint32_t s_imask_disabled;

// PSX_KELV_CARD_EVCB_PROTECT: read once, on when it starts with "1".
extern int s_card_guard;

// The last word the CPU's data bus carried to or from the I/O window and the expansion regions:
// the word a store drove (the whole source register, shifted to its lane) or a word load's value.
// Lines no device drives keep it (open bus).
extern uint32_t s_bus_data;

}  // namespace bus_detail

using bus_detail::s_bus_data;
using bus_detail::s_card_guard;
using bus_detail::s_exp1;
using bus_detail::s_extra_heap;
using bus_detail::s_imask_disabled;
using bus_detail::s_imask_enabled;
using bus_detail::s_imask_next;
using bus_detail::s_imask_ring;
using bus_detail::s_imask_total;
using bus_detail::s_ram;
using bus_detail::s_rom;
using bus_detail::s_scratch;

static inline uint32_t ld32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
static inline void st32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Bytes [off, off + W) lie inside an allocated prefix of `used` bytes.
static inline bool inside_used(uint32_t off, uint32_t used, uint32_t w) {
  return off < used && used - off >= w;
}

static inline void page_set(uint32_t* bm, uint32_t page) { bm[page >> 5] |= 1u << (page & 31); }
static inline bool page_test(const uint32_t* bm, uint32_t page) {
  return (bm[page >> 5] >> (page & 31)) & 1;
}

static inline uint32_t word_offset_of(uint32_t w) {
  uint32_t used = g_mem.extra_heap_used;
  if (used <= kExtraHeapSize && w - kExtraHeapPhys <= 0x7FFFFF &&
      inside_used(w - kExtraHeapPhys, used, 4))
    return w;
  return w & g_mem.ram_mask & 0x7FFFFF;
}

// A byte store to the I/O window (bus_io_write.cpp when split, else bus.cpp).
void io_write8(uint32_t phys, uint32_t value);

// The word a store of width bytes puts on the CPU's 32-bit data bus: a word as it is, a narrow
// CPU store its whole source register shifted to the addressed lane, any other narrow store its
// bytes in that lane.
inline uint32_t bus_driven_word(uint32_t phys, uint32_t v, uint32_t width) {
  if (width == 4) return v;
  return (g_narrow_store.armed ? g_narrow_store.value : v) << ((phys & 3) * 8);
}
