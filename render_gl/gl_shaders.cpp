// GLSL text of the built-in programs.
#include "render_gl/gl_shaders.h"

// ---- Present path ---------------------------------------------------------------------------------

const char* const kGlFullscreenVertex = R"(#version 330 core
uniform vec4 u_uv_rect;
out vec2 v_uv;
void main() {
  vec2 p = vec2(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0);
  vec2 t = (p + 1.0) * 0.5;
  v_uv = vec2(mix(u_uv_rect.x, u_uv_rect.z, t.x), mix(u_uv_rect.w, u_uv_rect.y, t.y));
  gl_Position = vec4(p, 0.0, 1.0);
}
)";

// The picture is sampled, then chroma smoothing, scanlines and gamma are applied in that order.
// u_sharp 1 is sharp bilinear and needs linear filtering on u_tex: at scale 4 the band is 0.375,
// so f below 0.375 shows one texel, above 0.625 the next, and just the quarter between blends.
// u_sharp 2 merges the two middle cubic taps per axis, giving nine fetches instead of sixteen.
// u_sharp 3 averages a footprint when shrinking: scale 0.25 gives 2 x 2 taps over 4 x 4 texels.
// The chroma kernel weighs 1-2-1 per axis, hence the division by 16.
const char* const kGlPresentFragment = R"(#version 330 core
in vec2 v_uv;
out vec4 o;
uniform sampler2D u_tex;
uniform float u_gamma;
uniform int u_sharp;
uniform vec2 u_tex_size;
uniform vec2 u_sharp_scale;
uniform vec4 u_uv_rect;
uniform int u_scanline;
uniform float u_scanline_strength;
uniform float u_scanline_scale;  // viewport height / source height
uniform float u_scanline_lines;  // source lines
uniform int u_chroma;

vec4 cubic_weights(float f) {
  // Catmull-Rom (a = -0.5) weights of the four taps around f.
  float f2 = f * f, f3 = f2 * f;
  return vec4(-0.5 * f3 + f2 - 0.5 * f, 1.5 * f3 - 2.5 * f2 + 1.0, -1.5 * f3 + 2.0 * f2 + 0.5 * f, 0.5 * f3 - 0.5 * f2);
}

vec2 clamp_uv(vec2 uv) {
  vec2 lo = min(u_uv_rect.xy, u_uv_rect.zw), hi = max(u_uv_rect.xy, u_uv_rect.zw);
  return clamp(uv, lo, hi);
}

vec3 sample_picture(vec2 uv) {
  if (u_sharp == 1) {
    vec2 scale = max(u_sharp_scale, vec2(1.0));
    vec2 texel = uv * u_tex_size;
    vec2 base = floor(texel - 0.5);
    vec2 f = texel - 0.5 - base;
    vec2 band = 0.5 - 0.5 / scale;
    vec2 g = clamp((f - band) / max(1.0 - 2.0 * band, vec2(1e-5)), 0.0, 1.0);
    return texture(u_tex, clamp_uv((base + 0.5 + g) / u_tex_size)).rgb;
  }
  if (u_sharp == 2) {
    vec2 texel = uv * u_tex_size - 0.5;
    vec2 base = floor(texel);
    vec2 f = texel - base;
    vec4 wx = cubic_weights(f.x), wy = cubic_weights(f.y);
    vec2 w0 = vec2(wx.x, wy.x), w1 = vec2(wx.y + wx.z, wy.y + wy.z), w2 = vec2(wx.w, wy.w);
    vec2 p0 = (base - 0.5) / u_tex_size;
    vec2 p1 = (base + 0.5 + vec2(wx.z, wy.z) / w1) / u_tex_size;
    vec2 p2 = (base + 2.5) / u_tex_size;
    vec3 c = texture(u_tex, vec2(p0.x, p0.y)).rgb * w0.x * w0.y + texture(u_tex, vec2(p1.x, p0.y)).rgb * w1.x * w0.y +
             texture(u_tex, vec2(p2.x, p0.y)).rgb * w2.x * w0.y + texture(u_tex, vec2(p0.x, p1.y)).rgb * w0.x * w1.y +
             texture(u_tex, vec2(p1.x, p1.y)).rgb * w1.x * w1.y + texture(u_tex, vec2(p2.x, p1.y)).rgb * w2.x * w1.y +
             texture(u_tex, vec2(p0.x, p2.y)).rgb * w0.x * w2.y + texture(u_tex, vec2(p1.x, p2.y)).rgb * w1.x * w2.y +
             texture(u_tex, vec2(p2.x, p2.y)).rgb * w2.x * w2.y;
    return c;
  }
  if (u_sharp == 3) {
    vec2 n = clamp(ceil(1.0 / (2.0 * max(u_sharp_scale, vec2(1e-4)))), vec2(1.0), vec2(8.0));
    vec2 foot = 1.0 / (max(u_sharp_scale, vec2(1e-4)) * u_tex_size);
    vec3 sum = vec3(0.0);
    for (int j = 0; j < 8; ++j) {
      if (float(j) >= n.y) break;
      for (int i = 0; i < 8; ++i) {
        if (float(i) >= n.x) break;
        vec2 off = (vec2(float(i), float(j)) + 0.5) / n - 0.5;
        sum += texture(u_tex, clamp_uv(uv + off * foot)).rgb;
      }
    }
    return sum / (n.x * n.y);
  }
  return texture(u_tex, uv).rgb;
}

