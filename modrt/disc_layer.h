#pragma once
// The disc as the active mod plan changes it: guarded disc patches and overlays applied to every
// sector the drive reads, data sectors that plug-ins append after the image's last sector (one
// more data track), an audio track layout of plug-in tracks, and ISO 9660 file lookup and file
// reads on the patched disc.
//
// Disc byte offsets: a disc_raw entry addresses raw bytes at LBA x 2352 + offset in the sector, a
// disc_user entry user bytes at LBA x 2048 + offset. A sector reads the same however it is asked
// for: a raw read of a mode 1 or mode 2 form 1 sector also gets the user pass on its user bytes,
// and a user read of a sector that has raw entries is served from the raw sector.
//
// IMPORTANT: main thread only, like the rest of the runtime record.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/mod_slots.h"

struct DiscImage;

inline constexpr uint32_t kModRawSectorBytes = 2352;
inline constexpr uint32_t kModUserSectorBytes = 2048;
inline constexpr uint32_t kModMode2BodyBytes = 2336;
inline constexpr uint32_t kModMaxTracks = 98;

// Sectors appended after the disc's last sector: `count` consecutive 2336-byte mode 2 bodies.
struct AppendedRun {
  uint32_t start = 0;
  uint32_t count = 0;
  const uint8_t* sectors = nullptr;               // inside `keep`
  std::shared_ptr<const std::vector<uint8_t>> keep;  // the plan resource holding them
};

// One track of the plan's audio layout. Without data it plays the source disc from `source`.
struct ModTrack {
  uint32_t start = 0;
  uint32_t length = 0;
  uint32_t source = 0;
  const uint8_t* data = nullptr;  // `length` 2352-byte sectors inside `keep`, or none
  std::shared_ptr<const std::vector<uint8_t>> keep;
};

// One track for add_mod_tracks: with a resource id, `count` 2352-byte sectors of that resource
// from `offset` (source_track 0); without one, track `source_track` of the source disc (offset
// and count 0).
struct ModTrackDescriptor {
  const char* resource = nullptr;
  uint64_t offset = 0;
  uint32_t count = 0;
  uint32_t source_track = 0;
};

// ---- The drive's sector reads ----
// The drive's reads (read_disc_with_mod_plan, core/mod_slots.h) leave the patching to the
// out-of-line path only while mod_disc_plan_armed is nonzero.
// Computes the word again from the runtime's flags and indexes (after a commit or a clearing).
void mod_disc_layer_rearm();
// After the image or the appended data was read into `buffer` (`length` bytes: 2352 raw, 2048
// user). `disc` serves the raw sector behind a user read.
void read_disc_with_mod_plan_slow(DiscImage* disc, uint32_t lba, bool raw, uint8_t* buffer, uint32_t length);
// The patching itself: guard, patches and overlays of one sector. A failed guard prints the
// rejection, disables the disc plan for the rest of the run and leaves the sector as read.
void apply_disc_mod_plan(uint32_t lba, bool raw, uint8_t* buffer, uint32_t length);
// The 2048 user bytes of one data sector (mode 1 or mode 2 form 1) with the plan applied; true
// when read and the disc plan is not rejected.
bool read_planned_disc_sector(DiscImage* disc, uint32_t lba, uint8_t* out2048);

// ---- Appended sectors and the track layout ----
// The drive reaches these without the suffix (core/mod_slots.h).
uint32_t get_appended_track_start_impl();
uint32_t extend_disc_leadout_impl(uint32_t leadout);
bool read_appended_disc_sector_impl(uint32_t lba, bool raw, uint8_t* out, uint32_t size);
uint32_t get_mod_disc_track_count_impl();
// 0: the lead-out; 1: 0 (the data track); n >= 2: start of plan track n.
uint32_t get_mod_disc_track_start_impl(uint32_t n);
// 0 declined, 1 the track's own sector copied into `out`, 2 read image sector *source instead.
int32_t read_mod_audio_sector_impl(uint32_t lba, uint8_t* out, uint32_t size, uint32_t* source);
// Plug-in apply callbacks only (while committing); 1 done, 0 refused with nothing changed.
int append_disc_sectors(const char* resource, uint64_t offset, uint32_t count, uint32_t* start);
int add_mod_tracks(const ModTrackDescriptor* tracks, uint32_t count, uint32_t* starts, uint32_t* lengths);
int add_mod_track(uint32_t length, uint32_t source, const uint8_t* data, uint32_t* start);
int map_source_track(uint32_t track, uint32_t* start, uint32_t* length);

// ---- Files on the patched disc ----
// ISO 9660 lookup: components split at '/' or '\', case-insensitive, ";" suffixes ignored.
// Nonzero when found.
int find_disc_file(DiscImage* disc, const char* path, uint32_t* lba, uint32_t* size, int* is_directory);
// The disc image the file services read: the host's disc (the derived disc in place of the
// selected one), else the derived disc, else the selected one.
std::filesystem::path mod_disc_image_path();
// A file (1 to 737,280,000 bytes, not a directory) of that disc: 1 with its first sector and size.
int locate_mod_disc_file(const char* path, uint32_t* lba, uint32_t* size);
// The whole file into `buffer` (at least its size); without a buffer only its size. 1 or 0.
int read_mod_disc_file(const char* path, uint8_t* buffer, uint64_t capacity, uint64_t* size);
