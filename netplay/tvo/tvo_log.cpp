/*
 * Formats log lines for standard error, turns a switch's text into a whole number and keeps a
 * by-value copy of the peer-session call table. The capture pointer and the table are plain
 * globals, so a setter's change shows in the next call.
 */
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/env_table.h"
#include "netplay/tvo/tvo_internal.h"
#include "netplay/tvo/tvo_knet_link.h"

namespace {
TvoLogCapture g_capture = nullptr;
TvoKnetLink g_link = {};

// Text after the number fails: "12" gives 12, while "12x", an empty text or an out-of-range value
// gives false and leaves out untouched.
bool parse_whole(const char* text, long* out) {
  if (!text || !*text) return false;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return false;
  *out = v;
  return true;
}
}  // namespace

void tvo_log(const char* fmt, ...) {
  // A longer line is cut to 511 characters, and the capture gets the same cut text.
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  std::fputs(line, stderr);
  std::fflush(stderr);
  if (g_capture) g_capture(line);
}

void tvo_set_log_capture(TvoLogCapture capture) { g_capture = capture; }

bool tvo_switch_int(const char* name, long* out) {
  const std::string primary = std::string("TVO_RB_") + name;
  const char* v = env_raw_named(primary.c_str());
  // The second name is tried just for an unset or empty first one; a malformed first value does
  // not fall back.
  if (!v || !*v) v = env_raw_named((std::string("PSX_RB_") + name).c_str());
  return parse_whole(v, out);
}

void tvo_set_knet_link(const TvoKnetLink* link) { g_link = link ? *link : TvoKnetLink{}; }
const TvoKnetLink& tvo_knet_link() { return g_link; }
