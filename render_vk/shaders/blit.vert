#version 450
// A quad of six vertices from the vertex index over the destination rectangle.
layout(push_constant) uniform Push {
  vec4 dst;  // x, y, width, height in native VRAM pixels
  vec4 src;  // the same for the source
  vec2 pixel_to_ndc;
  float mask_alpha;
  float unused;
} pc;
layout(location = 0) out vec2 src_uv;
void main() {
  const vec2 corners[6] = vec2[](vec2(0, 0), vec2(1, 0), vec2(0, 1), vec2(1, 0), vec2(1, 1), vec2(0, 1));
  vec2 k = corners[gl_VertexIndex % 6];
  gl_Position = vec4((pc.dst.xy + k * pc.dst.zw) * pc.pixel_to_ndc - 1.0, 0.0, 1.0);
  src_uv = (pc.src.xy + k * pc.src.zw) / vec2(1024.0, 512.0);
}
