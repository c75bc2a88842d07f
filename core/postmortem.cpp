// Post-mortem report files. Everything here may run inside a signal handler: static buffers,
// hand-made formatting, open/write/close.
#include "core/postmortem.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "clock/sched.h"
#include "clock/timers.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/dispatch_diag.h"
#include "core/dispatch_fallback.h"
#include "core/fatal.h"
#include "core/function_entry.h"
#include "corvael_build_info.h"
#include "core/debug_slots.h"

// Builds two JSON reports about the guest by appending to static buffers and writing them with
// plain system calls. Text goes through a PmText, which drops a piece whole when it would pass the
// cap, so a full buffer loses text instead of being overrun. The run report is completed in one
// buffer and then written; the freeze dump writes a head, lets each trace printer write to the
// open descriptor, then adds a tail prepared beforehand. Guest memory is copied from the host
// arrays, so no device sees the access.
void (*g_pm_overlay_loader_section)(PmText* t) = nullptr;
int g_postmortem_in_signal;

namespace {

constexpr size_t kReportSize = 8u << 20;
char s_report[kReportSize];
constexpr size_t kDumpSize = 256u << 10;
char s_dump[kDumpSize];
char s_section[64u << 10];  // text produced by other writers (outside signal handlers only)

// Held while a dump is being made: a second call, as from a signal that lands during the first,
// returns instead of writing into the same static buffers.
std::atomic<int> s_dump_busy{0};
// Set once a dump has been claimed and never cleared, so a run makes at most one freeze dump.
std::atomic<int> s_dump_done{0};
uint32_t s_dump_count;

const char kHexLower[] = "0123456789abcdef";
const char kHexUpper[] = "0123456789ABCDEF";

// Other writers' formatting (snprintf-based) is left out inside signal handlers.
bool in_signal_handler() { return g_postmortem_in_signal != 0; }

// ---- guest-memory peeks without side effects ----
uint32_t peek(uint32_t addr, uint8_t* out, uint32_t n) {
  // The result is the number of bytes copied, which is short at the end of a region and 0 for
  // addresses outside RAM and scratchpad or before the memory is set up; callers must go by that
  // count.
  if (!g_mem.ram || !g_mem.scratchpad) return 0;
  // Dropping the top three bits folds the cached and uncached views together: 0x80165000 and
  // 0xA0165000 both become 0x00165000.
  const uint32_t phys = addr & 0x1FFFFFFF;
  if (phys >= kScratchPhys && phys < kScratchPhys + kScratchSize) {
    const uint32_t off = phys - kScratchPhys;
    if (n > kScratchSize - off) n = kScratchSize - off;
    std::memcpy(out, g_mem.scratchpad + off, n);
    return n;
  }
  // Only the low 8 MiB of the physical space counts as RAM here, and the mask folds its mirrors:
  // with 2 MiB of RAM and a mask of 0x1FFFFF, 0x00365000 reads offset 0x165000.
  if ((addr & 0x1F800000) == 0) {
    const uint32_t off = phys & g_mem.ram_mask;
    if (off >= g_mem.ram_size) return 0;
    if (n > g_mem.ram_size - off) n = g_mem.ram_size - off;
    std::memcpy(out, g_mem.ram + off, n);
    return n;
  }
  return 0;
}

bool peek_word(uint32_t addr, uint32_t* w) {
  uint8_t b[4];
  if (peek(addr, b, 4) != 4) return false;
  std::memcpy(w, b, 4);
  return true;
}

void hex_bytes(PmText* t, const uint8_t* b, uint32_t n) {
  if (t->len + 2 * (size_t)n > t->cap) return;
  for (uint32_t i = 0; i < n; ++i) {
    t->buf[t->len++] = kHexLower[b[i] >> 4];
    t->buf[t->len++] = kHexLower[b[i] & 15];
  }
}

void peek_record(PmText* t, uint32_t addr, uint32_t len) {
  // len must not pass 1024, the size of this buffer, because peek knows nothing of it; the
  // scratchpad record uses exactly that. A length of 0 skips the read and gives an empty record.
  uint8_t bytes[1024];
  const uint32_t n = len ? peek(addr, bytes, len) : 0;
  pm_str(t, "{\"addr\":\"");
  pm_hex8(t, addr);
  pm_str(t, "\",\"len\":");
  pm_dec(t, n);
  pm_str(t, ",\"hex\":\"");
  hex_bytes(t, bytes, n);
  pm_str(t, "\"}");
}

struct PeekTargets {
  uint32_t ra, s0, jal, jal_len;
};
// Takes its windows from the registers: code around the return address, data around s0, and the
// target of the call that set the return address. Without a context the addresses stay 0, so the
// first two records show the start of RAM.
PeekTargets peek_targets(const CpuContext* c) {
  PeekTargets p{0, 0, 0, 0};
  if (!c) return p;
  const uint32_t a = c->gpr[31] & ~3u;
  // Starting 32 bytes back puts the return point in the middle of the 64 byte window; the test
  // keeps a small address from wrapping below 0.
  p.ra = a >= 32 ? a - 32 : a;
  const uint32_t b = c->gpr[16] & ~3u;
  p.s0 = b >= 16 ? b - 16 : b;
  uint32_t w;
  // A MIPS call returns past its delay slot, so the call sits at ra - 8. Only j (2) and jal (3)
  // hold their target in the word; after a jalr jal_len stays 0. The word 0x0C059400 at 0x80010000
  // gives 0x00165000 from its low 26 bits and the top digit 8 from its own address: 0x80165000.
  if (a >= 8 && peek_word(a - 8, &w) && ((w >> 26) == 2 || (w >> 26) == 3)) {
    p.jal = ((w << 2) & 0x0FFFFFFC) | ((a - 8) & 0xF0000000);
    p.jal_len = 64;
  }
  return p;
}

// Appends the object without a trailing comma, which is left to the caller. The freeze dump passes
// scratch as false because it writes the scratchpad under a key of its own.
void ram_peeks(PmText* t, const CpuContext* c, const char* indent, bool scratch) {
  const PeekTargets p = peek_targets(c);
  pm_str(t, "{\n");
  pm_str(t, indent); pm_str(t, "  \"ra\": "); peek_record(t, p.ra, 64); pm_str(t, ",\n");
  pm_str(t, indent); pm_str(t, "  \"s0\": "); peek_record(t, p.s0, 48); pm_str(t, ",\n");
  pm_str(t, indent); pm_str(t, "  \"jal_target\": "); peek_record(t, p.jal, p.jal_len);
  pm_str(t, ",\n");
  pm_str(t, indent); pm_str(t, "  \"overlay_80165000\": "); peek_record(t, 0x80165000, 64);
  if (scratch) {
    pm_str(t, ",\n");
    pm_str(t, indent); pm_str(t, "  \"scratchpad\": "); peek_record(t, 0x1F800000, 1024);
  }
  pm_str(t, "\n"); pm_str(t, indent); pm_str(t, "}");
}

void cpu_object(PmText* t, const CpuContext* c, bool null_without) {
  if (!c && null_without) {
    pm_str(t, "null");
    return;
  }
  static const CpuContext zero{};
  if (!c) c = &zero;
  auto field = [&](const char* k, uint32_t v, bool last = false) {
    pm_str(t, "\"");
    pm_str(t, k);
    pm_str(t, "\":\"");
    pm_hex8(t, v);
    pm_str(t, last ? "\"" : "\",");
  };
  pm_str(t, "{");
  field("pc", c->pc);
  field("hi", c->hi);
  field("lo", c->lo);
  field("sr", c->cop0[kCop0Status]);
  field("cause", c->cop0[kCop0Cause]);
  field("epc", c->cop0[kCop0Epc]);
  field("iec", c->cop0[kCop0Status] & 1);
  field("im2", (c->cop0[kCop0Status] >> 10) & 1);
  pm_str(t, "\"gpr\":[");
  for (int i = 0; i < 32; ++i) {
    pm_str(t, i ? ",\"" : "\"");
    pm_hex8(t, c->gpr[i]);
    pm_str(t, "\"");
  }
  pm_str(t, "]}");
}

// Reason text: control characters dropped (or turned into blanks), quote and backslash
// escaped, cut before byte `cut`.
void escaped(PmText* t, const char* s, size_t cut, bool blank_controls) {
  // cut counts input bytes, dropped ones included: a cut of 383 reads at most 382. A null string
  // adds nothing, and bytes from 0x80 up pass unchanged.
  size_t in = 0;
  for (; s && s[in] && in + 1 < cut; ++in) {
    const unsigned char ch = (unsigned char)s[in];
    if (ch < 0x20) {
      if (blank_controls) pm_str(t, " ");
      continue;
    }
    if (ch == '"' || ch == '\\') pm_str(t, "\\");
    pm_strn(t, (const char*)&ch, 1);
  }
}

void key(PmText* t, const char* k) {
  pm_str(t, "  \"");
  pm_str(t, k);
  pm_str(t, "\": ");
}

void key_hex(PmText* t, const char* k, uint32_t v) {
  key(t, k);
  pm_str(t, "\"");
  pm_hex8(t, v);
  pm_str(t, "\",\n");
}

void key_dec(PmText* t, const char* k, uint64_t v) {
  key(t, k);
  pm_dec(t, v);
  pm_str(t, ",\n");
}

// gmtime is not among the async-signal-safe functions, so the date is worked out here with
// integers alone.
void utc_timestamp(PmText* t) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  int64_t secs = ts.tv_sec;
  int64_t days = secs / 86400, rem = secs % 86400;
  // Division rounds toward zero, so a time before 1970 leaves a negative rest: -1 becomes day -1,
  // second 86399.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01.
  days += 719468;
  // The day count now starts at 0000-03-01 and is cut into eras of 400 Gregorian years, 146097
  // days each. Starting the year in March puts the leap day last, where it shifts no other month.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  // 2000-02-29 is day 11016, or 730484 after the shift: era 4, doe 146096. The corrections for
  // leap days give yoe 399, so y is 1999 and doy 365; without them day 146096 would come out as
  // year 400 of the era.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months counted from March repeat a pattern of 153 days in five. For doy 365 mp is 11 and d is
  // 365 - 337 + 1 = 29; mp 11 is February, which belongs to the next civil year, so y becomes
  // 2000.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  auto two = [&](int64_t v) {
    char b[2] = {(char)('0' + v / 10), (char)('0' + v % 10)};
    pm_strn(t, b, 2);
  };
  pm_sdec(t, y);
  pm_str(t, "-");
  two(m);
  pm_str(t, "-");
  two(d);
  pm_str(t, "T");
  two(rem / 3600);
  pm_str(t, ":");
  two(rem / 60 % 60);
  pm_str(t, ":");
  two(rem % 60);
  pm_str(t, "Z");
}

