#version 450
// The source rectangle (left, top, right, bottom, normalised) stretched over the viewport.
layout(set = 0, binding = 0) uniform sampler2D source;
layout(push_constant) uniform Push {
  vec4 rect;
} pc;
layout(location = 0) in vec2 t;
layout(location = 0) out vec4 out_colour;
void main() {
  out_colour = vec4(texture(source, pc.rect.xy + t * (pc.rect.zw - pc.rect.xy)).rgb, 1.0);
}
