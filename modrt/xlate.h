#pragma once
// Text translation: the translation tables read from the TOML files in "translations", the hook
// that hands the game's functions translated copies of the strings they are passed (and records
// untranslated strings for translators), the patches of fixed-address text in RAM and of pixels
// uploaded to VRAM, and the "xlate" debug command.
//
// One process-wide TranslationTable holds everything; its lock guards the tables and lists. The
// hook and the upload check read the flag byte without the lock, so with capture and application
// off each costs one byte test.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/mod_slots.h"

struct CpuContext;

// How a string ends in RAM, or how a translation is to be ended.
enum class TextTerminator : uint32_t { kNone = 0, kNul = 1, kFfff = 2 };

struct TranslationEntry {
  std::string text;  // UTF-8, never empty
  TextTerminator terminator = TextTerminator::kNul;
};

// A fixed-width text field at a known guest address.
struct GlyphLabel {
  uint32_t address = 0;
  uint32_t width = 0;  // bytes reserved at the address, at least the source length
  std::vector<uint8_t> source;
  std::string text;
  bool patched = false;
};

// A pixel rectangle replaced in VRAM whenever an upload brings back its source pixels.
struct VramPatch {
  int32_t x = 0, y = 0, width = 0, height = 0;
  std::vector<uint16_t> source;       // width x height, row after row
  std::vector<uint16_t> replacement;  // the same count and order
  uint64_t applied = 0;
};

// A whole message at a known RAM address, replaced in place.
struct InPlaceMessage {
  uint32_t address = 0;
  std::vector<uint8_t> source;
  std::string text;
  TextTerminator terminator = TextTerminator::kNul;
  bool done = false;
};

// A full-width space at a known address that becomes a message end.
struct MessageSeparator {
  uint32_t address = 0;
  bool done = false;
};

// One distinct string seen in capture mode.
struct CapturedString {
  uint64_t hash = 0;
  uint8_t bytes[96] = {};
  uint8_t stored_length = 0;
  uint16_t length = 0;  // full length, terminator excluded
  uint32_t address = 0;
  uint32_t pc = 0;
  uint32_t ra = 0;
  uint32_t frame = 0;
  uint64_t count = 0;
  TextTerminator terminator = TextTerminator::kNul;
  bool translated = false;
};

// What one load of the translation files builds; replaced whole by each load.
struct TranslationLists {
  std::unordered_map<uint64_t, TranslationEntry> entries;
  std::vector<GlyphLabel> glyph_labels;
  std::vector<VramPatch> vram_patches;
  std::vector<InPlaceMessage> inplace_messages;
  std::vector<MessageSeparator> separators;
};

// The bits of TranslationTable::flags (kXlateApply, kXlateCapture, kXlateVramArmed) and the
// byte itself are the devices' (core/mod_slots.h): their hooks test it before they call up.

constexpr size_t kMaxCapturedStrings = 60000;

struct TranslationTable {
  std::string language = "en";
  std::string directory;
  // apply, capture and the VRAM bit; apply changes only in load_translations.
  std::atomic<uint8_t>& flags = g_xlate_flags;
  TranslationLists lists;
  std::atomic<int> glyph_pending{0};
  std::atomic<int> vram_patch_count{0};
  std::atomic<int> inplace_pending{0};
  std::atomic<int> separator_pending{0};
  std::unordered_map<uint64_t, CapturedString> captured;
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> hits{0};
  std::mutex lock;

  bool apply() const { return flags.load(std::memory_order_acquire) & kXlateApply; }
  bool capture() const { return flags.load(std::memory_order_acquire) & kXlateCapture; }
};

extern TranslationTable g_translation_table;
inline TranslationTable& translation_table() { return g_translation_table; }

// ---- Tables ----

// At game load: the language (PSX_LANG, else a non-empty argument), the directory (base joined
// with "translations" when the base is given), capture from PSX_XLATE_CAPTURE, then a load.
void init_translation(const char* base_directory, const char* language);
// The languages the translation files under base_directory/translations carry texts for: every
// string key of an element other than src_hex and term ("fr" = ..., and "fr_hex" of a pixel
// rectangle), in first-seen order over the files in name order. Files that do not parse are
// left out; no folder gives an empty list.
std::vector<std::string> translation_languages(const char* base_directory);
// At game start: the language PSX_LANG names, else the argument (null counts as empty); a load
// when it differs from the language in force.
void set_translation_language(const char* language);
// Rebuilds every table and list from the files; the caller holds the lock. A file with an
// unusable element or a file-system error is skipped with a message naming it; nothing throws.
void load_translations();
// The entry stored under the hash, or null; the caller holds the lock.
const TranslationEntry* find_translation(uint64_t hash);
// Capture on or off (what PSX_XLATE_CAPTURE sets at game load).
void set_translation_capture(bool on);

// Two hex digits a byte from the start; any pair that is not hex empties the whole result; an
// unpaired last character is ignored.
std::vector<uint8_t> parse_hex_bytes(const std::string& text);
// parse_hex_bytes, then each byte pair as a little-endian halfword; empty for an odd byte count.
std::vector<uint16_t> parse_hex_halfwords(const std::string& text);
// FNV-1a with the start value 0x14650FB0739D0383.
uint64_t xlate_hash(const uint8_t* bytes, size_t length);

// ---- Guest text ----

// The hook run on every guest function entry: may point r4..r7 at translated copies (the
// devices call translate_guest_text, which tests the flags first).
void translate_guest_text_active(CpuContext* ctx, uint32_t entry);

// Reads a candidate string at a guest address into a 512-byte buffer.
bool read_guest_text(const uint8_t* ram, uint32_t address, uint8_t* buffer, uint32_t* length,
                     TextTerminator* terminator);
bool is_text_start_byte(uint8_t b);
bool looks_like_japanese_text(const uint8_t* bytes, size_t length);
// UTF-8 text as game bytes: line feed, form feed and carriage return as single bytes, every other
// character as its two-byte code (high byte first unless PSX_XLATE_LE is on).
void encode_translation_text(const std::string& text, std::vector<uint8_t>* out);
uint16_t xlate_char_code(uint32_t code_point);

// Next code point of UTF-8 text at *at (advanced); broken or cut sequences give 0x8140.
uint32_t xlate_next_code_point(const std::string& text, size_t* at);

// ---- Fixed text and VRAM ----

void xlate_glyph_pass();
void xlate_inplace_pass();
void xlate_separator_pass();
// After every CPU-to-VRAM transfer (xlate_on_vram_upload, which tests the flags first); applies
// the patches lying wholly inside it.
void xlate_on_vram_upload_active(int32_t x, int32_t y, int32_t width, int32_t height);
// The caller holds the lock; the number of patches applied.
int xlate_apply_vram_patches(int32_t x, int32_t y, int32_t width, int32_t height, bool force);

// ---- Debug command ----

// "reload", "stats" (also for null), "vpatch", "glyph", "todo", or any other text (every captured
// string). Returns the formatted length, which exceeds size when the reply was cut.
int xlate_debug_command(const char* sub, char* buffer, int size);

// Back to the state before init_translation, captured strings, counters and the recent-copy ring
// included, and the environment switches read again on next use (tests, benchmarks).
void reset_translation();
