#include "debug/debug_stub.h"

void event_ring_record(uint32_t, uint32_t, uint32_t) {}
void event_ring_record_istat(uint32_t, uint32_t) {}
void devtrace_record(uint32_t, uint32_t) {}
void irq_trace_hook(uint32_t, uint32_t, uint32_t) {}