// Text from another writer that formats into a buffer; only outside signal handlers.
void foreign_section(PmText* t, int (*writer)(char*, size_t), const char* name) {
  if (in_signal_handler()) return;
  s_section[0] = 0;
  const int n = writer(s_section, sizeof s_section);
  if (n <= 0 || s_section[0] == 0) return;
  // A writer of several members may end its own text with a separator: drop it (and the white
  // space around it), this report puts its own after the text.
  size_t len = strnlen(s_section, sizeof s_section);
  auto trim = [&] {
    while (len > 0 && (s_section[len - 1] == '\n' || s_section[len - 1] == ' ')) --len;
  };
  trim();
  // One comma goes, then the blanks before it; without this the report would hold two commas in a
  // row and not parse as JSON.
  if (len > 0 && s_section[len - 1] == ',') --len, trim();
  if (len == 0) return;
  if (name) key(t, name);
  else pm_str(t, "  ");
  pm_strn(t, s_section, len);
  pm_str(t, ",\n");
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Text helpers
// ---------------------------------------------------------------------------------------
void pm_strn(PmText* t, const char* s, size_t n) {
  if (t->len + n > t->cap) return;
  std::memcpy(t->buf + t->len, s, n);
  t->len += n;
}
void pm_str(PmText* t, const char* s) { pm_strn(t, s, std::strlen(s)); }
void pm_hex(PmText* t, uint32_t v, int digits) {
  char b[8];
  for (int i = 0; i < digits; ++i) b[i] = kHexUpper[(v >> (4 * (digits - 1 - i))) & 15];
  pm_strn(t, b, (size_t)digits);
}
void pm_hex8(PmText* t, uint32_t v) {
  pm_str(t, "0x");
  pm_hex(t, v, 8);
}
void pm_dec(PmText* t, uint64_t v) {
  // 20 digits hold the largest 64-bit value. They are filled from the end, lowest first, and the
  // loop runs once even for 0, so 0 prints as a digit.
  char b[20];
  int n = 0;
  do {
    b[19 - n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  pm_strn(t, b + 20 - n, (size_t)n);
}
void pm_sdec(PmText* t, int64_t v) {
  if (v < 0) {
    pm_str(t, "-");
    // Adding 1 before the sign change keeps the smallest int64 from overflowing: -5 gives 4, then
    // 5.
    pm_dec(t, (uint64_t)(-(v + 1)) + 1);
  } else {
    pm_dec(t, (uint64_t)v);
  }
}

namespace {
bool write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    const ssize_t w = ::write(fd, data, len);
    if (w <= 0) return false;
    data += w;
    len -= (size_t)w;
  }
  return true;
}
}  // namespace

bool pm_write_file(const char* path, const char* data, size_t len) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  while (len > 0) {
    const ssize_t w = ::write(fd, data, len);
    if (w <= 0) {
      ok = false;
      break;
    }
    data += w;
    len -= (size_t)w;
  }
  if (::close(fd) != 0) ok = false;
  return ok;
}

