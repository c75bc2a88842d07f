// Cycle-cost models: clock ratio, multiplier/divider and GTE latencies, instruction cache.
#include "clock/cost.h"

#include <cstdlib>
#include <cstring>

#include "clock/sched.h"
#include "config/env_table.h"
#include "core/cpu_context.h"
#include "core/mod_slots.h"

GuestCycleScale g_cycle_scale = {1, 1, 0x10000, 0, 0, 0, {}, 0, 0, nullptr, 0};
ICacheTags g_icache;
uint32_t g_fetch_epoch;

namespace {

// ---- tables -----------------------------------------------------------------------------------

constexpr uint8_t kGteCycles[64] = {
    // 0x00-0x0F
    14, 14, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 5, 0, 0, 0,
    // 0x10-0x1F
    7, 7, 7, 18, 12, 0, 43, 0, 0, 0, 7, 16, 10, 0, 13, 0,
    // 0x20-0x2F
    29, 0, 0, 0, 0, 0, 0, 0, 4, 7, 16, 0, 0, 4, 4, 0,
    // 0x30-0x3F
    22, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 4, 38,
};

constexpr uint32_t kTagReset = 1;  // matches no word address

struct TagHolder {
  uint32_t state;  // 0 idle, 1 saved, 2 swapped
  uint32_t live[1024];
  uint32_t saved[1024];
};
TagHolder s_holder;
int s_icache_switch = -1;  // -1 until PSX_ICACHE is read
// The fetch bits of the cache control register FFFE0130h as the bus last wrote it (see
// icache_set_control): bit 11 (IS1) enables the instruction cache, bits 8-9 (IBLKSZ) give the
// refill burst (0: two words, 1: four).
uint32_t s_control = kBiosCacheControl;
constexpr uint32_t kIs1 = 1u << 11;
// While bit 11 is clear the tags wait here and every tag in g_icache is kTagReset, so that the
// interpreter's tag test (a hit costs nothing) misses every fetch; they come back when it is set.
uint32_t s_off_tags[1024];

// While a GPU display list loops, the DMA controller takes the bus after every list entry and the
// CPU runs at about half its speed: the console takes 25,632 cycles for work whose instructions
// and loads take 13,016 (16.16). (Alone the same work takes 16,004: its loads also wait for the
// write queue, core/write_queue.h; at the shared bus's pace the queue has written each word by
// the time the next load reads it.)
constexpr uint64_t kBusSharedFactor = (25632ull << 16) / 13016;
uint32_t s_bus_shared = 0;

void ratio_recompute() {
  GuestCycleScale& s = g_cycle_scale;
  const bool gate_ok = !s.gated || s.gate_open;
  const bool cond_ok = s.condition_count == 0 || s.conditions_match;
  const uint32_t eff = (gate_ok && cond_ok) ? s.configured : 1;
  s.effective = eff;
  const uint32_t ratio = eff == 1 ? 0x10000 : (0x10000 + eff / 2) / eff;
  const uint32_t factor = s_bus_shared ? uint32_t((ratio * kBusSharedFactor) >> 16) : ratio;
  if (factor == s.factor) return;
  s.factor = factor;
  s.fraction = 0;
}

inline uint64_t folded_now() {
  sched_fold();
  return sched_now();
}

inline void charge_cycles(uint64_t n) {
  while (n > 0xFFFFFFFFu) {
    sched_charge(0xFFFFFFFFu);
    n -= 0xFFFFFFFFu;
  }
  if (n) sched_charge(uint32_t(n));
}

inline uint32_t tag_index(uint32_t address) { return (address >> 2) & 0x3FF; }

// ---- external bus regions ---------------------------------------------------------------------

// The memory-control registers that set a region's timing: its delay/size register (1F80100Ch
// EXP3, 1F801010h BIOS ROM, 1F80101Ch EXP2) and COM_DELAY (1F801020h), by index from 1F801000h.
constexpr uint32_t kMemctlRegisterOf[kMemctlRegions] = {3, 4, 7};
constexpr uint32_t kComDelayIndex = 8;
// Power-on: "all these registers are using the maximum cycle delays for both reads and writes"
// (memorycontrol.md), on an 8-bit bus without COM periods (the reference gives no power-on value
// for the COM bits; none are taken).
constexpr uint32_t kPowerOnDelaySize = 0x000000FF;
// What a BIOS writes (memorycontrol.md, the "usually" values), by index from 1F801000h.
constexpr uint32_t kBiosDelaySize[9] = {0x1F000000, 0x1F802000, 0x0013243F, 0x00003022, 0x0013243F,
                                        0x200931E1, 0x00020843, 0x00070777, 0x00031125};

struct MemctlCosts {
  uint32_t load[4];  // slow-load latency: word, half, byte, the interpreter's coprocessor-2 word
  uint32_t word;     // cycles of one word read, the issue cycle included
};

struct MemctlTiming {
  uint32_t reg[9];   // 1F801000h-1F801020h as last written
  uint32_t written;  // bit i: reg[i] was written since power-on
  MemctlCosts now[kMemctlRegions];
  MemctlCosts next[kMemctlRegions];  // in force once pending reaches 0
  uint32_t pending;                  // bus fetches left before next is in force
  uint32_t now_reg[9];               // reg and written as they were when now was computed
  uint32_t now_written;
};
MemctlTiming s_memctl;

MemctlCosts memctl_costs(uint32_t region, const uint32_t* reg, uint32_t written) {
  const uint32_t i = kMemctlRegisterOf[region];
  const uint32_t ds = (written >> i) & 1 ? reg[i] : kPowerOnDelaySize;
  const uint32_t com = (written >> kComDelayIndex) & 1 ? reg[kComDelayIndex] : 0;
  MemctlCosts c;
  c.word = memctl_read_cycles(ds, com, 4);
  // The slow loads charge the slot cycle and, with no load in flight, two more besides the latency.
  c.load[0] = c.word - 3;
  c.load[1] = memctl_read_cycles(ds, com, 2) - 3;
  c.load[2] = memctl_read_cycles(ds, com, 1) - 3;
  c.load[3] = c.word - 4;  // the interpreter's step already charged the instruction
  return c;
}

void memctl_recompute_next() {
  for (uint32_t r = 0; r < kMemctlRegions; ++r) s_memctl.next[r] = memctl_costs(r, s_memctl.reg, s_memctl.written);
}

// next always follows reg and written as they are now.
void memctl_take_next() {
  std::memcpy(s_memctl.now, s_memctl.next, sizeof s_memctl.now);
  std::memcpy(s_memctl.now_reg, s_memctl.reg, sizeof s_memctl.now_reg);
  s_memctl.now_written = s_memctl.written;
  s_memctl.pending = 0;
}

// One bus fetch from region: its word's cycles under the timing in force, and a step of a pending
// change.
inline uint32_t memctl_fetch_word(uint32_t region) {
  const uint32_t word = s_memctl.now[region].word;
  if (s_memctl.pending && --s_memctl.pending == 0) memctl_take_next();
  return word;
}

// An uncached fetch outside main RAM (phys, from a virtual address below KSEG2): the external
// regions take their word read less the issue cycle the step charges; the rest keeps 4.
[[gnu::noinline]] uint32_t uncached_fetch_cost(uint32_t phys) {
  const uint32_t region = memctl_region_of(phys);
  if (region == kMemctlRegions) return 4;
  return memctl_fetch_word(region) - 1;
}

// A line fill of words words from phys outside main RAM: from an external region every word is a
// read of its own, whole (the reference does not say whether the refill bursts with sequential
// timing; it is charged as separate reads); else the main-RAM figure, fill.
[[gnu::noinline]] uint32_t region_fill_cost(uint32_t phys, uint32_t words, uint32_t fill) {
  const uint32_t region = memctl_region_of(phys);
  if (region == kMemctlRegions) return fill;
  return words * memctl_fetch_word(region) - 1;
}

inline void icache_fetch_impl(CpuContext* ctx, uint32_t address) {
  if (sched_probe_flag && s_holder.state != 2) return;
  if (!icache_enabled()) return;
  address &= ~3u;
  // KUSEG and KSEG0 go through the cache while FFFE0130h bit 11 enables it; KSEG1 and KSEG2 never
  // do (memorymap.md, i-Cache).
  const bool cached = address < 0xA0000000u && (s_control & kIs1) != 0;
  const bool kseg2 = address >= 0xC0000000u;
  const uint32_t idx = tag_index(address);
  // The tags hold physical addresses (memorymap.md, i-Cache tag format).
  address &= 0x1FFFFFFFu;
  if (cached && g_icache.tag[idx] == address) return;
  ctx->ld_countdown[ctx->ld_index] = 0;
  ctx->ld_index = 0;
  uint32_t cost;
  if (!cached) {
    // Uncached: every fetch goes to the bus. A word from main RAM takes the CPU's DRAM access,
    // the issue cycle plus 6 waitstates (dmachannels.md "CPU DRAM access takes 1 opcode cycle
    // plus 6 waitstates, ie. 7 cycles in total"; cpuspecifications.md Load Timing: main RAM 7
    // cycles). The BIOS ROM and the expansion regions take their word read less the issue cycle
    // (memorycontrol.md: 29 cycles a word from the ROM as a BIOS sets it up); the other regions
    // keep the bus model's 4.
    if ((address & 0x1F800000u) == 0) cost = 6;
    else cost = kseg2 ? 4 : uncached_fetch_cost(address);
  } else {
    // A miss fills from the fetched word to the end of its line, no wrapping; with IBLKSZ 0 a
    // miss at word 0 fills words 0 and 1 only. A miss on a word whose line tag matches (a word
    // left invalid by an earlier fill or a tag write) refills the whole line. (memorymap.md,
    // i-Cache fill behaviour; memorycontrol.md, BCC.)
    const uint32_t line = address & ~0xFu;
    const uint32_t w = (address >> 2) & 3;
    uint32_t first = w, end = 4;
    if (g_icache.tag[idx] == address + 2) {
      first = 0;
    } else {
      for (uint32_t i = 0; i < 4; i++) g_icache.tag[tag_index(line + 4 * i)] = line + 4 * i + 2;
      if (w == 0 && (s_control & 0x300u) == 0) end = 2;
    }
    ++g_fetch_epoch;
    for (uint32_t i = first; i < end; i++) g_icache.tag[tag_index(line + 4 * i)] = line + 4 * i;
    cost = 3 + (end - first);  // 7 for a whole line, 4 for its last word alone
    if (address & 0x1F800000u) [[unlikely]] cost = region_fill_cost(address, end - first, cost);
  }
  sched_fold();
  cost = sched_scale_cycles(cost);
  if (cost) sched_charge(cost);
}

}  // namespace

