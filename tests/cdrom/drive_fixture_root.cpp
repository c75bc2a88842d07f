// Writes the file tree of the drive tests' disc: SYSTEM.CNF and BIG.BIN, a 100-sector file of
// a fixed pseudo-random pattern (so that a misplaced or repeated sector shows).
//
//   drive_fixture_root OUT_DIR
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

static bool write_file(const std::string& path, const void* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: drive_fixture_root OUT_DIR\n");
    return 1;
  }
  const std::string dir = argv[1];
  mkdir(dir.c_str(), 0755);
  const char cnf[] = "BOOT = cdrom:\\BIG.BIN;1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFFF0\r\n";
  std::vector<uint8_t> big(100 * 2048);
  uint32_t x = 0x2545F491u;
  for (uint8_t& b : big) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = uint8_t(x >> 24);
  }
  if (!write_file(dir + "/SYSTEM.CNF", cnf, sizeof cnf - 1) ||
      !write_file(dir + "/BIG.BIN", big.data(), big.size())) {
    std::fprintf(stderr, "drive_fixture_root: cannot write into %s\n", dir.c_str());
    return 2;
  }
  return 0;
}
