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

// --- lockstep verifier ---
// (lockstep_state and lockstep_sandbox are in core/exec_services_stub.h)
extern uint32_t lockstep_suspend_depth;  // nonzero while a safe point checks interrupts
uint32_t lockstep_read(uint32_t addr, uint32_t width, uint32_t value);
void lockstep_write(uint32_t addr, uint32_t width, uint32_t value);
void lockstep_note_store();

// --- data-shard recorder ---
// (data_shard_capture_active is in core/exec_services_stub.h)
void data_shard_note_read(uint32_t addr, uint32_t width);
void data_shard_note_write(uint32_t addr, uint32_t width);
void shard_poison_dma();
// Vsync-query fast path: nonzero when it served the call at addr itself.
int vsync_query_enter(CpuContext* ctx, uint32_t addr);

// --- fatal path ---
// Ends the program in the real build; the neutral version logs the target and returns.
void fail_fast_unknown_dispatch(CpuContext* ctx, uint32_t pc, uint32_t phys);

// Tells the lockstep verifier that an interrupt was delivered (neutral: nothing recorded).
void lockstep_note_interrupt();
