// Guest text replacement: on every guest function entry the argument registers that point at a
// string of the game are looked up; a translated string is copied below the stack pointer and the
// register pointed at the copy, and in capture mode the strings are recorded for translators.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "config/env_table.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/function_entry.h"
#include "modrt/xlate.h"
#include "modrt/xlate_internal.h"

namespace xlate {

namespace {

// -1 until read.
int g_low_byte_first = -1;
int g_allow_control = -1;

// Exactly 0 or 1, because a negative value means "not read yet".
int read_switch(EnvVar var) { return env_flag(var) ? 1 : 0; }

// Addresses of the latest translated copies (0: empty slot).
constexpr uint32_t kRecentCopies = 32;
// Lets the hook recognise its own output when the guest passes such a pointer on to another
// function. Relaxed order is enough, as each slot is a number on its own.
std::atomic<uint32_t> g_recent[kRecentCopies];
std::atomic<uint32_t> g_recent_index{0};

// Length 0 must do nothing: write_bytes flushes an empty run before its first byte, or when no
// byte lay in RAM.
void mark_dirty_run(uint32_t start, uint32_t length) {
  if (length) ram_mark_dirty(start, length);
}

}  // namespace

// The answer is cached, so a later change of the environment has no effect until forget_switches.
bool codes_low_byte_first() {
  if (g_low_byte_first < 0) g_low_byte_first = read_switch(EnvVar::PSX_XLATE_LE);
  return g_low_byte_first != 0;
}
bool allow_control_codes() {
  if (g_allow_control < 0) g_allow_control = read_switch(EnvVar::PSX_XLATE_ALLOW_NUL);
  return g_allow_control != 0;
}
void forget_switches() { g_low_byte_first = g_allow_control = -1; }

void clear_recent_copies() {
  for (std::atomic<uint32_t>& slot : g_recent) slot.store(0, std::memory_order_relaxed);
  g_recent_index.store(0, std::memory_order_relaxed);
}

// Length 0 compares as equal.
bool ram_equals(const uint8_t* ram, uint32_t address, const uint8_t* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (peek(ram, address + static_cast<uint32_t>(i)) != bytes[i]) return false;
  return true;
}

// Neighbouring offsets are gathered into one run and marked together. A run breaks where RAM
// repeats: with a 2 MiB mask, 0x801FFFFF is offset 0x1FFFFF and the next byte is offset 0, so two
// runs are marked.
void write_bytes(uint8_t* ram, uint32_t address, const uint8_t* bytes, size_t length) {
  uint32_t run_start = 0, run_length = 0;
  for (size_t i = 0; i < length; ++i) {
    const uint32_t a = address + static_cast<uint32_t>(i);
    if (!in_ram(a)) continue;
    const uint32_t at = ram_offset(a);
    ram[at] = bytes[i];
    if (run_length && at == run_start + run_length) {
      ++run_length;
    } else {
      mark_dirty_run(run_start, run_length);
      run_start = at;
      run_length = 1;
    }
  }
  // The loop flushes a run when the next one starts, so the last is still open here.
  mark_dirty_run(run_start, run_length);
}

namespace {

// Shift JIS ranges. Trail bytes start at 0x40 and leave out 0x7F, so a 0x00 or 0xFF end cannot be
// taken for one.
bool is_lead_byte(uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
bool is_trail_byte(uint8_t b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC); }

bool recently_copied(uint32_t address) {
  for (const std::atomic<uint32_t>& slot : g_recent) {
    const uint32_t e = slot.load(std::memory_order_relaxed);
    // The window covers the longest copy, 512 bytes plus a 2-byte end, so pointers into its middle
    // match too. For a copy at 0x80100000 the last match is 0x80100203. An address below the copy
    // wraps to a large difference and fails.
    if (e != 0 && address - e < 516) return true;
  }
  return false;
}

// Overwrites the oldest slot once all 32 are in use.
void record_copy(uint32_t address) {
  const uint32_t i = g_recent_index.fetch_add(1, std::memory_order_relaxed);
  g_recent[i % kRecentCopies].store(address, std::memory_order_relaxed);
}

// The string starts where a string starts: after RAM's edge, a 0x00 or an FF FF end.
bool starts_a_string(const uint8_t* ram, uint32_t a) {
  const uint32_t before = a - 1;
  if (!in_ram(before)) return true;
  const uint8_t b = peek(ram, before);
  if (b == 0x00) return true;
  return b == 0xFF && in_ram(a - 2) && peek(ram, a - 2) == 0xFF;
}

// Takes the lock, so the caller must not hold it. A known string gets its latest place and a
// higher count but keeps the frame of its first sighting.
void capture(const CpuContext* ctx, uint32_t entry, uint32_t a, const uint8_t* s, uint32_t n, TextTerminator t,
             uint64_t h) {
  TranslationTable& table = g_translation_table;
  std::lock_guard<std::mutex> hold(table.lock);
  const auto it = table.captured.find(h);
  if (it != table.captured.end()) {
    CapturedString& c = it->second;
    c.address = a;
    c.pc = entry;
    c.ra = ctx->gpr[31];
    ++c.count;
    return;
  }
  // A full table refuses new strings, while known ones are still counted above.
  if (table.captured.size() >= kMaxCapturedStrings) return;
  CapturedString c;
  c.hash = h;
  // Long strings are stored cut, but `length` and the hash still describe all `n` bytes.
  const uint32_t stored = n < sizeof c.bytes ? n : static_cast<uint32_t>(sizeof c.bytes);
  std::memcpy(c.bytes, s, stored);
  c.stored_length = static_cast<uint8_t>(stored);
  c.length = static_cast<uint16_t>(n);
  c.address = a;
  c.pc = entry;
  c.ra = ctx->gpr[31];
  c.frame = guest_frame_counter();
  c.count = 1;
  c.terminator = t;
  c.translated = find_translation(h) != nullptr;
  table.captured.emplace(h, c);
}

// Control codes other than line feed and 0x10 outside double-byte characters.
bool has_control_codes(const uint8_t* s, uint32_t n) {
  for (uint32_t i = 0; i < n;) {
    if (is_lead_byte(s[i])) {
      if (i + 1 >= n) break;
      // After a lead byte without a valid trail, just the lead is skipped, so the next byte is
      // still examined: 0x81 0x05 reports a control code.
      i += is_trail_byte(s[i + 1]) ? 2 : 1;
      continue;
    }
    if (s[i] < 0x20 && s[i] != 0x0A && s[i] != 0x10) return true;
    ++i;
  }
  return false;
}

// The translated bytes for a string that ended with `end`.
void build_output(const std::string& text, TextTerminator end, std::vector<uint8_t>* out) {
  std::vector<uint8_t> encoded;
  encode_translation_text(text, &encoded);
  out->clear();
  // The three marks can be told from text because both bytes of every character code are 0x40 or
  // higher. A line feed becomes FE FF when the string ends with FF FF, and otherwise adds nothing.
  for (uint8_t b : encoded) {
    if (b == 0x0A) {
      if (end == TextTerminator::kFfff) out->insert(out->end(), {0xFE, 0xFF});
    } else if (b == 0x0C) {
      out->insert(out->end(), {0x30, 0xFC});
    } else if (b == 0x0D) {
      out->insert(out->end(), {0x10, 0xFC});
    } else {
      out->push_back(b);
    }
  }
}

}  // namespace

}  // namespace xlate

