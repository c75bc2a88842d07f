// What the drive and the probe do with an opened image, for the disc harnesses: the table of
// contents, the sectors around every track start and the end, and the ISO9660 file lookups.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cdrom/disc_image.h"

namespace fuzz {

inline void read_around(DiscImage* img, uint32_t lba, uint32_t count) {
  uint8_t raw[2352], user[2048];
  for (uint32_t i = 0; i < count; ++i) {
    disc_image_read_user(img, lba + i, user);
    disc_image_read_raw(img, lba + i, raw);
  }
}

inline void exercise_iso9660(DiscImage* img) {
  std::string error;
  std::vector<IsoDirEntry> root = iso9660_list_subdirectory(img, "", &error);
  std::vector<uint8_t> buf(8192);
  unsigned dirs = 0;
  for (const IsoDirEntry& e : root) {
    if (e.directory && dirs++ < 4) {
      for (const IsoDirEntry& f : iso9660_list_subdirectory(img, e.name, &error)) {
        if (!f.directory) iso9660_read_file(img, e.name + "/" + f.name, buf.data(), 4096, &error);
      }
    } else if (!e.directory) {
      iso9660_read_file(img, e.name, buf.data(), uint32_t(buf.size()), &error);
    }
  }
  iso9660_read_file(img, "SYSTEM.CNF", buf.data(), 4096, &error);
  iso9660_file_size(img, "DATA/FILE.BIN");
}

inline void exercise_image(DiscImage* img) {
  const int tracks = disc_image_track_count(img);
  const uint32_t leadout = disc_image_leadout(img);
  for (int n = 0; n <= tracks + 1 && n < 100; ++n) {
    disc_image_track_audio(img, n);
    disc_image_track_pregap_start(img, n);
    read_around(img, disc_image_track_start(img, n), 2);
  }
  read_around(img, 0, 24);
  if (leadout > 2) read_around(img, leadout - 2, 4);
  read_around(img, 0xFFFFFFFEu, 2);
  disc_image_find_range(img, leadout);
  disc_image_read_volume_label(img);
  exercise_iso9660(img);
}

}  // namespace fuzz
