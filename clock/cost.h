// Cycle-cost models: the clock ratio that lets instructions cost a fraction of their cycles while
// devices keep real time, multiplier/divider and GTE latencies with stalls on early reads, the
// instruction-cache line-fill model and the access times of the memory control's external regions.
#pragma once

#include <cstdint>

struct CpuContext;

// IMPORTANT: factor, fraction and batch are read directly by the charging helpers of translated
// code; keep the names.
struct GuestCycleScale {
  uint32_t configured;  // ratio asked for, 1..64
  uint32_t effective;   // ratio in force, 1..64 (1 while a gate is closed)
  uint32_t factor;      // 16.16 multiplier, 0x10000 when effective is 1
  uint32_t fraction;    // carry of scaled charges, 0..0xFFFF
  uint32_t gated;
  uint32_t gate_open;
  struct Condition {
    uint32_t address;  // 29-bit physical
    uint32_t width;    // 1, 2 or 4
    uint32_t mask;
    uint32_t value;    // already masked
  } conditions[8];
  uint32_t condition_count;
  uint32_t conditions_match;
  uint32_t (*reader)(uint32_t address, uint32_t width);
  uint32_t batch;  // batching-under-ratio switch
};

extern GuestCycleScale g_cycle_scale;

struct SchedRatioState {
  uint32_t fraction;
  uint32_t gate_open;
  uint32_t conditions_match;
};

// Scales n instruction cycles by the effective ratio, carrying the fraction.
uint32_t sched_scale_cycles(uint32_t n);

void sched_set_clock_ratio(uint32_t ratio);
uint32_t sched_get_clock_ratio();
uint32_t sched_get_effective_ratio();
void sched_set_ratio_gated(int flag);
void sched_set_ratio_gate_open(int flag);
// A DMA channel shares the bus with the CPU for good (a GPU display list that loops): every guest
// cycle charged takes about twice as long, until the channel stops.
void sched_set_bus_shared(int flag);
int sched_bus_shared();
void sched_host_set_ratio_gate_open(int flag);
void sched_set_ratio_reader(uint32_t (*reader)(uint32_t address, uint32_t width));
void sched_clear_ratio_conditions();
int sched_add_ratio_condition(uint32_t address, uint32_t width, uint32_t mask, uint32_t value);
void sched_check_ratio_conditions();
void sched_get_ratio_state(SchedRatioState* out);
void sched_set_ratio_state(const SchedRatioState* in);
void sched_set_ratio_batch(uint32_t on);
uint32_t sched_get_ratio_batch();
// Reads PSX_GCS_BATCH ("1" turns batching under a ratio on); unset keeps the configured switch.
void sched_read_ratio_batch_env();

// Multiplier/divider and GTE latencies.
// The multiplier's early-out, by the count of leading zeros of (x | 0x400): operands up to 11
// significant bits finish in 7 cycles, up to 20 bits in 10, wider ones in 14. Inline: the
// interpreter takes it on every MULT and MULTU.
inline constexpr uint8_t kMultCycles[22] = {14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14,
                                            10, 10, 10, 10, 10, 10, 10, 10, 10, 7};
inline uint32_t mult_cost_unsigned(uint32_t rs) { return kMultCycles[__builtin_clz(rs | 0x400)]; }
inline uint32_t mult_cost_signed(uint32_t rs) {
  const uint32_t x = rs ^ uint32_t(int32_t(rs) >> 31);  // negative operands count as complemented
  return kMultCycles[__builtin_clz(x | 0x400)];
}
void hilo_start(CpuContext* ctx, uint32_t latency);
void hilo_wait(CpuContext* ctx);
uint32_t gte_command_cost(uint32_t command);
void gte_start(CpuContext* ctx, uint32_t cost);
void gte_ready_wait(CpuContext* ctx);
void gte_ready_wait_for_read(CpuContext* ctx, uint32_t rt);

constexpr uint32_t kDivCycles = 37;  // DIV and DIVU

// Instruction cache: 1,024 tags, one per word of 256 lines of 16 bytes. A valid tag is the word's
// physical address (memorymap.md, i-Cache tag format), so KUSEG and KSEG0 copies of the same code
// share their lines; that address + 2 marks the word invalid.
struct ICacheTags {
  uint32_t tag[1024];
};
extern ICacheTags g_icache;
// What a fetch from address compares with its tag: the physical address for KUSEG and KSEG0, an
// address no tag holds for KSEG1 and KSEG2, which bypass the cache (and for KUSEG above 512 MiB,
// whose fetches the cache model then serves on every fetch).
constexpr uint32_t icache_tag_key(uint32_t address) { return address & 0x7FFFFFFFu; }
// Moves whenever a tag is written (a fill, an isolated store, a reset or a tag swap) and whenever a
// store clears executed-word marks: the interpreter's decoded blocks check their tags and marks
// again when it moved since their last check.
extern uint32_t g_fetch_epoch;

// The cache control register's value as every BIOS leaves it before it runs cached code (the
// instruction cache on, four-word refills, the scratchpad mapped): the bus's reset value, so that
// a machine started without a BIOS (an EXE run directly, a benchmark) fetches as after a boot.
constexpr uint32_t kBiosCacheControl = 0x0001E988;

