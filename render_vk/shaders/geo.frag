#version 450
// The interpolated colour cut to 5 bits a channel and written as c << 3, the VRAM image's form.
layout(location = 0) noperspective in vec4 colour;
layout(location = 0) out vec4 out_colour;
void main() {
  uvec3 c8 = uvec3(floor(clamp(colour.rgb, 0.0, 1.0) * 255.0 + 0.5));
  out_colour = vec4(vec3(c8 >> 3u) * (8.0 / 255.0), colour.a);
}
