// The "pfx 1" effect parser with a user's effect text: the built-in shaders and two fake shader
// files load, every other name fails. A parse either succeeds with 1..16 passes that each have a
// shader, inputs only of earlier passes, and a last pass at scale 1, or fails with no passes and a
// message.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "render_gl/gl_helpers.h"
#include "render_gl/gl_post.h"

namespace {
char* loader(const char* name, const char* dir, char* err, size_t size) {
  if (!std::strcmp(name, "a.glsl") || !std::strcmp(name, "b.glsl")) return strdup("void main() {}\n");
  return pfx_load_builtin_source(name, dir, err, size);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // the parser stops at a NUL
  static PostEffect fx;
  char err[256];
  const int ok = pfx_parse(text.c_str(), "fuzz", loader, "", &fx, err, sizeof err);
  if (!ok) {
    if (fx.pass_count != 0 || !err[0] || std::strlen(err) >= sizeof err) std::abort();
    return 0;
  }
  if (fx.pass_count < 1 || fx.pass_count > kPfxMaxPasses) std::abort();
  for (int k = 0; k < fx.pass_count; ++k) {
    const PostPass& p = fx.passes[k];
    if (!p.shader || p.input_count > kPfxMaxInputs || p.uniform_count > kPfxMaxUniforms) std::abort();
    if (!(p.scale > 0.0f && p.scale <= 4.0f)) std::abort();
    for (int i = 0; i < p.input_count; ++i)
      if (p.inputs[i].source >= k || p.inputs[i].source < kPfxSourceDown) std::abort();
    for (int i = 0; i < p.uniform_count; ++i)
      if (p.uniforms[i].count < 1 || p.uniforms[i].count > 4) std::abort();
    if (p.blend && k != fx.pass_count - 1) std::abort();
  }
  if (fx.passes[fx.pass_count - 1].scale != 1.0f) std::abort();
  pfx_free(&fx);
  return 0;
}
