#version 450
// Exact fetches from the source at (fragment position / divisor + offset); pass 1 writes the
// texels without the mask bit, pass 2 those with it (each with its own stencil reference).
layout(set = 0, binding = 0) uniform sampler2D source;
layout(push_constant) uniform Push {
  float bias;
  int pass;
  int set_mask;
  int divisor;
  ivec2 src_offset;
  ivec4 dst;
} pc;
layout(location = 0) out vec4 out_colour;
void main() {
  vec4 c = texelFetch(source, ivec2(gl_FragCoord.xy) / pc.divisor + pc.src_offset, 0);
  bool mask = c.a >= 0.5;
  if (pc.pass == 1 && mask) discard;
  if (pc.pass == 2 && !mask) discard;
  out_colour = vec4(c.rgb, (mask || pc.set_mask != 0) ? 1.0 : 0.0);
}
