// The demo disc on the OpenGL renderer (hidden context, unpaced) for a number of frames, without a
// texture pack, with a pack that replaces the cube's checker texture, or with dumping on. Reports
// host frames per second. Run it under a display, for example:
//   xvfb-run -a env LIBGL_ALWAYS_SOFTWARE=1 PSX_VSYNC=0 build/bench/hd_demo_bench [none|pack|dump [FRAMES]]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_host_run.h"
#include "core/run_loop.h"
#include "hdtex/session.h"

namespace fs = std::filesystem;

namespace {

std::string s_mode = "none", s_pack;
uint64_t s_frames = 600, s_seen = 0;
std::chrono::steady_clock::time_point s_t0;

// The checker the demo uploads, and its replacement: a 64 x 64 picture under the dump's name.
void make_pack() {
  s_pack = (fs::temp_directory_path() / "corvael-hd-demo-bench").string();
  fs::remove_all(s_pack);
  fs::create_directories(s_pack + "/replacements");
  std::ofstream(s_pack + "/config.yaml") << "DumpC16Textures: true\n";
  std::vector<uint16_t> checker(256);
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 16; ++x)
      checker[y * 16 + x] = ((x ^ y) & 4) ? 0x7FFF : (uint16_t)(0x1F << 10 | 0x08 << 5 | 0x04);
  ReplacementKey k{};
  k.texture_hash = hd_hash_halfwords(checker.data(), checker.size());
  k.source_width = k.source_height = k.width = k.height = 16;
  k.mode = 2;
  Image img;
  img.width = img.height = 64;
  for (int i = 0; i < 64 * 64; ++i) img.rgba.insert(img.rgba.end(), {255, (uint8_t)i, 255, 255});
  std::vector<uint8_t> png;
  hd_png_encode(img, &png);
  if (s_mode == "pack")
    std::ofstream(s_pack + "/replacements/" + hd_format_name(k) + ".png", std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), (std::streamsize)png.size());
}

void bench_frame() {
  if (++s_seen == 1) {
    if (s_mode != "none") {
      char message[256] = "";
      if (!hd_open_pack(s_pack.c_str(), s_mode == "pack", s_mode == "dump", message, sizeof message))
        std::fprintf(stderr, "hd_demo_bench: %s\n", message);
    }
    return;
  }
  if (s_seen == 60) s_t0 = std::chrono::steady_clock::now();  // after the start-up and the first decodes
  if (s_seen == 60 + s_frames) request_exit();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) s_mode = argv[1];
  if (argc > 2) s_frames = std::strtoull(argv[2], nullptr, 10);
  if (s_mode != "none" && s_mode != "pack" && s_mode != "dump") {
    std::fprintf(stderr, "usage: hd_demo_bench [none|pack|dump [FRAMES]]\n");
    return 2;
  }
  if (s_mode != "none") make_pack();
  const int status = bench_host_main({argv[0], "--bios", CORVAEL_BOOT_ROM_PATH, "--disc", CORVAEL_DEMO_DISC, "--renderer",
                                      "opengl", "--headless-opengl"},
                                     bench_frame);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - s_t0).count();
  if (status != 0 || s_seen < 60 + s_frames) {
    std::fprintf(stderr, "hd_demo_bench: the run failed (status %d, %llu frames)\n", status,
                 (unsigned long long)s_seen);
    return 1;
  }
  HdDiagReport r;
  hd_diag(&r);
  std::printf("hd_demo_bench %s: %llu frames in %.2f s: %.1f frames/s (applied draws %llu, dumps %llu)\n",
              s_mode.c_str(), (unsigned long long)s_frames, s, double(s_frames) / s, (unsigned long long)r.applied_draws,
              (unsigned long long)r.dumped_textures);
  return 0;
}
