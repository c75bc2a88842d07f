#version 450
// Packs the scaled RGBA VRAM image into the native 16-bit mirror: one invocation per native pixel
// of the rectangle, sampling the top-left sub-pixel of its block; alpha above one half is the mask.
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(set = 0, binding = 0) uniform sampler2D vram;
layout(set = 0, binding = 1, r16ui) uniform writeonly uimage2D vram16;
layout(push_constant) uniform Push {
  ivec2 origin;  // native pixels
  int scale;
} pc;
void main() {
  ivec2 p = pc.origin + ivec2(gl_GlobalInvocationID.xy);
  if (p.x > 1023 || p.y > 511) return;
  vec4 c = texelFetch(vram, p * pc.scale, 0);
  uvec3 q = uvec3(round(clamp(c.rgb, 0.0, 1.0) * 31.0));
  uint word = q.r | (q.g << 5) | (q.b << 10) | (c.a > 0.5 ? 0x8000u : 0u);
  imageStore(vram16, p, uvec4(word, 0u, 0u, 0u));
}
