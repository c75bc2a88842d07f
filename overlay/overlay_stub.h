#pragma once
// The overlay pipeline's hooks in the bus, the interpreter, the dispatcher and the safe point.
// Native execution (overlay/native_exec.cpp) defines the native ones; the write watch and the
// occupancy checksum stay neutral.
#include <cstdint>

void clear_write_watch_bitmap();
void blacklist_self_modifying_overlay(uint32_t phys, uint32_t width);
void shard_regions_force_revalidate();
// Advances the stamp that makes remembered native-lookup misses stale.
void bump_code_write_stamp();

// Native overlay functions (none loaded).
struct CpuContext;
int try_native_overlay(CpuContext* ctx, uint32_t target);
int native_overlay_dispatch(CpuContext* ctx, uint32_t target);
int native_overlay_has_function(uint32_t phys);
uint32_t overlay_occupancy_crc(uint32_t addr, uint8_t* flag_out);

// Capture of game code loaded by CD-ROM DMA and host loads (overlay/capture_store.cpp): keeps the
// code about to be overwritten at [address, address + size), and records a finished load.
void preserve_outgoing_capture(uint32_t address, uint32_t size);
void capture_overlay_on_load(uint32_t address, uint32_t size, const uint8_t* bytes);
// Native-overlay call nesting (none runs): the depth word, the escape request made before a
// guest-thread switch or a handler exit, and the reset done at the run loop's escape point.
extern uint32_t native_overlay_depth;
int request_native_overlay_escape();
void native_overlay_escape_to(uint64_t nested_count);
void native_overlay_reset_state();
