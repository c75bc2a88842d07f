#pragma once
// Trace rings filled by the running console (writers declared in debug/debug_hooks.h): capacities
// and the control entries the commands and the start-up use.
#include <cstdint>

#include "core/debug_slots.h"

struct CpuContext;

inline constexpr uint32_t kParityRing = 131072;
inline constexpr uint32_t kDevTraceRing = 1048576;
inline constexpr uint32_t kEventRing = 65536;
inline constexpr uint32_t kCardReadSummaryCap = 32;
inline constexpr uint32_t kCardDataWriteRing = 4096;

// Thread-switch parity ring.
void parity_trace_configure(uint32_t tcb_filter, uint32_t trigger, uint32_t epc_offset, uint32_t state_offset,
                            const uint32_t* watches, int count);
void parity_trace_set_armed(uint32_t flag);
void parity_trace_reset();
uint64_t parity_trace_total();

// Device-event trace.
void devtrace_set_armed(uint32_t flag);
void devtrace_reset();
bool devtrace_armed();
uint64_t devtrace_total();

// Interrupt/DMA event ring (always recording once the server started).
void event_ring_clear();
