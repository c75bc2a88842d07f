#version 450
// A full-screen triangle from the vertex index alone.
layout(location = 0) out vec2 t;
void main() {
  int i = gl_VertexIndex;
  t = vec2(float((2 * i) & 2), float(i & 2));
  gl_Position = vec4(2.0 * t - 1.0, 0.0, 1.0);
}
