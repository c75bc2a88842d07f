#pragma once
// Widescreen set-ups shared by the GPU tests.
#include <cstdint>

#include "gpu/ws_services.h"

// The widescreen layer back at "off": no mode, no tables, no split view, fresh frame records.
inline void ws_layer_off() {
  ws_sites_reset();
  ws_mode_reset();
  ws_frame_state_reset();
  gpu_ws_settings_reset();
  ws_place_reset();
  ws_tags_reset();
}
// A gameplay title widened every frame (full_2d: no activity test) at aspect a:b in `mode`.
inline void ws_gameplay_title(int mode, int a, int b) {
  ws_set_full_2d(1);
  ws_set_mode(a, b, 0, 0, mode);
}
// GP1(06h) for a picture w pixels wide at 320-pixel clocking (GP1(08h) = 1).
inline uint32_t gp1_width(int w) { return 0x06000000u | 0x260u | ((0x260u + 8u * static_cast<uint32_t>(w - 2)) << 12); }