// ---------------------------------------------------------------------------------------
// Last-run report
// ---------------------------------------------------------------------------------------
void write_last_run_report(const char* reason) {
  PmText t{s_report, kReportSize, 0};
  const CpuContext* c = g_current_cpu_ctx;
  pm_str(&t, "{\n");
  key(&t, "reason");
  pm_str(&t, "\"");
  if (reason && reason[0]) escaped(&t, reason, 383, false);
  else pm_str(&t, "(unknown)");
  pm_str(&t, "\",\n");
  key(&t, "exit_origin");
  pm_str(&t, "\"");
  escaped(&t, exit_origin(), 383, false);
  pm_str(&t, "\",\n");
  key_dec(&t, "autocompile_degraded", 0);
  key(&t, "autocompile_degraded_reason");
  pm_str(&t, "\"\",\n");
  key(&t, "build");
  pm_str(&t, "\"corvael " CORVAEL_VERSION " (" CORVAEL_GIT_REV ", " CORVAEL_BUILD_TYPE ")\",\n");
  key(&t, "timestamp");
  pm_str(&t, "\"");
  utc_timestamp(&t);
  pm_str(&t, "\",\n");
  key_dec(&t, "frame", guest_frame_counter());
  key_dec(&t, "dispatch_depth", guest_dispatch_depth);
  key_hex(&t, "last_func_addr", current_function_pc);
  key_hex(&t, "last_store_pc", guest_store_pc);

  const MidBlockAbortRecord& mb = g_mid_block_abort;
  key(&t, "interp_unsupported");
  pm_str(&t, "{\"midblock_count\":");
  pm_dec(&t, mb.count);
  pm_str(&t, ",\"pc\":\"");
  pm_hex8(&t, mb.pc);
  pm_str(&t, "\",\"insn\":\"");
  pm_hex8(&t, mb.insn);
  pm_str(&t, "\",\"reason\":\"");
  // Here control characters turn into blanks, so the words of a message with line breaks stay
  // apart.
  escaped(&t, mb.message ? mb.message : "(none)", 383, true);
  pm_str(&t, "\",\"block_entry\":\"");
  pm_hex8(&t, mb.entry);
  pm_str(&t, "\",\"entry_ra\":\"");
  pm_hex8(&t, mb.ra);
  pm_str(&t, "\",\"entry_sp\":\"");
  pm_hex8(&t, mb.sp);
  pm_str(&t, "\",\"insns_into_block\":");
  pm_dec(&t, mb.steps);
  pm_str(&t, "},\n");

  key(&t, "cpu");
  cpu_object(&t, c, true);
  pm_str(&t, ",\n");
  key(&t, "ram_peeks");
  ram_peeks(&t, c, "  ", true);
  pm_str(&t, ",\n");

  key(&t, "overlay_loader");
  if (g_pm_overlay_loader_section) {
    g_pm_overlay_loader_section(&t);
    pm_str(&t, ",\n");
  } else {
    // No native layer in this program: every figure is 0.
    static const char* const kOverlayKeys[] = {
        "inprogress", "load_freeze", "resimulating", "loads_allowed", "active", "valid_count",
        "registered", "regions_checked", "last_crc", "last_file_found", "loads", "invalidations",
        "revalidations", "stale_blocked", "disp_native", "disp_interp"};
    pm_str(&t, "{");
    for (size_t i = 0; i < sizeof kOverlayKeys / sizeof *kOverlayKeys; ++i) {
      pm_str(&t, i ? ",\"" : "\"");
      pm_str(&t, kOverlayKeys[i]);
      pm_str(&t, "\":0");
    }
    pm_str(&t, "},\n");
  }
  key_hex(&t, "recursion_func", 0);
  key(&t, "recent_fn");
  pm_str(&t, "{\"total\":0,\"count\":0,\"addrs\":[]},\n");
  foreign_section(&t, xprobe_counters_json, nullptr);
  foreign_section(&t, xprobe_json, "xprobe");
  key(&t, "dispatch_tail");
  pm_str(&t, "{\"total\":0,\"count\":0,\"addrs\":[]},\n");

  key(&t, "unknown_dispatch_tail");
  pm_str(&t, "{\"total\":");
  pm_dec(&t, unknown_dispatch_total());
  // The count stands before the entries in the text, so the records are walked twice: once to
  // count, once to print. The second walk stops early if an entry can no longer be read.
  uint32_t n = 0;
  UnknownDispatchRecord u;
  while (unknown_dispatch_entry(n, &u)) ++n;
  pm_str(&t, ",\"count\":");
  pm_dec(&t, n);
  pm_str(&t, ",\"entries\":[");
  for (uint32_t i = 0; i < n && unknown_dispatch_entry(i, &u); ++i) {
    pm_str(&t, i ? ",{\"seq\":" : "{\"seq\":");
    pm_dec(&t, u.seq);
    pm_str(&t, ",\"addr\":\"");
    pm_hex8(&t, u.addr);
    pm_str(&t, "\",\"phys\":\"");
    pm_hex8(&t, u.phys);
    pm_str(&t, "\",\"ra\":\"");
    pm_hex8(&t, u.ra);
    pm_str(&t, "\",\"a0\":\"");
    pm_hex8(&t, u.a0);
    pm_str(&t, "\",\"a1\":\"");
    pm_hex8(&t, u.a1);
    pm_str(&t, "\",\"frame\":");
    pm_dec(&t, u.frame);
    pm_str(&t, "}");
  }
  pm_str(&t, "]},\n");

  key(&t, "segment_misses");
  pm_str(&t, "{\"total\":");
  pm_dec(&t, segment_miss_total());
  pm_str(&t, ",\"unique\":");
  pm_dec(&t, segment_miss_unique());
  pm_str(&t, ",\"top\":[");
  {
    uint32_t addr[50], home[50], kind[50];
    uint64_t count[50];
    const uint32_t m = segment_miss_top(addr, home, count, kind, 50);
    for (uint32_t i = 0; i < m && i < 50; ++i) {
      pm_str(&t, i ? ",{\"pc\":\"" : "{\"pc\":\"");
      pm_hex8(&t, addr[i]);
      pm_str(&t, "\",\"home\":\"");
      pm_hex8(&t, home[i]);
      pm_str(&t, "\",\"count\":");
      pm_dec(&t, count[i]);
      pm_str(&t, kind[i] == 1 ? ",\"kind\":\"bios\"}" : ",\"kind\":\"game\"}");
    }
  }
  pm_str(&t, "]},\n");
  key(&t, "dirty_block_tail");
  pm_str(&t, "{\"total\":0,\"count\":0,\"entries\":[]}\n}\n");
  pm_write_file("psx_last_run_report.json", t.buf, t.len);
}

