#pragma once
// Precision tracking (PGXP) entry points used by the CPU side and the GTE.
//
// Sub-pixel tracking itself is not built yet: every entry here is a neutral no-op that keeps no
// shadow state and changes no guest state, so callers can be wired up now.
#include <cstdint>

struct CpuContext;
struct GteWork;

// ---- CPU hooks: called after the instruction's architectural effect ------------------------
void pgxp_hook_load(CpuContext* ctx, uint32_t insn, uint32_t address, uint32_t value);
void pgxp_hook_store(CpuContext* ctx, uint32_t insn, uint32_t address, uint32_t value);
void pgxp_hook_alu(CpuContext* ctx, uint32_t insn, uint32_t result, uint32_t a, uint32_t b);
void pgxp_hook_muldiv(CpuContext* ctx, uint32_t insn, uint32_t hi, uint32_t lo, uint32_t rs_value,
                      uint32_t rt_value);
// COP2 moves (MFC2/CFC2/MTC2/CTC2/LWC2/SWC2); `address` is 0 for register moves.
void pgxp_hook_cop2(CpuContext* ctx, uint32_t insn, uint32_t value, uint32_t address);

// The same five hooks as a table for compiled code, in slot order: loads, stores, arithmetic and
// logic, multiply and divide, coprocessor transfers.
struct PgxpCpuHooks {
  void (*on_load)(CpuContext* ctx, uint32_t insn, uint32_t address, uint32_t value);
  void (*on_store)(CpuContext* ctx, uint32_t insn, uint32_t address, uint32_t value);
  void (*on_alu)(CpuContext* ctx, uint32_t insn, uint32_t result, uint32_t a, uint32_t b);
  void (*on_muldiv)(CpuContext* ctx, uint32_t insn, uint32_t hi, uint32_t lo, uint32_t rs_value,
                    uint32_t rt_value);
  void (*on_cop2_move)(CpuContext* ctx, uint32_t insn, uint32_t value, uint32_t address);
};
extern const PgxpCpuHooks pgxp_cpu_hooks;

// ---- memory-side notifications --------------------------------------------------------------
// A DMA transfer or the host is about to write the word at this physical RAM/scratchpad address.
void pgxp_track_store(uint32_t physical_address);
// After an SWC2 of GTE data register `reg` to `address` (screen XY registers 12-15 only).
void pgxp_track_gte_store(uint32_t address, uint32_t reg);

// ---- GTE-side notifications -----------------------------------------------------------------
void pgxp_store_gte_register(uint32_t address, uint32_t reg);
void pgxp_gte_register_written(uint32_t reg, uint32_t value);
void pgxp_gte_command_start(uint32_t function);
void pgxp_suspend();
void pgxp_resume();

// What MVMVA hands over for its precise re-computation.
struct PgxpMvmvaOp {
  uint32_t word;         // command word
  uint32_t matrix;       // mx field: 0 RT, 1 light, 2 light colour, 3 hardware garbage matrix
  uint32_t vector;       // v field: 0..2 V0..V2, 3 IR1..IR3
  uint32_t translation;  // cv field: 0 TR, 1 BK, 2 FC, 3 none
  int32_t mac[3];        // MAC1..MAC3 results
  int16_t ir[3];         // IR1..IR3 results
  uint32_t flag;         // FLAG after the command
};
void pgxp_precise_mvmva(const PgxpMvmvaOp* op);

// ---- vertex cache / screen-vertex table ------------------------------------------------------
bool pgxp_vertex_cache_allocated();
// packed = the new SXY word, key = guest return address AND 0x1FFFFFFF, v = model-space vertex.
void pgxp_cache_vertex(uint32_t packed, uint32_t key, int16_t vx, int16_t vy, int16_t vz,
                       const GteWork* work);
void screen_table_new_frame();