// ---- clock ratio ------------------------------------------------------------------------------

uint32_t sched_scale_cycles(uint32_t n) {
  GuestCycleScale& s = g_cycle_scale;
  if (s.factor == 0x10000) return n;
  const uint64_t d = uint64_t(n) * s.factor + s.fraction;
  s.fraction = uint32_t(d & 0xFFFF);
  return uint32_t(d >> 16);
}

void sched_set_clock_ratio(uint32_t ratio) {
  g_cycle_scale.configured = ratio == 0 ? 1 : (ratio > 64 ? 64 : ratio);
  ratio_recompute();
}

uint32_t sched_get_clock_ratio() { return g_cycle_scale.configured; }
uint32_t sched_get_effective_ratio() { return g_cycle_scale.effective; }

int sched_bus_shared() { return s_bus_shared ? 1 : 0; }

void sched_set_bus_shared(int flag) {
  if (s_bus_shared == (flag ? 1u : 0u)) return;
  s_bus_shared = flag ? 1 : 0;
  ratio_recompute();
}

void sched_set_ratio_gated(int flag) {
  g_cycle_scale.gated = flag ? 1 : 0;
  ratio_recompute();
}

void sched_set_ratio_gate_open(int flag) {
  g_cycle_scale.gate_open = flag ? 1 : 0;
  ratio_recompute();
}

