#version 450
// Texels from the raw mirror: 4- and 8-bit palette texels or direct 15-bit ones, the texture
// window or the primitive's clamp rectangle, optional bilinear filtering, the two-pass split by
// bit 15, and modulation in whole 5-bit steps as the console computes it. A texel of 0 is
// transparent. Colours are written as c << 3 (the VRAM image's form), alpha holding the mask bit.
// depth_raw.y: 0 modulated, 1 raw, 2 modulated and dithered (the console's 4x4 offset for the
// pixel's VRAM position added to the 8-bit modulated colour, saturating, before the cut to 5 bits).
layout(set = 0, binding = 0) uniform usampler2D vram16;
layout(push_constant) uniform Push {
  float bias;
  float x_offset;
  float half_width;
  int pass;       // 0 all texels, 1 those without bit 15, 2 those with it
  int set_mask;
  int filter_on;
  int pad0, pad1;
  ivec4 window;
} pc;
layout(location = 0) noperspective in vec2 uv_affine;
layout(location = 1) smooth in vec2 uv_persp;
layout(location = 2) noperspective in vec4 colour;
layout(location = 3) flat in ivec2 page;
layout(location = 4) flat in ivec2 clut;
layout(location = 5) flat in ivec2 depth_raw;
layout(location = 6) flat in ivec4 clamp_rect;
layout(location = 7) flat in int perspective;
layout(location = 8) noperspective in vec2 vram_pos;
layout(location = 0) out vec4 out_colour;

const int kDither[16] = int[16](-4, 0, -3, 1, 2, -2, 3, -1, -3, 1, -4, 0, 3, -1, 2, -2);

uint fetch(ivec2 p) { return texelFetch(vram16, ivec2(p.x & 1023, p.y & 511), 0).r; }

uint texel(ivec2 t) {
  if (pc.window.x != 0 || pc.window.y != 0) {
    t.x = (t.x & ~(pc.window.x * 8)) | ((pc.window.z & pc.window.x) * 8);
    t.y = (t.y & ~(pc.window.y * 8)) | ((pc.window.w & pc.window.y) * 8);
  } else {
    t = clamp(t, clamp_rect.xy, clamp_rect.zw);
  }
  if (depth_raw.x == 0) {
    uint w = fetch(page + ivec2(t.x >> 2, t.y));
    return fetch(clut + ivec2(int((w >> uint((t.x & 3) * 4)) & 15u), 0));
  }
  if (depth_raw.x == 1) {
    uint w = fetch(page + ivec2(t.x >> 1, t.y));
    return fetch(clut + ivec2(int((w >> uint((t.x & 1) * 8)) & 255u), 0));
  }
  return fetch(page + t);
}

vec3 rgb5(uint c) { return vec3(float(c & 31u), float((c >> 5) & 31u), float((c >> 10) & 31u)); }

void main() {
  vec2 uv = perspective != 0 ? uv_persp : uv_affine;
  vec3 rgb;
  bool mask;
  if (pc.filter_on == 0) {
    uint c = texel(ivec2(floor(uv)) & 255);
    if (c == 0u) discard;
    rgb = rgb5(c);
    mask = (c & 0x8000u) != 0u;
  } else {
    vec2 p = uv + pc.bias;
    ivec2 b = ivec2(floor(p));
    vec2 fr = fract(p) - 0.5;
    ivec2 d = ivec2(fr.x < 0.0 ? -1 : 1, fr.y < 0.0 ? -1 : 1);
    vec2 a = abs(fr);
    uint t00 = texel(b & 255);
    if (t00 == 0u) discard;
    uint t10 = texel((b + ivec2(d.x, 0)) & 255);
    uint t01 = texel((b + ivec2(0, d.y)) & 255);
    uint t11 = texel((b + d) & 255);
    vec4 w = vec4((1.0 - a.x) * (1.0 - a.y), a.x * (1.0 - a.y), (1.0 - a.x) * a.y, a.x * a.y);
    w *= vec4(t00 != 0u ? 1.0 : 0.0, t10 != 0u ? 1.0 : 0.0, t01 != 0u ? 1.0 : 0.0, t11 != 0u ? 1.0 : 0.0);
    float sum = w.x + w.y + w.z + w.w;
    rgb = floor((rgb5(t00) * w.x + rgb5(t10) * w.y + rgb5(t01) * w.z + rgb5(t11) * w.w) / sum);
    vec4 m = vec4((t00 & 0x8000u) != 0u ? 1.0 : 0.0, (t10 & 0x8000u) != 0u ? 1.0 : 0.0,
                  (t01 & 0x8000u) != 0u ? 1.0 : 0.0, (t11 & 0x8000u) != 0u ? 1.0 : 0.0);
    mask = dot(m, w) / sum >= 0.5;
  }
  if (pc.pass == 1 && mask) discard;
  if (pc.pass == 2 && !mask) discard;
  if (depth_raw.y == 0) {
    // texel x colour / 128, in whole 5-bit steps (the colour is 8 bits a channel, 128 neutral)
    vec3 c8 = floor(clamp(colour.rgb, 0.0, 1.0) * 255.0 + 0.01);
    rgb = min(floor(rgb * c8 / 128.0), vec3(31.0));
  } else if (depth_raw.y == 2) {
    // texel x colour / 16 as an 8-bit value, the offset added, saturated, then / 8
    vec3 c8 = floor(clamp(colour.rgb, 0.0, 1.0) * 255.0 + 0.01);
    ivec2 p = ivec2(floor(vram_pos)) & 3;
    ivec3 m = ivec3(floor(rgb * c8 / 16.0)) + kDither[p.y * 4 + p.x];
    rgb = vec3(clamp(m, 0, 255) >> 3);
  }
  out_colour = vec4(rgb * (8.0 / 255.0), (mask || pc.set_mask != 0) ? 1.0 : 0.0);
}
