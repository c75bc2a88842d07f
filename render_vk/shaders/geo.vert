#version 450
// Untextured vertices: position in VRAM pixels, colour, and the mask bit in alpha.
layout(location = 0) in vec2 in_pos;
layout(location = 1) in vec4 in_colour;
layout(push_constant) uniform Push {
  float bias;        // sub-pixel bias added to both coordinates
  float x_offset;    // 0 into the VRAM image; the display's shift into a wide buffer
  float half_width;  // half the target's width in VRAM pixels
} pc;
layout(location = 0) noperspective out vec4 colour;
layout(location = 1) noperspective out vec2 vram_pos;  // VRAM pixels (the dither pattern's place)
void main() {
  gl_Position = vec4((in_pos.x + pc.bias + pc.x_offset) / pc.half_width - 1.0, (in_pos.y + pc.bias) / 256.0 - 1.0,
                     0.0, 1.0);
  colour = in_colour;
  vram_pos = in_pos + pc.bias;
}
