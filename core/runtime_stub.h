#pragma once
// Neutral stand-ins for runtime services that the bus and the dispatcher consult but whose
// code has not landed yet: BIOS descriptors and code-validity checks, the lockstep verifier,
// the data-shard recorder and the unknown-dispatch fatal path. Each answers the neutral value
// (nothing recorded, nothing refused, no guard applies); the real code replaces this file.
#include <cstdint>

#include "core/exec_services_stub.h"

struct CpuContext;

// --- BIOS descriptor ---
// 1 when the active BIOS descriptor's CRC-32 equals the built-in translated BIOS image's.
int bios_descriptor_is_bundled();

// --- code-validity checks (must_interpret, game_text_page_valid, kernel_bless_check are in
// core/exec_services_stub.h) ---
int text_guard_matches(uint32_t addr, uint32_t len);
extern uint32_t kernel_bless_active;
// A store into the bless window: clears the verdicts of the kernel functions containing phys.
void kernel_bless_store_invalidate(uint32_t phys);
void kernel_bless_clear_all();
void text_image_rescan();
// The shipped game text image compared against guest stores.
struct TextImageRecord {
  uint32_t armed;
  uint32_t start;       // guest physical
  uint32_t end;         // exclusive
  const uint8_t* bytes; // image bytes from start
};
extern TextImageRecord g_text_image;

// --- lockstep verifier (core/lockstep.h), data-shard recorder (clock/data_shard.h) and the
// vsync-query fast path (clock/vsync_query.h) ---
#include "clock/vsync_query.h"

// --- fatal path ---
// Ends the program in the real build; the neutral version logs the target and returns.
void fail_fast_unknown_dispatch(CpuContext* ctx, uint32_t pc, uint32_t phys);
