// The memo of a decoded block's group (GroupMemo, core/interp_block.h): the countdown steps and
// charges a group of the run's main instance makes over a block's ops from one load-delay state,
// made once (group_account, block_memo_miss in core/interp_block.cpp) and used by a group that
// enters the block in that state again (main_group_ops, core/interp_group_run.h), with the pages
// its stores found plain RAM. Here: the group's steps over ops as made for a memo (GroupState,
// group_account), the test that a memo stands for a group, the state a memo run leaves, and a memo
// run's stores.
//
// IMPORTANT: main thread only.
#pragma once

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/interp_block.h"
#include "core/write_queue.h"

namespace interp_x {

// Forgets the pages m's stores found (out of line).
void memo_store_pages_reset(GroupMemo& m);

// main_store_offset for a store q of width W of a block with memo m, which keeps the page the
// store's last address lay in while no page gains a code mark.
template <unsigned W>
[[gnu::always_inline]] inline uint32_t memo_store_offset(const CpuContext* ctx, const uint32_t* r, const DecodedOp& q,
                                                         int& switches, GroupMemo& m) {
  const uint32_t addr = r[q.s] + simm_of(q.insn);
  if (switches > 0 && !(addr & (W - 1)) && m.store_page[q.index] == addr >> 12 &&
      m.store_gen == g_code_pages_gen) [[likely]]
    return addr & 0x1FFFFFFF & g_mem.ram_mask;
  const uint32_t off = main_store_offset<W>(ctx, r, q, switches);
  if (off != store_fast::kNoOff && (off >> 12) != (store_fast::kFixedWordOff >> 12)) {
    if (m.store_gen != g_code_pages_gen) memo_store_pages_reset(m);
    m.store_page[q.index] = addr >> 12;
  }
  return off;
}

// A store q of width W of a memo run of the block at pcb, as group_store makes it, with its word
// put in the write queue: false, with nothing done, when it may not write RAM inline.
template <unsigned W>
[[gnu::always_inline]] inline bool memo_store(const CpuContext* ctx, const uint32_t* r, const DecodedOp& q,
                                              int& switches, GroupMemo& m, uint32_t pcb) {
  const uint32_t off = memo_store_offset<W>(ctx, r, q, switches, m);
  if (off == store_fast::kNoOff) [[unlikely]] return false;
  guest_store_pc = pcb + 4 * q.index;
  store_fast::plain_write<W>(off, W == 4 ? r[q.d] : r[q.d] & ((1u << (8 * W)) - 1));
  write_queue_put(off, g_sched.base + g_sched.pending + m.at[q.index]);
  return true;
}

// GroupDelay's locals by value.
struct GroupState {
  uint32_t i, p, lat, prev, charged, live, hot;
  bool slot32;
};

// The countdown steps and charges a group of the main instance makes over ops [0, m) of b (every
// one of them run in the group), on cd and s; a fold only sets the charge back to 0 (the clock is
// not touched). live and hot are found from cd first. memo: when not null, its folds' charges and
// the rooms the ops need are filled in. False when a memo cannot stand for these steps (a move
// from HI or LO in a load's shadow, a closing branch without a slot a group runs, an op that is
// no group op).
bool group_account(const DecodedBlock& b, uint32_t m, uint8_t* cd, GroupState& s, GroupMemo* memo);
// b's memo is not for a group of ops [0, end) in this state: made for it when it may be (out of
// line). True when it now is.
bool block_memo_miss(DecodedBlock& b, uint32_t end, const uint8_t* cd, uint32_t i, uint32_t p, uint32_t lat);

// Whether b's memo stands for a group of its ops [0, end) from this state (see GroupMemo).
[[gnu::always_inline]] inline bool block_memo_ready(DecodedBlock& b, uint32_t end, const uint8_t* cd, uint32_t i,
                                                    uint32_t p, uint32_t lat) {
  const GroupMemo& m = b.memo;
  bool same = m.n == end && (m.i_in == i || m.i_any) && m.p_in == p && m.lat_in == lat;
#if defined(__SSE2__)
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cd));
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cd + 16));
  const __m128i x = _mm_load_si128(reinterpret_cast<const __m128i*>(m.cd_in));
  const __m128i y = _mm_load_si128(reinterpret_cast<const __m128i*>(m.cd_in + 16));
  same &= _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, x), _mm_cmpeq_epi8(c, y))) == 0xFFFF;
#else
  same &= std::memcmp(cd, m.cd_in, 32) == 0;
#endif
  if (same) [[likely]] return true;
  return block_memo_miss(b, end, cd, i, p, lat);
}

// The load-delay state and the batch's cycles a memo run leaves, into the group's locals.
[[gnu::always_inline]] inline void memo_apply(const GroupMemo& m, uint8_t* cd, uint32_t& i, uint32_t& p, uint32_t& lat,
                                              uint32_t& prev, uint32_t& charged, bool& slot32) {
  if (!m.i_pass) i = m.i_out;
  p = m.p_out;
  lat = m.lat_out;
  prev = m.prev_out;
  std::memcpy(cd, m.cd_out, 32);
  if (m.cd32_written) cd[kNoLoadReg] = m.cd32;
  if (m.slot32) slot32 = m.slot32 == 1;
  charged = m.charged_out;
}

}  // namespace interp_x
