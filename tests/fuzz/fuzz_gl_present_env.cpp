// The OpenGL present's screenshot-burst environment (PSX_PRESENT_SHOT_BURST): the input is the
// text, then a window width and height as two bytes each; the burst length must stay within
// 0..240 and the frames kept for that window within 1..length (or 0 when bursts are off).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "render_gl/gl_present.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  int w = 0, h = 0;
  const size_t nl = text.find('\n');
  if (nl != std::string::npos) {
    const std::string tail = text.substr(nl + 1);
    text.resize(nl);
    if (tail.size() >= 4) {
      w = int(uint8_t(tail[0])) << 8 | uint8_t(tail[1]);
      h = int(uint8_t(tail[2])) << 8 | uint8_t(tail[3]);
    }
  }
  const int n = gl_parse_shot_burst(text.c_str());
  if (n < 0 || n > 240) std::abort();
  if (n > 0) {
    const int fit = gl_shot_burst_fit(n, w, h);
    if (fit < 1 || fit > n) std::abort();
  }
  return 0;
}
