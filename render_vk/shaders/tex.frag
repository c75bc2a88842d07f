#version 450
// Texture lookup in the 16-bit mirror: 4- and 8-bit palette texels or direct 15-bit texels, the
// texture window, modulation by the vertex colour (128 = unchanged) and the mask bit in alpha.
// A texel of 0 is transparent.
layout(set = 0, binding = 0) uniform usampler2D vram16;
layout(push_constant) uniform Push {
  vec2 pixel_to_ndc;
  float mask_alpha;
  float dither;
  vec4 unused0;
  vec4 unused1;
} pc;
layout(location = 0) in vec2 uv;
layout(location = 1) in vec4 colour;
layout(location = 2) flat in vec2 clut;
layout(location = 3) flat in vec2 page;
layout(location = 4) flat in float depth;
layout(location = 5) flat in float semi;
layout(location = 6) flat in vec4 window;
layout(location = 7) flat in float raw;
layout(location = 0) out vec4 out_colour;

uint fetch(ivec2 p) { return texelFetch(vram16, ivec2(p.x & 1023, p.y & 511), 0).r; }

void main() {
  ivec2 t = ivec2(floor(uv)) & 255;
  // Window: (mask x, mask y, offset x, offset y) in texels.
  ivec2 wm = ivec2(window.xy), wo = ivec2(window.zw);
  t = (t & ~wm) | (wo & wm);
  ivec2 pg = ivec2(page);
  uint texel;
  int d = int(depth);
  if (d == 0) {
    uint word = fetch(pg + ivec2(t.x >> 2, t.y));
    uint index = (word >> uint((t.x & 3) * 4)) & 15u;
    texel = fetch(ivec2(clut) + ivec2(int(index), 0));
  } else if (d == 1) {
    uint word = fetch(pg + ivec2(t.x >> 1, t.y));
    uint index = (word >> uint((t.x & 1) * 8)) & 255u;
    texel = fetch(ivec2(clut) + ivec2(int(index), 0));
  } else {
    texel = fetch(pg + t);
  }
  if (texel == 0u) discard;
  vec3 c = vec3(float(texel & 31u), float((texel >> 5) & 31u), float((texel >> 10) & 31u)) / 31.0;
  if (raw < 0.5) c = min(c * colour.rgb * (255.0 / 128.0), vec3(1.0));
  float mask = (texel & 0x8000u) != 0u ? 1.0 : 0.0;
  out_colour = vec4(c, max(mask, pc.mask_alpha));
}
