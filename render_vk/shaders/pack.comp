#version 450
// The VRAM image back into raw 16-bit words: one invocation per VRAM pixel of the rectangle,
// reading the top-left internal pixel of its block; alpha of one half or more is the mask bit.
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(set = 0, binding = 0) uniform sampler2D vram;
layout(set = 0, binding = 1, r16ui) uniform writeonly uimage2D vram16;
layout(push_constant) uniform Push {
  int scale;
  int x0;
  int y0;
} pc;
void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy) + ivec2(pc.x0, pc.y0);
  if (p.x >= 1024 || p.y >= 512) return;
  vec4 c = texelFetch(vram, p * pc.scale, 0);
  uvec3 q = uvec3(floor(c.rgb * 255.0 + 0.5)) >> 3u;
  uint word = q.r | (q.g << 5) | (q.b << 10) | (c.a >= 0.5 ? 0x8000u : 0u);
  imageStore(vram16, p, uvec4(word, 0u, 0u, 0u));
}
