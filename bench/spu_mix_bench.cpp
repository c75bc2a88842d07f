// Host cost of the SPU mixer: 24 voices looping ADPCM samples at assorted pitches, each with an
// envelope and reverb send, the reverb unit writing its work area, rendered as the host would
// (one mix and one output-ring drain per 1/60 s of guest time). Reports host milliseconds per
// guest second (CPU time of the thread, and wall time) and the ratio to real time with the shadow
// mix off and on, then the host cost of a save plus a load of the drive, controller-port and SPU
// state blobs. The audio digest covers every frame the shadow-off run put out, then the SPU state
// blob and sound RAM at its end: two builds that mean to mix alike print the same digest.
//   spu_mix_bench [GUEST_SECONDS [off]]   (off: the shadow-off run alone, for callgrind)
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <vector>

#include "cdrom/cdrom.h"
#include "clock/sched.h"
#include "spu_sio/sio.h"
#include "spu_sio/spu.h"

namespace {

void wr(uint32_t a, uint32_t v) { spu_write_register(a, v); }

void setup() {
  sched_clock_reset();
  spu_reset();
  spu_mix_to_now();
  // 64 blocks of pseudo-random ADPCM with assorted filters; the last block loops to the first.
  wr(0x1F801DA6, 0x1000 / 8);
  uint32_t seed = 12345;
  for (uint32_t b = 0; b < 64; b++) {
    const uint16_t head = uint16_t((8 + (b % 4)) | ((b % 5) << 4)) | uint16_t((b == 63 ? 0x03 : b == 0 ? 0x04 : 0) << 8);
    wr(0x1F801DA8, head);
    for (int i = 0; i < 7; i++) {
      seed = seed * 1103515245u + 12345u;
      wr(0x1F801DA8, (seed >> 8) & 0xFFFF);
    }
  }
  for (uint32_t v = 0; v < 24; v++) {
    const uint32_t base = 0x1F801C00 + 16 * v;
    wr(base + 0x0, 0x1000 + v * 64);
    wr(base + 0x2, 0x1800 - v * 64);
    wr(base + 0x4, 0x0400 + v * 0x0123);
    wr(base + 0x6, 0x1000 / 8);
    wr(base + 0x8, 0x38FF);  // attack speed 0x38, decay 15, sustain level 15
    wr(base + 0xA, 0x0000 | (0x40 << 6) | 0x1F);
    wr(base + 0xE, 0x1000 / 8);
  }
  // A room-like reverb configuration in the top 64 KiB.
  static const uint16_t cfg[32] = {0x007D, 0x005B, 0x6D80, 0x54B8, 0xBED0, 0x0000, 0x0000, 0xBA80,
                                   0x5800, 0x5300, 0x04D6, 0x0333, 0x03F0, 0x0227, 0x0374, 0x01EF,
                                   0x0334, 0x01B5, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
                                   0x0000, 0x0000, 0x01B4, 0x0136, 0x00B8, 0x005C, 0x8000, 0x8000};
  for (uint32_t i = 0; i < 32; i++) wr(0x1F801DC0 + 2 * i, cfg[i]);
  wr(0x1F801DA2, (0x80000 - 0x10000) / 8);
  wr(0x1F801D84, 0x3000);
  wr(0x1F801D86, 0x3000);
  wr(0x1F801D80, 0x3FFF);
  wr(0x1F801D82, 0x3FFF);
  wr(0x1F801D98, 0xFFFF);
  wr(0x1F801D9A, 0x00FF);
  wr(0x1F801DAA, 0x8000 | 0x80);
  wr(0x1F801D88, 0xFFFF);
  wr(0x1F801D8A, 0x00FF);
}

uint64_t fnv(uint64_t h, const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}

double thread_cpu_ms() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) * 1e-6;
}

struct RunTimes {
  double cpu_ms, wall_ms;  // per guest second
};