vec3 to_ycc(vec3 c) {
  return vec3(dot(c, vec3(0.299, 0.587, 0.114)), dot(c, vec3(-0.168736, -0.331264, 0.5)),
              dot(c, vec3(0.5, -0.418688, -0.081312)));
}
vec3 from_ycc(vec3 y) {
  return vec3(y.x + 1.402 * y.z, y.x - 0.344136 * y.y - 0.714136 * y.z, y.x + 1.772 * y.y);
}

void main() {
  vec3 c = sample_picture(v_uv);
  if (u_chroma != 0) {
    vec2 centre = (floor(v_uv * u_tex_size) + 0.5) / u_tex_size;
    vec2 cc = vec2(0.0);
    for (int j = -1; j <= 1; ++j)
      for (int i = -1; i <= 1; ++i) {
        float w = float((2 - abs(i)) * (2 - abs(j)));
        cc += to_ycc(texture(u_tex, centre + vec2(float(i), float(j)) / u_tex_size).rgb).yz * w;
      }
    vec3 ycc = to_ycc(c);
    c = clamp(from_ycc(vec3(ycc.x, cc / 16.0)), 0.0, 1.0);
  }
  if (u_scanline != 0) {
    float gate = clamp(u_scanline_scale - 1.0, 0.0, 1.0);
    if (gate > 0.0) {
      float p = fract(v_uv.y * u_scanline_lines);
      float beam = sin(3.14159265 * p);
      c *= 1.0 - u_scanline_strength * gate * (1.0 - beam);
    }
  }
  if (u_gamma > 0.0 && u_gamma != 1.0) c = pow(max(c, vec3(0.0)), vec3(1.0 / u_gamma));
  o = vec4(c, 1.0);
}
)";

// Blends the previous and current pictures by u_alpha. In mode 1 the largest channel difference
// decides per pixel: up to 0.08 the plain blend stays, from 0.20 up the pixel switches outright,
// which avoids a ghost of both pictures where something moved. The switch is step(0.5, u_alpha),
// so at u_alpha 0.3 such a pixel shows the previous picture and from 0.5 the current one. In
// between the two answers mix smoothly: a difference of 0.14 at u_alpha 0.3 gives safe 0.5 and a
// weight of 0.15. Gamma is applied after the blend.
const char* const kGlTemporalFragment = R"(#version 330 core
in vec2 v_uv;
out vec4 o;
uniform sampler2D u_prev;
uniform sampler2D u_curr;
uniform float u_alpha;
uniform int u_blend_mode;  // 1 change-adaptive: strongly changed pixels switch at the midpoint
uniform float u_gamma;
void main() {
  vec3 p = texture(u_prev, v_uv).rgb, c = texture(u_curr, v_uv).rgb;
  float a = u_alpha;
  if (u_blend_mode == 1) {
    vec3 d = abs(c - p);
    float safe = 1.0 - smoothstep(0.08, 0.20, max(d.r, max(d.g, d.b)));
    a = mix(step(0.5, u_alpha), u_alpha, safe);
  }
  vec3 r = mix(p, c, a);
  if (u_gamma > 0.0 && u_gamma != 1.0) r = pow(max(r, vec3(0.0)), vec3(1.0 / u_gamma));
  o = vec4(r, 1.0);
}
)";

// ---- Primitive programs ---------------------------------------------------------------------------

#define CORVAEL_GL_PRIMITIVE_VERTEX_COMMON                                                        \
  "uniform float u_shift;\n"                                                                      \
  "uniform float u_xoff;\n"                                                                       \
  "uniform float u_xhalf;\n"                                                                      \
  "uniform float u_xscale;\n"                                                                     \
  "uniform float u_xcenter;\n"                                                                    \
  "uniform float u_zbias;\n"                                                                      \
  "float wide_x(float x) {\n"                                                                     \
  "  if (u_xscale < 0.0) {\n"                                                                     \
  "    float s = -u_xscale, h = u_xhalf / s, l = u_xcenter - h, r = u_xcenter + h;\n"            \
  "    if (x < l) return l + (x - l) * s;\n"                                                      \
  "    if (x > r) return r + (x - r) * s;\n"                                                      \
  "    return x;\n"                                                                               \
  "  }\n"                                                                                         \
  "  return (x - u_xcenter) * u_xscale + u_xcenter;\n"                                            \
  "}\n"                                                                                           \
  "vec2 to_ndc(vec2 p) {\n"                                                                       \
  "  return vec2((wide_x(p.x) + u_shift + u_xoff) / u_xhalf - 1.0, (p.y + u_shift) / 256.0 - 1.0);\n" \
  "}\n"                                                                                           \
  "float depth_of(float sz) {\n"                                                                  \
  "  if (sz <= 0.5) return 0.0;\n"                                                                \
  "  return 1.0 - 512.0 / (max(sz * (1.0 - u_zbias) - (u_zbias > 0.0 ? 48.0 : 0.0), 1.0) + 256.0);\n" \
  "}\n"

