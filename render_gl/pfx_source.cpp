// Effect and shader source text: file reads, error formatting, the two pass-source loaders and
// the built-in post shaders.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "render_gl/gl_helpers.h"

namespace {

// Bodies of the built-in post shaders. Each relies on the effect prelude: v_uv, the output o,
// u_rcp, u_size, u_org and one sampler2D per declared input.
const char* const kFxaa = R"(uniform float u_quality;
float fx_luma(vec3 c) { return dot(c, vec3(0.299, 0.587, 0.114)); }
float fx_at(vec2 p) { return fx_luma(textureLod(u_tex, p, 0.0).rgb); }
void main() {
  vec2 r = u_rcp;
  vec3 rgbM = textureLod(u_tex, v_uv, 0.0).rgb;
  float lM = fx_luma(rgbM);
  float lN = fx_at(v_uv + vec2(0.0, -r.y)), lS = fx_at(v_uv + vec2(0.0, r.y));
  float lW = fx_at(v_uv + vec2(-r.x, 0.0)), lE = fx_at(v_uv + vec2(r.x, 0.0));
  float lmax = max(lM, max(max(lN, lS), max(lW, lE)));
  float lmin = min(lM, min(min(lN, lS), min(lW, lE)));
  float range = lmax - lmin;
  float thr = u_quality > 0.5 ? 0.0417 : 0.0625;
  if (range < max(thr, lmax * 0.125)) { o = vec4(rgbM, 1.0); return; }
  float lNW = fx_at(v_uv + vec2(-r.x, -r.y)), lNE = fx_at(v_uv + vec2(r.x, -r.y));
  float lSW = fx_at(v_uv + vec2(-r.x, r.y)), lSE = fx_at(v_uv + vec2(r.x, r.y));
  float eH = abs(lNW + lNE - 2.0 * lN) + 2.0 * abs(lW + lE - 2.0 * lM) + abs(lSW + lSE - 2.0 * lS);
  float eV = abs(lNW + lSW - 2.0 * lW) + 2.0 * abs(lN + lS - 2.0 * lM) + abs(lNE + lSE - 2.0 * lE);
  bool horizontal = eH >= eV;
  float l1 = horizontal ? lN : lW, l2 = horizontal ? lS : lE;
  float g1 = abs(l1 - lM), g2 = abs(l2 - lM);
  bool negative = g1 >= g2;
  float grad = max(g1, g2);
  float stepLen = horizontal ? r.y : r.x;
  float localAvg;
  if (negative) { stepLen = -stepLen; localAvg = 0.5 * (l1 + lM); } else { localAvg = 0.5 * (l2 + lM); }
  vec2 uv = v_uv;
  if (horizontal) uv.y += stepLen * 0.5; else uv.x += stepLen * 0.5;
  vec2 along = horizontal ? vec2(r.x, 0.0) : vec2(0.0, r.y);
  int steps = u_quality > 0.5 ? 12 : 8;
  vec2 p1 = uv - along, p2 = uv + along;
  float d1 = fx_at(p1) - localAvg, d2 = fx_at(p2) - localAvg;
  bool done1 = abs(d1) >= grad * 0.25, done2 = abs(d2) >= grad * 0.25;
  for (int i = 2; i <= 12; ++i) {
    if (i > steps || (done1 && done2)) break;
    float q = i < 5 ? 1.5 : (i < 8 ? 2.0 : 4.0);
    if (!done1) { p1 -= along * q; d1 = fx_at(p1) - localAvg; done1 = abs(d1) >= grad * 0.25; }
    if (!done2) { p2 += along * q; d2 = fx_at(p2) - localAvg; done2 = abs(d2) >= grad * 0.25; }
  }
  float dist1 = horizontal ? (v_uv.x - p1.x) : (v_uv.y - p1.y);
  float dist2 = horizontal ? (p2.x - v_uv.x) : (p2.y - v_uv.y);
  bool near1 = dist1 < dist2;
  float dmin = min(dist1, dist2);
  float span = dist1 + dist2;
  bool centreSign = lM - localAvg < 0.0;
  bool endSign = (near1 ? d1 : d2) < 0.0;
  float edgeOff = endSign != centreSign ? 0.5 - dmin / span : 0.0;
  float sub = clamp(abs((2.0 * (lN + lS + lE + lW) + lNE + lNW + lSE + lSW) / 12.0 - lM) / range, 0.0, 1.0);
  sub = (3.0 - 2.0 * sub) * sub * sub;
  sub = sub * sub * 0.75;
  float off = max(edgeOff, sub);
  vec2 fin = v_uv;
  if (horizontal) fin.y += off * stepLen; else fin.x += off * stepLen;
  o = vec4(textureLod(u_tex, fin, 0.0).rgb, 1.0);
}
)";

