#pragma once
// The files the capture store publishes for the external code generator: the captures file
// (a JSON array of capture records, one per run of captured 4 KiB pages), the snapshot folder
// beside it (every distinct snapshot under its digest name) and the optional durable history
// (one JSON line per new snapshot, with optional archive copies). This program never reads
// these files back except to compare snapshot contents and to fold a snapshot into a history
// line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// FNV-1a, 64-bit, with this format's own basis (not the usual offset basis).
constexpr uint64_t kCaptureFnvBasis = 0x14650FB0739D0383ull;
constexpr uint64_t kCaptureFnvPrime = 0x100000001B3ull;
uint64_t capture_fnv64(uint64_t h, const void* bytes, size_t length);
// Digest of a file's bytes; 0 when it cannot be opened or read.
uint64_t capture_file_digest(const char* path);

// What one snapshot holds, seen by the record writer. All bitmaps have one bit per RAM word
// (bit (a / 4) mod 32 of word a / 128); the page mask one bit per 4 KiB page.
struct CaptureView {
  const uint8_t* ram;
  uint32_t ram_size;             // bytes of ram (mask_words * 131072)
  const uint32_t* dispatch;      // dispatch-entry bitmap
  const uint32_t* segments;      // kuseg, kseg0, kseg1 bitmaps, contiguous
  const uint32_t* executed;      // executed bitmap
  const uint32_t* page_mask;
  uint32_t mask_words;
  uint32_t bitmap_words;         // words of each bitmap (the stride of segments)
};

// Output stream of a capture file: buffered writes that also fold every byte into the digest.
struct CaptureOut {
  FILE* file = nullptr;
  uint64_t digest = kCaptureFnvBasis;
  bool failed = false;
  void put(const char* text, size_t length);
  void put(const char* text);
};

// Writes the records of the runs of masked pages in [first_page, end_page). *first is true
// until the first record has been written (it then takes no leading separator).
void write_overlay_capture_record(CaptureOut& out, uint32_t first_page, uint32_t end_page, bool* first,
                                  const CaptureView& snap);
// The whole captures file: "[\n", the records of the three page ranges (kernel pages 0-15,
// game text up to the overlay region floor, the rest of RAM), "\n]\n". The floor is a byte
// offset.
void write_capture_array(CaptureOut& out, const CaptureView& snap, uint32_t region_floor);

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string capture_base64(const uint8_t* bytes, size_t length);

// Compact form of a JSON text: every white-space byte outside strings dropped; inside a string
// every byte is copied, a backslash together with the byte after it. Never fails; an unclosed
// string runs to the end.
std::string capture_json_compact(const char* text, size_t length);
// A JSON string body: bytes below 0x20 as \u%04X, quote and backslash escaped, others as they are.
std::string capture_json_escape(const std::string& text);
// The history's game identifier: every byte but an ASCII letter, digit or "-" becomes "_", at
// most 63 characters, "UNKNOWN" when absent or empty.
std::string capture_sanitize_game_id(const char* game);

// Durable history. enable_capture_history resets it; append runs after each publication.
void enable_capture_history(bool enabled, const char* archive_dir, const char* game);
// Appends the history line for a snapshot now stored as published_path (its content is folded
// into a v1 line, or copied to the archive for a v2 line). Failures are printed and never fail
// the snapshot. The caller holds the history lock.
void append_capture_history_line(const char* published_path, const char* reason, uint64_t digest);
// Read-outs for tests and status.
std::string capture_history_path();
std::string capture_history_session();
