#pragma once
// The render-pass runner's side of the bus table (core/render_pass_slots.h): the guard and the
// store filter it installs, and the install call the host's start-up and every pass make.
#include <cstdint>

#include "core/render_pass_slots.h"

// Fills g_render_pass_slots with the runner's guard and store filter (the same every time).
void install_render_pass_slots();

int render_pass_runner_device_guard(uint32_t phys, uint32_t width);
int render_pass_runner_checkpoint_store(const RenderPassStoreDesc* desc, uint32_t addr, uint32_t value,
                                        uint32_t width);
