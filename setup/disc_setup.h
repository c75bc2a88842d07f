#pragma once
// Disc set-up: which disc image the program starts with (the --disc option, the first disc of
// game.toml, the remembered choice in "disc.cfg"), whether it opens and carries the game's serial,
// the plain-words notices for every problem, and the fixed-size check report the launcher's disc
// panel and the hand-off answer read.
//
// Main thread only; nothing here is locked.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cdrom/disc_probe.h"

struct GameConfig;

// What the host takes from game.toml for the disc checks (set once after game.toml is read).
struct DiscSetupConfig {
  std::string game_serial;  // the game's "id": the default expected serial
  bool has_disc_crc = false;
  uint32_t disc_crc = 0;
  bool netplay_capable = false;  // the game takes 2 to 4 players
  NetplayDiscRequirement requirements;
};
// Builds the per-image tables (upper-cased extension of each listed disc -> its serial and its
// required TOC fingerprint) and the values above from the game configuration; null clears all.
void disc_setup_configure(const GameConfig* game);

struct DiscHeaderCheck {
  bool opened;
  bool has_iso_header;
  bool id_ok;
  std::string message;
  bool truncated = false;  // shorter than its file system: unusable
};

// Read field by field by the launcher: the layout stays as it is.
struct DiscCheckReport {
  char serial[16];
  char region[8];
  uint32_t iso_header;
  uint32_t verdict;  // 0 not checked, 1 verified, 2 verified with warnings, 3 verification failed
  uint32_t track_count;
  uint32_t toc_ok;
  char toc_fingerprint[65];
  char toc_detail[160];
};
static_assert(offsetof(DiscCheckReport, serial) == 0 && offsetof(DiscCheckReport, region) == 16 &&
                  offsetof(DiscCheckReport, iso_header) == 24 && offsetof(DiscCheckReport, verdict) == 28 &&
                  offsetof(DiscCheckReport, track_count) == 32 && offsetof(DiscCheckReport, toc_ok) == 36 &&
                  offsetof(DiscCheckReport, toc_fingerprint) == 40 && offsetof(DiscCheckReport, toc_detail) == 105 &&
                  sizeof(DiscCheckReport) == 268,
              "DiscCheckReport layout is shared with the launcher");

enum DiscVerdict : uint32_t { kDiscNotChecked = 0, kDiscVerified = 1, kDiscWarnings = 2, kDiscFailed = 3 };

// The serial expected of this image: the default when no per-image serials are configured, else
// the one configured for the image's extension (empty: no expectation).
std::string expected_disc_serial(const std::string& image_path, const std::string& default_serial);
// Opens and identifies the image (no CRC, no TOC requirements).
DiscHeaderCheck check_disc_header(const std::string& image_path, const std::string& default_serial);
// check_disc_header with its notices: "Disc Image Not Found" (nothing to open, a cue sheet whose
// files are missing), "Disc Image Unusable" (no PlayStation file system, cut short) and "Disc
// Image Warning" (another game's ID, which still runs); true when the image is used.
bool verify_disc_image(const std::string& image_path, const std::string& default_serial);
// The disc image to mount, or empty after the hint that says how to name one. disc_option may be
// null; program_path is the program's first command-line word.
std::string select_disc_image(const std::string& configured_path, const char* disc_option,
                              const std::string& default_serial, const char* program_path);
// The game's netplay requirements with the per-image TOC fingerprint of this image.
NetplayDiscRequirement netplay_disc_requirements(const std::string& image_path);
// 0 (nothing done) without a path or report, else 1 with the report filled.
int check_launcher_disc(const char* image_path, DiscCheckReport* report);

// What the last check_launcher_disc left behind.
const std::string& launcher_checked_disc();
const std::string& launcher_disc_toc_fingerprint();
bool launcher_disc_toc_verified();
