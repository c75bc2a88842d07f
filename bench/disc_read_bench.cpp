// Sequential disc image read throughput: a generated cue/bin (default 700 MB) read whole with
// disc_image_read_user and disc_image_read_raw, then through the drive's sector layer
// (cdrom_read_user_sector, cdrom_read_raw_sector) with no mod plan and with a committed plan of
// 1,000 disc patches, and, when chdman is on PATH, a CHD made from a smaller generated image.
// Files live in a temporary folder removed at the end. The first pass runs from the operating
// system's file cache (the file was just written).
//
//   disc_read_bench [--mb N] [--chd-mb N] [--dir FOLDER]
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cdrom/cdrom.h"
#include "cdrom/disc_image.h"
#include "modrt/disc_layer.h"
#include "mods/content_plan.h"
#include "modrt/mod_runtime.h"
#include "setup/content_check.h"

namespace fs = std::filesystem;

static bool write_image(const std::string& bin, const std::string& cue, uint32_t sectors) {
  FILE* f = std::fopen(bin.c_str(), "wb");
  if (!f) return false;
  std::vector<uint8_t> chunk(2352 * 256);
  uint32_t seed = 12345;
  for (uint32_t lba = 0; lba < sectors; lba += 256) {
    uint32_t n = sectors - lba < 256 ? sectors - lba : 256;
    for (uint32_t i = 0; i < n; i++) {
      uint8_t* s = &chunk[i * 2352];
      std::memset(s, 0, 24);
      std::memset(s + 1, 0xFF, 10);
      uint32_t abs = lba + i + 150;
      s[12] = (uint8_t)(((abs / 4500) / 10) << 4 | (abs / 4500) % 10);
      s[13] = (uint8_t)((((abs / 75) % 60) / 10) << 4 | ((abs / 75) % 60) % 10);
      s[14] = (uint8_t)(((abs % 75) / 10) << 4 | (abs % 75) % 10);
      s[15] = 2;
      s[18] = s[22] = 0x08;
      // Text-like data: compressible, but not trivially so.
      for (uint32_t k = 24; k < 2352; k++) {
        seed = seed * 1103515245u + 12345u;
        s[k] = (uint8_t)(0x40 + ((seed >> 24) & 0x1F));
      }
    }
    if (std::fwrite(chunk.data(), 2352, n, f) != n) {
      std::fclose(f);
      return false;
    }
  }
  if (std::fclose(f) != 0) return false;
  std::string text = "FILE \"" + fs::path(bin).filename().string() +
                     "\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
  FILE* c = std::fopen(cue.c_str(), "wb");
  if (!c) return false;
  std::fwrite(text.data(), 1, text.size(), c);
  return std::fclose(c) == 0;
}

// A user pass and a raw pass over LBAs 0..n-1 through `read`.
static void read_passes(const char* label, uint32_t n, const std::function<bool(uint32_t, bool, uint8_t*)>& read) {
  uint8_t buf[2352];
  uint64_t sum = 0;
  for (int pass = 0; pass < 2; pass++) {
    const bool raw = pass == 1;
    auto t0 = std::chrono::steady_clock::now();
    for (uint32_t lba = 0; lba < n; lba++) {
      if (!read(lba, raw, buf)) {
        std::printf("%s: read of LBA %u failed\n", label, lba);
        break;
      }
      sum += buf[100];
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double mb = (double)n * (raw ? 2352 : 2048) / 1e6;
    std::printf("%s %-4s: %u sectors, %.1f MB in %.3f s = %.1f MB/s (%.0f sectors/s)\n", label,
                raw ? "raw" : "user", n, mb, s, mb / s, n / s);
  }
  if (sum == 1) std::printf(" ");
}

static void read_whole(const char* label, const std::string& path) {
  DiscImage img;
  disc_image_init(&img);
  if (!disc_image_open(&img, path)) {
    std::printf("%s: cannot open %s\n", label, path.c_str());
    return;
  }
  read_passes(label, disc_image_leadout(&img), [&](uint32_t lba, bool raw, uint8_t* buf) {
    return raw ? disc_image_read_raw(&img, lba, buf) : disc_image_read_user(&img, lba, buf);
  });
  disc_image_destroy(&img);
}

// The same two passes through the drive's sector layer.
static void read_through_drive(const char* label, const std::string& path) {
  DiscImage* disc = cdrom_open_image(path.c_str());
  if (!disc) {
    std::printf("%s: cannot open %s\n", label, path.c_str());
    return;
  }
  read_passes(label, disc_image_leadout(disc), [&](uint32_t lba, bool raw, uint8_t* buf) {
    return raw ? cdrom_read_raw_sector(disc, lba, buf, 2352) : cdrom_read_user_sector(disc, lba, buf, 2352);
  });
  cdrom_close_image(disc);
}

// The user bytes of the patched sectors, so that the layer-only pass hands the guards real data.
static std::map<uint32_t, std::vector<uint8_t>> g_patched_sectors;

// The mod plan's step alone, without the image read: the user and raw buffers of every LBA.
static void layer_only(const char* label, const std::string& path) {
  DiscImage* disc = cdrom_open_image(path.c_str());
  if (!disc) return;
  const uint32_t n = disc_image_leadout(disc);
  std::vector<uint8_t> user(2048), raw(2352);
  disc_image_read_user(disc, 100, user.data());
  disc_image_read_raw(disc, 100, raw.data());
  const int rounds = 20;
  auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; r++)
    for (uint32_t lba = 0; lba < n; lba++) {
      if (const auto it = g_patched_sectors.find(lba); it != g_patched_sectors.end()) {
        std::memcpy(user.data(), it->second.data(), 2048);
        std::memcpy(raw.data() + 24, it->second.data(), 2048);
      }
      read_disc_with_mod_plan(disc, lba, false, user.data(), 2048);
      read_disc_with_mod_plan(disc, lba, true, raw.data(), 2352);
    }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%s layer only: %.2f ns per sector read (user and raw, %d x %u LBAs)\n", label,
              s * 1e9 / (2.0 * rounds * n), rounds, n);
  cdrom_close_image(disc);
}