void sched_host_set_ratio_gate_open(int flag) {
  if (mod_guard_active()) return;
  sched_set_ratio_gate_open(flag);
}

void sched_set_ratio_reader(uint32_t (*reader)(uint32_t, uint32_t)) {
  g_cycle_scale.reader = reader;
}

void sched_clear_ratio_conditions() {
  g_cycle_scale.condition_count = 0;
  g_cycle_scale.conditions_match = 0;
  ratio_recompute();
}

int sched_add_ratio_condition(uint32_t address, uint32_t width, uint32_t mask, uint32_t value) {
  GuestCycleScale& s = g_cycle_scale;
  if (s.condition_count >= 8) return 0;
  if (width != 1 && width != 2 && width != 4) return 0;
  const uint32_t phys = address & 0x1FFFFFFF;
  if (phys % width != 0) return 0;
  if (phys & 0x1F800000) return 0;  // main RAM only
  if (width == 1) mask &= 0xFF;
  else if (width == 2) mask &= 0xFFFF;
  s.conditions[s.condition_count++] = {phys, width, mask, value & mask};
  s.conditions_match = 0;
  // Until the first check proves the conditions, instructions cost their full cycles.
  s.effective = 1;
  s.factor = 0x10000;
  s.fraction = 0;
  return 1;
}

