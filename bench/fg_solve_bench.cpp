// Frame generation's cost per real frame on the render thread: the camera solve and vertex
// placement (fg_gather_views) plus the motion prediction (fg_build_reprojection) between two
// captured frames of 4,000 triangles each (a surface of id'd vertices turning 0.05 rad, plus
// neighbour vertices and flat sprites). Reports milliseconds per frame.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_time.h"
#include "framegen/fg_predict.h"
#include "fg_scene.h"

int main(int argc, char** argv) {
  // 40 x 45 cells = 3,600 surface triangles, 100 triangles with one id'd corner, 150 sprites.
  const FgScene scene = fg_grid_scene(40, 45);
  const double still[3] = {0, 0, 0}, shift[3] = {3, 0, 4};
  FgCaptureList a{}, b{};
  fg_scene_frame(scene, 0, still, &a);
  fg_scene_frame(scene, 0.05, shift, &b);
  for (uint32_t i = 0; i < 100; ++i) {
    FgCaptureRecord r = b.records[i * 31];
    r.vertex_id[1] = r.vertex_id[2] = 0;
    fg_capture_append(&b, &r);
    fg_capture_append(&a, &a.records[i * 31]);
  }
  for (uint32_t i = 0; i < 150; ++i) {
    fg_add_sprite(&a, 0x100 + 2 * i, float(i % 20) * 15, float(i / 20) * 20, 12, 12);
    fg_add_sprite(&b, 0x100 + 2 * i, float(i % 20) * 15 + 2, float(i / 20) * 20, 12, 12);
  }
  std::printf("triangles: %u and %u\n", a.count, b.count);

  CameraSolverTuning tuning;
  fg_init_solver_tuning(&tuning);
  std::vector<FgVertexPlacement> placements(3 * size_t(b.count));
  std::vector<float> x(3 * size_t(b.count)), y(3 * size_t(b.count));
  FgSolveResult r;
  double solve_ms = 0, predict_ms = 0;
  const int frames = argc > 1 ? std::atoi(argv[1]) : 200;
  for (int i = 0; i < frames + 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fg_gather_views(&a, &b, &tuning, &r, placements.data());
    const double s = ms_since(t0);
    const auto t1 = std::chrono::steady_clock::now();
    fg_build_reprojection(&b, &r, placements.data(), x.data(), y.data(), nullptr, 0.5f);
    const double p = ms_since(t1);
    if (i >= 5) solve_ms += s, predict_ms += p;  // the first frames warm the caches
  }
  std::printf("verdict %u (%s), pairs %u, inliers %u, placed camera %u object %u neighbour %u\n", r.ok,
              r.reason ? r.reason : "accepted", r.view[0].pairs, r.view[0].inliers, r.place_camera, r.place_object,
              r.place_neighbour);
  std::printf("fg_gather_views: %.3f ms, fg_build_reprojection: %.3f ms, per real frame: %.3f ms\n",
              solve_ms / frames, predict_ms / frames, (solve_ms + predict_ms) / frames);
  fg_release_capture(&a);
  fg_release_capture(&b);
  return r.ok ? 0 : 1;
}
