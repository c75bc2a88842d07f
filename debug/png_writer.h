#pragma once
// The debug server's PNG writer (8-bit RGB, no filtering, stored deflate blocks) and capture marks.
#include <cstddef>
#include <cstdint>
#include <cstdio>

// The chunk writer is the host's png_write_chunk (host/screenshot.h).
void png_write_ihdr(FILE* f, const uint8_t header[13]);
void png_write_iend(FILE* f);
// Writes the whole file; false when a buffer cannot be had or the stream reports an error. The
// stream stays open.
bool png_write_rgb(FILE* f, const uint8_t* rgb, uint32_t width, uint32_t height);

// Capture mark: saves the widened picture under the host frame number and freezes the
// display-side rings until released. Null on success, else the reason text.
const char* capture_wide_png(const char* path, int* width, int* height);
void capture_mark_take();
int capture_mark_if_released();
int capture_mark_frozen();