void sched_check_ratio_conditions() {
  GuestCycleScale& s = g_cycle_scale;
  if (s.condition_count == 0 || !s.reader) return;
  uint32_t match = 1;
  for (uint32_t i = 0; i < s.condition_count; i++) {
    const GuestCycleScale::Condition& c = s.conditions[i];
    if ((s.reader(c.address, c.width) & c.mask) != c.value) {
      match = 0;
      break;
    }
  }
  if (match != s.conditions_match) {
    s.conditions_match = match;
    ratio_recompute();
  }
}

void sched_get_ratio_state(SchedRatioState* out) {
  if (!out) return;
  out->fraction = g_cycle_scale.fraction;
  out->gate_open = g_cycle_scale.gate_open;
  out->conditions_match = g_cycle_scale.conditions_match;
}

void sched_set_ratio_state(const SchedRatioState* in) {
  if (!in) return;
  g_cycle_scale.gate_open = in->gate_open ? 1 : 0;
  g_cycle_scale.conditions_match = in->conditions_match ? 1 : 0;
  ratio_recompute();
  if (g_cycle_scale.effective != 1) g_cycle_scale.fraction = in->fraction & 0xFFFF;
}

void sched_set_ratio_batch(uint32_t on) { g_cycle_scale.batch = on ? 1 : 0; }
uint32_t sched_get_ratio_batch() { return g_cycle_scale.batch; }

void sched_read_ratio_batch_env() {
  if (env_str(EnvVar::PSX_GCS_BATCH)) g_cycle_scale.batch = env_flag(EnvVar::PSX_GCS_BATCH);
}

// ---- multiplier/divider and GTE ---------------------------------------------------------------

void hilo_start(CpuContext* ctx, uint32_t latency) {
  const uint64_t now = folded_now();
  ctx->muldiv_ready_cycle = now + sched_scale_cycles(latency);
}

void hilo_wait(CpuContext* ctx) {
  const uint64_t now = folded_now();
  if (now >= ctx->muldiv_ready_cycle) return;
  const uint64_t stall = ctx->muldiv_ready_cycle - now;
  if (stall == 1) {
    // A result one cycle away is ready by the time the move issues.
    ctx->muldiv_ready_cycle = now;
    return;
  }
  uint8_t& cd = ctx->ld_countdown[ctx->ld_index];
  cd = stall >= cd ? 0 : uint8_t(cd - stall);
  charge_cycles(stall);
}

uint32_t gte_command_cost(uint32_t command) { return kGteCycles[command & 0x3F]; }

void gte_start(CpuContext* ctx, uint32_t cost) {
  uint64_t now = folded_now();
  if (now < ctx->gte_ready_cycle) {
    charge_cycles(ctx->gte_ready_cycle - now);  // the previous command must finish first
    now = sched_now();
  }
  ctx->gte_ready_cycle = now + sched_scale_cycles(cost);
}

void gte_ready_wait(CpuContext* ctx) {
  const uint64_t now = folded_now();
  if (now < ctx->gte_ready_cycle) charge_cycles(ctx->gte_ready_cycle - now);
}

void gte_ready_wait_for_read(CpuContext* ctx, uint32_t rt) {
  const uint64_t now = folded_now();
  if (now < ctx->gte_ready_cycle) {
    const uint64_t wait = ctx->gte_ready_cycle - now;
    ctx->ld_latency = wait > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(wait);
    charge_cycles(wait);
  } else {
    ctx->ld_latency = 0;
  }
  ctx->ld_pending = uint8_t(rt & 31);
}

