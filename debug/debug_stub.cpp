// Neutral debug hooks: they record nothing.
#include "debug/debug_stub.h"

uint32_t parity_watch_armed;
uint32_t card_data_record_armed;
uint32_t frame_record_armed;

uint32_t io_read_trace_hook(uint32_t, uint32_t value, uint32_t) { return value; }
void io_write_trace_hook(uint32_t, uint32_t, uint32_t) {}
void parity_watch_store(uint32_t, uint32_t, uint32_t) {}
void card_data_write_record(uint32_t, uint32_t, uint32_t) {}
void frame_record_read(uint32_t, uint32_t) {}
void guest_cycle_profile_arm() {}

void event_ring_record(uint32_t, uint32_t, uint32_t) {}
void event_ring_record_istat(uint32_t, uint32_t) {}
void devtrace_record(uint32_t, uint32_t) {}
void irq_trace_hook(uint32_t, uint32_t, uint32_t) {}

void debug_server_poll() {}
bool parity_trace_armed() { return false; }
void parity_trace_record(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                         uint32_t (*)(CpuContext*, uint32_t), CpuContext*) {}

void gpu_timeline_record(uint32_t, uint32_t, uint32_t) {}
void thread_ctx_trace_hook(uint32_t, uint32_t, uint32_t) {}
