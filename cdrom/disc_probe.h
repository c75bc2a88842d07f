#pragma once
// What the system learns about a chosen disc before running it: how the chosen file becomes a
// mount (path resolution), its boot serial and region, its CRC-32, its table-of-contents
// fingerprint and whether it meets a game's netplay requirement. Nothing here throws; every
// outcome, messages for the user included, is in the result records.
#include <cstdint>
#include <string>

struct CueSheet;

struct DiscPathResolution {
  std::string selected_path;  // the chosen path, made absolute
  std::string image_path;     // what the disc image reader opens
  std::string data_path;      // the file holding the first data track
  bool full_cue = false;         // a cue sheet is mounted whose every FILE is BINARY and present
  bool cue_beside_data = false;  // that cue sheet was found beside the chosen data file
  bool cue_fallback = false;     // the chosen cue sheet was unusable; a data file is mounted alone
  std::string note;              // message for the user; empty when there is nothing to say
};

DiscPathResolution resolve_disc_image_path(const std::string& chosen);
bool cue_sheet_usable(const CueSheet& sheet);
bool cue_sheet_has_non_binary_file(const CueSheet& sheet);
unsigned cue_sheet_first_data_file(const CueSheet& sheet);
std::string find_data_file_beside(const std::string& path);
bool paths_equivalent(const std::string& a, const std::string& b);
std::string absolute_path_or_given(const std::string& path);

// Built by the caller from the game configuration's netplay keys.
struct NetplayDiscRequirement {
  bool require_cue = false;
  int32_t required_tracks = 0;  // 0 or less: any count
  bool has_required_leadout = false;
  uint32_t required_leadout_lba = 0;
  std::string required_disc_fp;  // empty: any
};

struct DiscProbe {
  bool opened = false;
  bool iso_header = false;
  bool truncated = false;  // the file ends before the end of the file system its header describes
  std::string volume_label;
  std::string serial;  // "ABCD-12345" or empty
  std::string region;  // "NTSC-U", "PAL", "NTSC-J" or empty
  bool expected_serial_given = false;
  bool serial_matches = false;
  bool crc_computed = false;
  uint32_t crc32 = 0;
  bool expected_crc_given = false;
  bool crc_matches = false;
  bool full_cue = false;
  bool cue_fallback = false;
  bool cue_beside_data = false;
  bool toc_opened = false;
  int32_t tracks = 0;
  uint32_t leadout_lba = 0;
  std::string toc_fingerprint;  // 64 lower-case hex digits, or empty
  bool netplay_ok = true;
  std::string netplay_message;
  std::string error;
};

DiscProbe probe_disc_image(const std::string& chosen, const std::string& expected_serial,
                           uint32_t expected_crc, bool expected_crc_given, bool run_crc,
                           const NetplayDiscRequirement* netplay);
std::string parse_system_cnf_serial(const uint8_t* bytes, size_t size);
std::string region_from_serial(const std::string& serial);

// The TOC text the fingerprint hashes ("corvael-toc-v1\ntracks=...\n..."), for an open image.
struct DiscImage;
std::string disc_toc_text(const DiscImage* img);
void compute_disc_toc_fingerprint(DiscProbe* probe, const DiscPathResolution& resolution);
void check_netplay_disc(DiscProbe* probe, const NetplayDiscRequirement& requirement);
void check_netplay_toc(DiscProbe* probe, const NetplayDiscRequirement& requirement);
