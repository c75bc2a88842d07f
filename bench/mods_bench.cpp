// Cost of the package manager's two heavy steps:
//  - resolving a selection of 200 packages with 5,000 patches and 500 disc overlays into a
//    content plan (the patch and overlay checks compare every pair of one target), in ms;
//  - installing a package archive of about 100 MiB (read, inflate, CRC, write with fsync,
//    publish), in ms and MB/s of archive bytes.
//   mods_bench [resolve rounds] [folder for the install, default /tmp]
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "mods/content_plan.h"
#include "mods/package_archive.h"
#include "mods/package_files.h"
#include "bench/bench_time.h"
#include "mods/zip_builder.h"

namespace {

namespace fs = std::filesystem;
using namespace CorvaelV4;

// 200 packages of 25 patches give the 5,000 patches, and 100 packages of 5 overlays the 500
// overlays.
constexpr int kPackages = 200, kPatchesPerPackage = 25, kOverlayPackages = 100, kOverlaysPerPackage = 5;
// Stands in the manifests as the target disc's hash and is passed to resolve as well, so the two
// must stay equal.
const std::string kDisc(64, 'd');

// The stream is a temporary, so the file is flushed and closed when the statement ends and can be
// read back at once.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string hex_word(uint32_t v) {
  char s[16];
  std::snprintf(s, sizeof s, "%08x", v);
  return s;
}

// Package i: 25 main_exe patches of 4 bytes on addresses of its own, and for the first 100
// packages 5 disc_user overlays of 64 bytes on sectors of their own.
void put_packages(const fs::path& root) {
  for (int i = 0; i < kPackages; ++i) {
    const std::string id = "pkg" + std::to_string(1000 + i);
    const fs::path dir = root / "installed" / id / "1.0.0";
    std::string m = "format_version = 10\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"P\"\n"
                    "[[target]]\ngame_id = \"tollivant\"\ndisc_sha256 = \"" + kDisc + "\"\n"
                    "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n";
    for (int j = 0; j < kPatchesPerPackage; ++j) {
      // Patches are numbered across all packages and spaced 8 bytes apart, so 4-byte patches never
      // overlap. Package 1, patch 0 is number 25 and lands at 0x80010000 + 200 = 0x800100C8.
      const uint32_t address = 0x80010000u + uint32_t(i * kPatchesPerPackage + j) * 8;
      // The expected word is the address itself and the replacement its complement, so the two
      // differ in every patch.
      m += "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = " + std::to_string(address) +
           "\nexpected = \"" + hex_word(address) + "\"\nreplace = \"" + hex_word(~address) + "\"\n";
    }
    if (i < kOverlayPackages) {
      for (int k = 0; k < kOverlaysPerPackage; ++k) {
        const std::string payload(64, static_cast<char>('a' + (i + k) % 26));
        const std::string file = "o" + std::to_string(k) + ".bin";
        write(dir / file, payload);
        // Each overlay starts on its own 2048-byte step: package 1, overlay 0 is number 5, at
        // offset 10240. The 64-byte payload therefore cannot reach the next one.
        m += "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = " +
             std::to_string(uint64_t(i * kOverlaysPerPackage + k) * 2048) + "\nfile = \"" + file + "\"\nsha256 = \"" +
             sha256_hex(payload.data(), payload.size()) + "\"\n";
      }
    }
    write(dir / "manifest.toml", m);
  }
}

// Alternates 4096-byte stretches: first a slow ramp holding each value for 64 bytes, which
// deflates well, then pseudo-random bytes, which hardly shrink. The seed steps on every byte, and
// equal seeds give equal data.
void fill(std::string& s, size_t n, uint32_t seed) {
  s.resize(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>((i & 4096) ? seed >> 16 : i >> 6);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  const fs::path base = argc > 2 ? argv[2] : "/tmp";
  // mkdtemp overwrites the X characters in this string, so the work path may be taken from it only
  // after the call.
  std::string pattern = (base / "corvael-mods-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  const fs::path work = pattern;

  // ---- Resolve ----
  const fs::path root = work / "resolve";
  put_packages(root);
  ModPackageManager m(root);
  std::string error;
  // A catalog that loads but reports problems also stops the run, since a skipped package would
  // make the resolve look cheaper than it is.
  if (!m.reload_catalog(&error) || !m.catalog_problems.empty()) {
    std::fprintf(stderr, "catalog: %s %s\n", error.c_str(),
                 m.catalog_problems.empty() ? "" : m.catalog_problems.front().c_str());
    return 1;
  }
  double best = 1e30, total = 0;
  size_t patches = 0, overlays = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    const ModContentPlan plan = m.resolve("tollivant", std::string(64, 'e'), kDisc, false);
    // Read before the plan is checked or destroyed, so neither counts in the round's time.
    const double ms = ms_since(t0);
    if (!plan.ok) {
      std::fprintf(stderr, "resolve: %s\n", plan.errors.front().c_str());
      return 1;
    }
    patches = plan.patches.size();
    overlays = plan.overlays.size();
    best = ms < best ? ms : best;
    total += ms;
  }
  std::printf("resolve: %d packages, %zu patches, %zu overlays: %.2f ms (best %.2f) over %d rounds\n", kPackages,
              patches, overlays, total / rounds, best, rounds);

  // ---- Install ----
  const std::string manifest =
      "format_version = 9\nid = \"big\"\nversion = \"1.0.0\"\nname = \"B\"\n[[target]]\ngame_id = \"tollivant\"\n"
      "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n";
  mods_test::ZipBuilder zb;
  zb.add("manifest.toml", manifest);
  std::string data;
  size_t archive = 0, expanded = 0;
  // The loop is bounded by compressed size, not by entry count: each entry expands to 4 MiB and
  // adds its deflated size, plus 80 bytes as an allowance for its zip headers. The total passes
  // 100 MiB by less than one entry.
  for (int e = 0; archive < (100u << 20); ++e) {
    fill(data, 4u << 20, 7u + e);
    mods_test::ZipItem item{.name = "data/part" + std::to_string(e) + ".bin", .data = data};
    // Deflating here gives the size the loop needs. It has to be added up before the item is moved
    // into the builder.
    item.payload = mods_test::raw_deflate(data, 1);
    archive += item.payload->size() + 80;
    expanded += data.size();
    zb.add(std::move(item));
  }
  const std::string zip = zb.build();
  const fs::path zip_path = work / "big.zip";
  write(zip_path, zip);
  // A separate root keeps the 200 packages of the resolve step out of this catalog.
  ModPackageManager target(work / "install");
  // Starts once the archive is built and written, so only the install is timed.
  const auto t0 = std::chrono::steady_clock::now();
  std::string id, version;
  if (!install_package_archive(target, zip_path, &id, &version, &error)) {
    std::fprintf(stderr, "install: %s\n", error.c_str());
    return 1;
  }
  const double ms = ms_since(t0);
  // Sizes are printed in MiB but the rate in units of 1e6 bytes: 100 MiB in 1000 ms shows as 104.9
  // MB/s.
  std::printf("install: %.1f MiB archive, %.1f MiB expanded, in %s: %.0f ms, %.1f MB/s\n", zip.size() / 1048576.0,
              expanded / 1048576.0, base.c_str(), ms, zip.size() / 1e6 / (ms / 1000));
  std::error_code ec;
  // With the error code overload a failed removal does not throw, so the printed results still end
  // in exit status 0.
  fs::remove_all(work, ec);
  return 0;
}
