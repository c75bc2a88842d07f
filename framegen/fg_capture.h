#pragma once
// The triangles of one real frame as frame generation sees them: one record per captured
// triangle (screen and view-space positions, projection distance, vertex identities, the keys of
// its drawing area), the growable list that holds them, and the word hash that makes the keys.
//
// IMPORTANT: render-thread only; a list is owned by whoever holds it.
#include <cstdint>

// FNV-1a offset basis: the start of every view key.
constexpr uint32_t kFgHashBasis = 0x811C9DC5u;

struct FgCaptureRecord {
  uint32_t op_index;     // drawing operation of the frame that produced the triangle
  uint32_t prim_key;     // the renderer's own key of the primitive, continued over the drawing area
  uint32_t view_key;     // the drawing area alone, from kFgHashBasis
  float view_rect[4];    // left, top, right, bottom, relative to the display origin
  uint32_t vertex_id[3]; // 0 = no identity (flat drawing)
  float screen_x[3], screen_y[3];  // console pixels, relative to the display origin
  float view_pos[3][3];  // view-space x, y, z of each vertex
  float proj_h[3];       // projection distance: screen offset = view x (or y) * h / z
};
static_assert(sizeof(FgCaptureRecord) == 112, "a capture record is 28 words");

struct FgCaptureList {
  FgCaptureRecord* records;
  uint32_t count, capacity;
};

// 32-bit FNV-1a continuing from `hash` over `n` words, each fed low byte first.
uint32_t fg_hash_words(uint32_t hash, const uint32_t* words, uint32_t n);
// Sets `view_rect`, `prim_key` (from `own_key`) and `view_key` of a record from the drawing area
// relative to the display origin (left, top, right, bottom as whole pixels).
void fg_key_record(FgCaptureRecord* record, uint32_t own_key, const int32_t rect[4]);
// Appends a copy; 1, or 0 when growing failed (the list is then unchanged). The array starts at
// 1024 records and doubles.
int fg_capture_append(FgCaptureList* list, const FgCaptureRecord* record);
// Empties the list and keeps its array.
void fg_clear_capture(FgCaptureList* list);
// Frees the array; the list is empty with no capacity afterwards.
void fg_release_capture(FgCaptureList* list);
