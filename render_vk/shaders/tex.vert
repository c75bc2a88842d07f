#version 450
// Textured vertices (76 bytes): position, texel coordinate, colour, texture page and palette
// origins, texel depth and raw flag, clamp rectangle, perspective weight.
layout(location = 0) in vec2 in_pos;
layout(location = 1) in vec2 in_uv;
layout(location = 2) in vec4 in_colour;
layout(location = 3) in vec2 in_page;
layout(location = 4) in vec2 in_clut;
layout(location = 5) in vec2 in_depth_raw;
layout(location = 6) in vec4 in_clamp;
layout(location = 7) in float in_weight;
layout(push_constant) uniform Push {
  float bias;
  float x_offset;
  float half_width;
  int pass;
  int set_mask;
  int filter_on;
  int pad0, pad1;
  ivec4 window;  // mask x, mask y, offset x, offset y (units of 8 texels)
} pc;
layout(location = 0) noperspective out vec2 uv_affine;
layout(location = 1) smooth out vec2 uv_persp;
layout(location = 2) noperspective out vec4 colour;
layout(location = 3) flat out ivec2 page;
layout(location = 4) flat out ivec2 clut;
layout(location = 5) flat out ivec2 depth_raw;
layout(location = 6) flat out ivec4 clamp_rect;
layout(location = 7) flat out int perspective;
layout(location = 8) noperspective out vec2 vram_pos;  // VRAM pixels (the dither pattern's place)
void main() {
  float w = in_weight > 0.0 ? 1.0 / in_weight : 1.0;
  vec2 ndc = vec2((in_pos.x + pc.bias + pc.x_offset) / pc.half_width - 1.0, (in_pos.y + pc.bias) / 256.0 - 1.0);
  gl_Position = vec4(ndc * w, 0.0, w);
  uv_affine = in_uv;
  uv_persp = in_uv;
  colour = in_colour;
  page = ivec2(in_page + 0.5);
  clut = ivec2(in_clut + 0.5);
  depth_raw = ivec2(in_depth_raw + 0.5);
  clamp_rect = ivec4(floor(in_clamp + 0.5));
  perspective = in_weight > 0.0 ? 1 : 0;
  vram_pos = in_pos + pc.bias;
}