// Averages four mask samples, so a pixel with half its samples marked contributes half its colour.
// The threshold has a soft knee of 0.15 on either side: with u_thr 0.6, brightness 0.45 gives
// nothing, 0.6 keeps 0.0375 / 0.6, about 6 percent, of the colour, and from 0.75 up the plain
// difference l - u_thr takes over. The floor of 0.0001 avoids dividing by zero on black.
const char* const kBloomBright = R"(uniform float u_thr;
void main() {
  vec2 q = vec2(0.25) / u_size;
  float m = 0.25 * (texture(u_mask, v_uv + vec2(-q.x, -q.y)).r + texture(u_mask, v_uv + vec2(q.x, -q.y)).r +
                    texture(u_mask, v_uv + vec2(-q.x, q.y)).r + texture(u_mask, v_uv + vec2(q.x, q.y)).r);
  vec3 c = texture(u_tex, v_uv).rgb * m;
  float l = max(c.r, max(c.g, c.b));
  const float k = 0.15;
  float s = clamp(l - u_thr + k, 0.0, 2.0 * k);
  s = s * s / (4.0 * k + 0.00001);
  o = vec4(c * max(s, l - u_thr) / max(l, 0.0001), 1.0);
}
)";

// A nine-tap Gaussian in five fetches: each offset lies between two texels, so u_tex must be
// sampled with linear filtering for one fetch to blend both. The weights add up to 1 (0.227 + 2 *
// 0.316 + 2 * 0.070), which keeps the brightness. One pass blurs along u_dir only, so a round blur
// takes two passes.
const char* const kBlur = R"(uniform vec2 u_dir;
void main() {
  vec2 d = u_dir * u_rcp;
  vec3 c = texture(u_tex, v_uv).rgb * 0.2270270;
  c += (texture(u_tex, v_uv + d * 1.3846154).rgb + texture(u_tex, v_uv - d * 1.3846154).rgb) * 0.3162162;
  c += (texture(u_tex, v_uv + d * 3.2307692).rgb + texture(u_tex, v_uv - d * 3.2307692).rgb) * 0.0702703;
  o = vec4(c, 1.0);
}
)";

// Subtracting u_org turns window pixels into mask texels, so the mask is read unfiltered at
// exactly its own pixel. Unmarked pixels are discarded and keep their old value. The output alpha
// of 0 leaves the target's alpha unchanged under additive blending.
const char* const kBloomComposite = R"(uniform float u_strength;
void main() {
  ivec2 p = ivec2(gl_FragCoord.xy) - u_org;
  if (texelFetch(u_mask, p, 0).r < 0.5) discard;
  o = vec4(clamp(texture(u_bloom, v_uv).rgb * u_strength, 0.0, 1.0), 0.0);
}
)";

struct BuiltinShader {
  const char* name;
  const char* body;
};
// The names here lack the "builtin:" prefix, which the loader strips before the lookup. A new
// built-in shader needs a row here to be found.
const BuiltinShader kBuiltinShaders[] = {
    {"fxaa", kFxaa}, {"bloom_bright", kBloomBright}, {"blur", kBlur}, {"bloom_composite", kBloomComposite}};

constexpr const char kBuiltinPrefix[] = "builtin:";
// sizeof counts the terminating null, so 9 - 1 = 8 characters are compared, and any name that
// starts with them matches.
constexpr size_t kBuiltinPrefixLen = sizeof kBuiltinPrefix - 1;

