#pragma once
// The debug server's side of the devices' debug slots (core/debug_slots.h): the recorders behind
// each slot and the call that fills the table. Every recorder returns after one test until the
// debug server starts (its rings exist only then).
#include <cstdint>

#include "core/debug_slots.h"

// Fills g_debug_slots with the recorders below (the interrupt and thread-context trace points
// stay empty: no recorder listens to them). Called by the host's start-up, debug_server_start and
// debug_rings_start; calling it again changes nothing.
void debug_install_slots();

uint32_t io_read_trace_hook_impl(uint32_t phys, uint32_t value, uint32_t width);
void io_write_trace_hook_impl(uint32_t phys, uint32_t value, uint32_t width);
void parity_watch_store_impl(uint32_t phys, uint32_t width, uint32_t pc);
void card_data_write_record_impl(uint32_t phys, uint32_t value, uint32_t width);
void frame_record_read_impl(uint32_t phys, uint32_t value);
void frame_record_io_read(uint32_t phys, uint32_t value);
void write_trace_store_impl(uint32_t off, uint32_t value, uint32_t width);
void guest_cycle_profile_arm_impl();

void event_ring_record_impl(uint32_t kind, uint32_t a, uint32_t b);
void devtrace_record_impl(uint32_t source, uint32_t value);
void gpu_timeline_record_impl(uint32_t kind, uint32_t a, uint32_t b);
void card_read_summary_record_impl(uint32_t slot, uint32_t cmd, uint32_t sector, uint32_t checksum,
                                   uint32_t data_idx, const uint8_t* data);
void card_data_write_arm_impl(uint32_t byte, uint32_t mc_state, uint32_t mc_idx, uint32_t slot);

void dispatch_probe_hook_impl(CpuContext* ctx, uint32_t addr);
bool parity_trace_armed_impl();
void parity_trace_record_impl(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t tcb,
                              uint32_t (*reader)(CpuContext* ctx, uint32_t addr), CpuContext* ctx);
void dispatch_miss_record_impl(uint32_t target, uint32_t phys, uint32_t ra, uint32_t a0, uint32_t a1);

void debug_server_poll_impl();
void debug_server_post_mortem_impl(const char* reason);
uint64_t debug_send_total_ms_impl();
int debug_clients_dropped_impl();

void host_span_record_impl(uint32_t kind, uint64_t start, uint32_t value);

void freeze_print_wtrace_all_impl(int fd, uint32_t cap);
void freeze_print_wtrace_impl(int fd, uint32_t cap);
void freeze_print_frame_history_impl(int fd, uint32_t cap);
void freeze_print_sio_pc_trace_impl(int fd, uint32_t cap);
void freeze_print_thread_trace_impl(int fd, uint32_t cap);
void freeze_print_restore_trace_impl(int fd, uint32_t cap);
void freeze_print_fn_entry_impl(int fd, uint32_t cap);
void freeze_print_dirty_block_impl(int fd, uint32_t cap);
