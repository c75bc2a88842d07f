#pragma once
// The back end's PNG files (present screenshots and bursts): 8-bit RGB through the one stored
// deflate encoder of the program (host/screenshot.h), which needs no compression library.
#include <cstdint>
#include <cstdio>

// Writes a whole PNG of `height` rows of 3 * `width` bytes (the first row on top) to an open
// file. 1 when the file shows no stream error at the end; 0 for a zero or negative size (PNG
// has no empty images), a missing buffer, an allocation failure or a stream error.
int gl_write_png(FILE* file, const uint8_t* rgb, int width, int height);
// Opens `path` ("wb"), writes the PNG and closes it: 1 written, 0 when the file could not be
// opened or the write failed.
int gl_write_png_file(const char* path, const uint8_t* rgb, int width, int height);