// Shared by both primitive fragment programs, which splice it in right after the version line.
// Colours are rounded to 8 bits, offset by a 4 x 4 table and cut to 5 bits: 101 becomes 97 / 8 =
// 12 in a -4 cell and 104 / 8 = 13 in a 3 cell. The clamp stops a value below 4 from falling to
// level -1. u_dither 1 takes the cell from native coordinates, so the pattern grows with the
// scale; 2 uses target pixels. u_accurate must match texel_rgb: level 31 comes out as 248/255 or
// as 1.0.
#define CORVAEL_GL_DITHER_COMMON                                                                   \
  "uniform int u_dither;\n"                                                                       \
  "uniform int u_accurate;\n"                                                                     \
  "vec3 dither_rgb(vec3 rgb, vec2 native_pos) {\n"                                                \
  "  ivec2 p = (u_dither == 1 ? ivec2(floor(native_pos)) : ivec2(gl_FragCoord.xy)) & 3;\n"        \
  "  const float m[16] = float[16](-4.0, 0.0, -3.0, 1.0, 2.0, -2.0, 3.0, -1.0,\n"                 \
  "                                -3.0, 1.0, -4.0, 0.0, 3.0, -1.0, 2.0, -2.0);\n"                \
  "  vec3 k = clamp(floor((floor(rgb * 255.0 + 0.5) + m[p.y * 4 + p.x]) / 8.0), 0.0, 31.0);\n"   \
  "  return u_accurate != 0 ? k * 8.0 / 255.0 : k / 31.0;\n"                                      \
  "}\n"                                                                                           \
  "vec3 quantise_rgb(vec3 rgb) {\n"                                                               \
  "  vec3 k = clamp(floor(floor(rgb * 255.0 + 0.5) / 8.0), 0.0, 31.0);\n"                         \
  "  return u_accurate != 0 ? k * 8.0 / 255.0 : k / 31.0;\n"                                      \
  "}\n"

// A negative a_col.a carries depth: its magnitude is sz, plus 65536 for perspective-correct
// colour. With a_q 0, -67584 gives cp 1, sz 2048 and w 2. A positive a_q takes precedence and sets
// w to 1 / a_q. The position is multiplied by w, so the later division lands on the same screen
// point and just interpolation changes. Texture coordinates and colour go out twice, smooth and
// noperspective, and the fragment program picks by f_persp_uv and f_cp. a_semi holds the blend
// mode in its low three bits and dithering from 8 up: 12 means mode 4, dithered.
const char* const kGlTexturedVertex = "#version 330 core\n"
    "layout(location = 0) in vec2 a_pos;\n"
    "layout(location = 1) in vec2 a_uv;\n"
    "layout(location = 2) in vec4 a_col;\n"
    "layout(location = 3) in vec2 a_tpage;\n"
    "layout(location = 4) in vec2 a_clut;\n"
    "layout(location = 5) in float a_depth;\n"
    "layout(location = 6) in float a_raw;\n"
    "layout(location = 7) in vec4 a_limits;\n"
    "layout(location = 8) in float a_semi;\n"
    "layout(location = 9) in float a_q;\n"
    "layout(location = 10) in float a_twin;\n"
    "layout(location = 11) in vec4 a_hd_source;\n"
    "layout(location = 12) in float a_hd_mode;\n"
    "layout(location = 13) in float a_filter;\n"
    CORVAEL_GL_PRIMITIVE_VERTEX_COMMON
    R"(smooth out vec2 v_uv_p;