// ---------------------------------------------------------------------------------------
// Freeze dump
// ---------------------------------------------------------------------------------------
void write_freeze_dump(const char* reason) {
  (void)reason;
  if (s_dump_done.load()) return;
  if (s_dump_busy.exchange(1)) return;
  // A caller can pass the first test, then find busy free because another call has just finished
  // its dump; testing done again while holding busy turns it away.
  if (s_dump_done.exchange(1)) {
    s_dump_busy.store(0);
    return;
  }
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  char name[129];
  PmText nm{name, 128, 0};
  pm_str(&nm, "psx_freeze_dump_");
  const size_t before = nm.len;
  pm_str(&nm, freeze_dump_backend_name());
  // An append that does not fit leaves len unchanged, which is how a too long backend name shows;
  // an empty name also adds nothing and is allowed.
  const bool name_fit = nm.len > before || freeze_dump_backend_name()[0] == 0;
  pm_str(&nm, "_");
  pm_sdec(&nm, (int64_t)ts.tv_sec);
  pm_str(&nm, "_");
  pm_dec(&nm, s_dump_count);
  const size_t fixed = nm.len;
  pm_str(&nm, ".json");
  // The extension adds 5 bytes; less means it was dropped, and no file is made under a cut name.
  if (!name_fit || nm.len != fixed + 5) {
    s_dump_busy.store(0);
    return;
  }
  name[nm.len] = 0;
  ++s_dump_count;

  const CpuContext* c = g_current_cpu_ctx;
  const IrqDeliveryStats& st = g_irq_delivery.stats;
  PmText t{s_dump, kDumpSize, 0};
  pm_str(&t, "{\n");
  key(&t, "backend");
  pm_str(&t, "\"");
  escaped(&t, freeze_dump_backend_name(), 64, false);
  pm_str(&t, "\",\n");
  key(&t, "wall_clock_epoch");
  pm_sdec(&t, (int64_t)ts.tv_sec);
  pm_str(&t, ",\n");
  key_dec(&t, "frame_count", guest_frame_counter());
  key_dec(&t, "psx_cycle_count", sched_now());
  key_hex(&t, "current_func", current_function_pc);
  key_hex(&t, "last_store_pc", guest_store_pc);
  key_dec(&t, "total_checks", g_irq_delivery.check_count);
  key_dec(&t, "dispatch_count", g_dispatch_stats.blocks_run);
  key_dec(&t, "in_exception", sched_in_interrupt());
  key_dec(&t, "exception_entries", st.deliveries);
  key_dec(&t, "exception_reentry_blocks", st.blocked_handler);
  key_dec(&t, "sio_stat", 0);
  key(&t, "sio_ctrl");
  pm_str(&t, "\"0x0000\",\n");
  key_dec(&t, "sio_card_active", 0);
  key_hex(&t, "i_stat", g_irq.i_stat);
  key_hex(&t, "i_mask", g_irq.i_mask);
  key_dec(&t, "mc_max_state", 0);
  key_dec(&t, "tx_writes", 0);
  key_dec(&t, "dirty_ram_blocks", g_dispatch_stats.blocks_run);
  key_dec(&t, "dirty_ram_insns", g_dispatch_stats.insns_run);
  key_dec(&t, "dirty_pump_max_gap_insns", g_dispatch_stats.max_steps_between_safe_points);
  key_dec(&t, "dirty_pump_count", g_dispatch_stats.long_run_safe_points);
  key_dec(&t, "tcp_send_stall_ms", debug_send_total_ms());
  key_dec(&t, "tcp_clients_dropped", uint64_t(debug_clients_dropped()));
  key_dec(&t, "bail_first", dispatch_mismatch_entered);
  key_dec(&t, "bail_resolved", dispatch_mismatch_resolved);
  key_dec(&t, "bail_flattened", dispatch_mismatch_abandoned);
  key_dec(&t, "bail_anomaly", 0);
  key_dec(&t, "present_slow_count", 0);
  key_dec(&t, "present_vsync_disabled", 0);
  key_dec(&t, "wedge_kind", 4);
  key(&t, "wedge_kind_name");
  pm_str(&t, "\"fatal\",\n");
  // The same numbers stand in kSections below as the caps given to the printers; a change there
  // has to be made here too.
  key(&t, "caps");
  pm_str(&t, "{\"wtrace_all\":262144,\"wtrace\":65536,\"frames\":3600,\"sio_pc\":65536,"
             "\"thread\":65536,\"restore\":65536,\"fn_entry\":65536,\"dirty_block\":262144},\n");
  key(&t, "heartbeat_ring");
  pm_str(&t, "[],\n");
  // Tail: cpu, scratchpad, peeks (at most 6 KiB).
  static char tail_buf[6144];
  // The tail is formatted before the rings are printed and kept in a buffer of its own, because
  // its text belongs after theirs in the file.
  PmText tail{tail_buf, sizeof tail_buf, 0};
  key(&tail, "cpu");
  cpu_object(&tail, c, false);
  pm_str(&tail, ",\n");
  key(&tail, "scratchpad");
  pm_str(&tail, "\"");
  hex_bytes(&tail, g_mem.scratchpad, g_mem.scratchpad ? kScratchSize : 0);
  pm_str(&tail, "\",\n");
  key(&tail, "ram_peeks");
  ram_peeks(&tail, c, "  ", false);
  pm_str(&tail, "\n");
  pm_str(&tail, "}\n");
  // The head, then the newest records of each trace ring straight from its printer, then the tail.
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    bool ok = write_all(fd, t.buf, t.len);
    struct Section {
      const char* name;
      void (*print)(int fd, uint32_t cap);
      uint32_t cap;
    };
    // Each printer has to write exactly one JSON value to the descriptor, since the key and the
    // comma are put around it here.
    static const Section kSections[] = {
        {"wtrace_all", freeze_print_wtrace_all, 262144},     {"wtrace", freeze_print_wtrace, 65536},
        {"frame_history", freeze_print_frame_history, 3600}, {"sio_pc_trace", freeze_print_sio_pc_trace, 65536},
        {"thread_trace", freeze_print_thread_trace, 65536},  {"restore_trace", freeze_print_restore_trace, 65536},
        {"fn_entry", freeze_print_fn_entry, 65536},          {"dirty_block", freeze_print_dirty_block, 262144},
    };
    char key_buf[64];
    for (const Section& sec : kSections) {
      PmText k{key_buf, sizeof key_buf, 0};
      key(&k, sec.name);
      // The write stands before the test of ok so that it is still tried after an earlier failure;
      // ok then stays false.
      ok = write_all(fd, k.buf, k.len) && ok;
      sec.print(fd, sec.cap);
      ok = write_all(fd, ",\n", 2) && ok;
    }
    PmText k{key_buf, sizeof key_buf, 0};
    key(&k, "main_stack");
    pm_str(&k, "[],\n");
    ok = write_all(fd, k.buf, k.len) && ok;
    ok = write_all(fd, tail.buf, tail.len) && ok;
    if (::close(fd) != 0) ok = false;
    // A dump with a failed write is removed rather than left cut off.
    if (!ok) ::unlink(name);
  }
  s_dump_busy.store(0);
}

