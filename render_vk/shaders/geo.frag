#version 450
// The interpolated colour cut to 5 bits a channel and written as c << 3, the VRAM image's form.
// Alpha is the mask bit, plus 2 when the primitive is dithered: then the console's 4x4 offset for
// the pixel's VRAM position is added to the 8-bit colour first (saturating to 0..255).
layout(location = 0) noperspective in vec4 colour;
layout(location = 1) noperspective in vec2 vram_pos;
layout(location = 0) out vec4 out_colour;
const int kDither[16] = int[16](-4, 0, -3, 1, 2, -2, 3, -1, -3, 1, -4, 0, 3, -1, 2, -2);
void main() {
  ivec3 c8 = ivec3(floor(clamp(colour.rgb, 0.0, 1.0) * 255.0 + 0.5));
  float mask = colour.a;
  if (colour.a > 1.5) {
    ivec2 p = ivec2(floor(vram_pos)) & 3;
    c8 = clamp(c8 + kDither[p.y * 4 + p.x], 0, 255);
    mask -= 2.0;
  }
  out_colour = vec4(vec3(c8 >> 3) * (8.0 / 255.0), mask);
}