// ---- instruction cache ------------------------------------------------------------------------

int icache_enabled() {
  if (s_icache_switch < 0) {
    s_icache_switch = env_flag(EnvVar::PSX_ICACHE) ? 1 : 0;
  }
  return s_icache_switch;
}

void icache_reset() {
  icache_enabled();
  s_control = kBiosCacheControl;
  for (uint32_t& t : g_icache.tag) t = kTagReset;
  ++g_fetch_epoch;
}

void icache_set_control(uint32_t value) {
  const uint32_t was = s_control;
  s_control = value;
  if (((value ^ was) & kIs1) == 0) return;
  if (was & kIs1) {
    std::memcpy(s_off_tags, g_icache.tag, sizeof s_off_tags);
    for (uint32_t& t : g_icache.tag) t = kTagReset;
  } else {
    std::memcpy(g_icache.tag, s_off_tags, sizeof s_off_tags);
  }
  // Decoded blocks and translated runs that skip the fetch step while the epoch holds check again.
  ++g_fetch_epoch;
}

void icache_get_state(uint32_t tags[1024]) {
  std::memcpy(tags, (s_control & kIs1) ? g_icache.tag : s_off_tags, sizeof g_icache.tag);
}

void icache_load_state(uint32_t control, const uint32_t* tags) {
  uint32_t own[1024];
  if (!tags) {
    icache_get_state(own);
    tags = own;
  }
  s_control = control;
  if (control & kIs1) {
    std::memcpy(g_icache.tag, tags, sizeof g_icache.tag);
  } else {
    std::memcpy(s_off_tags, tags, sizeof s_off_tags);
    for (uint32_t& t : g_icache.tag) t = kTagReset;
  }
  ++g_fetch_epoch;
}

void icache_fetch(CpuContext* ctx, uint32_t address) { icache_fetch_impl(ctx, address); }
void icache_fetch_interp(CpuContext* ctx, uint32_t address) { icache_fetch_impl(ctx, address); }

void icache_isolated_store(uint32_t cache_control, uint32_t address, uint32_t value) {
  if (sched_probe_flag && s_holder.state != 2) return;
  if (!icache_enabled()) return;
  if (!(cache_control & (1u << 11))) return;  // instruction cache disabled
  if (!(cache_control & 7u)) return;
  ++g_fetch_epoch;
  const uint32_t line = address & 0x1FFFFFF0u;  // tags hold physical addresses
  if (cache_control & 4u) {
    // Tag test mode: the stored value's low nibble (at the byte lane) sets each word's valid bit.
    const uint32_t v = (value << (8 * (address & 3))) & 0xF;
    for (uint32_t i = 0; i < 4; i++) {
      g_icache.tag[tag_index(line + 4 * i)] = line + 4 * i + ((v >> i) & 1 ? 0 : 2);
    }
  } else {
    for (uint32_t i = 0; i < 4; i++) g_icache.tag[tag_index(line + 4 * i)] = line + 4 * i + 2;
  }
}

int icache_save_tags() {
  if (s_holder.state != 0) return 0;
  std::memcpy(s_holder.saved, g_icache.tag, sizeof g_icache.tag);
  s_holder.state = 1;
  return 1;
}

int icache_swap_tags() {
  if (s_holder.state != 1) return 0;
  std::memcpy(s_holder.live, g_icache.tag, sizeof g_icache.tag);
  std::memcpy(g_icache.tag, s_holder.saved, sizeof g_icache.tag);
  ++g_fetch_epoch;
  s_holder.state = 2;
  return 1;
}

void icache_unswap_tags() {
  if (s_holder.state != 2) return;
  std::memcpy(g_icache.tag, s_holder.live, sizeof g_icache.tag);
  ++g_fetch_epoch;
  s_holder.state = 0;
}

void icache_restore_tags() {
  if (s_holder.state == 2) {
    std::memcpy(g_icache.tag, s_holder.live, sizeof g_icache.tag);
    ++g_fetch_epoch;
  }
  s_holder.state = 0;
}

// ---- external bus regions ---------------------------------------------------------------------

