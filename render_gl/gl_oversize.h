#pragma once
// Projected oversize polygons: a textured polygon of the widened picture whose projected vertices
// lie far outside the console's screen arrives as precise homogeneous vertices; it is clipped
// against the near plane and the visible extent, cut into a fan and drawn through the textured
// path with precise positions, so geometry reaching into the widened margins is drawn in full.
#include <cstdint>

// Input vertex: homogeneous x, y (screen position times w), w, u, v (0..255), r, g, b (0..1).
constexpr int kGlProjComponents = 8;
// Three planes of the triangle can add at most five vertices.
constexpr int kGlProjMaxVertices = 8;

// Clips the triangle against w >= 1 and the box [left, right] x [top, bottom] (console pixels):
// the vertices left in `out`, 0 when nothing is left.
int gl_clip_projected(const double in[3][kGlProjComponents], double left, double right, double top, double bottom,
                      double out[kGlProjMaxVertices][kGlProjComponents]);
// The texture box of the three input vertices (truncated u and v): u0, v0, u1, v1.
void gl_projected_uv_limits(const double in[3][kGlProjComponents], int box[4]);

// `vertices` holds three vertices (24 doubles). Semi-transparency -1 opaque, else 0..3. On the main
// thread in threaded mode it becomes a 216-byte ring record (op 28).
void projected_oversize(const double* vertices, int page, int clut_x, int clut_y, int raw, int semi, int weights);
// The direct form (the render thread's executor runs it).
void gl_projected_oversize_direct(const double* vertices, int page, int clut_x, int clut_y, int raw, int semi,
                                  int weights);
// Fan triangles the direct form drew since the start (tests).
uint64_t gl_projected_triangles();
