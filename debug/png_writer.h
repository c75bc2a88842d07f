#pragma once
// The debug server's PNG writer (8-bit RGB, no filtering, stored deflate blocks) and capture marks.
#include <cstddef>
#include <cstdint>
#include <cstdio>

void png_write_chunk(FILE* f, const char type[4], const uint8_t* data, uint32_t length);
void png_write_ihdr(FILE* f, const uint8_t header[13]);
void png_write_iend(FILE* f);
// Writes the whole file; false when a buffer cannot be had or the stream reports an error. The
// stream stays open.
bool png_write_rgb(FILE* f, const uint8_t* rgb, uint32_t width, uint32_t height);
// Standard CRC-32 of the chunk writers.
uint32_t png_crc32(const uint8_t* data, size_t length, uint32_t crc = 0);

// Capture mark: saves the widened picture under the host frame number and freezes the
// display-side rings until released. Null on success, else the reason text.
const char* capture_wide_png(const char* path, int* width, int* height);
void capture_mark_take();
int capture_mark_if_released();
int capture_mark_frozen();