// Allocated with malloc, like the buffer of pfx_read_file, so text from either source is released
// with free. Null when memory runs out.
char* heap_copy(const char* text) {
  const size_t n = std::strlen(text);
  char* out = static_cast<char*>(std::malloc(n + 1));
  if (out) std::memcpy(out, text, n + 1);
  return out;
}

// `format` must hold exactly one %s, which is why fixed messages are passed as the argument of a
// bare "%s". A null or zero-sized buffer is skipped, and long text is cut to fit.
void put_error(char* err, size_t size, const char* format, const char* arg) {
  if (err && size > 0) std::snprintf(err, size, format, arg);
}

}  // namespace

// Takes the name without its prefix and returns static text, which the caller must not free.
const char* pfx_builtin_shader(const char* name) {
  if (!name) return nullptr;
  for (const BuiltinShader& s : kBuiltinShaders)
    if (!std::strcmp(s.name, name)) return s.body;
  return nullptr;
}

// Returns a null-terminated malloc buffer that the caller frees, or null with the reason in `err`.
// An empty file gives an empty string, not null.
char* pfx_read_file(const char* path, char* err, size_t err_size) {
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    put_error(err, err_size, "cannot open '%s'", path);
    return nullptr;
  }
  // Stays -1 when the seek fails, and ftell also reports failure as -1, so the one test below
  // covers both.
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
    std::fclose(f);
    put_error(err, err_size, "cannot open '%s'", path);
    return nullptr;
  }
  // Negative sizes are gone by now; cast to size_t they would turn into huge values.
  if (size_t(size) > kPfxFileMax) {
    std::fclose(f);
    put_error(err, err_size, "'%s' too large", path);
    return nullptr;
  }
  char* text = static_cast<char*>(std::malloc(size_t(size) + 1));
  if (!text) {
    std::fclose(f);
    put_error(err, err_size, "%s", "out of memory");
    return nullptr;
  }
  const size_t got = std::fread(text, 1, size_t(size), f);
  // The terminator follows the bytes actually read. `got` is at most `size`, so the index stays
  // inside the size + 1 bytes.
  text[got] = 0;
  std::fclose(f);
  return text;
}

int pfx_format_error(char* err, size_t err_size, int line, const char* format, ...) {
  char message[200];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  if (err && err_size > 0) std::snprintf(err, err_size, "line %d: %s", line, message);
  return 0;
}

char* pfx_load_source(const char* name, const char* dir, char* err, size_t err_size) {
  if (!name) {
    // An empty string stands in for the name, because a null pointer for %s is undefined.
    put_error(err, err_size, "cannot open '%s'", "");
    return nullptr;
  }
  // The prefix is tested before any path is built, so such a name never reaches the file system.
  // Other names are joined to `dir` unless they start with a slash: "a.glsl" in "presets" opens
  // "presets/a.glsl".
  if (!std::strncmp(name, kBuiltinPrefix, kBuiltinPrefixLen)) return pfx_load_builtin_source(name, dir, err, err_size);
  char path[1024];
  if (name[0] != '/' && dir && dir[0])
    std::snprintf(path, sizeof path, "%s/%s", dir, name);
  else
    std::snprintf(path, sizeof path, "%s", name);
  return pfx_read_file(path, err, err_size);
}

// Has the same signature as pfx_load_source, so the two are interchangeable as loaders; this one
// ignores the directory and refuses file names.
char* pfx_load_builtin_source(const char* name, const char* /*unused*/, char* err, size_t err_size) {
  if (!name || std::strncmp(name, kBuiltinPrefix, kBuiltinPrefixLen) != 0) {
    put_error(err, err_size, "built-in presets take built-in shaders only: '%s'", name ? name : "");
    return nullptr;
  }
  const char* body = pfx_builtin_shader(name + kBuiltinPrefixLen);
  if (!body) {
    put_error(err, err_size, "unknown built-in shader '%s'", name + kBuiltinPrefixLen);
    return nullptr;
  }
  // The static body is copied so that the caller can free the result just as it frees text read
  // from a file.
  char* text = heap_copy(body);
  if (!text) put_error(err, err_size, "%s", "out of memory");
  return text;
}
