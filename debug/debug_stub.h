// Debug server and instrumentation: neutral stand-ins until the recorders are built. Every
// recorder drops what it is given.
#pragma once

#include <cstdint>

void event_ring_record(uint32_t kind, uint32_t a, uint32_t b);
void event_ring_record_istat(uint32_t kind, uint32_t code);
void devtrace_record(uint32_t source, uint32_t value);
void irq_trace_hook(uint32_t kind, uint32_t pc, uint32_t code);