noperspective out vec2 v_uv_l;
smooth out vec3 v_col_p;
noperspective out vec3 v_col_l;
noperspective out vec2 v_native;
smooth out float v_3d;
flat out ivec2 f_tpage;
flat out ivec2 f_clut;
flat out int f_depth;
flat out int f_raw;
flat out ivec4 f_limits;
flat out int f_mode;
flat out int f_dither;
flat out int f_twin;
flat out vec4 f_hd_source;
flat out int f_hd_mode;
flat out int f_filter;
flat out int f_persp_uv;
flat out int f_cp;
int ri(float v) { return int(v + 0.5); }
void main() {
  float a = a_col.a;
  float pz = a < 0.0 ? -a : 0.0;
  int cp = pz >= 65536.0 ? 1 : 0;
  float sz = pz - 65536.0 * float(cp);
  int semi = ri(a_semi);
  f_dither = semi >= 8 ? 1 : 0;
  f_mode = semi & 7;
  v_3d = sz > 0.5 ? 1.0 : 0.0;
  vec2 ndc = to_ndc(a_pos);
  float zn = depth_of(sz);
  float w = 1.0;
  if (a_q > 0.0) w = 1.0 / a_q;
  else if (sz > 0.5 && cp == 1) w = sz / 1024.0;
  v_uv_p = a_uv;
  v_uv_l = a_uv;
  v_col_p = a_col.rgb;
  v_col_l = a_col.rgb;
  v_native = a_pos;
  f_tpage = ivec2(ri(a_tpage.x), ri(a_tpage.y));
  f_clut = ivec2(ri(a_clut.x), ri(a_clut.y));
  f_depth = ri(a_depth);
  f_raw = ri(a_raw);
  f_limits = ivec4(ri(a_limits.x), ri(a_limits.y), ri(a_limits.z), ri(a_limits.w));
  f_twin = ri(a_twin);
  f_hd_source = a_hd_source;
  f_hd_mode = ri(a_hd_mode);
  f_filter = ri(a_filter);
  f_persp_uv = a_q > 0.0 ? 1 : 0;
  f_cp = cp;
  gl_Position = vec4(ndc * w, zn * w, w);
}
)";

// A zero texel word is transparent and discarded; bit 15 is the STP flag, which lets a texel be
// translucent. The filters leave out zero neighbours, so no black bleeds in. Palette indices are
// packed from the low bits: at depth 0, w.x 6 reads word 1 shifted by 8. u_semipass 1 keeps texels
// without STP and 2 those with it. In modulation a shade of 128 is neutral: level 16 gives 16 *
// 128 / 16 = 128, which quantises back to 16. With u_semimode 4, blend_factor.a is 0 for opaque
// texels, so one draw can hold both kinds.
const char* const kGlTexturedFragment = "#version 330 core\n"
    CORVAEL_GL_DITHER_COMMON
    R"(smooth in vec2 v_uv_p;
noperspective in vec2 v_uv_l;
smooth in vec3 v_col_p;
noperspective in vec3 v_col_l;
noperspective in vec2 v_native;
smooth in float v_3d;
flat in ivec2 f_tpage;
flat in ivec2 f_clut;
flat in int f_depth;
flat in int f_raw;
flat in ivec4 f_limits;
flat in int f_mode;
flat in int f_dither;
flat in int f_twin;
flat in vec4 f_hd_source;
flat in int f_hd_mode;
flat in int f_filter;
flat in int f_persp_uv;
flat in int f_cp;
uniform usampler2D u_vram;
uniform usampler2D u_palette;
uniform sampler2D u_hd_texture;
uniform int u_semipass;
uniform int u_semimode;
uniform int u_maskset;
uniform int u_aniso;
uniform int u_bcls;
uniform float u_shift;
out vec4 frag;
out vec4 blend_factor;

uint vram_word(int x, int y) {
  ivec2 p = ivec2(x & 1023, y & 511);
  ivec2 sz = textureSize(u_vram, 0);
  if (p.x >= sz.x || p.y >= sz.y) return 0u;
  return texelFetch(u_vram, p, 0).r;
}
uint palette_word(int x, int y) {
  ivec2 p = ivec2(x & 1023, y & 511);
  ivec2 sz = textureSize(u_palette, 0);
  if (p.x >= sz.x || p.y >= sz.y) return 0u;
  return texelFetch(u_palette, p, 0).r;
}
ivec2 window_uv(ivec2 t) {
  t &= 255;
  int mx = f_twin & 31, my = (f_twin >> 5) & 31, ox = (f_twin >> 10) & 31, oy = (f_twin >> 15) & 31;
  if (mx != 0 || my != 0) {
    t.x = (t.x & ~(mx * 8)) | ((ox & mx) * 8);
    t.y = (t.y & ~(my * 8)) | ((oy & my) * 8);
  } else {
    t = clamp(t, f_limits.xy, f_limits.zw);
  }
  return t;
}
uint texel_at(ivec2 t) {
  ivec2 w = window_uv(t);
  if (f_depth == 0) {
    uint word = vram_word(f_tpage.x + w.x / 4, f_tpage.y + w.y);
    int index = int((word >> uint((w.x & 3) * 4)) & 15u);
    return palette_word(f_clut.x + index, f_clut.y);
  }
  if (f_depth == 1) {
    uint word = vram_word(f_tpage.x + w.x / 2, f_tpage.y + w.y);
    int index = int((word >> uint((w.x & 1) * 8)) & 255u);
    return palette_word(f_clut.x + index, f_clut.y);
  }
  return vram_word(f_tpage.x + w.x, f_tpage.y + w.y);
}
// A texel whose footprint cannot wrap around the page edge when no window is set.
uint stable_texel(ivec2 t) {
  if ((f_twin & 1023) == 0) t = clamp(t, f_limits.xy, f_limits.zw);
  return texel_at(t);
}
vec3 texel_rgb(uint t) {
  vec3 k = vec3(float(t & 31u), float((t >> 5) & 31u), float((t >> 10) & 31u));
  return u_accurate != 0 ? k * 8.0 / 255.0 : k / 31.0;
}
float texel_stp(uint t) { return (t & 0x8000u) != 0u ? 1.0 : 0.0; }