// Mixes `seconds` guest seconds; with `digest`, every frame put out is folded into it.
RunTimes run_seconds(uint32_t seconds, uint64_t* digest = nullptr) {
  static int16_t drain[2 * 16384];
  const uint32_t frame_cycles = 33868800 / 60;
  const double c0 = thread_cpu_ms();
  const auto t0 = std::chrono::steady_clock::now();
  for (uint32_t f = 0; f < seconds * 60; f++) {
    g_sched.base += frame_cycles;
    spu_mix_to_now();
    const uint32_t n = spu_read_output(drain, spu_output_available());
    if (digest) *digest = fnv(*digest, drain, 4 * size_t(n));
  }
  const auto t1 = std::chrono::steady_clock::now();
  const double c1 = thread_cpu_ms();
  return {(c1 - c0) / seconds, std::chrono::duration<double, std::milli>(t1 - t0).count() / seconds};
}

// Microseconds per save + load of a blob, over `rounds` rounds.
template <class Save, class Load>
double blob_us(uint32_t size, Save save, Load load, uint32_t rounds) {
  std::vector<uint8_t> b(size);
  bool ok = true;
  const auto t0 = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < rounds; i++) {
    save(b.data());
    ok &= load(b.data(), size);
  }
  const auto t1 = std::chrono::steady_clock::now();
  if (!ok) std::printf("  (a load failed)\n");
  return std::chrono::duration<double, std::micro>(t1 - t0).count() / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t seconds = argc > 1 ? uint32_t(std::strtoul(argv[1], nullptr, 0)) : 20;
  if (seconds == 0) seconds = 1;
  const bool off_only = argc > 2 && std::strcmp(argv[2], "off") == 0;
  uint32_t active = 0;
  for (int shadow = 0; shadow < (off_only ? 1 : 2); shadow++) {
    spu_set_shadow_default(shadow != 0);
    setup();
    uint64_t digest = 0xCBF29CE484222325ull;
    run_seconds(1, &digest);  // warm-up
    SpuStats st;
    const RunTimes t = run_seconds(seconds, &digest);
    spu_get_stats(&st);
    active = __builtin_popcount(st.active_mask);
    SpuShadowStatus sh;
    spu_shadow_get_status(&sh);
    const bool on = spu_shadow_enabled();
    std::printf("spu_mix_bench: %u guest seconds, %u voices active at the end, reverb on, "
                "shadow %s%s\n",
                seconds, active, on ? "on" : "off",
                on ? (sh.active ? " (in force)" : " (verifying)") : "");
    std::printf("  %.2f ms CPU time per guest second (%.1fx real time), %.2f ms wall time (%.1fx)\n", t.cpu_ms,
                1000.0 / t.cpu_ms, t.wall_ms, 1000.0 / t.wall_ms);
    if (shadow == 0) {
      std::vector<uint8_t> blob(spu_state_size());
      spu_save_state(blob.data());
      digest = fnv(digest, blob.data(), blob.size());
      digest = fnv(digest, spu_get_ram(), spu_ram_size());
      std::printf("  audio digest %016llx\n", (unsigned long long)digest);
    }
  }
  if (off_only) return active == 24 ? 0 : 1;
  spu_set_shadow_default(false);
  setup();
  run_seconds(1);
  cdrom_init(nullptr);
  sio_reset();
  const uint32_t rounds = 20000;
  const double cd = blob_us(
      cdrom_state_size(), cdrom_state_save,
      [](const uint8_t* b, uint32_t n) { return cdrom_state_load(b, n); }, rounds);
  const double sio = blob_us(
      sio_state_size(), sio_save_state,
      [](const uint8_t* b, uint32_t n) { return sio_load_state(b, n) == 1; }, rounds);
  const double spu = blob_us(
      spu_state_size(), spu_save_state,
      [](const uint8_t* b, uint32_t n) { return spu_load_state(b, n); }, rounds);
  std::printf("state blobs, save + load: drive %u bytes %.2f us, controller port %u bytes %.2f us, "
              "SPU %u bytes %.2f us\n",
              cdrom_state_size(), cd, sio_state_size(), sio, spu_state_size(), spu);
  return active == 24 ? 0 : 1;
}
