#pragma once
// Byte watchpoints, the write traces (main, boot, all-writes, transitions) and the read traces
// (read trace, MMIO log) of the debug server, with the records the dumps and the freeze dump
// print. The rings exist only once the debug server started.
#include <cstdint>

inline constexpr uint32_t kWriteTraceRing = 262144;
inline constexpr uint32_t kBootTraceCap = 262144;
inline constexpr uint32_t kAllWritesRing = 4194304;
inline constexpr uint32_t kTransitionRing = 1048576;
inline constexpr uint32_t kReadTraceRing = 262144;
inline constexpr int kWriteRangeMax = 64;
inline constexpr int kReadRangeMax = 8;
inline constexpr int kBootRangeMax = 9;  // the preset and up to 8 from the environment

struct WriteTraceRecord {
  uint64_t seq;
  uint32_t addr, old_value, new_value, ra, func, pc, cpu_pc, sp;
  uint32_t v0, v1, a0, a1, a2, a3, t0, t1;
  uint32_t s0, s1, s2, s3, s4, s5;
  uint32_t frame;
  uint8_t width;
  int8_t dma_ch;
};

struct AllWritesRecord {
  uint64_t seq;
  uint32_t addr, new_value, pc, ra, frame;
  uint8_t width;
};

struct TransitionWriteRecord {
  uint64_t seq;
  uint32_t addr, old_value, new_value, pc, func, ra, sp, s0, s1, s2, s3, stk20, stk40;
  uint32_t frame;
  uint8_t width;
};

struct ReadTraceRecord {
  uint64_t seq;
  uint32_t addr, val, func, pc, cpu_pc, ra, sp, a0, a1, a2, a3, sr, epc, i_stat, i_mask;
  int32_t frame;
  uint8_t width;
};

// A head-indexed ring: slot of the next append and the number ever appended.
template <class T>
struct TraceRing {
  T* records = nullptr;
  uint64_t total = 0;
  uint32_t head = 0;
};

extern TraceRing<WriteTraceRecord> g_wtrace;
extern TraceRing<AllWritesRecord> g_wtrace_all;

// Start-up: allocates the write-trace rings and loads the preset ranges (server start).
void write_traces_start();
// Start-up: allocates the MMIO and read-trace rings, clears the watch slots, loads the read-trace
// presets.
void read_traces_start();
// Accepted ranges of the boot-range switch: entered in the write-trace table after the presets and
// in the boot and transition range set.
void write_traces_add_env_ranges(const uint32_t (*pairs)[2], int count);
// Reports the watched bytes that changed since the last look as "watchpoint" event lines, while
// the event socket is open (no caller in this build).
void watchpoint_poll();
