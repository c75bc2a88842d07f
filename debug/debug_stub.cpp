// Neutral debug hooks of the recorders not built yet: they record nothing.
#include "debug/debug_stub.h"

uint32_t parity_watch_armed;
uint32_t card_data_record_armed;

void irq_trace_hook(uint32_t, uint32_t, uint32_t) {}
void thread_ctx_trace_hook(uint32_t, uint32_t, uint32_t) {}
