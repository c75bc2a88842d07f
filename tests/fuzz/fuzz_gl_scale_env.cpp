// The OpenGL back end's scale environment (PSX_GL_MAX_DIM, PSX_GL_VRAM_BUDGET_MB,
// PSX_GL_HIRES_WINDOW): the input is four lines, the request and three environment texts, then
// four GL limits as bytes; the sizing must stay within 1..32 and name what it did.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "render_gl/gl_backend.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string line[4];
  size_t at = 0;
  for (int i = 0; i < 4 && at <= text.size(); ++i) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    line[i] = text.substr(at, end - at);
    at = end + 1;
  }
  GlScaleLimits limits{0, 0, 0, 0};
  int* fields[4] = {&limits.max_texture, &limits.max_renderbuffer, &limits.max_viewport_w, &limits.max_viewport_h};
  for (int i = 0; i < 4 && at + 2 <= text.size(); ++i, at += 2)
    *fields[i] = int(uint8_t(text[at])) << 8 | uint8_t(text[at + 1]);
  const int request = std::atoi(line[0].c_str());
  const GlScaleChoice c = gl_size_internal_scale(request, limits, line[1].c_str(), line[2].c_str(), line[3].c_str());
  if (c.vram_scale < 1 || c.vram_scale > 32 || c.effective_scale < 1 || c.effective_scale > 32) std::abort();
  if (c.hires_window && c.vram_scale != 1) std::abort();
  return 0;
}
