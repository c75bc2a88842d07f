// Cycle-cost models: the clock ratio that lets instructions cost a fraction of their cycles while
// devices keep real time, multiplier/divider and GTE latencies with stalls on early reads, and the
// instruction-cache line-fill model.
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
uint32_t sched_get_effective_clock_ratio();
void sched_set_ratio_gated(int flag);
void sched_set_ratio_gate_open(int flag);
void sched_host_set_ratio_gate_open(int flag);
void sched_set_ratio_reader(uint32_t (*reader)(uint32_t address, uint32_t width));
void sched_clear_ratio_conditions();
int sched_add_ratio_condition(uint32_t address, uint32_t width, uint32_t mask, uint32_t value);
void sched_check_ratio_conditions();
void sched_get_ratio_state(SchedRatioState* out);
void sched_set_ratio_state(const SchedRatioState* in);
void sched_set_ratio_batch(uint32_t on);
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
void icache_fetch_host(CpuContext* ctx, uint32_t address);
void icache_isolated_store(uint32_t cache_control, uint32_t address, uint32_t value);
int icache_save_tags();
int icache_swap_tags();
void icache_unswap_tags();
void icache_restore_tags();
