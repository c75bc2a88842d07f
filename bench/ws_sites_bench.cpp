// Widescreen site checks in the interpreter: runs the interpreter benchmark's guest workload with
// widescreen off, and in native wide mode at 16:9 with every site list full (256 entries spread
// over the program's code, none at an instruction, so each listed kind of instruction pays its
// lookups and keeps its result) and the automatic screen-x detection on. Reports guest
// instructions per second of each and checks that the workload's result is unchanged.
//   ws_sites_bench [PASSES]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/guest_runner.h"
#include "core/interp.h"
#include "geometry/widescreen.h"

extern uint32_t interp_ws_sites_active;  // the interpreter's widescreen-sites switch

namespace {

struct Figure {
  double secs;
  uint64_t steps;
  uint32_t result;
  uint32_t active;
};

Figure run_once(const std::string& exe, uint32_t passes, bool sites) {
  static CpuContext ctx;
  GuestRun run;
  std::string error;
  guest_machine_reset(&ctx);
  if (!guest_load_exe(&ctx, exe, &run, &error)) {
    std::fprintf(stderr, "ws_sites_bench: %s\n", error.c_str());
    return Figure{0, 0, 0, 0};
  }
  std::memcpy(bus_ram_base() + 0x1F0000, &passes, 4);
  ws_sites_reset();
  ws_mode_reset();
  if (sites) {
    // 256 addresses two bytes into the words of the program's code: sorted lists at their cap
    // that no instruction address ever matches.
    std::vector<uint32_t> a(256), zero(256, 0), one(256, 1);
    std::vector<int32_t> rt(256, 1), half(256, 100);
    const uint32_t span = run.size > 1024 ? run.size : 1024;
    for (uint32_t i = 0; i < 256; ++i) a[i] = run.load_addr + (span / 256) * i / 4 * 4 + 2;
    const int n = 256;
    ws_set_site_lists(a.data(), n, a.data(), n, a.data(), n);
    ws_set_bias_lower_sites(a.data(), n);
    ws_set_slti_lower_sites(a.data(), n);
    ws_set_negsub_sites(a.data(), n);
    ws_set_vxrange_sites(a.data(), n);
    ws_set_depth_sites(a.data(), n);
    ws_set_plane_nx_sites(a.data(), n);
    ws_set_xclip_load_sites(a.data(), n);
    ws_set_branch_site_lists(a.data(), n, a.data(), n, a.data(), n);
    ws_set_clip_edge_sites(a.data(), n, 320);
    ws_set_keep_sites(a.data(), zero.data(), one.data(), n);
    ws_set_scale_sites(a.data(), zero.data(), rt.data(), half.data(), n);
    ws_set_masked_reject_sites(a.data(), zero.data(), one.data(), n);
    ws_set_angle_sites(a.data(), zero.data(), n);
    ws_set_signed_x_bound_sites(a.data(), zero.data(), 64);
    ws_set_local_viewport_width_sites(a.data(), 16);
    ws_set_backdrop_x_sites(a.data(), 16);
    ws_set_auto_sites(1, 0);
    ws_set_full_2d(1);
    ws_set_mode(16, 9, 0, 0, 2);
  }
  const uint32_t active = interp_ws_sites_active;
  const auto t0 = std::chrono::steady_clock::now();
  guest_run(&ctx, &run);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ws_sites_reset();
  ws_mode_reset();
  return Figure{secs, run.steps, guest_mailbox(1), active};
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t passes = argc > 1 ? (uint32_t)std::strtoul(argv[1], nullptr, 10) : 400;
  const std::string exe = std::string(CORVAEL_GUEST_DIR) + "/interp_bench_guest.exe";
  // Interleaved, best of three each: the machine is shared.
  Figure best[2] = {{1e30, 0, 0, 0}, {1e30, 0, 0, 0}};
  for (int round = 0; round < 3; ++round)
    for (int k = 0; k < 2; ++k) {
      const Figure f = run_once(exe, passes, k == 1);
      if (f.steps == 0) return 1;
      if (f.secs < best[k].secs) best[k] = f;
    }
  const char* names[2] = {"widescreen off", "mode 2 16:9, every site list full"};
  for (int k = 0; k < 2; ++k)
    std::printf("ws_sites_bench %s: %llu guest instructions in %.3f s = %.1f M guest instructions/s (sites %s)\n",
                names[k], (unsigned long long)best[k].steps, best[k].secs, best[k].steps / best[k].secs / 1e6,
                best[k].active ? "consulted" : "not consulted");
  std::printf("  sites listed: %.1f%% of the speed with widescreen off\n",
              100.0 * (best[1].steps / best[1].secs) / (best[0].steps / best[0].secs));
  if (best[0].result != best[1].result || best[0].steps != best[1].steps) {
    std::printf("  MISMATCH: result 0x%08X vs 0x%08X, %llu vs %llu instructions\n", best[0].result, best[1].result,
                (unsigned long long)best[0].steps, (unsigned long long)best[1].steps);
    return 1;
  }
  return 0;
}
