// Cue sheets: the sheet is the input, beside it lie small track files ("t1.bin" with a cooked
// ISO9660 volume on raw sectors, "t2.bin" of audio, "disc.iso" cooked), so FILE lines that name
// them mount a real disc: the sheet, the path resolution, the image and the probe.
#include <cstdint>
#include <cstring>
#include <vector>

#include "cdrom/disc_image.h"
#include "cdrom/disc_probe.h"
#include "fuzz_disc.h"
#include "fuzz_support.h"

namespace {

void write_tracks(const fuzz::Scratch& s) {
  std::vector<uint8_t> raw(24 * 2352, 0);
  for (uint32_t lba = 0; lba < 24; ++lba) {
    uint8_t* sec = &raw[lba * 2352];
    std::memset(sec + 1, 0xFF, 10);
    sec[15] = 2;
  }
  uint8_t* pvd = &raw[16 * 2352 + 24];
  pvd[0] = 1;
  std::memcpy(pvd + 1, "CD001", 5);
  pvd[6] = 1;
  pvd[158] = 18;
  pvd[166 + 1] = 8;  // root directory: 2048 bytes at LBA 18
  uint8_t* dir = &raw[18 * 2352 + 24];
  const uint8_t dot[34] = {34, 0, 18, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 1, 0};
  std::memcpy(dir, dot, 34);
  std::memcpy(dir + 34, dot, 34);
  dir[34 + 33] = 1;
  s.write("t1.bin", raw.data(), raw.size());
  std::vector<uint8_t> audio(6 * 2352, 0x55);
  s.write("t2.bin", audio.data(), audio.size());
  std::vector<uint8_t> cooked(20 * 2048, 0);
  std::memcpy(&cooked[16 * 2048], pvd, 2048);
  s.write("disc.iso", cooked.data(), cooked.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (write_tracks(fuzz::scratch()), true);
  (void)ready;
  const std::string path = fuzz::scratch().write("disc.cue", data, size);
  CueSheet sheet = parse_cue_sheet(path);
  cue_sheet_usable(sheet);
  cue_sheet_first_data_file(sheet);
  DiscPathResolution res = resolve_disc_image_path(path);
  (void)res;
  DiscImage img;
  disc_image_init(&img);
  if (disc_image_open(&img, path)) {
    fuzz::exercise_image(&img);
    disc_toc_text(&img);
  }
  disc_image_destroy(&img);
  DiscProbe p = probe_disc_image(path, "", 0, false, false, nullptr);
  (void)p;
  return 0;
}
