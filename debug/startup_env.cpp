// Environment switches the debug server reads when it starts, and the ring start-up.
//
// The switches arm traces from the first frame. The PC probes and the cycle watch are armed
// through their own family's entries; the rest is kept in DebugStartSettings for the command
// families that read it (pads, frame records, function filter, write trace).
#include "debug/startup_env.h"
#include "debug/input_override.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/env_table.h"
#include "core/function_entry.h"
#include "debug/code_probes.h"
#include "debug/debug_hooks.h"
#include "debug/debug_internal.h"
#include "debug/frame_ring.h"
#include "debug/request.h"
#include "debug/write_traces.h"

// Turns text switches into armed traces and stored settings in two passes. debug_read_start_env
// takes the pad, recording, probe and cycle-watch switches; debug_rings_start brings the rings up
// and then applies the function filter and the boot ranges. Both read through env, so a
// replacement source has to be set before either runs. A malformed switch is skipped, replaced by
// a default or reported on the console, and start-up carries on.
DebugStartSettings g_debug_start;

namespace {

const char* (*s_env_source)(const char* name) = nullptr;  // null: the process environment

// An empty value counts as unset, so callers test one pointer and may read v[0] freely.
const char* env(EnvVar var) {
  const char* v = s_env_source ? s_env_source(env_entry(var).name) : env_raw(var);
  return (v && v[0]) ? v : nullptr;
}

// A whole text as a signed number with automatic base.
bool whole_number(const char* text, long long* out) {
  // Base 0 takes "0x10" as 16 and "010" as 8. Trailing characters make the whole text fail, so
  // "2x" is refused rather than read as 2.
  if (!text || !text[0]) return false;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 0);
  if (!end || *end) return false;
  *out = v;
  return true;
}

// "lo-hi" ranges of hexadecimal addresses; returns the count, or -1 with the reason in `why`.
int parse_boot_ranges(const char* text, uint32_t (*pairs)[2], char* why, size_t cap) {
  // "80079EB0-80079EC0, 1000-1010" returns 2. Commas are required between ranges, while extra or
  // trailing ones are skipped. One bad range refuses the whole list: pairs may already hold
  // earlier entries, but the caller ignores them on -1.
  int count = 0;
  const char* p = text;
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == ',') ++p;
    if (!*p) return count;
    const int number = count + 1;
    // Tested before anything is stored, because the caller's array has exactly eight rows.
    if (count >= 8) {
      std::snprintf(why, cap, "more than %d ranges", 8);
      return -1;
    }
    char* end = nullptr;
    if (!std::isxdigit(static_cast<unsigned char>(*p))) {
      std::snprintf(why, cap, "range %d: expected hex lo-hi", number);
      return -1;
    }
    const uint32_t lo = uint32_t(std::strtoull(p, &end, 16));
    p = end;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p != '-') {
      std::snprintf(why, cap, "range %d: expected hex lo-hi", number);
      return -1;
    }
    ++p;
    while (*p == ' ' || *p == '\t') ++p;
    if (!std::isxdigit(static_cast<unsigned char>(*p))) {
      std::snprintf(why, cap, "range %d: expected hex lo-hi", number);
      return -1;
    }
    const uint32_t hi = uint32_t(std::strtoull(p, &end, 16));
    p = end;
    // Compared without the segment bits, so 80001000-00001010 is accepted. The pairs are stored as
    // typed and masked later by write_traces_add_env_ranges.
    if ((lo & 0x1FFFFFFFu) >= (hi & 0x1FFFFFFFu)) {
      std::snprintf(why, cap, "range %d: hi must exceed lo (physical)", number);
      return -1;
    }
    pairs[count][0] = lo;
    pairs[count][1] = hi;
    ++count;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p && *p != ',') {
      std::snprintf(why, cap, "range %d: expected hex lo-hi", number);
      return -1;
    }
  }
}

}  // namespace

void debug_start_env_source(const char* (*source)(const char* name)) { s_env_source = source; }