// Stable bilinear sample at p: texels that are non-zero and whose STP equals the base's count.
vec4 stable_bilinear(vec2 p, float base_stp) {
  vec2 q = p - 0.5;
  ivec2 i0 = ivec2(floor(q));
  vec2 f = q - floor(q);
  vec4 acc = vec4(0.0);
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 2; ++i) {
      uint t = stable_texel(i0 + ivec2(i, j));
      float w = (i == 0 ? 1.0 - f.x : f.x) * (j == 0 ? 1.0 - f.y : f.y);
      if (t == 0u || texel_stp(t) != base_stp) w = 0.0;
      acc += vec4(texel_rgb(t) * w, w);
    }
  return acc;
}

float yuv_distance(uint a, uint b) {
  vec3 d = texel_rgb(a) - texel_rgb(b);
  float y = abs(dot(d, vec3(0.299, 0.587, 0.114)));
  float u = abs(dot(d, vec3(-0.169, -0.331, 0.5)));
  float v = abs(dot(d, vec3(0.5, -0.419, -0.081)));
  float extra = ((a == 0u) != (b == 0u)) ? 64.0 : 0.0;
  return 48.0 * y + 7.0 * u + 6.0 * v + extra;
}

void main() {
  vec2 uv = f_persp_uv != 0 ? v_uv_p : v_uv_l;
  vec3 shade = f_cp == 1 ? v_col_p : v_col_l;
  int mode = f_filter & 15;
  vec2 dx = dFdx(uv), dy = dFdy(uv);
  vec3 rgb;
  float stp;
#ifndef CORVAEL_NEAREST_ONLY
  if (mode == 1) {
    vec2 s = uv + u_shift;
    ivec2 b = ivec2(floor(s));
    uint base = texel_at(b);
    if (base == 0u) discard;
    vec2 f = s - floor(s);
    ivec2 dir = ivec2(f.x >= 0.5 ? 1 : -1, f.y >= 0.5 ? 1 : -1);
    vec2 a = abs(f - 0.5);
    uint tx = texel_at(b + ivec2(dir.x, 0)), ty = texel_at(b + ivec2(0, dir.y)), txy = texel_at(b + dir);
    float w0 = (1.0 - a.x) * (1.0 - a.y), w1 = a.x * (1.0 - a.y), w2 = (1.0 - a.x) * a.y, w3 = a.x * a.y;
    w1 *= tx == 0u ? 0.0 : 1.0;
    w2 *= ty == 0u ? 0.0 : 1.0;
    w3 *= txy == 0u ? 0.0 : 1.0;
    float sum = w0 + w1 + w2 + w3;
    rgb = (texel_rgb(base) * w0 + texel_rgb(tx) * w1 + texel_rgb(ty) * w2 + texel_rgb(txy) * w3) / sum;
    float stp_mix = (texel_stp(base) * w0 + texel_stp(tx) * w1 + texel_stp(ty) * w2 + texel_stp(txy) * w3) / sum;
    stp = stp_mix >= 0.5 ? 1.0 : 0.0;
  } else if (mode == 2) {
    vec2 s = uv + u_shift;
    uint base = stable_texel(ivec2(floor(s)));
    if (base == 0u) discard;
    stp = texel_stp(base);
    vec2 ddx = dx, ddy = dy;
    if (length(ddx) > 8.0) ddx = normalize(ddx) * 8.0;
    if (length(ddy) > 8.0) ddy = normalize(ddy) * 8.0;
    int nx = int(clamp(ceil(length(ddx)), 1.0, 4.0)), ny = int(clamp(ceil(length(ddy)), 1.0, 4.0));
    vec4 acc = vec4(0.0);
    for (int j = 0; j < 4; ++j) {
      if (j >= ny) break;
      for (int i = 0; i < 4; ++i) {
        if (i >= nx) break;
        vec2 p = s + ddx * ((float(i) + 0.5) / float(nx) - 0.5) + ddy * ((float(j) + 0.5) / float(ny) - 0.5);
        acc += stable_bilinear(p, stp);
      }
    }
    rgb = acc.a > 0.00001 ? acc.rgb / acc.a : texel_rgb(base);
  } else if (mode == 3) {
    vec2 s = uv + u_shift;
    ivec2 b = ivec2(floor(s));
    uint E = stable_texel(b);
    if (E == 0u) discard;
    stp = texel_stp(E);
    rgb = texel_rgb(E);
    if (max(abs(dx.x) + abs(dy.x), abs(dx.y) + abs(dy.y)) < 0.5) {
      vec2 f = s - floor(s);
      ivec2 st = ivec2(f.x >= 0.5 ? 1 : -1, f.y >= 0.5 ? 1 : -1);
      vec2 l = vec2(f.x >= 0.5 ? f.x : 1.0 - f.x, f.y >= 0.5 ? f.y : 1.0 - f.y);
      uint F = stable_texel(b + ivec2(st.x, 0)), H = stable_texel(b + ivec2(0, st.y));
      if (E != F && E != H) {
        uint I = stable_texel(b + st), B = stable_texel(b + ivec2(0, -st.y)), C = stable_texel(b + ivec2(st.x, -st.y));
        uint D = stable_texel(b + ivec2(-st.x, 0)), G = stable_texel(b + ivec2(-st.x, st.y));
        uint F4 = stable_texel(b + ivec2(2 * st.x, 0)), I4 = stable_texel(b + ivec2(2 * st.x, st.y));
        uint H5 = stable_texel(b + ivec2(0, 2 * st.y)), I5 = stable_texel(b + ivec2(st.x, 2 * st.y));
        float we = yuv_distance(E, C) + yuv_distance(E, G) + yuv_distance(I, H5) + yuv_distance(I, F4) +
                   4.0 * yuv_distance(H, F);
        float wi = yuv_distance(H, D) + yuv_distance(H, I5) + yuv_distance(F, I4) + yuv_distance(F, B) +
                   4.0 * yuv_distance(E, I);
        if (we < wi) {
          uint N = yuv_distance(E, F) <= yuv_distance(E, H) ? F : H;
          if (N != 0u) {
            vec2 fw = abs(dx) + abs(dy);
            float k = clamp((l.x + l.y - 1.5) / max(fw.x + fw.y, 0.001) + 0.5, 0.0, 1.0);
            rgb = mix(rgb, texel_rgb(N), k);
          }
        }
      }
    }
  } else
#endif
  {
    uint base = texel_at(ivec2(floor(uv)));
    if (base == 0u) discard;
    rgb = texel_rgb(base);
    stp = texel_stp(base);
  }
#ifndef CORVAEL_NEAREST_ONLY
  if ((f_filter & 16) != 0 && f_hd_mode == 0) {
    float lx = length(dx), ly = length(dy);
    float major = max(lx, ly), minor = max(min(lx, ly), 1.0);
    if (major > 1.0) {
      int n = int(clamp(ceil(major / minor), 1.0, float(max(u_aniso, 1))));
      float box = max(minor, major / float(n));
      int k = int(clamp(ceil(box), 1.0, 8.0));
      while (k > 1 && n * k * k > 64) --k;
      vec2 ax = lx > 0.0 ? dx / lx : vec2(1.0, 0.0);
      vec2 ay = ly > 0.0 ? dy / ly : vec2(0.0, 1.0);
      vec2 along = lx >= ly ? dx : dy;
      vec4 acc = vec4(0.0);
      for (int t = 0; t < 16; ++t) {
        if (t >= n) break;
        vec2 c = uv + along * ((float(t) + 0.5) / float(n) - 0.5);
        for (int j = 0; j < 8; ++j) {
          if (j >= k) break;
          for (int i = 0; i < 8; ++i) {
            if (i >= k) break;
            vec2 p = c + (ax * ((float(i) + 0.5) / float(k) - 0.5) + ay * ((float(j) + 0.5) / float(k) - 0.5)) * box;
            uint tx = stable_texel(ivec2(floor(p)));
            if (tx != 0u && texel_stp(tx) == stp) acc += vec4(texel_rgb(tx), 1.0);
          }
        }
      }
      if (acc.a > 0.0) rgb = acc.rgb / acc.a;
    }
  }
  if (f_hd_mode != 0) {
    ivec2 p = window_uv(ivec2(floor(uv)) & 255);
    vec2 t = (vec2(p) + fract(uv) - f_hd_source.xy) / max(f_hd_source.zw, vec2(1.0));
    ivec2 size = textureSize(u_hd_texture, 0);
    vec4 hd = texelFetch(u_hd_texture, clamp(ivec2(floor(t * vec2(size))), ivec2(0), size - 1), 0);
    if (f_hd_mode == 1) {
      if (hd.a == 0.0) discard;
      uint native = texel_at(ivec2(floor(uv)));
      if (native == 0u) discard;
      stp = texel_stp(native);
    } else if (f_hd_mode == 2) {
      if (hd.a < 128.0 / 255.0) discard;
      stp = 0.0;
    } else if (f_hd_mode == 4) {
      if (hd.a == 0.0) discard;
      stp = hd.a < 1.0 ? 1.0 : 0.0;
    } else {
      stp = hd.a <= 242.0 / 255.0 ? 1.0 : 0.0;
      if (hd == vec4(0.0) || (stp == 0.0 && hd.rgb == vec3(0.0))) discard;
    }
    rgb = hd.rgb;
  }
#endif
  bool translucent = f_mode != 0 && stp == 1.0;
  if (u_bcls != 0) {
    bool keep = u_bcls == 1 ? (v_3d > 0.999 || ((f_mode == 2 || f_mode == 4) && stp == 1.0)) : !translucent;
    if (!keep) discard;
    frag = vec4(0.0);
    blend_factor = vec4(0.0);
    return;
  }
  if (u_semipass == 1 && stp == 1.0) discard;
  if (u_semipass == 2 && stp == 0.0) discard;
  if (f_raw == 0) {
    // The console's modulation: each 5-bit channel times the 8-bit colour, over 16.
    vec3 k = rgb * (u_accurate != 0 ? 255.0 / 8.0 : 31.0);
    vec3 m = floor(shade * 255.0 + 0.5);
    rgb = min(floor(k * m / 16.0 + 0.001) / 255.0, vec3(1.0));
  }
  rgb = (u_dither != 0 && f_dither != 0) ? dither_rgb(rgb, v_native) : quantise_rgb(rgb);
  float factor = 0.0;
  if (u_semimode == 4 && translucent) {
    if (f_mode == 1) {
      factor = 0.5;
      rgb *= 0.5;
    } else {
      factor = 1.0;
      if (f_mode == 4) rgb *= 0.25;
    }
  }
  frag = vec4(rgb, (stp == 1.0 || u_maskset == 1) ? 1.0 : 0.0);
  blend_factor = vec4(0.0, 0.0, 0.0, factor);
}
)";

