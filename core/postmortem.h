// Post-mortem report files: "psx_last_run_report.json" (guest CPU and dispatch state at the end
// of a run) and the freeze dumps "psx_freeze_dump_%s_%lld_%u.json" (trace rings).
//
// IMPORTANT: both writers may run inside a signal handler: they format into static buffers with
// the helpers below and write with open/write/close (no stdio, no allocation).
#pragma once

#include <cstddef>
#include <cstdint>

void write_last_run_report(const char* reason);
// Nonzero while a signal handler writes the reports: sections that other writers format with
// stdio are left out then.
extern int g_postmortem_in_signal;
void write_freeze_dump(const char* reason);

// Async-signal-safe text builder over a caller's buffer; appends that do not fit are dropped
// whole.
struct PmText {
  char* buf;
  size_t cap;
  size_t len;
};
void pm_str(PmText* t, const char* s);
void pm_strn(PmText* t, const char* s, size_t n);
void pm_hex8(PmText* t, uint32_t v);  // "0x%08X"
void pm_hex(PmText* t, uint32_t v, int digits);  // uppercase, fixed width, no prefix
void pm_dec(PmText* t, uint64_t v);
void pm_sdec(PmText* t, int64_t v);
// The overlay loader's section of the run report, "{...}" (set by the native layer; it may run
// in a signal handler: plain reads and the helpers above only). Null: every figure is 0.
extern void (*g_pm_overlay_loader_section)(PmText* t);
// Writes all of data to path (created or truncated); false on failure.
bool pm_write_file(const char* path, const char* data, size_t len);
