// The debug layer fills the devices' debug slots with its recorders.
#include "debug/debug_hooks.h"

// Builds a complete slot table in a local variable and publishes it with one assignment. Devices
// reach the recorders through g_debug_slots, so a recorder not assigned here is not called through
// its slot. The recorders' rings need not exist yet, since their writers test for that themselves.
void debug_install_slots() {
  // Value initialisation gives any slot without an assignment below its default, not stack
  // garbage.
  DebugSlots s{};
  s.io_read_trace = io_read_trace_hook_impl;
  s.io_write_trace = io_write_trace_hook_impl;
  s.parity_watch_store = parity_watch_store_impl;
  s.card_data_write_record = card_data_write_record_impl;
  s.frame_record_read = frame_record_read_impl;
  s.write_trace_store = write_trace_store_impl;
  s.guest_cycle_profile_arm = guest_cycle_profile_arm_impl;
  s.event_ring_record = event_ring_record_impl;
  s.devtrace_record = devtrace_record_impl;
  s.gpu_timeline_record = gpu_timeline_record_impl;
  s.card_read_summary_record = card_read_summary_record_impl;
  s.card_data_write_arm = card_data_write_arm_impl;
  s.dispatch_probe = dispatch_probe_hook_impl;
  s.parity_trace_armed = parity_trace_armed_impl;
  s.parity_trace_record = parity_trace_record_impl;
  s.dispatch_miss_record = dispatch_miss_record_impl;
  s.server_poll = debug_server_poll_impl;
  s.post_mortem = debug_server_post_mortem_impl;
  s.send_total_ms = debug_send_total_ms_impl;
  s.clients_dropped = debug_clients_dropped_impl;
  s.host_span_record = host_span_record_impl;
  s.freeze_print_wtrace_all = freeze_print_wtrace_all_impl;
  s.freeze_print_wtrace = freeze_print_wtrace_impl;
  s.freeze_print_frame_history = freeze_print_frame_history_impl;
  s.freeze_print_sio_pc_trace = freeze_print_sio_pc_trace_impl;
  s.freeze_print_thread_trace = freeze_print_thread_trace_impl;
  s.freeze_print_restore_trace = freeze_print_restore_trace_impl;
  s.freeze_print_fn_entry = freeze_print_fn_entry_impl;
  s.freeze_print_dirty_block = freeze_print_dirty_block_impl;
  // Written only when it changes: the table is read on other threads (the host spans).
  if (g_debug_slots.server_poll != s.server_poll) g_debug_slots = s;
}