// a_col.a is packed differently from the textured program: the lowest bit is the flag m, and above
// it, doubled, come sz, 65536 for perspective colour and 131072 for dithering. 397313 splits into
// m 1, dithering, cp 1 and sz 2048, so w is 2. A negative value turns these off and forces depth
// 0.9999. depth_of rises with sz: without bias, 1024 gives 1 - 512 / 1280 = 0.6. wide_x with a
// negative scale stretches just the sides: at -2, centre 160 and u_xhalf 320, columns 0 to 320
// stay and 340 becomes 360.
const char* const kGlUntexturedVertex = "#version 330 core\n"
    "layout(location = 0) in vec2 a_pos;\n"
    "layout(location = 1) in vec4 a_col;\n"
    CORVAEL_GL_PRIMITIVE_VERTEX_COMMON
    R"(smooth out vec4 v_col_p;
noperspective out vec4 v_col_l;
noperspective out vec2 v_native;
flat out int f_dither;
flat out int f_cp;
flat out int f_3d;
void main() {
  float a = a_col.a;
  float code = floor(a / 2.0);
  float m = a - 2.0 * code;
  int dither = 0;
  float zn;
  float sz = 0.0;
  int cp = 0;
  if (a < 0.0) {
    m = 0.0;
    zn = 0.9999;
  } else {
    if (code >= 131072.0) {
      dither = 1;
      code -= 131072.0;
    }
    cp = code >= 65536.0 ? 1 : 0;
    sz = code - 65536.0 * float(cp);
    zn = depth_of(sz);
  }
  float w = (cp == 1 && sz > 0.5) ? sz / 1024.0 : 1.0;
  v_col_p = vec4(a_col.rgb, m);
  v_col_l = vec4(a_col.rgb, m);
  v_native = a_pos;
  f_dither = dither;
  f_cp = cp;
  f_3d = (a >= 0.0 && sz > 0.5) ? 1 : 0;
  gl_Position = vec4(to_ndc(a_pos) * w, zn * w, w);
}
)";

