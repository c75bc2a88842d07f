#pragma once
// The overlay pipeline's side of the table the bus, the interpreter, the dispatcher, the safe
// point and DMA call through (core/overlay_slots.h): the code-write watch and the occupancy word
// (overlay_hooks.cpp), the native ones (overlay/native_exec*.cpp), the capture of loaded code
// (overlay/capture_store.cpp) and the host callback table (overlay/host_table.cpp).
#include <cstdint>

#include "core/overlay_slots.h"

// Fills g_overlay_slots with the pipeline's entries (the same every time). The host's start-up
// calls it, and so do the pipeline's own start functions (the native layer's switches, activation
// and reset, the shard loader, the capture's start).
void install_overlay_slots();

// The code-write watch: a bitmap of one bit per RAM word (8 MiB) and a call counter. A store into
// a page of native overlay code and a state load call clear_write_watch_bitmap, which counts the
// call; once a full validation of native code has armed the watch (counter -1) the next call
// clears the bitmap and restarts the counter at 1. The bus then marks the written word, so the
// bitmap holds the words of native code written since the first such store after a validation.
void clear_write_watch_bitmap_impl();
void arm_write_watch();
void write_watch_mark_impl(uint32_t phys);
bool write_watch_marked(uint32_t phys);
int32_t write_watch_counter();
void blacklist_self_modifying_overlay_impl(uint32_t phys, uint32_t width);
void shard_regions_force_revalidate_impl();
void bump_code_write_stamp_impl();

// Native overlay functions (overlay/native_exec.cpp and native_exec_control.cpp).
int try_native_overlay_impl(CpuContext* ctx, uint32_t target);
int native_overlay_dispatch_impl(CpuContext* ctx, uint32_t target);
int native_overlay_has_function_impl(uint32_t phys);
bool native_overlay_refuses_at_once_impl(uint32_t address);
void native_overlay_count_refusals_impl(uint32_t address, uint64_t n);
// The occupancy word of the native code live in RAM (see overlay_occupancy_word); the address is
// not used and the flag byte is always 0.
uint32_t overlay_occupancy_crc_impl(uint32_t addr, uint8_t* flag_out);

// Capture of game code loaded by CD-ROM DMA and host loads (overlay/capture_store.cpp).
void preserve_outgoing_capture_impl(uint32_t address, uint32_t size);
void capture_overlay_on_load_impl(uint32_t address, uint32_t size, const uint8_t* bytes);
// Native-overlay call nesting: the escape request made before a guest-thread switch or a handler
// exit, and the reset done at the run loop's escape point (native_overlay_depth is the floor's).
int request_native_overlay_escape_impl();
void native_overlay_escape_to_impl(uint64_t nested_count);
void native_overlay_reset_state_impl();
