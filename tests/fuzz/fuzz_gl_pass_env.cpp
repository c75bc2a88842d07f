// The render-pass budget (PSX_RENDER_PASS_BUDGET) and the stereo desktop mirror
// (PSX_VR_DESKTOP_MIRROR) texts: the budget must be 80 or within 5..100, the mirror mode 0..3.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "render_gl/gl_pass.h"
#include "render_gl/gl_stereo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const int budget = gl_pass_parse_budget(text.c_str());
  if (budget != 80 && (budget < 5 || budget > 100)) std::abort();
  const int mirror = gl_stereo_parse_mirror(text.c_str());
  if (mirror < 0 || mirror > 3) std::abort();
  return 0;
}
