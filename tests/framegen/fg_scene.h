#pragma once
// Captured frames of a made-up scene for the frame-generation tests and benchmark: a wavy surface
// of id'd vertices in front of the camera, seen after a known turn about the vertical axis and a
// known shift, projected with H = 256 about the centre of a 320 x 240 display; and flat sprites.
#include <cmath>
#include <cstdint>
#include <vector>

#include "framegen/fg_capture.h"

struct FgScene {
  struct Point {
    uint32_t id;
    double x, y, z;
  };
  std::vector<Point> points;
  std::vector<int> tris;  // three point indices per triangle
};

inline const int32_t kFgFullView[4] = {0, 0, 320, 240};

// cols x rows cells of two triangles each; ids first_id, first_id + 1, ...
inline FgScene fg_grid_scene(int cols, int rows, uint32_t first_id = 1) {
  FgScene s;
  for (int r = 0; r <= rows; ++r)
    for (int c = 0; c <= cols; ++c) {
      const double x = -200 + 400.0 * c / cols, y = -150 + 300.0 * r / rows;
      s.points.push_back({first_id + uint32_t(r * (cols + 1) + c), x, y,
                          500 + 30 * std::sin(x / 50) * std::cos(y / 40)});
    }
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      const int a = r * (cols + 1) + c, b = a + 1, d = a + cols + 1, e = d + 1;
      s.tris.insert(s.tris.end(), {a, b, d, b, e, d});
    }
  return s;
}

// The camera's view of a world point after turning `turn` rad and shifting: R_y(turn).p + shift.
inline void fg_scene_view(const FgScene::Point& p, double turn, const double shift[3], float out[3]) {
  const double c = std::cos(turn), s = std::sin(turn);
  out[0] = float(c * p.x + s * p.z + shift[0]);
  out[1] = float(p.y + shift[1]);
  out[2] = float(-s * p.x + c * p.z + shift[2]);
}

// Appends the scene's triangles as captured from that camera.
inline void fg_scene_frame(const FgScene& scene, double turn, const double shift[3], FgCaptureList* out,
                           const int32_t rect[4] = kFgFullView, double H = 256) {
  for (size_t t = 0; t + 2 < scene.tris.size(); t += 3) {
    FgCaptureRecord r{};
    r.op_index = uint32_t(t / 3);
    fg_key_record(&r, 0x1000u + uint32_t(t / 3), rect);
    for (int v = 0; v < 3; ++v) {
      const FgScene::Point& p = scene.points[size_t(scene.tris[t + v])];
      fg_scene_view(p, turn, shift, r.view_pos[v]);
      r.vertex_id[v] = p.id;
      r.proj_h[v] = float(H);
      r.screen_x[v] = float(160 + r.view_pos[v][0] * H / r.view_pos[v][2]);
      r.screen_y[v] = float(120 + r.view_pos[v][1] * H / r.view_pos[v][2]);
    }
    fg_capture_append(out, &r);
  }
}

// A flat sprite of w x h at (x, y): two triangles without identities, keyed by `key`.
inline void fg_add_sprite(FgCaptureList* out, uint32_t key, float x, float y, float w, float h,
                          const int32_t rect[4] = kFgFullView) {
  const float xs[2][3] = {{x, x + w, x}, {x + w, x + w, x}}, ys[2][3] = {{y, y, y + h}, {y, y + h, y + h}};
  for (int t = 0; t < 2; ++t) {
    FgCaptureRecord r{};
    fg_key_record(&r, key + uint32_t(t), rect);
    for (int v = 0; v < 3; ++v) r.screen_x[v] = xs[t][v], r.screen_y[v] = ys[t][v];
    fg_capture_append(out, &r);
  }
}
