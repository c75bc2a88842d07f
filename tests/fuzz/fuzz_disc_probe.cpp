// The disc probe at game start: serial, region, CRC-32, table-of-contents fingerprint and the
// netplay checks, on an image file. The first input byte picks how the file is named (cooked
// ISO, raw BIN or CHD), the rest is the file.
#include <cstdint>

#include "cdrom/disc_probe.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kNames[] = {"disc.iso", "disc.bin", "disc.chd", "disc.img"};
  fuzz::Scratch& s = fuzz::scratch();
  s.clear();
  const std::string path = s.write(kNames[data[0] & 3], data + 1, size - 1);
  NetplayDiscRequirement req;
  req.require_cue = (data[0] & 4) != 0;
  req.required_tracks = 1;
  req.has_required_leadout = true;
  req.required_leadout_lba = 20;
  DiscProbe p = probe_disc_image(path, "TEST-12345", 0x12345678u, true, true, &req);
  (void)p;
  return 0;
}
