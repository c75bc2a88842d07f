#version 450
// Textured vertices (76 bytes): position, texture coordinate, colour, palette position, texture
// page origin, colour depth, semi-transparency flag, texture window, raw-texture flag.
layout(location = 0) in vec2 in_pos;
layout(location = 1) in vec2 in_uv;
layout(location = 2) in vec4 in_colour;
layout(location = 3) in vec2 in_clut;
layout(location = 4) in vec2 in_page;
layout(location = 5) in float in_depth;
layout(location = 6) in float in_semi;
layout(location = 7) in vec4 in_window;
layout(location = 8) in float in_raw;
layout(push_constant) uniform Push {
  vec2 pixel_to_ndc;
  float mask_alpha;
  float dither;
  vec4 unused0;
  vec4 unused1;
} pc;
layout(location = 0) out vec2 uv;
layout(location = 1) out vec4 colour;
layout(location = 2) flat out vec2 clut;
layout(location = 3) flat out vec2 page;
layout(location = 4) flat out float depth;
layout(location = 5) flat out float semi;
layout(location = 6) flat out vec4 window;
layout(location = 7) flat out float raw;
void main() {
  gl_Position = vec4(in_pos * pc.pixel_to_ndc - 1.0, 0.0, 1.0);
  uv = in_uv;
  colour = in_colour;
  clut = in_clut;
  page = in_page;
  depth = in_depth;
  semi = in_semi;
  window = in_window;
  raw = in_raw;
}
