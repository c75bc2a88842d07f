#version 450
// A quad of six corners over the destination rectangle (VRAM pixels) for uploads and copies.
layout(push_constant) uniform Push {
  float bias;
  int pass;
  int set_mask;
  int divisor;
  ivec2 src_offset;
  ivec4 dst;  // x0, y0, x1, y1
} pc;
void main() {
  const vec2 corners[6] = vec2[](vec2(0, 0), vec2(1, 0), vec2(0, 1), vec2(1, 0), vec2(0, 1), vec2(1, 1));
  vec2 k = corners[gl_VertexIndex % 6];
  vec2 p = vec2(pc.dst.xy) + vec2(pc.dst.zw - pc.dst.xy) * k + pc.bias;
  gl_Position = vec4(p.x / 512.0 - 1.0, p.y / 256.0 - 1.0, 0.0, 1.0);
}