// Commits a plan of 1,000 disc_user patches spread evenly over the image (each guards and
// rewrites 16 bytes of one sector with its own stock bytes, so every guard keeps passing).
static bool commit_disc_patch_plan(const std::string& cue) {
  DiscImage img;
  disc_image_init(&img);
  if (!disc_image_open(&img, cue)) return false;
  const uint32_t n = disc_image_leadout(&img);
  CorvaelV4::ModContentPlan plan;
  plan.ok = true;
  plan.fingerprint = std::string(64, 'b');
  uint8_t user[2048];
  for (uint32_t i = 0; i < 1000; i++) {
    const uint32_t lba = uint32_t(uint64_t(n) * i / 1000);
    if (!disc_image_read_user(&img, lba, user)) break;
    g_patched_sectors[lba].assign(user, user + 2048);
    CorvaelV4::ModPlanPatch p;
    p.target = CorvaelV4::kModTargetDiscUser;
    p.address = uint64_t(lba) * 2048 + 512;
    p.guard.assign(user + 512, user + 528);
    p.replacement = p.guard;
    plan.patches.push_back(std::move(p));
  }
  disc_image_destroy(&img);
  ModRuntimeState& s = mod_runtime_state();
  s.mods_active = true;
  std::string error;
  if (!prepare_content(s, std::move(plan), false, false, &error)) {
    std::printf("plan commit failed: %s\n", error.c_str());
    return false;
  }
  enable_mod_disc_layer();
  return true;
}

static bool run_chdman(const std::string& cue, const std::string& chd) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execlp("chdman", "chdman", "createcd", "-f", "-i", cue.c_str(), "-o", chd.c_str(), (char*)nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int main(int argc, char** argv) {
  long mb = 700, chd_mb = 64;
  std::string base = fs::temp_directory_path().string();
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--mb")) mb = std::atol(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--chd-mb")) chd_mb = std::atol(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--dir")) base = argv[i + 1];
  }
  std::string tmpl = base + "/disc-bench-XXXXXX";
  std::vector<char> t(tmpl.begin(), tmpl.end());
  t.push_back(0);
  if (!mkdtemp(t.data())) {
    std::printf("cannot create a folder under %s\n", base.c_str());
    return 1;
  }
  const std::string dir = t.data();
  const uint32_t sectors = (uint32_t)(mb * 1000000 / 2352);
  std::printf("writing %u sectors (%ld MB) to %s\n", sectors, mb, dir.c_str());
  if (!write_image(dir + "/big.bin", dir + "/big.cue", sectors)) {
    std::printf("cannot write the image\n");
  } else {
    read_whole("cue/bin", dir + "/big.cue");
    read_through_drive("drive, no plan     ", dir + "/big.cue");
    layer_only("drive, no plan     ", dir + "/big.cue");
    if (commit_disc_patch_plan(dir + "/big.cue")) {
      read_through_drive("drive, 1000 patches", dir + "/big.cue");
      layer_only("drive, 1000 patches", dir + "/big.cue");
    }
  }
  std::error_code ec;
  fs::remove(dir + "/big.bin", ec);
  const uint32_t chd_sectors = (uint32_t)(chd_mb * 1000000 / 2352);
  if (chd_mb > 0 && write_image(dir + "/small.bin", dir + "/small.cue", chd_sectors)) {
    if (run_chdman(dir + "/small.cue", dir + "/small.chd")) {
      read_whole("chd    ", dir + "/small.chd");
    } else {
      std::printf("chd: chdman not available; CHD read not measured\n");
    }
  }
  fs::remove_all(dir, ec);
  return 0;
}
