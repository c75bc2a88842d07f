#version 450
layout(set = 0, binding = 0) uniform sampler2D source;
layout(push_constant) uniform Push {
  vec4 dst;
  vec4 src;
  vec2 pixel_to_ndc;
  float mask_alpha;
  float unused;
} pc;
layout(location = 0) in vec2 src_uv;
layout(location = 0) out vec4 out_colour;
void main() {
  vec4 c = texture(source, src_uv);
  out_colour = vec4(c.rgb, max(c.a, pc.mask_alpha));
}
