#pragma once
// The overlay pipeline's hooks in the bus, the interpreter, the dispatcher and the safe point.
// Native execution (overlay/native_exec*.cpp) defines the native ones; overlay_hooks.cpp the
// code-write watch and the occupancy word.
#include <cstdint>

// The code-write watch: a bitmap of one bit per RAM word (8 MiB) and a call counter. A store into
// a page of native overlay code and a state load call clear_write_watch_bitmap, which counts the
// call; once a full validation of native code has armed the watch (counter -1) the next call
// clears the bitmap and restarts the counter at 1. The bus then marks the written word, so the
// bitmap holds the words of native code written since the first such store after a validation.
void clear_write_watch_bitmap();
void arm_write_watch();
void write_watch_mark(uint32_t phys);
bool write_watch_marked(uint32_t phys);
int32_t write_watch_counter();
void blacklist_self_modifying_overlay(uint32_t phys, uint32_t width);
void shard_regions_force_revalidate();
// Advances the stamp that makes remembered native-lookup misses stale.
void bump_code_write_stamp();

// Native overlay functions (overlay/native_exec.cpp and native_exec_control.cpp).
struct CpuContext;
int try_native_overlay(CpuContext* ctx, uint32_t target);
int native_overlay_dispatch(CpuContext* ctx, uint32_t target);
int native_overlay_has_function(uint32_t phys);
// The occupancy word of the native code live in RAM (see overlay_occupancy_word); the address is
// not used and the flag byte is always 0.
uint32_t overlay_occupancy_crc(uint32_t addr, uint8_t* flag_out);

// Capture of game code loaded by CD-ROM DMA and host loads (overlay/capture_store.cpp): keeps the
// code about to be overwritten at [address, address + size), and records a finished load.
void preserve_outgoing_capture(uint32_t address, uint32_t size);
void capture_overlay_on_load(uint32_t address, uint32_t size, const uint8_t* bytes);
// Native-overlay call nesting: the depth word, the escape request made before a
// guest-thread switch or a handler exit, and the reset done at the run loop's escape point.
extern uint32_t native_overlay_depth;
int request_native_overlay_escape();
void native_overlay_escape_to(uint64_t nested_count);
void native_overlay_reset_state();
