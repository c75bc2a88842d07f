// The launcher's whole-file digest over a 700 MB disc-sized file: ms and MB/s per round, best of
// the rounds (the first round may also read the file from the disk), for the libcrypto digest
// and for the built-in SHA-256 over the same 1 MiB reads.
//   file_digest_bench [rounds] [folder, default /tmp]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "core/hash.h"
#include "bench/bench_time.h"
#include "launcher/launcher_content.h"

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::filesystem::path base = argc > 2 ? argv[2] : "/tmp";
  std::string pattern = (base / "corvael-digest-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  const std::filesystem::path file = std::filesystem::path(pattern) / "disc.bin";

  constexpr size_t kBytes = 700u * 1000u * 1000u;
  {
    FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) return 1;
    std::vector<uint8_t> block(1u << 20);
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    for (size_t done = 0; done < kBytes;) {
      for (uint8_t& x : block) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        x = (uint8_t)seed;
      }
      const size_t n = kBytes - done < block.size() ? kBytes - done : block.size();
      if (std::fwrite(block.data(), 1, n, f) != n) return 1;
      done += n;
    }
    if (std::fclose(f) != 0) return 1;
  }

  double best = 1e30, best_builtin = 1e30;
  uint8_t out[32];
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    if (file_digest(file.c_str(), out) != 0) return 1;
    const double ms = ms_since(t0);
    best = ms < best ? ms : best;
    std::printf("round %d: file_digest %.1f ms (%.0f MB/s)\n", r, ms, kBytes / 1e6 / (ms / 1e3));

    t0 = std::chrono::steady_clock::now();
    const int fd = ::open(file.c_str(), O_RDONLY);
    std::vector<uint8_t> block(1u << 20);
    Sha256Context ctx;
    sha256_init(&ctx);
    ssize_t n;
    while ((n = ::read(fd, block.data(), block.size())) > 0) sha256_update(&ctx, block.data(), (size_t)n);
    ::close(fd);
    sha256_final(&ctx, out);
    const double bms = ms_since(t0);
    best_builtin = bms < best_builtin ? bms : best_builtin;
  }
  std::printf("file_digest 700 MB: best %.1f ms, %.0f MB/s (built-in SHA-256: %.0f MB/s)\n", best,
              kBytes / 1e6 / (best / 1e3), kBytes / 1e6 / (best_builtin / 1e3));
  std::filesystem::remove_all(pattern);
  return 0;
}
