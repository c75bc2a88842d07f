#pragma once
// Precision-tracker entries the widescreen code uses that geometry/pgxp.h does not offer yet.
//
// They are declared weak: until the precision tracker defines them, each is null and the caller
// takes its "no precise data" path (no perspective weights, no precise NCLIP winding).
#include <cstdint>

// Texture (perspective) correction switched on.
int pgxp_texture_correction_enabled() __attribute__((weak));
// Geometry correction switched on, and PGXP culling on.
int pgxp_geometry_correction_enabled() __attribute__((weak));
int pgxp_get_culling() __attribute__((weak));
// The precise depth of a drawn vertex word: key = bus_word_offset of the word, word = its value.
// 1 and the depth when the vertex cache knows it.
int lookup_precise_depth(uint32_t key, uint32_t word, float* out_z) __attribute__((weak));
// Precise winding of SXY0-SXY2: 1 and the 64-bit cross product in 16.16 units.
int pgxp_precise_nclip(const uint32_t sxy[3], int64_t* out_cross) __attribute__((weak));
// Precise 16.16 position of screen register k (0-2) when it still belongs to `sxy`.
int pgxp_read_sxy(int k, uint32_t sxy, int32_t* out_x, int32_t* out_y) __attribute__((weak));
// Counts an NCLIP whose precise sign disagreed with the integer one.
void pgxp_count_nclip(int disagreed, int culling_on) __attribute__((weak));
// Whether the screen-vertex table is held (a re-run is replaying the frame).
int screen_table_held() __attribute__((weak));
// The screen-vertex table's frame stamp.
uint32_t screen_table_stamp() __attribute__((weak));
