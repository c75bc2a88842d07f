// The state that rewind and its REWIND strip share (rewind.cpp keeps the ring and the entries,
// rewind_strip.cpp reads the buttons, fades and draws).
#pragma once

#include <cstdint>

struct SnapshotTable;

struct RewindState {
  SnapshotTable* ring;
  uint8_t* thumbs;     // alloc_depth entries of kRewindThumbBytes, oldest first
  uint32_t* frames;    // the same order
  uint32_t alloc_depth;
  int count, selected;
  uint32_t frame_counter;
  int64_t last_capture;  // -1: none yet
  bool capture_due, load_requested;
  uint32_t load_target;
  uint32_t bios_id, entry;
  bool allocated, mode_disabled;
  // The strip.
  bool open;
  float fade;
  int fade_dir;         // +1 opening, -1 closing, 0 still
  uint64_t fade_start;  // 0: not started
  bool held[4];         // left, right, confirm, back as of the last call
  int repeat_dir;
  uint64_t next_repeat;
  bool redraw;
};
extern RewindState g_rewind;

// The face-button icons of the menus, drawn with their left edge at x and centred on row cy.
enum : int { kIconDpad = 0, kIconCross = 1, kIconSquare = 2, kIconCircle = 3 };
void osd_draw_button_icon(uint32_t* pixels, int width, int height, int kind, int x, int cy, uint32_t background);