// With u_bcls 1 or 2 the colour written is zero, and what matters is which fragments survive.
// Value 1 keeps primitives with a depth value, or every primitive when u_badd is set; value 2
// keeps them all. In the colour pass f_cp picks perspective or screen-linear colour, matching the
// w chosen by the vertex program. Dithering needs both u_dither and the primitive's own flag;
// otherwise the colour is still cut to 5 bits, so it lands on the same levels as textured output.
// Alpha becomes exactly 0 or 1, the form in which the copy and read-back programs test it.
const char* const kGlUntexturedFragment = "#version 330 core\n"
    CORVAEL_GL_DITHER_COMMON
    R"(smooth in vec4 v_col_p;
noperspective in vec4 v_col_l;
noperspective in vec2 v_native;
flat in int f_dither;
flat in int f_cp;
flat in int f_3d;
uniform int u_bcls;
uniform int u_badd;
out vec4 frag;
void main() {
  if (u_bcls == 1) {
    if (f_3d == 0 && u_badd == 0) discard;
    frag = vec4(0.0);
    return;
  }
  if (u_bcls == 2) {
    frag = vec4(0.0);
    return;
  }
  vec4 c = f_cp == 1 ? v_col_p : v_col_l;
  vec3 rgb = c.rgb;
  rgb = (u_dither != 0 && f_dither != 0) ? dither_rgb(rgb, v_native) : quantise_rgb(rgb);
  frag = vec4(rgb, c.a >= 0.5 ? 1.0 : 0.0);
}
)";