void icache_reset();
int icache_enabled();
// A write of the cache control register (FFFE0130h): the fetch model follows its bit 11 (IS1,
// instruction cache enable) and bits 8-9 (IBLKSZ, refill size). While the cache is off every
// fetch takes the uncached cost and the tags are kept aside (g_icache then matches no address);
// they come back as they were when it is on again. icache_reset starts from kBiosCacheControl.
void icache_set_control(uint32_t value);
// For state images: the cache's own tags whatever bit 11 says (those kept aside while it is off),
// and the reverse, which takes the control word and such tags (null: the current ones) at once.
void icache_get_state(uint32_t tags[1024]);
void icache_load_state(uint32_t control, const uint32_t* tags);
void icache_fetch(CpuContext* ctx, uint32_t address);
void icache_fetch_interp(CpuContext* ctx, uint32_t address);
void icache_isolated_store(uint32_t cache_control, uint32_t address, uint32_t value);
int icache_save_tags();
int icache_swap_tags();
void icache_unswap_tags();
void icache_restore_tags();

// ---- external bus regions (memory control, 1F801000h-1F801023h) ------------------------------
// The BIOS ROM and expansion regions 2 and 3 sit on the external bus, where every access takes the
// time its delay/size register and COM_DELAY set (memorycontrol.md). The figures are kept per
// region and recomputed when one of those registers is written, not per access. EXP1 is not among
// them: in this machine its window holds the memory mods allocate, and keeps the host timing.
enum MemctlRegion : uint32_t { kMemctlExp3 = 0, kMemctlBios = 1, kMemctlExp2 = 2, kMemctlRegions = 3 };

// One read through a delay/size register: the first byte or halfword (1ST) and each further one
// (SEQ) of an access, in cycles.
struct MemctlAccessTime {
  uint32_t first;
  uint32_t seq;
};
// memorycontrol.md's COM_DELAY formula for a read: the read delay (bits 4-7, 0..15 = 1..16 cycles)
// plus the COM0 recovery (bit 8) and COM2 floating (bit 10) periods, at least COM3 + 6 and COM3 + 2
// when bit 11 (pre-strobe) is set.
MemctlAccessTime memctl_read_time(uint32_t delay_size, uint32_t com_delay);
// Cycles a read of width bytes (1, 2, 4) takes on the region a delay/size register describes, the
// CPU's issue cycle included: 1ST + SEQ for each further bus access (bit 12: 8- or 16-bit bus).
uint32_t memctl_read_cycles(uint32_t delay_size, uint32_t com_delay, uint32_t width);

// The region a physical address lies in, or kMemctlRegions for the rest.
inline uint32_t memctl_region_of(uint32_t phys) {
  if (phys >= 0x1FC00000u) return kMemctlBios;  // to the end of the 29-bit space
  if (phys - 0x1FA00000u < 0x200000u) return kMemctlExp3;
  if (phys - 0x1F802000u < 0x2000u) return kMemctlExp2;
  return kMemctlRegions;
}

// A write of memory-control register index (0..15, 1F801000h + 4 * index) with its whole new value:
// the delay/size registers of the regions above and COM_DELAY change their timings. As on the
// console the new timing is in force from the second bus fetch after the write (memorycontrol.md:
// the BIOS's instruction at BFC00014h still reads with the old one), or at once for a data access.
void memctl_timing_write(uint32_t index, uint32_t value);
// Power-on: every region reads with the slowest delay on an 8-bit bus until its register is written
// (the BIOS image load, which then runs the reset code).
void memctl_timing_power_on();
// As a BIOS leaves the registers (0013243Fh for the ROM, 00003022h, 00070777h, COM_DELAY 00031125h):
// a machine started without a BIOS (an EXE run directly, a benchmark, the bus reset).
void memctl_timing_bios_defaults();
// After loading a state image written before the registers were stored: a region whose register
// this machine never wrote takes the BIOS's value, for the image was taken from a machine whose BIOS
// had set it.
void memctl_timing_settle();
// The timing model's whole state, as a state image keeps it: the registers 1F801000h-1F801020h as
// last written and which were (bit i: index i), the bus fetches left before they are in force, and
// the registers the timing still in force was computed from.
struct MemctlTimingState {
  uint32_t reg[9];
  uint32_t written;
  uint32_t pending;  // 0..2
  uint32_t now_reg[9];
  uint32_t now_written;
};
void memctl_timing_get(MemctlTimingState* out);
// Whether a stored state can be put back (masks within the 9 registers, pending 0..2).
bool memctl_timing_state_ok(const MemctlTimingState& in);
// Puts a stored state back and recomputes both timings from it; false (nothing changed) when the
// state is not one memctl_timing_get could give.
bool memctl_timing_set(const MemctlTimingState& in);
// Latency of a slow load of kind (0 word, 1 half, 2 byte, 3 the interpreter's coprocessor-2 word)
// from region, as the slow loads charge it: the read's cycles less the slot cycle and the two cycles
// charged when no load is in flight.
uint32_t memctl_load_latency(uint32_t region, uint32_t kind);
