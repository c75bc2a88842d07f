// The armed flags no recorder of this file sets, and the neutral trace hooks: they record nothing.
#include "debug/debug_hooks.h"

uint32_t parity_watch_armed;
uint32_t card_data_record_armed;

void irq_trace_hook(uint32_t, uint32_t, uint32_t) {}
void thread_ctx_trace_hook(uint32_t, uint32_t, uint32_t) {}
