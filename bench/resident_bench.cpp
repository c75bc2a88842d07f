// Loading and verifying a 256 MiB resident pack (three reads, the table digest, one SHA-256 per
// blob): ms and MB/s, best of the rounds (the first round also reads the file from the disk).
//   resident_bench [rounds] [folder, default /tmp]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "bench/bench_time.h"
#include "setup/resident_content.h"

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::filesystem::path base = argc > 2 ? argv[2] : "/tmp";
  std::string pattern = (base / "corvael-resident-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  const std::filesystem::path pack = std::filesystem::path(pattern) / "bench-0.pack";

  // 128 files of 2 MiB (1,024 sectors each), every sector different.
  constexpr uint32_t kFiles = 128, kFileBytes = 2u << 20;
  ResidentContent c;
  ResidentBuilder b;
  b.content = &c;
  b.file_count = kFiles;
  std::vector<uint8_t> bytes(kFileBytes);
  uint64_t seed = 0x9E3779B97F4A7C15ull;  // xorshift64: no repeat within the pack
  for (uint32_t i = 0; i < kFiles; ++i) {
    for (uint8_t& x : bytes) {
      seed ^= seed << 13;
      seed ^= seed >> 7;
      seed ^= seed << 17;
      x = static_cast<uint8_t>(seed >> 32);
    }
    const uint32_t blob = resident_add_blob(b, bytes.data(), kFileBytes);
    c.files.push_back({1000 + i * 1024, kFileBytes, kFileBytes, 1, blob});
  }
  finalize_resident_content(c);
  uint8_t key[32] = {7};
  write_resident_pack(pack, c, key);
  const double mb = std::filesystem::file_size(pack) / 1e6;

  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto loaded = load_resident_pack(pack, key, kFiles);
    const double ms = ms_since(t0);
    if (!loaded) {
      std::fprintf(stderr, "the pack did not load\n");
      return 1;
    }
    best = ms < best ? ms : best;
  }
  std::printf("resident pack load and verify: %.0f MB in %s: %.0f ms, %.0f MB/s (best of %d)\n", mb, base.c_str(),
              best, mb / (best / 1000), rounds);
  std::error_code ec;
  std::filesystem::remove_all(pattern, ec);
  return 0;
}
