#pragma once
// The debug server's frame ring: one record per host frame with the CPU registers, interrupt
// state, display geometry, pad and serial words and four 128-byte RAM windows. It exists only
// once the debug server started.
#include <cstdint>

inline constexpr uint32_t kFrameRing = 36000;

struct FrameRecord {
  uint32_t frame;
  int32_t verify;      // -1: not verified
  int32_t diff_count;
  uint32_t gpr[32];
  uint32_t hi, lo;
  uint32_t sr, cause, epc;
  uint32_t i_stat, i_mask;
  uint16_t disp_x, disp_y, disp_w, disp_h;
  uint8_t disp_off;
  uint8_t recorded;    // 1 once the recorder filled the slot
  uint16_t pad, sio_stat, sio_ctrl;
  uint32_t dispatch_count;
  uint64_t total_dispatches;
  char last_func[32];
  uint32_t snap_addr[4];
  uint8_t snap[4][128];
};

// Once per host frame, after the frame handler advanced the host frame counter.
void debug_frame_record();
// Allocates the frame ring and the frame access ring, clears the snapshot windows (server start).
void frame_ring_start();
// Newest recorded frame + 1 (0 before any record), and the record of a held frame or null.
uint64_t frame_ring_count();
const FrameRecord* frame_ring_get(uint64_t frame);

// FMV-quiet: while on the recorder only advances the frame count. The flag is ANDed with the
// PSX_DEBUG_FMV_QUIET switch (on unless it starts with "0").
void debug_fmv_quiet_set(int flag);
int debug_fmv_quiet_active();
