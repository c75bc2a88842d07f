#pragma once
// The displayed picture as the GPU display registers describe it: which VRAM rectangle is shown
// and where it sits in the television frame. Every consumer of the picture (widescreen, renderers,
// host pacing, thumbnails, debug server) uses get_display_geometry.
#include <cstdint>

struct DisplayGeometry {
  uint32_t display_x;        // VRAM x of the first pixel (0..1023)
  uint32_t display_y;        // VRAM y of the first line (0..511)
  uint32_t width;            // picture width in VRAM pixels (4..640)
  uint32_t height;           // picture lines to show
  uint32_t frame_height;     // frame lines the picture is placed into (= height for 15-bit)
  uint32_t frame_top;        // first frame line covered (24-bit pictures only, else 0)
  uint32_t cut_top;          // lines the range starts above the first visible scanline (24-bit)
  int32_t screen_offset_y;   // centre offset from the standard centre, frame lines
  uint32_t depth24;          // display in 24-bit colour mode
  uint32_t disabled;         // display switched off
};

// The GPU register fields the geometry depends on (GP1 0x03, 0x05-0x08).
struct DisplayRegisters {
  uint32_t display_x, display_y;  // display start
  uint32_t x1, x2;                // horizontal range, video clocks
  uint32_t y1, y2;                // vertical range, scanlines
  uint32_t hres1;                 // horizontal resolution 1 (0..3)
  uint32_t hres2;                 // 368-pixel mode
  uint32_t vres;                  // 480-line mode
  uint32_t pal;                   // video standard: 0 NTSC, 1 PAL
  uint32_t depth24;
  uint32_t disabled;
};

// Pure computation from register values.
void display_geometry_from_registers(const DisplayRegisters& regs, DisplayGeometry* out);
// Fills `out` from the current GPU state. No side effects.
void get_display_geometry(DisplayGeometry* out);