using namespace xlate;

// A cheap test that spares the hook a full read; it accepts the same bytes as the first check in
// read_guest_text.
bool is_text_start_byte(uint8_t b) {
  return (b >= 0x20 && b <= 0x7E) || (b >= 0xA1 && b <= 0xDF) || (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}

// `buffer` needs 512 bytes and may be partly filled when the result is false. The longest string
// accepted has 511 bytes, without its end.
bool read_guest_text(const uint8_t* ram, uint32_t a, uint8_t* buffer, uint32_t* length, TextTerminator* terminator) {
  if (!in_ram(a)) return false;
  const uint8_t first = peek(ram, a);
  if (!((first >= 0x20 && first <= 0x7E) || (first >= 0x81 && first <= 0x9F) || (first >= 0xA1 && first <= 0xFC)))
    return false;
  uint32_t pos = 0, chars = 0, doubles = 0;
  for (;;) {
    const uint8_t b = peek(ram, a + pos);
    if (is_lead_byte(b) && in_ram(a + pos + 1) && is_trail_byte(peek(ram, a + pos + 1))) {
      if (pos + 2 > 512) return false;
      buffer[pos] = b;
      buffer[pos + 1] = peek(ram, a + pos + 1);
      pos += 2;
      ++chars;
      ++doubles;
    } else {
      if (pos >= 512) return false;
      buffer[pos++] = b;
      if ((b >= 0x20 && b <= 0x7E) || (b >= 0xA1 && b <= 0xDF)) ++chars;
    }
    if (pos > 511) return false;
    // The end is looked for at a character boundary, after at least one byte was taken. Leaving
    // RAM counts as a 0x00 end.
    const uint32_t next = a + pos;
    if (!in_ram(next) || peek(ram, next) == 0x00) {
      *terminator = TextTerminator::kNul;
      break;
    }
    if (peek(ram, next) == 0xFF && in_ram(next + 1) && peek(ram, next + 1) == 0xFF) {
      *terminator = TextTerminator::kFfff;
      break;
    }
  }
  // Short finds are mostly chance data: "OK" has 2 characters and no double-byte one and is
  // refused, while two double-byte characters, or one with two ASCII letters, pass.
  if (doubles < 2 && chars < 3) return false;
  *length = pos;
  return true;
}

bool looks_like_japanese_text(const uint8_t* s, size_t n) {
  if (n < 4) return false;
  size_t pairs = 0, common = 0, kana = 0;
  for (size_t i = 0; i + 1 < n;) {
    const uint8_t lead = s[i], trail = s[i + 1];
    if (is_lead_byte(lead) && is_trail_byte(trail)) {
      ++pairs;
      if ((lead >= 0x81 && lead <= 0x83) || (lead >= 0x88 && lead <= 0x9F) || (lead >= 0xE0 && lead <= 0xEA)) ++common;
      if (lead == 0x83 || (lead == 0x82 && trail >= 0x4F)) ++kana;
      i += 2;
    } else {
      ++i;
    }
  }
  // At least four fifths of the pairs must have a common lead byte, and those pairs must fill half
  // of the string. For 82 A0 82 A2, pairs, common and kana are all 2, and 10 >= 8 and 8 >= 4 hold.
  return pairs >= 1 && kana >= 2 && 5 * common >= 4 * pairs && 4 * common >= n;
}

// Needs `*at` below the size, and moves it by at least 1, so callers' loops end. C3 A9 gives 0xE9.
uint32_t xlate_next_code_point(const std::string& text, size_t* at) {
  const size_t i = *at;
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t b = byte(i);
  if (b < 0x80) {
    *at = i + 1;
    return b;
  }
  if ((b & 0xE0) == 0xC0 && i + 1 < text.size()) {
    *at = i + 2;
    return (uint32_t(b & 0x1F) << 6) | (byte(i + 1) & 0x3F);
  }
  if ((b & 0xF0) == 0xE0 && i + 2 < text.size()) {
    *at = i + 3;
    return (uint32_t(b & 0x0F) << 12) | (uint32_t(byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
  }
  *at = i + 1;
  // Reached by a lone continuation byte, a cut sequence or a four-byte lead. xlate_char_code has
  // no case for this value, so it comes out as a full-width space.
  return 0x8140;
}

uint16_t xlate_char_code(uint32_t c) {
  // Full-width forms fold to ASCII first: 0xFF21 becomes 0x41 and then 0x8260, the same as a plain
  // "A".
  if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;
  if (c >= 0x41 && c <= 0x5A) return static_cast<uint16_t>(0x8260 + (c - 0x41));
  if (c >= 0x61 && c <= 0x7A) return static_cast<uint16_t>(0x8281 + (c - 0x61));
  if (c >= 0x30 && c <= 0x39) return static_cast<uint16_t>(0x824F + (c - 0x30));
  switch (c) {
    case 0x21: return 0x8149;
    case 0x22: return 0x8168;
    case 0x24: return 0x8190;
    case 0x25: return 0x8193;
    case 0x26: return 0x8195;
    case 0x27: return 0x8166;
    case 0x28: return 0x8169;
    case 0x29: return 0x816A;
    case 0x2A: return 0x8196;
    case 0x2B: return 0x817B;
    case 0x2C: return 0x8143;
    case 0x2D: return 0x817C;
    case 0x2E: return 0x8144;
    case 0x2F: return 0x815E;
    case 0x3A: return 0x8146;
    case 0x3B: return 0x8147;
    case 0x3C: return 0x8183;
    case 0x3D: return 0x8181;
    case 0x3E: return 0x8184;
    case 0x3F: return 0x8148;
    case 0x40: return 0x8197;
    case 0x5B: return 0x816D;
    case 0x5D: return 0x816E;
    case 0x5F: return 0x8151;
    default: return 0x8140;  // space, '#', '\', '^', control characters and everything else
  }
}

// Appends without clearing `out`. Line feed, 0x0C and 0x0D stay single bytes, for build_output to
// turn into guest codes.
void encode_translation_text(const std::string& text, std::vector<uint8_t>* out) {
  const bool low_first = codes_low_byte_first();
  for (size_t at = 0; at < text.size();) {
    const uint32_t c = xlate_next_code_point(text, &at);
    if (c == 0x0A || c == 0x0C || c == 0x0D) {
      out->push_back(static_cast<uint8_t>(c));
      continue;
    }
    const uint16_t code = xlate_char_code(c);
    const uint8_t hi = static_cast<uint8_t>(code >> 8), lo = static_cast<uint8_t>(code);
    out->push_back(low_first ? lo : hi);
    out->push_back(low_first ? hi : lo);
  }
}

void translate_guest_text_active(CpuContext* ctx, uint32_t entry) {
  TranslationTable& table = g_translation_table;
  const uint8_t flags = table.flags.load(std::memory_order_acquire);
  const bool capture_on = flags & kXlateCapture, apply_on = flags & kXlateApply;
  if (!capture_on && !apply_on) return;
  uint8_t* ram = bus_ram_base();
  if (!ram) return;
  const uint64_t call = table.calls.fetch_add(1, std::memory_order_relaxed);
  // The passes run on the first counted call and every 512th after it, which keeps their cost low
  // while text still waits to appear in RAM. They take the lock, so none may be held here.
  if (apply_on && call % 512 == 0) {
    if (table.glyph_pending.load(std::memory_order_relaxed) > 0) xlate_glyph_pass();
    if (table.inplace_pending.load(std::memory_order_relaxed) > 0) xlate_inplace_pass();
    if (table.separator_pending.load(std::memory_order_relaxed) > 0) xlate_separator_pass();
  }
  const uint32_t sp = ctx->gpr[29];
  // Each replaced register of this call gets its own copy, the first at sp - 0x900 and each
  // further one just below the one before.
  uint32_t lowest_copy = 0;
  uint8_t s[512];
  std::vector<uint8_t> out;
  // Registers 4 to 7 carry the first four arguments in the MIPS calling convention.
  for (int r = 4; r <= 7; ++r) {
    const uint32_t a = ctx->gpr[r];
    if (!in_ram(a) || !is_text_start_byte(peek(ram, a))) continue;
    // Without this, a callee handed the translated copy would have it captured and looked up as if
    // it were game text.
    if (recently_copied(a)) continue;
    uint32_t n = 0;
    TextTerminator t = TextTerminator::kNul;
    if (!read_guest_text(ram, a, s, &n, &t)) continue;
    const uint64_t h = xlate_hash(s, n);
    if (capture_on && starts_a_string(ram, a) && looks_like_japanese_text(s, n)) capture(ctx, entry, a, s, n, t, h);
    if (!apply_on) continue;
    TranslationEntry found;
    {
      std::lock_guard<std::mutex> hold(table.lock);
      const TranslationEntry* e = find_translation(h);
      if (!e) continue;
      // Copied because a reload may replace the lists as soon as the lock is released.
      found = *e;
    }
    if (t != TextTerminator::kFfff && !allow_control_codes() && has_control_codes(s, n)) continue;
    const TextTerminator end = found.terminator == TextTerminator::kNul ? t : found.terminator;
    build_output(found.text, end, &out);
    if (out.empty() || out.size() > 512 || sp < 0x80001000 || !in_ram(sp - 0x900)) continue;
    // Two bytes cover the longer of the two ends.
    const uint32_t room = static_cast<uint32_t>(out.size()) + 2;
    // Rounded down to 8 bytes. With sp = 0x801FFF00 the first copy is at 0x801FF600; a second one
    // of 20 bytes needs 22, giving 0x801FF5EA and then 0x801FF5E8, so it ends below the first.
    const uint32_t d = (lowest_copy == 0 ? sp - 0x900 : lowest_copy - room) & ~7u;
    if (!in_ram(d) || !in_ram(d + room)) continue;
    write_bytes(ram, d, out.data(), out.size());
    static const uint8_t kFfffEnd[2] = {0xFF, 0xFF}, kNulEnd[1] = {0x00};
    if (end == TextTerminator::kFfff)
      write_bytes(ram, d + static_cast<uint32_t>(out.size()), kFfffEnd, 2);
    else
      write_bytes(ram, d + static_cast<uint32_t>(out.size()), kNulEnd, 1);
    lowest_copy = d;
    record_copy(d);
    // Just the pointer changes; the game's own string stays as it was. Hits count replaced
    // registers, so one call can add up to four.
    ctx->gpr[r] = d;
    table.hits.fetch_add(1, std::memory_order_relaxed);
  }
}
