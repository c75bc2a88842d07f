// PNG files of the back end.
#include "render_gl/gl_png.h"

#include "host/screenshot.h"

// Writes RGB rows as PNG through the shared encoder, either to a caller's open file or to a path
// it opens and closes itself.
int gl_write_png(FILE* file, const uint8_t* rgb, int width, int height) {
  return png_write_rgb24(file, rgb, width, height) ? 1 : 0;
}

int gl_write_png_file(const char* path, const uint8_t* rgb, int width, int height) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return 0;
  const int ok = gl_write_png(f, rgb, width, height);
  return std::fclose(f) == 0 ? ok : 0;
}
