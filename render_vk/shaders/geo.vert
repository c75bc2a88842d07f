#version 450
// Untextured vertices: position in VRAM pixels, colour with the mask bit in alpha.
layout(location = 0) in vec2 in_pos;
layout(location = 1) in vec4 in_colour;
layout(push_constant) uniform Push {
  vec2 pixel_to_ndc;  // 2 / VRAM width, 2 / VRAM height (native pixels)
  float mask_alpha;   // alpha written for every pixel when above 0.5 (mask set)
} pc;
layout(location = 0) out vec4 colour;
void main() {
  gl_Position = vec4(in_pos * pc.pixel_to_ndc - 1.0, 0.0, 1.0);
  colour = vec4(in_colour.rgb, max(in_colour.a, pc.mask_alpha));
}
