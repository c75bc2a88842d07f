// Host cost of save states on a powered machine whose RAM, VRAM and sound RAM hold a mix of
// repeated and pseudo-random bytes (compressible like a game's, not like zeros): milliseconds per
// raw capture (rewind and rollback snapshots), per apply of that raw image, per slot save (the
// compressed file, flushed to disk) and per slot load (read, inflate, check, apply).
//   savestate_bench [rounds]
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cdrom/cdrom.h"
#include "clock/cost.h"
#include "clock/dma.h"
#include "clock/mdec.h"
#include "clock/sched.h"
#include "clock/timers.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/renderer.h"
#include "savestate/state_image.h"
#include "spu_sio/sio.h"
#include "spu_sio/spu.h"
#include "bench/bench_time.h"
#include "tests/fuzz/state_machine.h"

namespace {

constexpr uint32_t kBios = kFuzzStateBios, kEntry = kFuzzStateEntry;

void fill(uint8_t* p, size_t n, uint32_t seed) {
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    p[i] = (i & 4096) ? uint8_t(seed >> 16) : uint8_t(i >> 6);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  static CpuContext ctx;
  renderer_select(0);
  fuzz_state_machine_power_on(&ctx);
  fill(bus_ram_base(), bus_ram_size(), 1);
  fill(reinterpret_cast<uint8_t*>(get_vram_shadow()), 1024 * 512 * 2, 2);
  fill(spu_get_ram(), spu_ram_size(), 3);

  char dir[] = "/tmp/corvael-savestate-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const std::string path = std::string(dir) + "/slot.pst";

  double capture = 0, apply = 0, save = 0, load = 0;
  size_t raw_size = 0, file_size = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    uint8_t* image = nullptr;
    if (!savestate_save_raw_blob(&ctx, kBios, kEntry, &image, &raw_size)) return 1;
    capture += ms_since(t0);
    t0 = std::chrono::steady_clock::now();
    if (!savestate_apply(image, raw_size, kBios, kEntry, &ctx)) return 1;
    apply += ms_since(t0);
    std::free(image);
    t0 = std::chrono::steady_clock::now();
    if (!savestate_save_file(&ctx, kBios, kEntry, path.c_str())) return 1;
    save += ms_since(t0);
    t0 = std::chrono::steady_clock::now();
    if (!boot_state(path.c_str(), kBios, kEntry, &ctx)) return 1;
    load += ms_since(t0);
  }
  uint8_t* file = nullptr;
  const char* why = nullptr;
  if (savestate_read_file(path.c_str(), kStateMaxImage, &file, &file_size, &why)) std::free(file);
  unlink(path.c_str());
  rmdir(dir);
  std::printf("savestate_bench: %d rounds, raw image %zu bytes, slot file %zu bytes\n", rounds, raw_size, file_size);
  std::printf("  raw capture  %8.2f ms\n  raw apply    %8.2f ms\n  slot save    %8.2f ms\n  slot load    %8.2f ms\n",
              capture / rounds, apply / rounds, save / rounds, load / rounds);
  return 0;
}
