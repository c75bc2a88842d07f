#pragma once
// Disc images: cue sheets with BINARY files, single raw (2352-byte) or cooked (2048-byte) image
// files, and CHD files, turned into a flat run of logical block addresses. LBA 0 is the first
// sector of track 1; 75 sectors per second. Also the small ISO9660 reader on top of an image.
//
// IMPORTANT: a DiscImage is used by one thread at a time. Separate instances share nothing.
// None of these operations prints anything: failures are false / 0 / empty results, and the
// callers word the messages (cue sheets carry their own `error` text for damaged lines).
#include <cstdint>
#include <string>
#include <vector>

// ---- Cue sheets -----------------------------------------------------------------------------

struct CueFile {
  std::string name;  // as written in the sheet, case kept
  std::string path;  // resolved beside the sheet (resolve_cue_file_path)
  bool binary;       // type word is BINARY (any case)
  bool present;      // resolved path exists and is not a directory
};

// Positions are sectors from the start of the track's file (m * 4500 + s * 75 + f).
struct CueTrack {
  int32_t number;
  bool audio;
  bool mode1;          // type word starts with MODE1: raw user data sits at byte 16, not 24
  uint32_t file_index;  // last FILE accepted before the INDEX 01 line
  uint32_t index1;
  uint32_t index0;      // 0 when there was no INDEX 00
  bool has_index0;
  uint32_t pregap;      // sectors no file holds, generated as silence
  uint32_t postgap;
  uint32_t sector_size;  // 2352 for AUDIO, 2048/2336/2352 from "MODEx/nnnn", else 0
};

struct CueSheet {
  bool opened = false;
  std::vector<CueFile> files;
  std::vector<CueTrack> tracks;
  // First damaged line that makes the sheet unusable (a time outside mm 0-99, ss 0-59,
  // ff 0-74), as "line N: ..."; empty when none. A sheet with an error is refused.
  std::string error;
};

CueSheet parse_cue_sheet(const std::string& cue_path);
std::string resolve_cue_file_path(const std::string& base_folder, const std::string& name);
// Case-insensitive test of the last component's extension (".cue", ".chd", ...).
bool path_has_extension(const std::string& path, const char* extension);

// ---- Disc image -----------------------------------------------------------------------------

// A track's audio runs from start to the next track's pregap start, or to the lead-out.
struct DiscTrack {
  int32_t number;
  bool audio;
  uint32_t start;         // LBA of INDEX 01
  uint32_t pregap_start;  // LBA where its pregap begins; == start without pregap
};

struct DiscImageFile {
  std::string path;
  int fd;                 // kept open from open to close; every read is a positioned read
  uint32_t first_lba;
  uint32_t sector_count;  // whole sectors; a trailing partial sector is ignored
  bool raw;               // 2352-byte sectors (else 2048-byte user data only)
};

struct SectorRange {
  uint32_t first_lba;
  uint32_t count;             // never 0
  int32_t file_index;         // -1: generated silence (PREGAP / POSTGAP)
  uint32_t first_file_sector;
  uint32_t user_offset;       // byte of the user data inside a raw sector: 24 (Mode 2) or 16
};

struct ChdReader;

struct DiscImage {
  bool open;
  std::string volume_label;
  std::string image_path;
  uint32_t root_lba;
  uint32_t root_length;
  std::vector<DiscTrack> tracks;
  std::vector<DiscImageFile> files;
  std::vector<SectorRange> ranges;
  uint32_t leadout;
  ChdReader* chd;
};

void disc_image_init(DiscImage* img);
bool disc_image_open(DiscImage* img, const std::string& path);
void disc_image_close(DiscImage* img);
void disc_image_destroy(DiscImage* img);
bool disc_image_read_user(DiscImage* img, uint32_t lba, uint8_t* out2048);
// The whole 2352-byte sector. Silence reads as zeros; cooked files cannot serve it. Cooked
// CHD tracks (2048/2336-byte frames) come back with a generated sync and header in front of
// their data (EDC/ECC left zero) so that callers can read the mode byte as on a raw sector.
bool disc_image_read_raw(DiscImage* img, uint32_t lba, uint8_t* out2352);
uint32_t disc_image_leadout(const DiscImage* img);
int disc_image_track_count(const DiscImage* img);
uint32_t disc_image_track_start(const DiscImage* img, int32_t number);
uint32_t disc_image_track_pregap_start(const DiscImage* img, int32_t number);
bool disc_image_track_audio(const DiscImage* img, int32_t number);
bool disc_image_read_volume_label(DiscImage* img);
bool disc_image_is_open(const DiscImage* img);
std::string disc_image_volume_label(const DiscImage* img);
std::string disc_image_path(const DiscImage* img);
void disc_image_root_directory(const DiscImage* img, uint32_t* lba, uint32_t* length);
const SectorRange* disc_image_find_range(const DiscImage* img, uint32_t lba);
// Whether the data file of `path` (a cue's first FILE, or the file itself) holds raw sectors.
bool disc_image_probe_raw_format(const std::string& path, bool* raw);

// ---- ISO9660 lookup (root directory and one level below it) ---------------------------------

struct IsoDirEntry {
  std::string name;  // identifier without ";version"; "." / ".." for the special records
  uint32_t extent;
  uint32_t length;
  bool directory;
};

// `record_bytes`: bytes available from `record` on; the name is never read past the record's
// own length or past that limit.
bool iso9660_parse_dir_record(const uint8_t* record, IsoDirEntry* out, uint32_t record_bytes = 255);
// A directory whose sectors would run past the disc's lead-out, or longer than
// kIsoMaxDirectoryBytes, is refused: empty list, and *error (when given) says why.
std::vector<IsoDirEntry> iso9660_list_directory(DiscImage* img, uint32_t extent, uint32_t length,
                                                std::string* error = nullptr);
std::vector<IsoDirEntry> iso9660_list_subdirectory(DiscImage* img, const std::string& name,
                                                   std::string* error = nullptr);
bool iso9660_find_entry(DiscImage* img, const std::string& path, IsoDirEntry* out,
                        std::string* error = nullptr);
uint32_t iso9660_read_file(DiscImage* img, const std::string& path, uint8_t* buffer,
                           uint32_t max_bytes, std::string* error = nullptr);
uint32_t iso9660_file_size(DiscImage* img, const std::string& path);

constexpr uint32_t kIsoMaxDirectoryBytes = 1u << 20;  // 512 sectors, thousands of entries
