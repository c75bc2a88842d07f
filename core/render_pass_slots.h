#pragma once
// What the bus asks of the render-pass runner above it (framegen/render_pass_runner.h): the flag
// is 1 only while a pass runs, and only then are the guard and the store filter called. The
// runner fills the table (install_render_pass_slots) at start-up and before each pass; an empty
// slot behaves as no pass running.
// The forwarding functions keep the names the devices call (core/layer_slots.cpp).
#include <cstdint>

extern uint32_t render_pass_active;

// What a render pass needs to perform a store against its checkpoint.
struct RenderPassStoreDesc {
  uint8_t* ram;
  uint8_t* scratchpad;
  uint32_t ram_size;
  uint32_t scratchpad_size;
  uint32_t isolated;  // the store is cache-isolated
  void (*io_store)(uint32_t addr, uint32_t value, uint32_t width);
};

struct RenderPassSlots {
  int (*device_guard)(uint32_t phys, uint32_t width);
  int (*checkpoint_store)(const RenderPassStoreDesc* desc, uint32_t addr, uint32_t value, uint32_t width);
};
extern RenderPassSlots g_render_pass_slots;

// Inside a pass: 0 refuses a device read whose device has no checkpoint.
int render_pass_device_guard(uint32_t phys, uint32_t width);
// Store kind (0 SPU, 1 CD-ROM, 2 timers, 3 other DMA, 4 GPU, 5 other) when refused, -1 when done.
// Without a runner the store is refused as kind 5.
int render_pass_checkpoint_store(const RenderPassStoreDesc* desc, uint32_t addr, uint32_t value,
                                        uint32_t width);