// ---- Copies, read-back and the mask stencil -------------------------------------------------------

const char* const kGlCopyVertex = R"(#version 330 core
layout(location = 0) in vec2 a_pos;
uniform float u_shift;
void main() { gl_Position = vec4((a_pos.x + u_shift) / 512.0 - 1.0, (a_pos.y + u_shift) / 256.0 - 1.0, 0.0, 1.0); }
)";

// The mapping of kGlCopyVertex with the horizontal half-width and an offset as uniforms, for
// surfaces that are not 1024 columns wide. With u_xhalf 512 and u_xoff 0 the two agree. For a
// 426-column surface with u_xhalf 213 and u_xoff 53, column 0 lands at 53 / 213 - 1 = -0.75 and
// column 320 at 0.75, so a 320-column picture sits centred with 53 columns on either side. u_xoff
// is added before the division and so counts in the units of a_pos. Vertically the surface is
// still 512 rows. wide_x is not applied here, so columns are shifted without being stretched.
const char* const kGlWideCopyVertex = R"(#version 330 core
layout(location = 0) in vec2 a_pos;
uniform float u_shift;
uniform float u_xoff;
uniform float u_xhalf;
void main() {
  gl_Position = vec4((a_pos.x + u_shift + u_xoff) / u_xhalf - 1.0, (a_pos.y + u_shift) / 256.0 - 1.0, 0.0, 1.0);
}
)";

// Each target pixel fetches one exact source texel, unfiltered, so the STP flag in alpha is not
// blended with a neighbour's. With u_src_div 4, target columns 4 to 7 all read source column 1,
// which enlarges a native source to a scaled target; 0 is taken as 1. u_src_off is added after the
// division and so counts source texels. u_stp_pass 1 keeps texels without STP and 2 those with it,
// the same numbering as u_semipass; 0 copies both. The test uses the source flag, and u_maskset
// then forces the written alpha to 1 without changing which texels pass.
const char* const kGlCopyFragment = R"(#version 330 core
uniform sampler2D u_src;
uniform int u_stp_pass;
uniform int u_maskset;
uniform int u_src_div;
uniform ivec2 u_src_off;
out vec4 frag;
void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  vec4 c = texelFetch(u_src, p / max(u_src_div, 1) + u_src_off, 0);
  bool stp = c.a >= 0.5;
  if (u_stp_pass == 1 && stp) discard;
  if (u_stp_pass == 2 && !stp) discard;
  frag = vec4(c.rgb, (stp || u_maskset != 0) ? 1.0 : 0.0);
}
)";

// Three vertices at (-1, -1), (3, -1) and (-1, 3) form one triangle that covers the whole clip
// square, and the excess is clipped away. No attributes are read, but the draw must start at
// vertex 0: indices 3 to 5 would all land on (-1, -1) and draw nothing. Unlike kGlFullscreenVertex
// it passes on no texture coordinates, so a fragment program used with it has to find its texel
// from gl_FragCoord, as the read-back and stencil programs below do.
const char* const kGlIndexTriangleVertex = R"(#version 330 core
void main() {
  vec2 p = vec2(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0);
  gl_Position = vec4(p, 0.0, 1.0);
}
)";

// Packs a scaled picture back into native 16-bit words. Each native pixel takes the first texel of
// its block: at u_scale 4, pixel (10, 5) reads (40, 20). Averaging the block instead would invent
// colours and blur the STP flag. Rounding to 8 bits before the shift recovers the 5-bit level from
// either encoding: level 16 is stored as 128 or, when not accurate, as about 132, and both give
// 16. Red sits in the low bits and STP in bit 15, so full red with STP becomes 0x801F. The target
// must have an unsigned integer format.
const char* const kGlReadbackFragment = R"(#version 330 core
uniform sampler2D u_hr;
uniform int u_scale;
out uint o_pix;
void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  vec4 c = texelFetch(u_hr, p * max(u_scale, 1), 0);
  uvec3 k = uvec3(c.rgb * 255.0 + 0.5) >> 3u;
  o_pix = k.r | (k.g << 5u) | (k.b << 10u) | (c.a >= 0.5 ? 0x8000u : 0u);
}
)";

// Works by discarding: fragments whose source alpha is below 0.5 vanish, so a stencil write takes
// effect just where the mask flag is set. The zero colour is only a placeholder. u_off is
// subtracted, so it says where the source begins in the target: with (64, 0), target pixel (100,
// 40) reads texel (36, 40). There is no scale factor, so source and target must share one pixel
// scale. Fetching outside the texture is undefined in GLSL 3.30, so the draw has to be confined to
// the area the source covers.
const char* const kGlStencilFragment = R"(#version 330 core
uniform sampler2D u_src;
uniform ivec2 u_off;
out vec4 frag;
void main() {
  vec4 c = texelFetch(u_src, ivec2(gl_FragCoord.xy) - u_off, 0);
  if (c.a < 0.5) discard;
  frag = vec4(0.0);
}
)";