void debug_read_start_env() {
  // A switch that is absent leaves its fields as they already were.
  DebugStartSettings& s = g_debug_start;
  if (const char* v = env(EnvVar::PSX_DEBUG_INITIAL_PAD_TYPE)) {
    long long t = -1;
    if (whole_number(v, &t) && t >= 0 && t <= 2) {
      s.pad_override = 1;
      s.pad_type = int(t);
      // The live input state gets the type as well as the stored settings, so both agree from the
      // start.
      g_debug_input.pad_type = int(t);
      std::printf("corvael: debug cold-boot pad type=%ld\n", long(t));
    } else {
      std::fprintf(stderr, "corvael: invalid PSX_DEBUG_INITIAL_PAD_TYPE='%s' (expected 0, 1, or 2)\n", v);
    }
  }
  if (const char* v = env(EnvVar::PSX_RECORD_FRAME)) {
    long long f = 0;
    if (whole_number(v, &f)) {
      s.record_frame = f;
      s.record_count = s.record_overflow = 0;
    }
  }
  if (const char* v = env(EnvVar::PSX_READ_WATCH)) {
    char copy[64];
    std::strncpy(copy, v, sizeof copy - 1);
    // strncpy writes no terminator when the text fills the buffer.
    copy[sizeof copy - 1] = 0;
    if (char* comma = std::strchr(copy, ',')) {
      *comma = 0;
      s.read_watch_lo = uint32_t(std::strtoull(copy, nullptr, 0));
      s.read_watch_hi = uint32_t(std::strtoull(comma + 1, nullptr, 0));
      // An empty or reversed window keeps its bounds but stays off; text without a comma changes
      // nothing.
      s.read_watch_on = s.read_watch_lo < s.read_watch_hi ? 1 : 0;
    }
  }
  const char* qy = env(EnvVar::PSX_QY_INTRO_PROBE);
  // Any value beginning with 0 turns this switch off.
  if (qy && qy[0] == '0') qy = nullptr;
  const char* pcs = env(EnvVar::PSX_PC_PROBE);
  // One reset before both sources, so the preset and the listed PCs add up instead of replacing
  // each other.
  if (qy || pcs) pc_probe_reset();
  if (qy) {
    const long long n = std::strtoll(qy, nullptr, 0);
    // Values 2 to 5 pick that preset; everything else, including text that is no number, gives
    // preset 1.
    pc_probe_add_preset((n >= 2 && n <= 5) ? int(n) : 1);
  }
  if (pcs) pc_probe_add_list(pcs);
  if ((qy || pcs) && pc_probe_arm_if_any()) std::printf("corvael: pc_probe armed (%d pcs)\n", pc_probe_count());
  if (const char* v = env(EnvVar::PSX_CYC_WATCH)) {
    char* end = nullptr;
    const uint32_t anchor = uint32_t(std::strtoull(v, &end, 0));
    uint32_t stop = 0;
    // "0x80010000-0x80010040" sets both ends; without the dash, stop stays 0.
    if (end && *end == '-') stop = uint32_t(std::strtoull(end + 1, nullptr, 0));
    const uint32_t n = cyc_watch_limit_from_text(env(EnvVar::PSX_CYC_WATCH_N));
    cyc_watch_arm(anchor, stop, n);
    std::printf("corvael: cyc_watch armed from boot pc=0x%08X end=0x%08X n=%u\n", anchor, stop, n);
  }
  std::fflush(stdout);
}

uint32_t cyc_watch_limit_from_text(const char* text) {
  if (!text || !text[0]) return 16;
  // Text that is no number parses as 0 and so gives 1, while "5000" gives 1024.
  const long long n = std::strtoll(text, nullptr, 0);
  return n < 1 ? 1u : n > 1024 ? 1024u : uint32_t(n);
}

void debug_rings_start() {
  debug_install_slots();
  frame_ring_start();
  // Must come before the boot ranges are added below, since it resets both range tables to their
  // presets.
  write_traces_start();
  core_rings_start();
  guest_profile_start();
  host_timing_start();
  code_probes_start();
  gpu_commands_start();
  evcb_ring_start();
  DebugStartSettings& s = g_debug_start;
  // The function-entry trace is armed through the core's own filter reader.
  if (!s_env_source) fntrace_filter_parse_env(EnvVar::PSX_FNTRACE_ARM);
  // Function trace filter and write-trace boot ranges, read at their place in the ring start-up.
  s.fn_filter_lo = 0;
  s.fn_filter_hi = 0xFFFFFFFFu;
  s.fn_filter_on = 0;
  if (const char* v = env(EnvVar::PSX_FN_FILTER)) {
    char* end = nullptr;
    const char* p = v;
    // Needs a leading digit, and base 0 means hexadecimal needs its 0x prefix:
    // "0x80010000-0x80020000" is taken as a range.
    if (std::isdigit(static_cast<unsigned char>(*p))) {
      const uint32_t lo = uint32_t(std::strtoull(p, &end, 0));
      p = end;
      while (*p == ' ' || *p == '\t') ++p;
      // The *p test is needed because strchr also finds the terminating zero.
      if (*p && std::strchr(":;,-", *p)) {
        ++p;
        while (*p == ' ' || *p == '\t') ++p;
        if (std::isdigit(static_cast<unsigned char>(*p))) {
          const uint32_t hi = uint32_t(std::strtoull(p, &end, 0));
          if (lo < hi) {
            s.fn_filter_lo = lo;
            s.fn_filter_hi = hi;
            s.fn_filter_on = 1;
          }
        }
      }
    }
  }
  // Cleared on each start, so the status commands report this start's outcome only.
  s.wtrace_env_error[0] = 0;
  s.wtrace_env_ranges = 0;
  if (const char* v = env(EnvVar::PSX_WTRACE_BOOT_RANGES)) {
    char why[96];
    uint32_t pairs[8][2];
    const int n = parse_boot_ranges(v, pairs, why, sizeof why);
    if (n < 0) {
      std::snprintf(s.wtrace_env_error, sizeof s.wtrace_env_error, "%s", why);
      std::printf("corvael: PSX_WTRACE_BOOT_RANGES refused (%s); no extra write-ring ranges armed\n", why);
    } else {
      s.wtrace_env_ranges = n;
      write_traces_add_env_ranges(pairs, n);
    }
  }
  read_traces_start();
  std::fflush(stdout);
}
