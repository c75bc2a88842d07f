#pragma once
// What the bus, the interpreter, the dispatcher, the safe point, DMA and the BIOS module loader
// ask of the overlay pipeline above them (overlay/): native execution, the code-write watch,
// the capture of loaded code and the host callback table of compiled code. The pipeline fills
// the table (install_overlay_slots) at start-up and in its own start functions; an empty slot
// answers as the pipeline does while it is off (no native code, nothing captured).
#include <cstdint>

struct CpuContext;
struct HostCallbackTable;

struct OverlaySlots {
  int (*try_native)(CpuContext* ctx, uint32_t target);
  int (*dispatch)(CpuContext* ctx, uint32_t target);
  int (*has_function)(uint32_t phys);
  bool (*refuses_at_once)(uint32_t address);
  void (*count_refusals)(uint32_t address, uint64_t n);
  bool (*exec_active)();
  uint32_t (*occupancy_crc)(uint32_t addr, uint8_t* flag_out);
  int (*request_escape)();
  void (*escape_to)(uint64_t nested_count);
  void (*reset_state)();
  void (*clear_write_watch)();
  void (*write_watch_mark)(uint32_t phys);
  void (*blacklist_self_modifying)(uint32_t phys, uint32_t width);
  void (*bump_code_write_stamp)();
  void (*force_revalidate)();
  void (*preserve_outgoing_capture)(uint32_t address, uint32_t size);
  void (*capture_on_load)(uint32_t address, uint32_t size, const uint8_t* bytes);
  const HostCallbackTable* (*host_callback_table)();
};
extern OverlaySlots g_overlay_slots;

// Native-overlay call nesting: the depth of native calls running (0 outside native code).
extern uint32_t native_overlay_depth;

// Offers (1: native code ran, the caller treats the call as returned; 0: interpret).
inline int try_native_overlay(CpuContext* ctx, uint32_t target) {
  auto f = g_overlay_slots.try_native;
  return f ? f(ctx, target) : 0;
}
inline int native_overlay_dispatch(CpuContext* ctx, uint32_t target) {
  auto f = g_overlay_slots.dispatch;
  return f ? f(ctx, target) : 0;
}
inline int native_overlay_has_function(uint32_t phys) {
  auto f = g_overlay_slots.has_function;
  return f ? f(phys) : 0;
}
// Whether native_overlay_dispatch(ctx, address) would refuse address at once, changing nothing
// but its refusal counts; native_overlay_count_refusals then counts n such offers.
inline bool native_overlay_refuses_at_once(uint32_t address) {
  auto f = g_overlay_slots.refuses_at_once;
  return f ? f(address) : true;
}
inline void native_overlay_count_refusals(uint32_t address, uint64_t n) {
  if (auto f = g_overlay_slots.count_refusals) f(address, n);
}
inline bool native_exec_active() {
  auto f = g_overlay_slots.exec_active;
  return f ? f() : false;
}
// The occupancy word of the native code live in RAM (0 when none); the flag byte is always 0.
inline uint32_t overlay_occupancy_crc(uint32_t addr, uint8_t* flag_out) {
  if (auto f = g_overlay_slots.occupancy_crc) return f(addr, flag_out);
  if (flag_out) *flag_out = 0;
  return 0;
}
// The escape request made before a guest-thread switch or a handler exit (1: made), and the
// escape and the reset done at the run loop's escape point.
inline int request_native_overlay_escape() {
  auto f = g_overlay_slots.request_escape;
  return f ? f() : 0;
}
inline void native_overlay_escape_to(uint64_t nested_count) {
  if (auto f = g_overlay_slots.escape_to) f(nested_count);
}
inline void native_overlay_reset_state() {
  if (auto f = g_overlay_slots.reset_state) f();
}

// The code-write watch (overlay/overlay_hooks.h): a store into a page of native code and a
// state load clear the watch; the bus marks the written word.
inline void clear_write_watch_bitmap() {
  if (auto f = g_overlay_slots.clear_write_watch) f();
}
inline void write_watch_mark(uint32_t phys) {
  if (auto f = g_overlay_slots.write_watch_mark) f(phys);
}
inline void blacklist_self_modifying_overlay(uint32_t phys, uint32_t width) {
  if (auto f = g_overlay_slots.blacklist_self_modifying) f(phys, width);
}
// Advances the stamp that makes remembered native-lookup misses stale.
inline void bump_code_write_stamp() {
  if (auto f = g_overlay_slots.bump_code_write_stamp) f();
}
inline void shard_regions_force_revalidate() {
  if (auto f = g_overlay_slots.force_revalidate) f();
}

// Capture of game code loaded by CD-ROM DMA and host loads: keeps the code about to be
// overwritten at [address, address + size), and records a finished load.
inline void preserve_outgoing_capture(uint32_t address, uint32_t size) {
  if (auto f = g_overlay_slots.preserve_outgoing_capture) f(address, size);
}
inline void capture_overlay_on_load(uint32_t address, uint32_t size, const uint8_t* bytes) {
  if (auto f = g_overlay_slots.capture_on_load) f(address, size, bytes);
}

// The host callback table of compiled shards and BIOS modules (overlay/host_table.h); null
// while the pipeline has not installed its entries.
inline const HostCallbackTable* fill_host_callback_table() {
  auto f = g_overlay_slots.host_callback_table;
  return f ? f() : nullptr;
}