MemctlAccessTime memctl_read_time(uint32_t delay_size, uint32_t com_delay) {
  // memorycontrol.md gives the formula as working "(somehow) like so"; this is it as written, with
  // the read delay field's 0..15 meaning 1..16 cycles ("00h..0Fh=01h..10h Cycles"). With the
  // BIOS's 0013243Fh and COM_DELAY 00031125h: 1ST 8, SEQ 7, a ROM word 29 cycles (Load Timing:
  // 27..33).
  const int32_t com0 = int32_t(com_delay & 0xF), com2 = int32_t((com_delay >> 8) & 0xF);
  const int32_t com3 = int32_t((com_delay >> 12) & 0xF);
  int32_t first = 0, seq = 0, min = 0;
  if (delay_size & (1u << 8)) first += com0 - 1, seq += com0 - 1;  // recovery period
  if (delay_size & (1u << 10)) first += com2, seq += com2;         // floating period
  if (delay_size & (1u << 11)) min = com3;                         // pre-strobe period
  if (first < 6) first += 1;
  const int32_t access = int32_t((delay_size >> 4) & 0xF) + 1;
  first += access + 2;
  seq += access + 2;
  if (first < min + 6) first = min + 6;
  if (seq < min + 2) seq = min + 2;
  return {uint32_t(first), uint32_t(seq)};
}

uint32_t memctl_read_cycles(uint32_t delay_size, uint32_t com_delay, uint32_t width) {
  const MemctlAccessTime t = memctl_read_time(delay_size, com_delay);
  const uint32_t bus_bytes = (delay_size & (1u << 12)) ? 2 : 1;
  const uint32_t accesses = width > bus_bytes ? width / bus_bytes : 1;
  return t.first + (accesses - 1) * t.seq;
}

void memctl_timing_write(uint32_t index, uint32_t value) {
  if (index > kComDelayIndex) return;
  s_memctl.reg[index] = value;
  s_memctl.written |= 1u << index;
  memctl_recompute_next();
  s_memctl.pending = 2;
}

void memctl_timing_power_on() {
  std::memset(&s_memctl, 0, sizeof s_memctl);
  memctl_recompute_next();
  memctl_take_next();
}

void memctl_timing_bios_defaults() {
  std::memcpy(s_memctl.reg, kBiosDelaySize, sizeof s_memctl.reg);
  s_memctl.written = (1u << 9) - 1;
  memctl_recompute_next();
  memctl_take_next();
}

void memctl_timing_settle() {
  for (uint32_t i = 0; i <= kComDelayIndex; ++i)
    if (!((s_memctl.written >> i) & 1)) s_memctl.reg[i] = kBiosDelaySize[i];
  s_memctl.written = (1u << 9) - 1;
  memctl_recompute_next();
  memctl_take_next();
}

void memctl_timing_get(MemctlTimingState* out) {
  std::memcpy(out->reg, s_memctl.reg, sizeof out->reg);
  out->written = s_memctl.written;
  out->pending = s_memctl.pending;
  std::memcpy(out->now_reg, s_memctl.now_reg, sizeof out->now_reg);
  out->now_written = s_memctl.now_written;
}

bool memctl_timing_state_ok(const MemctlTimingState& in) {
  constexpr uint32_t kAll = (1u << 9) - 1;
  return (in.written & ~kAll) == 0 && (in.now_written & ~kAll) == 0 && in.pending <= 2;
}

bool memctl_timing_set(const MemctlTimingState& in) {
  if (!memctl_timing_state_ok(in)) return false;
  std::memcpy(s_memctl.reg, in.reg, sizeof s_memctl.reg);
  s_memctl.written = in.written;
  std::memcpy(s_memctl.now_reg, in.now_reg, sizeof s_memctl.now_reg);
  s_memctl.now_written = in.now_written;
  for (uint32_t r = 0; r < kMemctlRegions; ++r) s_memctl.now[r] = memctl_costs(r, in.now_reg, in.now_written);
  memctl_recompute_next();
  s_memctl.pending = in.pending;
  if (!in.pending) memctl_take_next();
  return true;
}

uint32_t memctl_load_latency(uint32_t region, uint32_t kind) {
  if (s_memctl.pending) [[unlikely]] memctl_take_next();
  return s_memctl.now[region].load[kind & 3];
}

namespace {
// Until the first reset the regions read as a BIOS leaves them.
[[maybe_unused]] const bool s_memctl_ready = (memctl_timing_bios_defaults(), true);
}  // namespace
