#pragma once
// The host callback table: the host entry points that compiled shard libraries and compiled
// BIOS modules reach by slot number. It is an ABI: slots never move, and every slot but the
// reserved slot 7 holds an entry point or a data pointer.
#include <cstdint>

#include "core/overlay_slots.h"

struct CpuContext;

constexpr int kHostCallbackSlots = 54;
struct HostCallbackTable {
  void* slot[kHostCallbackSlots];
};

// Fills all slots (the same every time) and returns the one process-wide table; the devices
// reach it as fill_host_callback_table (core/overlay_slots.h).
const HostCallbackTable* fill_host_callback_table_impl();

// Entry points implemented here (slots 0-3 and 16).
void host_call_bios(CpuContext* ctx, uint32_t address, uint32_t return_address);
void host_check_irq(CpuContext* ctx);
void host_check_irq_at(CpuContext* ctx, uint32_t address);
void host_charge_cycles(uint32_t count);
void host_request_redispatch(CpuContext* ctx, uint32_t first, uint32_t second);

// The bail word and its two counters (slots 9-11), and the redispatch request (slot 16).
extern uint32_t native_bail_pending;
extern uint64_t native_bail_first;
extern uint64_t native_bail_resolved;
// How often generated code handed a run over to the interpreter's step, by kind: 0 a load or store
// address (or register jump target) the run may not take, 1 a multiply, divide or HI/LO read whose
// fold or stall would reach the next device deadline, 2 a batch with no room after such a call,
// 3 a transfer inside a body that found the deadline reached (the full safe point follows).
// Main thread only; for diagnostics and tests.
extern uint64_t shard_exit_counts[4];
struct RedispatchRequest {
  uint32_t first;
  uint32_t second;
  uint64_t count;
  uint32_t pending;
};
extern RedispatchRequest g_redispatch_request;
