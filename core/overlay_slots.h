#pragma once
// What the bus, the interpreter, the dispatcher, the safe point, DMA and the BIOS module loader
// ask of the overlay pipeline above them (overlay/): native execution, the code-write watch,
// the capture of loaded code and the host callback table of compiled code. The pipeline fills
// the table (install_overlay_slots) at start-up and in its own start functions; an empty slot
// answers as the pipeline does while it is off (no native code, nothing captured).
// The forwarding functions keep the names the devices call (core/layer_slots.cpp).
#include <cstdint>

struct CpuContext;
struct HostCallbackTable;

struct OverlaySlots {
  int (*try_native)(CpuContext* ctx, uint32_t target);
  int (*dispatch)(CpuContext* ctx, uint32_t target);
  int (*has_function)(uint32_t phys);
  bool (*refuses_at_once)(uint32_t address);
  void (*count_refusals)(uint32_t address, uint64_t n);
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
// Nonzero while the native layer is active.
extern uint32_t native_exec_on;

// Offers (1: native code ran, the caller treats the call as returned; 0: interpret).
int try_native_overlay(CpuContext* ctx, uint32_t target);
int native_overlay_dispatch(CpuContext* ctx, uint32_t target);
int native_overlay_has_function(uint32_t phys);
// Whether native_overlay_dispatch(ctx, address) would refuse address at once, changing nothing
// but its refusal counts; native_overlay_count_refusals then counts n such offers.
bool native_overlay_refuses_at_once(uint32_t address);
void native_overlay_count_refusals(uint32_t address, uint64_t n);
// Whether the native layer is active (native_exec_activate sets the word, its reset clears it).
inline bool native_exec_active() { return native_exec_on != 0; }
// The occupancy word of the native code live in RAM (0 when none); the flag byte is always 0.
uint32_t overlay_occupancy_crc(uint32_t addr, uint8_t* flag_out);
// The escape request made before a guest-thread switch or a handler exit (1: made), and the
// escape and the reset done at the run loop's escape point.
int request_native_overlay_escape();
void native_overlay_escape_to(uint64_t nested_count);
void native_overlay_reset_state();

// The code-write watch (overlay/overlay_hooks.h): a store into a page of native code and a
// state load clear the watch; the bus marks the written word.
void clear_write_watch_bitmap();
void write_watch_mark(uint32_t phys);
void blacklist_self_modifying_overlay(uint32_t phys, uint32_t width);
// Advances the stamp that makes remembered native-lookup misses stale.
void bump_code_write_stamp();
void shard_regions_force_revalidate();

// Capture of game code loaded by CD-ROM DMA and host loads: keeps the code about to be
// overwritten at [address, address + size), and records a finished load.
void preserve_outgoing_capture(uint32_t address, uint32_t size);
void capture_overlay_on_load(uint32_t address, uint32_t size, const uint8_t* bytes);

// The host callback table of compiled shards and BIOS modules (overlay/host_table.h); null
// while the pipeline has not installed its entries.
const HostCallbackTable* fill_host_callback_table();
