#pragma once
// CHD back end of DiscImage (used only by disc_image.cpp and its tests).
#include <cstdint>
#include <string>

struct DiscImage;
struct ChdReader;

// Track types as the TYPE item of the CD track metadata names them.
enum ChdTrackType : uint32_t {
  kChdMode1 = 0,        // cooked: 2048 user bytes at the start of the frame
  kChdMode1Raw = 1,     // 2352-byte Mode 1 sector
  kChdMode2 = 2,        // cooked: 2336 bytes (subheader + 2328) at the start of the frame
  kChdMode2Form1 = 3,   // cooked: 2048 user bytes at the start of the frame
  kChdMode2Form2 = 4,   // cooked: 2324 user bytes at the start of the frame
  kChdMode2FormMix = 5, // cooked: 2336 bytes like kChdMode2
  kChdMode2Raw = 6,     // 2352-byte Mode 2 sector
  kChdAudio = 7,        // 2352 bytes of CD-DA (stored big-endian, returned little-endian)
};

// Byte offset of the 2048 user-data bytes inside a frame of that type.
uint32_t chd_user_data_offset(uint32_t type);
// Whether frames of that type hold cooked data (no sync / header in the frame).
bool chd_type_cooked(uint32_t type);

// Opens `path`, appends one DiscTrack per metadata track to img->tracks and stores the reader
// in img->chd. On failure nothing is left behind (no handle, no tracks) and false comes back.
bool chd_reader_open(DiscImage* img, const std::string& path);
// Why the last chd_reader_open on this thread failed (the CHD library's error text, or what the
// image lacks); empty after a success.
const char* chd_reader_last_error();
void chd_reader_close(ChdReader* reader);
uint32_t chd_reader_total_frames(const ChdReader* reader);
// Fills 2352 bytes of the frame at `lba`; unstored pregap frames read as zeros.
// *stored_out (when given) is false for such a pregap frame.
bool chd_read_sector(ChdReader* reader, uint32_t lba, uint8_t* out, uint32_t* type_out,
                     bool* stored_out = nullptr);
// Number of hunks decompressed so far (for tests of the one-hunk cache).
uint64_t chd_reader_hunk_reads(const ChdReader* reader);
