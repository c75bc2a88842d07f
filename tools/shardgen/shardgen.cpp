// The shard generator: capture records in, C++ shards and manifests out.
#include "tools/shardgen/shardgen.h"

#include "clock/cost.h"
#include "core/insn_use.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>


namespace shardgen {

namespace {

constexpr size_t kMaxWords = 16384;
constexpr size_t kMaxRanges = 16;

// CRC-32 (reflected polynomial 0xEDB88320), chained without the inversions.
uint32_t crc32_update(uint32_t crc, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return crc;
}

// Reads a "0x%08X" string value after key at pos; npos-safe.
bool hex_string_after(const std::string& t, size_t at, uint32_t* out) {
  const size_t q = t.find('"', at);
  if (q == std::string::npos) return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(t.c_str() + q + 1, &end, 16);
  if (end == t.c_str() + q + 1 || *end != '"') return false;
  *out = uint32_t(v);
  return true;
}

// The array of "0x..." strings that starts at the first '[' after at.
bool hex_list_after(const std::string& t, size_t at, std::vector<uint32_t>* out) {
  size_t p = t.find('[', at);
  if (p == std::string::npos) return false;
  const size_t end = t.find(']', p);
  if (end == std::string::npos) return false;
  for (;;) {
    const size_t q = t.find('"', p);
    if (q == std::string::npos || q > end) break;
    uint32_t v;
    if (!hex_string_after(t, q, &v)) return false;
    out->push_back(v);
    p = t.find('"', q + 1) + 1;
  }
  return true;
}

uint32_t word_at(const CaptureRecord& r, uint32_t a) {
  uint32_t w;
  std::memcpy(&w, r.bytes.data() + (a - r.load_addr), 4);
  return w;
}

bool in_record(const CaptureRecord& r, uint32_t a) {
  return a >= r.load_addr && a - r.load_addr + 4 <= r.bytes.size();
}

bool is_transfer(uint32_t w) {
  const uint32_t op = w >> 26;
  return (op == 0 && ((w & 63) == 8 || (w & 63) == 9)) || (op >= 1 && op <= 7);
}

// Whether the interpreter's step knows the word (anything it would stop on is refused here).
bool known_encoding(uint32_t w, std::string* why) {
  const uint32_t op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31;
  char buf[96];
  auto no = [&](const char* what) {
    std::snprintf(buf, sizeof buf, "%s (word 0x%08X)", what, w);
    *why = buf;
    return false;
  };
  switch (op) {
    case 0x00:
      return true;
    case 0x01:
      if (rt != 0 && rt != 1 && rt != 16 && rt != 17) return no("REGIMM encoding outside the screened set");
      return true;
    case 0x10:
      if (rs == 0 || rs == 2 || rs == 4 || rs == 6 || rs >= 0x10) return true;
      return no("COP0 encoding");
    case 0x12:
      if (rs == 0 || rs == 2 || rs == 4 || rs == 6 || (rs & 0x10)) return true;
      return no("COP2 encoding");
    case 0x20: case 0x21: case 0x22: case 0x23: case 0x24: case 0x25: case 0x26:
    case 0x28: case 0x29: case 0x2A: case 0x2B: case 0x2E: case 0x32: case 0x3A:
      return true;
    default:
      if (op >= 0x02 && op <= 0x0F) return true;
      return no("unknown encoding");
  }
}

void add_word(std::string& s, const char* fmt, uint32_t a, uint32_t b = 0, uint32_t c = 0) {
  char buf[200];
  std::snprintf(buf, sizeof buf, fmt, a, b, c);
  s += buf;
}


// A plain ALU instruction (shifts, register and immediate ALU, set-on-less-than, LUI): the C of
// its result and its destination register; false for any other word.
bool plain_op(uint32_t w, std::string* expr, uint32_t* dest) {
  const uint32_t op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31, sa = (w >> 6) & 31;
  const uint32_t imm = w & 0xFFFF, simm = uint32_t(int32_t(int16_t(imm)));
  char b[160];
  auto reg = [&](uint32_t r) { return "ctx->gpr[" + std::to_string(r) + "]"; };
  const std::string S = reg(rs), T = reg(rt);
  const char* s = S.c_str();
  const char* t = T.c_str();
  if (op == 0) {
    *dest = rd;
    switch (w & 63) {
      case 0x00: std::snprintf(b, sizeof b, "%s << %u", t, sa); break;
      case 0x02: std::snprintf(b, sizeof b, "%s >> %u", t, sa); break;
      case 0x03: std::snprintf(b, sizeof b, "(uint32_t)((int32_t)%s >> %u)", t, sa); break;
      case 0x04: std::snprintf(b, sizeof b, "%s << (%s & 31)", t, s); break;
      case 0x06: std::snprintf(b, sizeof b, "%s >> (%s & 31)", t, s); break;
      case 0x07: std::snprintf(b, sizeof b, "(uint32_t)((int32_t)%s >> (%s & 31))", t, s); break;
      case 0x20: case 0x21: std::snprintf(b, sizeof b, "%s + %s", s, t); break;
      case 0x22: case 0x23: std::snprintf(b, sizeof b, "%s - %s", s, t); break;
      case 0x24: std::snprintf(b, sizeof b, "%s & %s", s, t); break;
      case 0x25: std::snprintf(b, sizeof b, "%s | %s", s, t); break;
      case 0x26: std::snprintf(b, sizeof b, "%s ^ %s", s, t); break;
      case 0x27: std::snprintf(b, sizeof b, "~(%s | %s)", s, t); break;
      case 0x2A: std::snprintf(b, sizeof b, "(uint32_t)((int32_t)%s < (int32_t)%s)", s, t); break;
      case 0x2B: std::snprintf(b, sizeof b, "(uint32_t)(%s < %s)", s, t); break;
      default: return false;
    }
  } else {
    *dest = rt;
    switch (op) {
      case 0x08: case 0x09: std::snprintf(b, sizeof b, "%s + 0x%08Xu", s, simm); break;
      case 0x0A: std::snprintf(b, sizeof b, "(uint32_t)((int32_t)%s < (int32_t)0x%08Xu)", s, simm); break;
      case 0x0B: std::snprintf(b, sizeof b, "(uint32_t)(%s < 0x%08Xu)", s, simm); break;
      case 0x0C: std::snprintf(b, sizeof b, "%s & 0x%04Xu", s, imm); break;
      case 0x0D: std::snprintf(b, sizeof b, "%s | 0x%04Xu", s, imm); break;
      case 0x0E: std::snprintf(b, sizeof b, "%s ^ 0x%04Xu", s, imm); break;
      case 0x0F: std::snprintf(b, sizeof b, "0x%08Xu", imm << 16); break;
      default: return false;
    }
  }
  *expr = b;
  return true;
}

}  // namespace

bool base64_decode(const std::string& text, std::vector<uint8_t>* out) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out->clear();
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    const int v = val(c);
    if (v < 0) return false;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(uint8_t(acc >> bits));
    }
  }
  return true;
}

bool parse_captures(const std::string& t, std::vector<CaptureRecord>* out, std::string* error) {
  out->clear();
  size_t p = 0;
  for (;;) {
    const size_t at = t.find("\"load_addr\"", p);
    if (at == std::string::npos) break;
    CaptureRecord r;
    if (!hex_string_after(t, at + 11, &r.load_addr)) {
      *error = "a load_addr that is not a hex string";
      return false;
    }
    const size_t b = t.find("\"bytes_b64\"", at);
    const size_t next = t.find("\"load_addr\"", at + 11);
    if (b == std::string::npos || (next != std::string::npos && b > next)) {
      *error = "a record without bytes_b64";
      return false;
    }
    const size_t q1 = t.find('"', b + 11);
    const size_t q2 = q1 == std::string::npos ? q1 : t.find('"', q1 + 1);
    if (q2 == std::string::npos || !base64_decode(t.substr(q1 + 1, q2 - q1 - 1), &r.bytes)) {
      *error = "bytes_b64 that is not Base64";
      return false;
    }
    const size_t seg = t.find("\"kseg0\"", q2);
    if (seg != std::string::npos && (next == std::string::npos || seg < next)) {
      if (!hex_list_after(t, seg + 7, &r.entries)) {
        *error = "a kseg0 entry list that does not parse";
        return false;
      }
    }
    out->push_back(std::move(r));
    p = q2;
  }
  if (out->empty() && t.find('[') == std::string::npos) {
    *error = "not a captures array";
    return false;
  }
  return true;
}

bool discover_function(const CaptureRecord& r, uint32_t entry, Function* out, std::string* reason) {
  char buf[160];
  auto fail = [&](const char* why, uint32_t at) {
    std::snprintf(buf, sizeof buf, "%s at 0x%08X", why, at);
    *reason = buf;
    return false;
  };
  if ((entry & 3) || !in_record(r, entry)) return fail("entry outside the captured bytes", entry);
  // The kernel's RAM (the first 64 KiB: exception vector, handlers and the BIOS tables) stays with
  // the interpreter, whose step treats that area in ways of its own.
  if ((entry & 0x1FFFFFFF) < 0x10000 && !r.kernel) return fail("kernel area", entry);
  std::set<uint32_t> words;
  std::map<uint32_t, uint32_t> from;  // where each address was first reached from
  std::vector<uint32_t> work{entry};
  std::set<uint32_t> followed;
  std::vector<uint32_t> slot_work;
  while (!work.empty() || !slot_work.empty()) {
    const bool as_slot = work.empty();
    const uint32_t pc = as_slot ? slot_work.back() : work.back();
    if (as_slot) slot_work.pop_back();
    else work.pop_back();
    if (as_slot ? words.count(pc) != 0 : followed.count(pc) != 0) continue;
    if (!in_record(r, pc)) {
      std::snprintf(buf, sizeof buf, "code runs past the captured bytes at 0x%08X", pc);
      *reason = buf;
      // The path that led there, back to the first step that was not a plain fall-through.
      uint32_t at = pc;
      for (int hop = 0; hop < 4096 && from.count(at); ++hop) {
        const uint32_t prev = from[at];
        if (prev + 4 != at) {
          std::snprintf(buf, sizeof buf, " (entered at 0x%08X from 0x%08X)", at, prev);
          *reason += buf;
          break;
        }
        at = prev;
      }
      return false;
    }
    const uint32_t w = word_at(r, pc);
    std::string why;
    if (!known_encoding(w, &why)) return fail(why.c_str(), pc);
    words.insert(pc);
    if (as_slot) {
      if ((w >> 26) >= 0x20 || !is_transfer(w)) continue;  // (a transfer in a slot is refused below)
    } else {
      followed.insert(pc);
    }
    const size_t before = work.size();
    auto note_from = [&] {
      for (size_t i = before; i < work.size(); ++i) from.emplace(work[i], pc);
    };
    struct Noter {
      decltype(note_from)& f;
      ~Noter() { f(); }
    } noter{note_from};
    if (words.size() > kMaxWords) return fail("function too long", entry);
    const uint32_t op = w >> 26;
    if (!is_transfer(w)) {
      if (!(op == 0 && (w & 63) == 0x0D)) work.push_back(pc + 4);  // BREAK ends the run
      continue;
    }
    // A transfer: its delay slot belongs to the function and may not transfer itself.
    const uint32_t slot = pc + 4;
    if (!in_record(r, slot)) return fail("delay slot past the captured bytes", pc);
    const uint32_t sw = word_at(r, slot);
    if (is_transfer(sw) || ((sw >> 26) >= 16 && (sw >> 26) <= 19 && ((sw >> 21) & 31) == 8) ||
        ((sw >> 26) >= 20 && (sw >> 26) <= 23))
      return fail("transfer in a delay slot", slot);
    slot_work.push_back(slot);
    const uint32_t branch_target = pc + 4 + (uint32_t(int32_t(int16_t(w & 0xFFFF))) << 2);
    const uint32_t jump_target = ((pc + 4) & 0xF0000000u) | ((w & 0x3FFFFFF) << 2);
    if (op == 0x01 || (op >= 0x04 && op <= 0x07)) {
      if (in_record(r, branch_target)) work.push_back(branch_target);
      // BEQ r0, r0 and BGEZ r0 always branch; BGEZAL r0 is a call that returns after its slot.
      const uint32_t rs = (w >> 21) & 31, rt = (w >> 16) & 31;
      const bool always = rs == 0 && ((op == 0x04 && rt == 0) || (op == 0x01 && rt == 1));
      if (!always) work.push_back(pc + 8);
    } else if (op == 0x02) {
      if (in_record(r, jump_target)) work.push_back(jump_target);
    } else if (op == 0x03 || (op == 0 && (w & 63) == 9)) {
      work.push_back(pc + 8);  // a call returns after its slot
    }
    // JR ends the path.
  }
  out->address = entry;
  out->words.assign(words.begin(), words.end());
  out->ranges.clear();
  for (uint32_t a : out->words) {
    if (!out->ranges.empty() && out->ranges.back().first + out->ranges.back().second == a)
      out->ranges.back().second += 4;
    else
      out->ranges.push_back({a, 4});
  }
  if (out->ranges.size() > kMaxRanges) return fail("more than 16 code ranges", entry);
  // Code below the entry (a loop entered in its middle, as a resume point is) is fine: such an
  // entry runs when its own address is offered; only an entry that begins at its lowest range is
  // also entered by range.
  uint32_t crc = 0xFFFFFFFFu;
  for (auto [s, n] : out->ranges) crc = crc32_update(crc, r.bytes.data() + (s - r.load_addr), n);
  out->crc = ~crc;
  return true;
}

namespace {

// ---- the load-delay bookkeeping worked out ahead of time -------------------------------------
// The interpreter's step keeps, per instruction, a countdown per register of the instructions
// still in a load's shadow, the slot the next instruction consumes, the load issued by the
// previous step and its latency (core/contract.h). Inside a straight run whose entry state is
// quiet (no load pending, the consumed slot at 0) every one of those words follows from the
// instruction words alone, so the run charges its cycles once and stores the words once, at its
// end or wherever it hands over to the step. Countdowns the run reads but did not write are
// required to be 0 at its entry (the guard); anything the model cannot know ends the run.
struct LoadDelayModel {
  static constexpr int kUnwritten = -2, kEntryLatency = -1;
  int idx = -1;   // consumed slot; -1: the entry slot, whose countdown the guard holds at 0
  int pend = 32;  // ld_pending
  int lat = kEntryLatency;
  int prev = -1;  // ld_prev; -1: unchanged
  int cd[33];
  bool guard[33] = {};
  bool dirty[33] = {};  // written since the words were last stored
  int stored_idx = -1, stored_pend = 32, stored_lat = kEntryLatency, stored_prev = -1;
  uint32_t cycles = 0;  // charged since the words were last stored
  uint32_t steps = 0;   // instructions since the counters were last stored
  uint32_t stores = 0;  // plain stores since then (the bus's store counter)
  uint32_t store_pc = 0;  // the last of them (guest_store_pc)
  bool folded = false;  // a call folded the batch since the cycles were last stored: it is empty
  bool ok = true;
  LoadDelayModel() {
    for (int& v : cd) v = kUnwritten;
  }
  void set(int r, int v) {
    cd[r] = v;
    dirty[r] = true;
  }
  // The cycles are charged (a call's fold follows): they start again from 0. Nothing a call
  // reads is in the words or the counters, which wait for the run's end or a hand-over.
  void stored_clock() {
    cycles = 0;
    folded = true;
  }
  int read(int r) {
    if (r < 0) return 0;
    if (cd[r] == kUnwritten) {
      guard[r] = true;
      cd[r] = 0;
    }
    if (cd[r] == kEntryLatency) ok = false;
    return cd[r] < 0 ? 0 : cd[r];
  }
  void consume() {
    const int v = read(idx);
    if (v) set(idx, v - 1);
    else cycles += 1;
  }
  // operand_hook_listed with the instruction's register list.
  void step(const uint8_t list[3]) {
    consume();
    const int p = pend;
    for (int k = 0; k < 3; ++k) set(list[k] ? list[k] : p, 0);
    set(p, lat);
    prev = p;
    if (idx < 0) {
      if (p != 32) ok = false;
    } else {
      idx = idx | (p & 31);
    }
    pend = 32;
  }
  // load_slot_retire then fast_load_account for a RAM load into dest.
  void load(int dest, uint32_t mask) {
    consume();
    for (uint32_t m = mask; m; m &= m - 1) set(__builtin_ctz(m), 0);
    const int p = pend;
    const bool same = dest == p;
    const int q = same ? 0 : p;
    set(q, lat);
    prev = q;
    pend = 32;
    if (same) {
      if (idx >= 0) set(idx, 0);
    } else if (idx >= 0) {
      set(idx | (p & 31), 0);
    } else if (p != 32) {
      ok = false;
    }
    idx = 0;
    lat = 5;
    cycles += 5 + ((prev >> 4) & 2);
    pend = dest;
  }
};

void register_list(uint32_t w, uint8_t list[3]) {
  uint32_t m = interp_x::register_mask(w) & ~1u;
  for (int k = 0; k < 3; ++k) {
    list[k] = m ? uint8_t(__builtin_ctz(m)) : 0;
    m &= m - 1;
  }
}

// JAL and JALR into r31: the calls the interpreter's step makes as nested calls.
bool links_ra(uint32_t w) { return (w >> 26) == 0x03 || ((w >> 26) == 0 && (w & 63) == 9 && ((w >> 11) & 31) == 31); }

// Whether a delay-slot word may write register reg (ALU, loads, HI/LO and coprocessor reads).
bool slot_writes(uint32_t w, uint32_t reg) {
  const uint32_t op = w >> 26, rt = (w >> 16) & 31, rd = (w >> 11) & 31;
  std::string e;
  uint32_t d;
  if (plain_op(w, &e, &d)) return d == reg;
  if (op == 0) return ((w & 63) == 0x10 || (w & 63) == 0x12) && rd == reg;
  if (op >= 0x20 && op <= 0x26) return rt == reg;
  if (op >= 0x10 && op <= 0x13) return rt == reg;
  return false;
}

// The longest loop, head to branch, whose loads each end a run (see the run starts).
constexpr uint32_t kShortLoopBytes = 16 * 4;

bool kernel_area(uint32_t pc) { return (pc & 0x1FFF0000) == 0 || ((pc & 0x1FFFFFFF) - 0x1FC00000u) < 0x80000u; }

enum class Kind { kSlow, kAlu, kMove, kMulDiv, kHiLo, kLoad, kLoad8, kStore, kBranch, kJump, kJumpReg };

// How a run may take the word: plain ALU, RAM loads other than bytes, SB/SH/SW, branches and
// jumps without a link; everything else is the step's.
Kind kind_of_word(uint32_t a, uint32_t w);
Kind kind_of(uint32_t a, uint32_t w) {
  static const unsigned slow = [] {
    const char* v = std::getenv("PSX_SHARDGEN_SLOW_KINDS");
    return v ? unsigned(std::strtoul(v, nullptr, 0)) : 0u;
  }();
  const Kind k = kind_of_word(a, w);
  return (slow >> unsigned(k)) & 1 ? Kind::kSlow : k;
}
Kind kind_of_word(uint32_t a, uint32_t w) {
  const uint32_t op = w >> 26, fn = w & 63, rt = (w >> 16) & 31;
  std::string e;
  uint32_t d;
  if (plain_op(w, &e, &d)) return Kind::kAlu;
  switch (op) {
    case 0x00:
      if (fn == 0x08) return Kind::kJumpReg;
      if (fn == 0x11 || fn == 0x13) return Kind::kMove;
      if (fn == 0x10 || fn == 0x12) return Kind::kHiLo;
      if (fn >= 0x18 && fn <= 0x1B) return Kind::kMulDiv;
      return Kind::kSlow;
    case 0x01: return (rt == 0 || rt == 1) ? Kind::kBranch : Kind::kSlow;
    case 0x02: return Kind::kJump;
    case 0x04: case 0x05: case 0x06: case 0x07: return Kind::kBranch;
    case 0x20: case 0x24:
      return (rt != 0 && kernel_area(a)) ? Kind::kSlow : Kind::kLoad8;
    case 0x21: case 0x22: case 0x23: case 0x25: case 0x26:
      return (rt != 0 && kernel_area(a)) ? Kind::kSlow : Kind::kLoad;
    case 0x28: case 0x29: case 0x2B: return Kind::kStore;
    default: return Kind::kSlow;
  }
}

bool slot_kind_ok(Kind k) {
  return k == Kind::kAlu || k == Kind::kMove || k == Kind::kLoad || k == Kind::kLoad8 || k == Kind::kStore;
}

// The C that charges the model's cycles: the run's first charge with the limit its guard found
// (see batch_first); on an empty batch after a call's fold it opens it.
std::string charge_code(const LoadDelayModel& m) {
  if (!m.cycles) return "";
  char b[64];
  std::snprintf(b, sizeof b, m.folded ? "    batch_open(%uu);\n" : "    batch_first(%uu, lim);\n", m.cycles);
  return b;
}

// The C that stores the model's words into the context and charges its cycles, and with counts
// adds the instructions and plain stores since the counters were last stored (guest_store_pc
// names the last store: nothing in a run reads it or the counters). With again, the words whose
// values are constants are stored only while `again` is false: a run entered from its own end
// (see emit_run) finds them stored by that end, and nothing in a run writes them before its end.
// cd_clear: every countdown of registers 0-31 is known to be 0 (see the run's guard): the run's
// zero countdowns are stored only while it is false, and a run that leaves another value there
// clears it.
// fixed_out: the stores of its constant words, one a line. no_steps: the instructions are
// counted elsewhere (a branch end counts them on its chain or before its transfer).
std::string materialise(const LoadDelayModel& m, bool counts = true, bool again = false, bool charge = true,
                        std::string* fixed_out = nullptr, bool no_steps = false) {
  const uint32_t steps = m.steps;
  std::string s, fixed, zeros;
  bool unclear = false;
  char b[96];
  for (int r = 0; r < 33; ++r) {
    if (!m.dirty[r]) continue;
    if (m.cd[r] == 0 && r < 32) {
      std::snprintf(b, sizeof b, "      ((StoreW8*)(cd + %d))->v = 0;\n", r);
      zeros += b;
    } else if (m.cd[r] >= 0) {
      std::snprintf(b, sizeof b, "    ((StoreW8*)(cd + %d))->v = %d;\n", r, m.cd[r]);
      fixed += b;
      unclear |= r < 32;
    } else if (m.cd[r] == LoadDelayModel::kEntryLatency) {
      // (The context holds the entry latency until the fixed words below store the run's. A run
      // that stores no latency of its own finds, entered from its own end, the word as that end
      // stored it.)
      std::snprintf(b, sizeof b, "    ((StoreW8*)(cd + %d))->v = (uint8_t)ctx->ld_latency;\n", r);
      if (m.lat < 0) fixed += b;
      else s += b;
      unclear |= r < 32;
    }
  }
  if (!zeros.empty()) s += std::string(again ? "    if (!cd_clear && !again) {\n" : "    if (!cd_clear) {\n") + zeros + "    }\n";
  if (m.idx >= 0 && m.idx != m.stored_idx) {
    std::snprintf(b, sizeof b, "    ctx->ld_index = %d;\n", m.idx);
    fixed += b;
  }
  if (m.pend != m.stored_pend) {
    std::snprintf(b, sizeof b, "    ctx->ld_pending = %d;\n", m.pend);
    fixed += b;
  }
  if (m.lat >= 0 && m.lat != m.stored_lat) {
    std::snprintf(b, sizeof b, "    ctx->ld_latency = %d;\n", m.lat);
    fixed += b;
  }
  if (m.prev >= 0 && m.prev != m.stored_prev) {
    std::snprintf(b, sizeof b, "    ctx->ld_prev = %d;\n", m.prev);
    fixed += b;
  }
  if (fixed_out) *fixed_out = fixed;
  if (again && !fixed.empty()) s += "    if (!again) {\n" + fixed + "    }\n";
  else s += fixed;
  if (unclear) s += "    cd_clear = false;\n";
  if (charge) s += charge_code(m);
  if (steps && counts && !no_steps) {
    std::snprintf(b, sizeof b, "    d.tail += %u;\n", steps);
    s += b;
  }
  if (m.stores && counts) {
    std::snprintf(b, sizeof b, "    d.sq += %lluull;\n    d.store_pc = 0x%08Xu;\n", (unsigned long long)m.stores << 21, m.store_pc);
    s += b;
  }
  return s;
}

// A hand-over to the step from inside a run: the same stores as materialise, from a table, through
// one cold helper per unit (a run has many such points and takes them rarely).
// why: the exit's kind, counted in shard_exit_counts (see overlay/host_table.h).
std::string bail_code(const LoadDelayModel& m, const std::string& then, int why) {
  std::string pairs;
  int n = 0;
  char b[160];
  for (int r = 0; r < 33; ++r) {
    if (!m.dirty[r] || m.cd[r] == LoadDelayModel::kUnwritten) continue;
    std::snprintf(b, sizeof b, "%s%d,%d", n ? "," : "", r, m.cd[r] >= 0 ? m.cd[r] : 255);
    pairs += b;
    ++n;
  }
  std::string s = "    {\n      flush(d);\n";
  if (n) s += "      static const uint8_t w[] = {" + pairs + "};\n";
  std::snprintf(b, sizeof b, "      shard_bail(ctx, %d, ctx->ld_latency, %s, %d, %d, %d, %d, %d, %uu, %uu, %uu, 0x%08Xu);\n", why, n ? "w" : "nullptr",
                n, m.idx, m.pend, m.lat, m.prev, m.cycles, m.steps, m.stores, m.store_pc);
  s += b;
  return s + "  " + then + "    }\n";
}

std::string hex8(uint32_t v) {
  char h[12];
  std::snprintf(h, sizeof h, "%08X", v);
  return h;
}

// The address check of a load or store at a (its word w): C that sets `ea` (and `off` for a
// store) and jumps to fail when the run may not take it.
std::string memory_check(uint32_t a, uint32_t w, const std::string& fail) {
  const uint32_t op = w >> 26, rs = (w >> 21) & 31;
  const uint32_t simm = uint32_t(int32_t(int16_t(w & 0xFFFF)));
  char b[1000];
  std::string s;
  std::snprintf(b, sizeof b, "    const uint32_t ea_%08X = ctx->gpr[%u] + 0x%08Xu;\n", a, rs, simm);
  s += b;
  const char* align = (op == 0x21 || op == 0x25 || op == 0x29) ? "1" : (op == 0x23 || op == 0x2B) ? "3" : "0";
  // The run's guard made the switch tests (see switch_tests); what is left is the address.
  if (op >= 0x28) {
    // store_fast::plain_address_offset less its cache-isolation test (a run changes no SR). The
    // RAM mask (2 or 8 MiB less one) keeps an aligned offset inside the backing, so only the
    // kernel area's bound is left to test. (The card event store site lies in the kernel's RAM,
    // which the generator never translates.)
    const unsigned width = op == 0x2B ? 4 : op == 0x29 ? 2 : 1;
    std::snprintf(b, sizeof b,
                  "    const uint32_t off_%08X = ea_%08X & g_mem.ram_mask;\n    // store %08X\n"
                  "    if ((ea_%08X & (0x5F800000u | %su)) != 0 || off_%08X < 0x10000u ||\n",
                  a, a, a, a, align, a);
    s += b;
    if (width == 4) {
      std::snprintf(b, sizeof b, "        off_%08X == store_fast::kFixedWordOff ||\n", a);
      s += b;
    }
    std::snprintf(b, sizeof b,
                  "        (((g_mem.executed_pages[off_%08X >> 17] | g_mem.overlay_code_pages[off_%08X >> 17]) >> ((off_%08X >> 12) & 31)) & 1)) {\n",
                  a, a, a);
    // (The marks around the test let a run's copy for entry from its own end skip it on a page
    // that passed it in the same stretch of runs, see emit_run.)
    return s + b + fail + "    }\n    // store " + hex8(a) + " done\n";
  } else {
    // fast_load_ok less its switches.
    // (Each test its own branch, both rarely taken: one jump each in place of a combined flag.)
    // (One masked test: bit 30 refuses KSEG2 with the upper half of the user segment, which
    // the step then takes as it takes any other address outside RAM.)
    std::snprintf(b, sizeof b, "    if (__builtin_expect((ea_%08X & (0x5F800000u | %su)) != 0, 0)) {\n", a, align);
  }
  s += b;
  s += fail;
  s += "    }\n";
  return s;
}

// Whether word w may write general register reg (reg 0 never changes; a word this does not know
// counts as writing its rt).
bool writes_gpr(uint32_t w, uint32_t reg) {
  if (reg == 0) return false;
  const uint32_t op = w >> 26, rt = (w >> 16) & 31, rd = (w >> 11) & 31, fn = w & 63;
  switch (op) {
    case 0x00:
      // JR, SYSCALL, BREAK, MTHI, MTLO, the multiplies and divides: no general register.
      if (fn == 0x08 || fn == 0x0C || fn == 0x0D || fn == 0x11 || fn == 0x13 || (fn >= 0x18 && fn <= 0x1B))
        return false;
      return rd == reg;
    case 0x01: return (rt == 0x10 || rt == 0x11) && reg == 31;
    case 0x02: case 0x04: case 0x05: case 0x06: case 0x07: return false;
    case 0x03: return reg == 31;
    case 0x28: case 0x29: case 0x2A: case 0x2B: case 0x2E: case 0x3A: return false;
    case 0x10: case 0x11: case 0x12: case 0x13:
      // MFCz and CFCz write rt; the rest of a coprocessor's words none.
      return (((w >> 21) & 31) == 0 || ((w >> 21) & 31) == 2) && rt == reg;
    default: return rt == reg;
  }
}

// The effect of a load, store or ALU word at a once its checks passed.
std::string effect(uint32_t a, uint32_t w) {
  const uint32_t op = w >> 26, rt = (w >> 16) & 31;
  char b[400];
  std::string expr;
  uint32_t dest = 0;
  if (plain_op(w, &expr, &dest)) {
    if (!dest) return "";
    return "    ctx->gpr[" + std::to_string(dest) + "] = " + expr + ";\n";
  }
  if (op == 0 && ((w & 63) == 0x11 || (w & 63) == 0x13)) {
    std::snprintf(b, sizeof b, "    ctx->%s = ctx->gpr[%u];\n", (w & 63) == 0x11 ? "hi" : "lo", (w >> 21) & 31);
    return b;
  }
  switch (op) {
    case 0x20: case 0x24:
      if (!rt) {
        std::snprintf(b, sizeof b, "    (void)ea_%08X;\n", a);
        return b;
      }
      std::snprintf(b, sizeof b, "    ctx->gpr[%u] = %sg_mem.ram[ea_%08X & g_mem.ram_mask];\n", rt,
                    op == 0x20 ? "(uint32_t)(int32_t)(int8_t)" : "", a);
      return b;
    case 0x23:
      std::snprintf(b, sizeof b,
                    "    { uint32_t v; __builtin_memcpy(&v, g_mem.ram + (ea_%08X & g_mem.ram_mask), 4);\n"
                    "      %s }\n",
                    a, rt ? ("ctx->gpr[" + std::to_string(rt) + "] = v;").c_str() : "(void)v;");
      return b;
    case 0x21: case 0x25:
      std::snprintf(b, sizeof b,
                    "    { uint16_t h; __builtin_memcpy(&h, g_mem.ram + (ea_%08X & g_mem.ram_mask), 2);\n"
                    "      %s }\n",
                    a,
                    rt ? ("ctx->gpr[" + std::to_string(rt) + "] = " +
                          (op == 0x21 ? std::string("(uint32_t)(int32_t)(int16_t)h;") : std::string("h;")))
                             .c_str()
                       : "(void)h;");
      return b;
    case 0x22: case 0x26: {
      if (!rt) {
        std::snprintf(b, sizeof b, "    (void)ea_%08X;\n", a);
        return b;
      }
      const char* merge = op == 0x22 ? "(old & (0x00FFFFFFu >> sh)) | (m << (24 - sh))"
                                     : "(old & ~(0xFFFFFFFFu >> sh)) | (m >> sh)";
      std::snprintf(b, sizeof b,
                    "    { uint32_t m; __builtin_memcpy(&m, g_mem.ram + ((ea_%08X & ~3u) & g_mem.ram_mask & 0x1FFFFFFCu), 4);\n"
                    "      const uint32_t sh = (ea_%08X & 3) * 8, old = ctx->gpr[%u];\n"
                    "      ctx->gpr[%u] = %s; }\n",
                    a, a, rt, rt, merge);
      return b;
    }
    default: {
      const unsigned width = op == 0x2B ? 4 : op == 0x29 ? 2 : 1;
      // store_fast::plain_write less its count (the run's materialisation adds it), as a store
      // word (see the unit's head).
      std::snprintf(b, sizeof b, "    ((StoreW%u*)(g_mem.ram + off_%08X))->v = (uint%u_t)ctx->gpr[%u];\n", width * 8, a,
                    width * 8, rt);
      return b;
    }
  }
}

void model_word(LoadDelayModel& m, uint32_t w, uint32_t a) {
  const uint32_t op = w >> 26;
  ++m.steps;
  if (op == 0x28 || op == 0x29 || op == 0x2B) {
    ++m.stores;
    m.store_pc = a;
  }
  if (op == 0x20 || op == 0x24) {
    m.load(int((w >> 16) & 31), (1u << ((w >> 21) & 31)) & ~1u);  // the byte path leaves r0's countdown
  } else if (op >= 0x20 && op <= 0x26) {
    m.load(int((w >> 16) & 31), 1u << ((w >> 21) & 31));
  } else {
    uint8_t list[3];
    register_list(w, list);
    m.step(list);
  }
}

// The switch tests of a guard, each failing one as " || <condition>": 1 loads (load-delay
// accounting on, the inline-load switches of fast_load_ok), 2 the plain-store switches with the
// cache-isolation bit, 4/8/16 the 8/16/32-bit store callbacks, 32 the byte loads' own switches
// (as block_load8 reads them). Runs change none of them.
std::string switch_tests(uint32_t bits) {
  std::string t;
  if (bits & 1) t += " || g_load_delay_state <= 0 || (lockstep_state | data_shard_capture_active) != 0";
  if (bits & 32) t += " || (lockstep_sandbox | frame_record_armed) != 0 || dma_depth >= 1 || slow_load_poll_proof() != 0";
  if (bits & 2)
    t += " || !store_fast::plain_switches_clear() ||\n      (g_mem.status_register_ref && (*g_mem.status_register_ref & 0x10000u))";
  for (unsigned wd : {1u, 2u, 4u})
    if (bits & (wd * 4)) t += " || ctx->write" + std::to_string(wd * 8) + " != bus_write" + std::to_string(wd * 8);
  return t;
}

// A direct transfer of a run to a word of its body, taken on the fast path (see emit_run): the
// target and the load-delay model after the run, from which the target's guard is known.
struct Chain {
  uint32_t target;
  LoadDelayModel after;
  bool roomy;  // a run's chain to itself that found room for all its calls (see R_ in emit_run)
};

struct Run {
  uint32_t start = 0;
  std::string code;
  bool guard[33] = {};  // the countdowns its guard requires at 0
  std::vector<Chain> chains;  // "%%NNNN%%" in code
  // The switch tests of its guard: 1 loads, 2 the plain-store switches, 4/8/16 the 8/16/32-bit
  // store callbacks.
  uint32_t switches = 0;
  // Where its code goes on after the load-delay guard (E_) and after its margin (R_, or H_ for a
  // run without calls), and its multiplies, divides and HI/LO reads.
  size_t copy_from_e = 0, copy_from_r = 0;
  uint32_t calls = 0, margin = 0;  // margin: the room that makes it roomy
  // S_: its copy for entry through a fast chain from its loop (see add_loop_copies); loop: the
  // runs of that loop, which chain to one another's copies.
  size_t code_end = 0;  // the end of its own code (the copies follow)
  std::set<uint32_t> loop;
  std::vector<uint32_t> page_sites;  // the stores of the loop's copies (pg_)
  // The stores of the load-delay words at its branch end (materialise's text end_text, its
  // constant words' lines end_fixed).
  std::string end_text, end_fixed;
};

// The marks around a loop's copies in a body's text (see split_copy_regions).
constexpr const char* kCopyBegin = "\x01";
constexpr const char* kCopyEnd = "\x02";

constexpr uint32_t kRunMaxWords = 64;
constexpr uint32_t kRunMaxCycles = 56;

// A HI/LO read c cycles after the multiply or divide start (its word; 0 for none in the same
// run): 1 when every latency the start may have ends more than one cycle after the read, which
// then stalls to the ready cycle; -1 when every one has ended by then (no stall); else 0.
int stall_after(uint32_t start, uint32_t c) {
  const uint32_t op = start >> 26, fn = start & 63;
  if (op != 0 || fn < 0x18 || fn > 0x1B) return 0;
  const std::vector<uint32_t> lats = fn >= 0x1A ? std::vector<uint32_t>{kDivCycles} : std::vector<uint32_t>{7, 10, 14};
  bool all_stall = true, none = true;
  for (uint32_t l : lats) {
    all_stall &= l >= c + 2;
    none &= l <= c;
  }
  return all_stall ? 1 : none ? -1 : 0;
}

// The C of a multiply, divide or HI/LO read at a once the words are stored: the clock is read
// there (the multiplier's ready cycle), so the call first charges c, the cycles since the run's
// start or its last call, and folds them with the batch into the clock. known: a read's stall as
// stall_after finds it.
std::string hilo_call(uint32_t w, uint32_t c, int known) {
  const uint32_t fn = w & 63, rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31;
  char b[600];
  const std::string A = "ctx->gpr[" + std::to_string(rs) + "]", B = "ctx->gpr[" + std::to_string(rt) + "]";
  switch (fn) {
    case 0x10: case 0x12: {
      std::snprintf(b, sizeof b, known < 0 ? "    shard_fold(%uu);\n" : "    shard_hilo_wait(ctx, %uu);\n", c);
      std::string t = known > 0 ? "    shard_hilo_wait_ready(ctx);\n" : b;
      if (rd) t += "    ctx->gpr[" + std::to_string(rd) + "] = ctx->" + (fn == 0x10 ? "hi" : "lo") + ";\n";
      return t;
    }
    case 0x18:
      std::snprintf(b, sizeof b,
                    "    { const uint32_t a = %s, b = %s; const int64_t p = (int64_t)(int32_t)a * (int64_t)(int32_t)b;\n"
                    "      ctx->lo = (uint32_t)p; ctx->hi = (uint32_t)((uint64_t)p >> 32);\n"
                    "      shard_hilo_start(ctx, %uu, shard_mult_cost(a ^ (uint32_t)((int32_t)a >> 31))); }\n", A.c_str(), B.c_str(), c);
      return b;
    case 0x19:
      std::snprintf(b, sizeof b,
                    "    { const uint32_t a = %s, b = %s; const uint64_t p = (uint64_t)a * b;\n"
                    "      ctx->lo = (uint32_t)p; ctx->hi = (uint32_t)(p >> 32);\n"
                    "      shard_hilo_start(ctx, %uu, shard_mult_cost(a)); }\n", A.c_str(), B.c_str(), c);
      return b;
    case 0x1A:
      std::snprintf(b, sizeof b,
                    "    { const uint32_t a = %s, b = %s; const int32_t n = (int32_t)a, d = (int32_t)b;\n"
                    "      if (d == 0) { ctx->hi = a; ctx->lo = n < 0 ? 1u : 0xFFFFFFFFu; }\n"
                    "      else if (a == 0x80000000u && d == -1) { ctx->lo = 0x80000000u; ctx->hi = 0; }\n"
                    "      else { ctx->lo = (uint32_t)(n / d); ctx->hi = (uint32_t)(n %% d); }\n"
                    "      shard_hilo_start(ctx, %uu, kDivCycles); }\n", A.c_str(), B.c_str(), c);
      return b;
    default:
      std::snprintf(b, sizeof b,
                    "    { const uint32_t a = %s, b = %s;\n"
                    "      if (b == 0) { ctx->lo = 0xFFFFFFFFu; ctx->hi = a; } else { ctx->lo = a / b; ctx->hi = a %% b; }\n"
                    "      shard_hilo_start(ctx, %uu, kDivCycles); }\n", A.c_str(), B.c_str(), c);
      return b;
  }
}

// One straight run from start: its guard, its words, and its end (a step, a transfer, or the
// redispatch); empty code when its first word is the step's. A multiply, divide or HI/LO read
// stores the words, makes its call and opens a new segment, whose cycles must fit the batch
// again.
Run emit_run(const CaptureRecord& r, const Function& f, uint32_t start) {
  Run run;
  run.start = start;
  auto in_fn = [&](uint32_t a) { return std::binary_search(f.words.begin(), f.words.end(), a); };
  struct Item {
    uint32_t a, w;
    Kind k;
    LoadDelayModel before;  // the model before the word
    LoadDelayModel at_call; // for a call word: after its step, before the call
  };
  std::vector<Item> items;
  LoadDelayModel m;
  bool has_load = false, has_load8 = false;
  unsigned store_widths = 0;  // 1, 2, 4: SB, SH, SW in the run
  std::string end;
  char b[300];
  uint32_t a = start;
  auto to_step = [](uint32_t x) { return "    goto L_" + hex8(x) + ";\n"; };
  for (;;) {
    if (!in_fn(a)) {
      std::snprintf(b, sizeof b, "    pc = 0x%08Xu;\n    goto redispatch;\n", a);
      end = materialise(m) + b;
      break;
    }
    const uint32_t w = word_at(r, a);
    const Kind k = kind_of(a, w);
    if (k == Kind::kSlow || items.size() >= kRunMaxWords) {
      end = materialise(m) + to_step(a);
      break;
    }
    if (k == Kind::kBranch || k == Kind::kJump || k == Kind::kJumpReg) {
      const uint32_t sa = a + 4;
      const uint32_t sw = in_fn(sa) ? word_at(r, sa) : 0;
      LoadDelayModel t = m;
      model_word(t, w, a);
      if (in_fn(sa)) model_word(t, sw, sa);
      if (!in_fn(sa) || !slot_kind_ok(kind_of(sa, sw)) || !t.ok || t.cycles > kRunMaxCycles) {
        end = materialise(m) + to_step(a);
        break;
      }
      // The slot's address is checked before the branch takes effect (a branch without a link
      // changes no register), so a refusal hands the branch itself to the step.
      const uint32_t sop = sw >> 26;
      const bool slot_mem = sop >= 0x20;
      if (slot_mem) has_load |= sop <= 0x26;
      has_load8 |= sop == 0x20 || sop == 0x24;
      if (sop >= 0x28) store_widths |= sop == 0x2B ? 4 : sop == 0x29 ? 2 : 1;
      const std::string fail = bail_code(m, to_step(a), 0);
      std::string c;
      if (slot_mem) c += memory_check(sa, sw, fail);
      const uint32_t op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31;
      const uint32_t target = a + 4 + (uint32_t(int32_t(int16_t(w & 0xFFFF))) << 2);
      if (k == Kind::kJumpReg) {
        std::snprintf(b, sizeof b, "    if (ctx->gpr[%u] & 3) {\n", rs);
        c += b + fail + "    }\n";
        std::snprintf(b, sizeof b, "    const uint32_t tgt = ctx->gpr[%u];\n    const uint32_t tk = 1;\n", rs);
      } else if (k == Kind::kJump) {
        std::snprintf(b, sizeof b, "    const uint32_t tgt = 0x%08Xu;\n    const uint32_t tk = 1;\n",
                      ((a + 4) & 0xF0000000u) | ((w & 0x3FFFFFF) << 2));
      } else {
        char g[96];
        if (op == 0x04 || op == 0x05)
          std::snprintf(g, sizeof g, "ctx->gpr[%u] %s ctx->gpr[%u]", rs, op == 0x04 ? "==" : "!=", rt);
        else if (op == 0x06 || op == 0x07)
          std::snprintf(g, sizeof g, "(int32_t)ctx->gpr[%u] %s 0", rs, op == 0x06 ? "<=" : ">");
        else
          std::snprintf(g, sizeof g, "(int32_t)ctx->gpr[%u] %s 0", rs, (rt & 1) ? ">=" : "<");
        std::snprintf(b, sizeof b, "    const uint32_t tgt = 0x%08Xu;\n    const uint32_t tk = (%s) ? 1u : 0u;\n",
                      target, g);
      }
      c += b;
      c += effect(sa, sw);
      items.push_back({a, w, k, m, {}});
      m = t;
      // (A run that may chain to itself stores its fixed words once per entry from elsewhere.)
      const uint32_t jump_to = ((a + 4) & 0xF0000000u) | ((w & 0x3FFFFFF) << 2);
      const bool may_loop = k != Kind::kJumpReg && ((k == Kind::kJump ? jump_to : target) == start ||
                                                    (k != Kind::kJump && a + 8 == start));
      // (The run's cycles are charged after the fast chain, which folds them into the clock at
      // once.)
      run.end_text = materialise(m, true, may_loop, false, &run.end_fixed, true);
      c += run.end_text;
      // (The branch record: on the fast chains, where the direction is known, and before the
      // transfer otherwise.)
      const std::string slot = "    d.slot_target = tgt;\n    d.slot = 1 + tk;\n" +
                               (m.steps ? "    d.tail += " + std::to_string(m.steps) + "u;\n" : std::string());
      std::snprintf(b, sizeof b, "    ctx->pc = tk ? tgt : 0x%08Xu;\n", a + 8);
      const std::string set_pc = b;
      // A direct transfer to a word of this body goes on there at once when its safe point would
      // be the quiet one (chain_quiet makes that safe point's own changes); the word's run
      // checks its guard as after any transfer.
      if (k != Kind::kJumpReg) {
        const uint32_t taken = k == Kind::kJump ? (((a + 4) & 0xF0000000u) | ((w & 0x3FFFFFF) << 2)) : target;
        const bool chain_taken = in_fn(taken), chain_next = k != Kind::kJump && in_fn(a + 8);
        // The fast path, after a quiet safe point of this body with only runs since (chain_light
        // would answer 2): the run charged at least one cycle, so the clock is not at the last
        // check; the deadline more than 63 cycles away after the fold makes the target's batch
        // test hold (its guard's other clock switches were found plain at the start of the chain
        // and runs change none of them); resume latch and reason are still 0; sw: the body's
        // switch tests held when the quiet stretch began. The target's load-delay guard follows
        // from this run's model (see the "%%" resolution).
        uint32_t seg_total = 0, calls = 0;
        for (const Item& x : items)
          if (x.k == Kind::kMulDiv || x.k == Kind::kHiLo) {
            seg_total += x.at_call.cycles;
            ++calls;
          }
        // A loop run with calls that chains to itself asks for its roomy margin here (the same
        // as its own test, see R_ below) and enters with it known.
        const bool self = calls && (taken == start || (k != Kind::kJump && a + 8 == start));
        const uint32_t room = self ? 63 + seg_total + m.cycles + kDivCycles * calls : 63;
        if ((chain_taken || chain_next) && m.cycles + seg_total > 0) {
          auto fast = [&](uint32_t t) {
            char mark[16];
            std::snprintf(mark, sizeof mark, "%%%%%04zu%%%%", run.chains.size());
            run.chains.push_back({t, m, self && t == start});
            return std::string(mark);
          };
          c += "    if (quiet && sw";
          if (!(chain_taken && chain_next) && k != Kind::kJump) c += chain_taken ? " && tk" : " && !tk";
          // (#RM: the room, raised where a chain enters a loop copy that takes its margin as
          // known, see add_loop_copies.)
          char rm[32];
          std::snprintf(rm, sizeof rm, "#RM%04zu%u:%06u#", run.chains.size(),
                        k == Kind::kJump ? 1u : unsigned(chain_taken) + unsigned(chain_next), room);
          c += ") {\n      const uint64_t now = g_sched.base + g_sched.pending + " + std::to_string(m.cycles) + "u;\n"
               "      if (__builtin_expect(now + " + rm + "u < g_sched.deadline, 1)) {\n        chain_fast(d, lim, clk, now, " + std::to_string(m.steps) +
               "u);\n        ctx->pc = 0;\n";
          // (#ST: the branch record as an entry of the unit's table, see flush_counters.)
          const uint32_t tgt_word = k == Kind::kJump ? taken : target;
          if (k == Kind::kJump) {
            c += "        d.slot = #ST" + hex8(tgt_word) + "1#;\n        " + fast(taken) + "\n";
          } else {
            if (chain_taken) c += "        if (tk) {\n          d.slot = #ST" + hex8(tgt_word) + "1#;\n          " + fast(taken) + "\n        }\n";
            if (chain_next) c += "        d.slot = #ST" + hex8(tgt_word) + "0#;\n        " + fast(a + 8) + "\n";
          }
          c += "      }\n    }\n";
        }
        c += "#CK#" + slot;
        c += charge_code(m);
        c += set_pc;
        if (chain_taken || chain_next) {
          c += "    flush(d);\n    if (const int q = quiet ? chain_light(ctx, ctx->pc) : chain_quiet(ctx, ctx->pc)) {\n"
               "      if (!quiet && q == 2) sw = #SW#(ctx);\n      quiet = quiet || q == 2;\n      ctx->pc = 0;\n";
          if (k == Kind::kJump) {
            c += std::string("      goto @@") + hex8(taken) + "@@" + ";\n";
          } else {
            c += "      if (tk) {\n";
            c += chain_taken ? std::string("        goto @@") + hex8(taken) + "@@" + ";\n"
                             : "        ctx->pc = tgt;\n        goto transfer;\n";
            c += "      }\n";
            c += chain_next ? std::string("      goto @@") + hex8(a + 8) + "@@" + ";\n"
                            : "      ctx->pc = 0x" + hex8(a + 8) + "u;\n      goto transfer;\n";
          }
          c += "    }\n";
        }
      }
      if (k == Kind::kJumpReg) c += "#CK#" + slot + charge_code(m) + set_pc;
      c += k == Kind::kJumpReg ? "    goto leave;\n" : "    goto transfer;\n";
      end = c;
      break;
    }
    LoadDelayModel t = m;
    model_word(t, w, a);
    // A HI/LO read may use up the consumed slot's countdown while it waits: only a countdown of
    // 0 stays known.
    if (k == Kind::kHiLo && t.ok && t.read(t.idx) != 0) t.ok = false;
    if (!t.ok || t.cycles > kRunMaxCycles) {
      end = materialise(m) + to_step(a);
      break;
    }
    Item it{a, w, k, m, {}};
    if (k == Kind::kLoad || k == Kind::kLoad8) has_load = true;
    if (k == Kind::kLoad8) has_load8 = true;
    if (k == Kind::kStore) store_widths |= (w >> 26) == 0x2B ? 4 : (w >> 26) == 0x29 ? 2 : 1;
    if (k == Kind::kMulDiv || k == Kind::kHiLo) {
      it.at_call = t;
      t.stored_clock();
    }
    items.push_back(it);
    m = t;
    a += 4;
  }
  if (items.empty()) return run;
  // Cycles of each segment: up to the first call, between calls, and after the last.
  std::vector<uint32_t> seg_cycles;
  for (const Item& it : items)
    if (it.k == Kind::kMulDiv || it.k == Kind::kHiLo) seg_cycles.push_back(it.at_call.cycles);
  seg_cycles.push_back(m.cycles);
  // Branch ends count into the last segment; m is the model after the whole run.
  const LoadDelayModel& guards = m;
  // The guard: every switch the step consults for these words is off, the load-delay state is
  // quiet, the countdowns the run reads are 0, load accounting is on for its loads, the words are
  // marked executed and their instruction-cache tags hit, and its cycles fit the open batch.
  std::vector<uint32_t> words;
  for (const Item& it : items) {
    words.push_back(it.a);
    if (it.k == Kind::kBranch || it.k == Kind::kJump || it.k == Kind::kJumpReg) words.push_back(it.a + 4);
  }
  std::string& s = run.code;
  // The switch tests come first: a chain from a run whose guard made them (C_, see the chain's
  // label) enters after them, since runs change none of them.
  run.switches = (has_load ? 1u : 0u) | (store_widths ? 2u : 0u) | ((store_widths & 1) ? 4u : 0u) |
                 ((store_widths & 2) ? 8u : 0u) | ((store_widths & 4) ? 16u : 0u) | (has_load8 ? 32u : 0u);
  s += "F_" + hex8(start) + ":\n";
  s += "  if (!plain_ok()" + switch_tests(run.switches) + ") goto L_" + hex8(start) + ";\n";
  // C_: past the switch tests; G_: past the clock's too; E_: past the load-delay guard (a fast
  // chain whose model shows it).
  // Near the deadline (an empty batch with 63 cycles or fewer left) a run whose first segment
  // still ends short of it runs too, with the batch limit the step's first charge would set.
  std::snprintf(b, sizeof b,
                "C_%08X:\n  lim = 64;\n  if (!batch_takes(%uu)) {\n    if (!batch_near(%uu)) goto L_%08X;\n"
                "    lim = (uint32_t)(g_sched.deadline - g_sched.base);\n  }\nG_%08X:\n",
                start, seg_cycles[0], seg_cycles[0], start, start);
  s += b;
  s += "  if (ctx->ld_pending != 32 || ctx->ld_countdown[ctx->ld_index] != 0";
  for (int q = 0; q < 33; ++q)
    if (guards.guard[q]) {
      run.guard[q] = true;
      std::snprintf(b, sizeof b, " || ctx->ld_countdown[%d] != 0", q);
      s += b;
    }
  s += ") goto L_" + hex8(start) + ";\n";
  s += "  cd_clear = countdowns_clear(ctx);\n";
  run.copy_from_e = s.size();
  s += "E_" + hex8(start) + ": {\n";
  s += "    uint8_t* const cd = ctx->ld_countdown;\n";
  // Marks and tags: checked in full until they held once; from then on they still hold while the
  // fetch epoch has not moved (as the interpreter's decoded blocks rely on).
  // (es_: the body's record of the epoch of the last check, which starts outside the 32-bit
  // epoch's range: never checked yet.)
  s += "    if (es_" + hex8(start) + " != g_fetch_epoch) {\n";
  std::map<uint32_t, uint32_t> marks;
  for (uint32_t x : words) {
    const uint32_t phys = x & 0x1FFFFFFF;
    marks[phys >> 7] |= 1u << ((phys >> 2) & 31);
  }
  for (auto [word, mask] : marks) {
    std::snprintf(b, sizeof b,
                  "      if ((g_mem.executed_words[(0x%08Xu & g_mem.ram_mask) >> 7] & 0x%08Xu) != 0x%08Xu) goto L_%08X;\n",
                  word << 7, mask, mask, start);
    s += b;
  }
  std::snprintf(b, sizeof b, "      if (g_icache_switch < 0) goto L_%08X;\n      if (g_icache_switch > 0) {\n", start);
  s += b;
  for (uint32_t x : words) {
    std::snprintf(b, sizeof b, "        if (g_icache.tag[0x%03X] != 0x%08Xu) goto L_%08X;\n", (x >> 2) & 0x3FF,
                  icache_tag_key(x), start);
    s += b;
  }
  s += "      }\n      es_" + hex8(start) + " = g_fetch_epoch;\n";
  // H_: a fast chain of the run to itself, whose epoch test has just held, goes on here.
  // H_: a fast chain of the run to itself goes on here, with `again` (see materialise) set.
  s += "    }\n    again = false;\nH_" + hex8(start) + ":;\n";
  run.copy_from_r = s.size();
  // roomy: the deadline lies so far ahead that no call of the run can reach it and no batch after
  // one can lack room, whatever the multiplier answers: the clock moves at most by the run's
  // cycles and a divide's latency (the longest a multiplier keeps HI/LO busy) per call, a read
  // stalling at most to a ready cycle no further ahead; every deadline test of the calls below
  // then holds and is skipped. R_: a chain of the run to itself that found that room goes on here.
  uint32_t calls = 0, run_cycles = 0;
  for (uint32_t c : seg_cycles) run_cycles += c;
  for (const Item& it : items) calls += it.k == Kind::kMulDiv || it.k == Kind::kHiLo;
  if (calls) {
    std::snprintf(b, sizeof b, "    roomy = (int64_t)(g_sched.deadline - (g_sched.base + g_sched.pending)) > %u;\nR_%08X:;\n",
                  63 + run_cycles + kDivCycles * calls, start);
    s += b;
    run.copy_from_r = s.size();
  }
  size_t seg = 0;
  const Item* last_call = nullptr;
  for (const Item& it : items) {
    if (it.k == Kind::kBranch || it.k == Kind::kJump || it.k == Kind::kJumpReg) break;
    const Kind k = it.k;
    if (k == Kind::kLoad || k == Kind::kLoad8 || k == Kind::kStore)
      s += memory_check(it.a, it.w, bail_code(it.before, to_step(it.a), 0));
    if (k == Kind::kMulDiv || k == Kind::kHiLo) {
      // The call's fold (and a read's stall) must stay short of the next deadline, as in the
      // interpreter's groups: then it runs no device event, and the run changes nothing that the
      // switches of a guard or a quiet safe point read. Otherwise the step takes the word.
      std::snprintf(b, sizeof b, "    if (!roomy && (g_sched.base + g_sched.pending + %uu >= g_sched.deadline%s)) {\n",
                    it.at_call.cycles, k == Kind::kHiLo ? " || ctx->muldiv_ready_cycle >= g_sched.deadline" : "");
      s += b;
      s += bail_code(it.before, to_step(it.a), 1);
      s += "    }\n";
      // (The call folds the cycles charged since the last fold together with the batch.)
      s += hilo_call(it.w, it.at_call.cycles, k == Kind::kHiLo ? stall_after(last_call ? last_call->w : 0, it.at_call.cycles) : 0);
      last_call = &it;
      ++seg;
      const uint32_t next = it.a + 4;
      // After the call's fold the batch is empty and the deadline ahead of the clock: with more
      // than 63 cycles left batch_takes holds (the guard found its switches plain). Otherwise
      // the step goes on, with the words and counters so far.
      std::snprintf(b, sizeof b, "    if (!roomy && g_sched.deadline - g_sched.base <= 63 && !batch_takes(%uu)) {\n", seg_cycles[seg]);
      s += b;
      LoadDelayModel after = it.at_call;
      after.stored_clock();
      s += "      ++shard_exit_counts[2];\n" + materialise(after);
      if (in_fn(next)) s += to_step(next);
      else s += "      pc = 0x" + hex8(next) + "u;\n      goto redispatch;\n";
      s += "    }\n";
    } else {
      s += effect(it.a, it.w);
    }
  }
  s += end;
  s += "  }\n";
  run.calls = calls;
  run.margin = 63 + run_cycles + kDivCycles * calls;
  run.code_end = s.size();
  return run;
}

// Runs that fast chains join into a loop go on, inside it, in copies of their words made for
// entry through a fast chain (S_): such an entry comes only from a run's end after a quiet safe
// point, so the quiet stretch and the switch tests are known there. A run whose loop is itself
// alone is copied from past its margin: entered only from its own end, it also knows its fixed
// load-delay words as that end stored them (again) and, with calls, the roomy margin that the
// chain asked for. Each store of a copy keeps the page of its address once it passed the full
// test (pg_, the page's base address), and on that page tests only its alignment, in one
// masked compare with pg_ (~0u, kept for no page, never compares equal): between two passes only
// runs of the loop ran, and they change no page mark, memory map or switch. Every entry into a loop's
// copies from outside them forgets the pages (see the chain resolution). The fixed word's page
// is never kept for a word store.
void add_loop_copies(const CaptureRecord& r, std::map<uint32_t, Run>& runs) {
  std::map<uint32_t, std::set<uint32_t>> reach;
  for (auto& [a, run] : runs) {
    std::vector<uint32_t> work{a};
    std::set<uint32_t>& seen = reach[a];
    while (!work.empty()) {
      const uint32_t x = work.back();
      work.pop_back();
      for (const Chain& ch : runs[x].chains)
        if (runs.count(ch.target) && seen.insert(ch.target).second) work.push_back(ch.target);
    }
  }
  for (auto& [a, run] : runs) {
    if (!reach[a].count(a)) continue;
    for (uint32_t y : reach[a])
      if (reach[y].count(a)) run.loop.insert(y);
  }
  for (auto& [a, run] : runs) {
    if (run.loop.empty()) continue;
    bool self = false;
    for (const Chain& ch : run.chains) self |= ch.target == a;
    for (const bool alone : {true, false}) {
    if (alone ? !self : run.loop.size() == 1) continue;
    std::string& s = run.code;
    std::string copy;
    if (alone) {
      copy = s.substr(run.copy_from_r, run.code_end - 4 - run.copy_from_r);
    } else {
      const size_t head = run.copy_from_e + 14;  // past "E_XXXXXXXX: {\n"
      copy = s.substr(head, run.code_end - 4 - head);
      // (After the epoch moved, the run itself makes the checks, then chains back in.)
      const std::string from = "    if (es_" + hex8(a) + " != g_fetch_epoch) {\n", to = "      es_" + hex8(a) + " = g_fetch_epoch;\n    }\n";
      const size_t b0 = copy.find(from), b1 = copy.find(to);
      if (b0 != std::string::npos && b1 != std::string::npos)
        copy.replace(b0, b1 + to.size() - b0,
                     "    if (__builtin_expect(es_" + hex8(a) + " != ep, 0)) {\n      g_sched.base = clk;\n      goto E_" + hex8(a) + ";\n    }\n");
      // A constant word that every run of the loop stores alike at its end holds that value
      // whenever a chain enters a copy (only the loop's runs chain into the copies): the copy
      // leaves it as it is. (A word of the entry latency is not constant.)
      std::string kept = run.end_text;
      for (size_t at = 0, nl; at < run.end_fixed.size(); at = nl + 1) {
        nl = run.end_fixed.find('\n', at);
        const std::string line = run.end_fixed.substr(at, nl + 1 - at);
        if (line.find("ctx->ld_latency;") != std::string::npos) continue;
        bool alike = true;
        for (uint32_t y : run.loop) alike &= runs[y].end_fixed.find(line) != std::string::npos;
        const size_t in_end = kept.find(line);
        if (alike && in_end != std::string::npos) kept.erase(in_end, line.size());
      }
      const size_t end_at = copy.rfind(run.end_text);
      if (end_at != std::string::npos) copy.replace(end_at, run.end_text.size(), kept);
      for (const char* l : {"H_", "R_"}) {  // (no chain enters the copy there)
        const std::string lab = l + hex8(a) + ":;\n";
        const size_t at = copy.find(lab);
        if (at != std::string::npos) copy.erase(at, lab.size());
      }
    }
    auto swap_all = [&](const std::string& from, const std::string& to) {
      for (size_t at = copy.find(from); at != std::string::npos; at = copy.find(from, at + to.size()))
        copy.replace(at, from.size(), to);
    };
    swap_all("if (quiet && sw", "if (true");
    swap_all("quiet ? chain_light(ctx, ctx->pc) : chain_quiet(ctx, ctx->pc)", "chain_light(ctx, ctx->pc)");
    swap_all("      if (!quiet && q == 2) sw = #SW#(ctx);\n      quiet = quiet || q == 2;\n", "");
    swap_all("%%", "%#");  // (its chains, resolved as the copy's)
    // The clock: every entry into the copies comes through a fast chain, which leaves the batch
    // empty with its limit 0 and the clock in g_sched.base and clk. Inside them the calls'
    // charges and folds and the fast chains move clk alone; g_sched.base takes it wherever control
    // leaves the copies (a hand-over to the step, the transfer at a run's end, a run whose epoch
    // moved, a chain to anything but a copy: see the chain resolution).
    swap_all("shard_hilo_start(ctx, ", "copy_hilo_start(ctx->muldiv_ready_cycle, clk, ");
    swap_all("shard_hilo_wait(ctx, ", "copy_hilo_wait(ctx->muldiv_ready_cycle, clk, ");
    swap_all("shard_hilo_wait_ready(ctx)", "clk = ctx->muldiv_ready_cycle");
    swap_all("shard_fold(", "clk += (");
    swap_all("const uint64_t now = g_sched.base + g_sched.pending + ", "const uint64_t now = clk + ");
    swap_all("chain_fast(d, lim, clk, now, ", "chain_fast_copy(d, clk, now, ");
    // A run's copy for entry from its own end chains only at that end, with the steps the chain
    // that entered it counted: the largest count since a quiet point already holds them.
    // So does a copy whose every chain in comes from a run that counts at least as many steps.
    auto since_of = [&](const Run& x) -> long {
      const std::string call = "chain_fast(d, lim, clk, now, ";
      const size_t at = x.code.find(call);
      return at == std::string::npos || at > x.code_end ? -1 : std::strtol(x.code.c_str() + at + call.size(), nullptr, 10);
    };
    bool covered = alone;
    if (!alone && since_of(run) >= 0) {
      covered = true;
      for (uint32_t y : run.loop)
        for (const Chain& ch : runs[y].chains)
          if (ch.target == a && since_of(runs[y]) < since_of(run)) covered = false;
    }
    if (covered) swap_all("chain_fast_copy(d, clk, now, ", "chain_fast_self(d, clk, now, ");
    swap_all("u);\n        ctx->pc = 0;\n", "u);\n");  // (left 0 by the chain that entered the copies)
    swap_all("shard_bail(ctx, ", "g_sched.base = clk;\n      shard_bail(ctx, ");
    swap_all("      ++shard_exit_counts[2];\n", "      ++shard_exit_counts[2];\n      g_sched.base = clk;\n");
    swap_all("#CK#", "    g_sched.base = clk;\n");
    for (size_t at = copy.find("    // store "); at != std::string::npos; at = copy.find("    // store ", at)) {
      const std::string x = copy.substr(at + 13, 8);
      const uint32_t sa = uint32_t(std::strtoul(x.c_str(), nullptr, 16));
      const uint32_t sop = word_at(r, sa) >> 26;
      const bool done = copy.compare(at + 21, 5, " done") == 0;
      std::string to;
      if (!done) {
        for (uint32_t y : run.loop)
          if (std::find(runs[y].page_sites.begin(), runs[y].page_sites.end(), sa) == runs[y].page_sites.end())
            runs[y].page_sites.push_back(sa);
        to = "    if (__builtin_expect((ea_" + x + (sop == 0x28 ? " & 0xFFFFF000u" : sop == 0x29 ? " & 0xFFFFF001u" : " & 0xFFFFF003u") + ") != pg_" + x + ", 0)) {\n";
      } else {
        // (hp_: the page's host address less its guest page, so that the page's stores go to
        // hp_ plus their guest address.)
        to = "    hp_" + x + " = (uintptr_t)g_mem.ram + (off_" + x + " & ~0xFFFu) - (ea_" + x + " & ~0xFFFu);\n";
        to += sop == 0x2B ? "    pg_" + x + " = (off_" + x + " >> 12) != (store_fast::kFixedWordOff >> 12) ? ea_" + x + " & 0xFFFFF000u : ~0u;\n    }\n"
                          : "    pg_" + x + " = ea_" + x + " & 0xFFFFF000u;\n    }\n";
        const std::string plain = "(g_mem.ram + off_" + x + "))->v", kept = "(hp_" + x + " + ea_" + x + "))->v";
        const size_t store = copy.find(plain, at);
        if (store != std::string::npos) copy.replace(store, plain.size(), kept);
      }
      copy.replace(at, copy.find('\n', at) + 1 - at, to);
      at += to.size();
    }
    s += kCopyBegin + hex8(*run.loop.begin());  // (the loop's mark: its lowest run)
    if (alone) {
      s += "S_" + hex8(a) + ": {\n    uint8_t* const cd = ctx->ld_countdown;\n    constexpr bool again = true";
      s += run.calls ? ", roomy = true;\n" : ";\n";
    } else {
      // Every chain into these copies asks for the margin of a run with calls (#RM), so it is
      // roomy there.
      s += "T_" + hex8(a) + ": {\n";
      if (run.calls) {
        const size_t at = copy.find("    roomy = (int64_t)");
        if (at != std::string::npos) copy.erase(at, copy.find('\n', at) + 1 - at);
        s += "    constexpr bool roomy = true;\n";
      }
    }
    s += copy + "  }\n";
    s += kCopyEnd;
    }
  }
}

// A loop's copies run in functions of their own, one per region: the copies of one innermost
// loop among their chains (a copy on no cycle is a region of its own). Inside such a function
// the guest registers, HI/LO and the multiplier's ready cycle live in its locals, and so do the
// body's own that its copies name (the clock, the deferred counters, the pages kept, the flags),
// and RAM's base and mask and the deadline, read once: nothing the copies run reads or writes
// them but their own text, and a function this small keeps them in the host's registers from one
// pass to the next. The function loads from the context what its copies use when the body calls
// it (XI_, with the copy to enter) and stores back what they wrote before it returns the way out
// it took (XO_), which the body then takes: whatever runs there (a step, a transfer, a safe
// point, a run's own entry, another region) finds the context as the words left it. (The
// load-delay words stay in the context: a hand-over to the step writes them.) The copies' text
// is marked by kCopyBegin with the loop's mark and kCopyEnd (add_loop_copies); the marks are
// dropped. Returns the functions' text, which goes before the body.
std::string split_copy_regions(std::string& body, const std::string& fn,
                               const std::vector<std::pair<std::string, std::string>>& page_names) {
  if (body.find(kCopyBegin) == std::string::npos) return "";
  // The context's fields kept so: (field, type, local). (Nothing a hand-over to the step, shard_bail,
  // writes is among them.)
  struct Field {
    const char* name;
    const char* type;
    const char* local;
  };
  static const Field kFields[] = {{"ctx->lo", "uint32_t", "r_lo"},
                                  {"ctx->hi", "uint32_t", "r_hi"},
                                  {"ctx->muldiv_ready_cycle", "uint64_t", "f_ready"}};
  constexpr size_t kFieldCount = sizeof kFields / sizeof kFields[0];
  struct Use {
    std::set<unsigned> read, written;  // written: also read
    bool field[kFieldCount] = {};
  };
  auto ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  // The field named at `at`, and the length of its name.
  auto field_at = [&](const std::string& t, size_t at, size_t* len) -> int {
    if (t.compare(at, 5, "ctx->") != 0) return -1;
    for (size_t i = 0; i < kFieldCount; ++i) {
      const size_t n = std::strlen(kFields[i].name);
      if (t.compare(at, n, kFields[i].name) == 0 && !ident(at + n < t.size() ? t[at + n] : ' ')) {
        *len = n;
        return int(i);
      }
    }
    return -1;
  };
  auto goto_at = [&](const std::string& t, size_t at) { return t.compare(at, 5, "goto ") == 0 && (at == 0 || !ident(t[at - 1])); };
  // The copies: label -> (loop mark, text range, chains to other copies); entries from outside.
  struct Copy {
    std::string mark;
    size_t from = 0, to = 0;
    std::set<std::string> succ;
  };
  std::map<std::string, Copy> copies;
  for (size_t b = body.find(kCopyBegin); b != std::string::npos; b = body.find(kCopyBegin, b + 1)) {
    Copy& c = copies[body.substr(b + 9, 10)];  // "S_XXXXXXXX" or "T_XXXXXXXX"
    c.mark = body.substr(b + 1, 8);
    c.from = b;
    c.to = body.find(kCopyEnd, b);
  }
  std::set<std::string> entries;  // copies entered from outside them
  {
    size_t at = 0;
    std::vector<std::pair<size_t, size_t>> ranges;
    for (auto& [l, c] : copies) ranges.push_back({c.from, c.to});
    std::sort(ranges.begin(), ranges.end());
    size_t ri = 0;
    for (at = body.find("goto ", 0); at != std::string::npos; at = body.find("goto ", at + 5)) {
      if (!goto_at(body, at)) continue;
      const std::string name = body.substr(at + 5, body.find(';', at) - at - 5);
      if (!copies.count(name)) continue;
      while (ri < ranges.size() && ranges[ri].second < at) ++ri;
      const bool in_copy = ri < ranges.size() && ranges[ri].first <= at && at < ranges[ri].second;
      if (!in_copy) entries.insert(name);
    }
  }
  for (auto& [l, c] : copies)
    for (size_t at = body.find("goto ", c.from); at != std::string::npos && at < c.to; at = body.find("goto ", at + 5)) {
      if (!goto_at(body, at)) continue;
      const std::string name = body.substr(at + 5, body.find(';', at) - at - 5);
      if (copies.count(name) && copies[name].mark == c.mark) c.succ.insert(name);
    }
  // Regions: the loops among the copies' chains, nested. Within a set of copies, every strongly
  // connected part with a cycle is a loop; its header is the copy most of the part's chains enter
  // (the lowest address on a tie), and the loops inside it are the cycles left once the chains
  // into the header are taken away. A copy's region is its innermost loop's header, or the copy
  // itself when it lies on no cycle.
  std::map<std::string, std::string> region_of;
  {
    std::function<void(const std::set<std::string>&, const std::string&)> nest =
        [&](const std::set<std::string>& nodes, const std::string& skip) {
          // Tarjan's strongly connected components over the chains inside nodes, less those into skip.
          std::map<std::string, int> index, low;
          std::set<std::string> on;
          std::vector<std::string> stack;
          std::vector<std::set<std::string>> parts;
          int next = 0;
          std::function<void(const std::string&)> visit = [&](const std::string& v) {
            index[v] = low[v] = next++;
            stack.push_back(v);
            on.insert(v);
            for (const std::string& w : copies[v].succ) {
              if (!nodes.count(w) || w == skip) continue;
              if (!index.count(w)) {
                visit(w);
                low[v] = std::min(low[v], low[w]);
              } else if (on.count(w)) {
                low[v] = std::min(low[v], index[w]);
              }
            }
            if (low[v] == index[v]) {
              std::set<std::string> part;
              for (;;) {
                const std::string w = stack.back();
                stack.pop_back();
                on.erase(w);
                part.insert(w);
                if (w == v) break;
              }
              parts.push_back(std::move(part));
            }
          };
          for (const std::string& v : nodes)
            if (!index.count(v)) visit(v);
          for (const std::set<std::string>& part : parts) {
            const std::string& only = *part.begin();
            const bool cycle = part.size() > 1 || (copies[only].succ.count(only) && only != skip);
            if (!cycle) continue;
            std::string header;
            size_t best = 0;
            for (const std::string& h : part) {
              size_t in = 0;
              for (const std::string& u : part) in += copies[u].succ.count(h) && !(u == h && h == skip);
              if (header.empty() || in > best || (in == best && h.substr(2) < header.substr(2))) {
                header = h;
                best = in;
              }
            }
            for (const std::string& v : part) region_of[v] = header;
            nest(part, header);
          }
        };
    std::map<std::string, std::set<std::string>> by_mark;
    for (auto& [l, c] : copies) {
      by_mark[c.mark].insert(l);
      region_of[l] = l;
    }
    for (auto& [mark, nodes] : by_mark) nest(nodes, "");
  }
  std::map<std::string, Use> regions;
  for (auto& [l, c] : copies) {
    Use& u = regions[region_of[l]];
    for (size_t at = c.from; at < c.to; ++at) {
      size_t n = 0;
      if (body.compare(at, 9, "ctx->gpr[") == 0) {
        const size_t close = body.find(']', at);
        const unsigned r = unsigned(std::strtoul(body.c_str() + at + 9, nullptr, 10));
        if (!r) continue;
        u.read.insert(r);
        if (body.compare(close + 1, 3, " = ") == 0) u.written.insert(r);
      } else if (const int f = field_at(body, at, &n); f >= 0) {
        u.field[f] = true;
      }
    }
  }
  // The body's locals, which a region function takes in and hands back (State_).
  struct Local {
    std::string type, name;
  };
  std::vector<Local> locals = {{"uint32_t", "pc"},   {"uint32_t", "next"},   {"Deferred", "d"},     {"uint32_t", "lim"},
                               {"bool", "quiet"},    {"bool", "sw"},         {"bool", "roomy"},     {"bool", "again"},
                               {"bool", "cd_clear"}, {"uint64_t", "clk"},    {"uint64_t", "ep"}};
  for (const auto& [type, name] : page_names) locals.push_back({type, name});
  auto store_fields = [&](const Use& u) {
    std::string t;
    for (size_t i = 0; i < kFieldCount; ++i)
      if (u.field[i]) t += std::string("  ") + kFields[i].name + " = " + kFields[i].local + ";\n";
    return t;
  };
  // Each region's text: its copies, their ways out numbered.
  struct Region {
    std::string text;
    std::vector<std::string> ins;              // copies entered from the body, by number
    std::map<std::string, int> outs;           // way out -> number
  };
  std::map<std::string, Region> parts;
  std::string out;  // the body without the copies
  out.reserve(body.size());
  std::set<std::string> entered;  // copies the body enters (XI_ stubs)
  std::string inside;             // the region whose copy the text is in, or empty
  std::string* to = &out;
  for (size_t at = 0; at < body.size();) {
    const char c = body[at];
    if (c == kCopyBegin[0]) {
      inside = region_of[body.substr(at + 9, 10)];
      to = &parts[inside].text;
      at += 9;
      continue;
    }
    if (c == kCopyEnd[0]) {
      inside.clear();
      to = &out;
      ++at;
      continue;
    }
    if (goto_at(body, at)) {
      const size_t semi = body.find(';', at);
      const std::string name = body.substr(at + 5, semi - at - 5);
      const auto own = region_of.find(name);
      if (!inside.empty() && (own == region_of.end() || own->second != inside)) {
        Region& rg = parts[inside];
        const int k = rg.outs.emplace(name, int(rg.outs.size())).first->second;
        *to += "goto XO_" + std::to_string(k) + ";";
        if (own != region_of.end()) entered.insert(name);
      } else if (inside.empty() && own != region_of.end()) {
        entered.insert(name);
        *to += "goto XI_" + name + ";";
      } else {
        *to += body.substr(at, semi + 1 - at);
      }
      at = semi + 1;
      continue;
    }
    if (!inside.empty()) {
      if (body.compare(at, 9, "ctx->gpr[") == 0) {
        const size_t close = body.find(']', at);
        const unsigned r = unsigned(std::strtoul(body.c_str() + at + 9, nullptr, 10));
        *to += r == 0 ? "0u" : "r" + std::to_string(r);
        at = close + 1;
        continue;
      }
      size_t n = 0;
      if (const int f = field_at(body, at, &n); f >= 0) {
        *to += kFields[f].local;
        at += n;
        continue;
      }
    }
    *to += c;
    ++at;
  }
  for (const std::string& x : entered) {
    std::vector<std::string>& ins = parts[region_of[x]].ins;
    if (std::find(ins.begin(), ins.end(), x) == ins.end()) ins.push_back(x);
  }
  std::string fns = "struct State_" + fn + " {\n";
  for (const Local& l : locals) fns += "  " + l.type + " " + l.name + ";\n";
  fns += "};\n\n";
  std::string stubs = "  return;\n";
  for (auto& [id, rg] : parts) {
    const Use& u = regions[id];
    const std::string name = "region_" + fn + "_" + id;
    std::string f = "[[gnu::noinline]] static int " + name + "(CpuContext* ctx, State_" + fn + "& st, int entry) {\n";
    f += "  GuestReg* const gpr = (GuestReg*)ctx->gpr;\n  (void)gpr;\n";
    // (Only the body's locals its copies name: the others stay in st as the body left them.)
    std::vector<Local> own;
    for (const Local& l : locals) {
      bool named = false;
      for (size_t at = rg.text.find(l.name); at != std::string::npos && !named; at = rg.text.find(l.name, at + 1)) {
        const size_t end = at + l.name.size();
        named = (at == 0 || !ident(rg.text[at - 1])) && (end >= rg.text.size() || !ident(rg.text[end]));
      }
      if (named) own.push_back(l);
    }
    std::string give_back, hand_in, take_back;
    for (const Local& l : own) {
      f += "  " + l.type + " " + l.name + " = st." + l.name + ";\n";
      give_back += "  st." + l.name + " = " + l.name + ";\n";
      hand_in += "  st." + l.name + " = " + l.name + ";\n";
      take_back += "  " + l.name + " = st." + l.name + ";\n";
    }
    for (unsigned r : u.read) f += "  uint32_t r" + std::to_string(r) + " = ctx->gpr[" + std::to_string(r) + "];\n";
    for (size_t i = 0; i < kFieldCount; ++i)
      if (u.field[i]) f += std::string("  ") + kFields[i].type + " " + kFields[i].local + " = " + kFields[i].name + ";\n";
    // RAM's base and mask and the next deadline stay as they are while the copies run (they
    // call nothing that moves them): read once here, they take no load chain per run.
    std::string& text = rg.text;
    for (const auto& [from, local] : std::initializer_list<std::pair<const char*, const char*>>{
             {"g_mem.ram_mask", "ram_mask_"}, {"g_mem.ram", "ram_"}, {"g_sched.deadline", "deadline_"}}) {
      const std::string fr = from;
      bool used = false;
      for (size_t at = text.find(fr); at != std::string::npos; at = text.find(fr, at)) {
        const char after = at + fr.size() < text.size() ? text[at + fr.size()] : ' ';
        if (std::isalnum(static_cast<unsigned char>(after)) || after == '_') {
          at += fr.size();
          continue;
        }
        text.replace(at, fr.size(), local);
        at += std::strlen(local);
        used = true;
      }
      if (used) f += std::string("  const auto ") + local + " = " + from + ";\n";
    }
    f += "  switch (entry) {\n";
    for (size_t i = 0; i < rg.ins.size(); ++i) f += "    case " + std::to_string(i) + ": goto " + rg.ins[i] + ";\n";
    f += "    default: break;\n  }\n  return -1;\n" + rg.text;
    std::vector<std::string> by_number(rg.outs.size());
    for (auto& [key, k] : rg.outs) by_number[size_t(k)] = key;
    for (size_t k = 0; k < by_number.size(); ++k) {
      f += "XO_" + std::to_string(k) + ":\n";
      for (unsigned r : u.written) f += "  ctx->gpr[" + std::to_string(r) + "] = r" + std::to_string(r) + ";\n";
      f += store_fields(u);
      f += give_back + "  return " + std::to_string(k) + ";\n";
    }
    f += "}\n\n";
    fns += f;
    for (size_t i = 0; i < rg.ins.size(); ++i) {
      stubs += "XI_" + rg.ins[i] + ": {\n  State_" + fn + " st;\n" + hand_in + "  const int k = " + name + "(ctx, st, " +
               std::to_string(i) + ");\n" + take_back + "  switch (k) {\n";
      for (size_t k = 0; k < by_number.size(); ++k) {
        const std::string& target = by_number[k];
        stubs += "    case " + std::to_string(k) + ": goto " + (region_of.count(target) ? "XI_" : "") + target + ";\n";
      }
      stubs += "    default: return;\n  }\n  }\n";
    }
  }
  const size_t close = out.rfind('}');
  out.insert(close, stubs);
  body.swap(out);
  return fns;
}

}  // namespace

std::vector<std::string> emit_shard_sources(const CaptureRecord& r, const std::vector<Function>& functions,
                                            unsigned parts, size_t unit_bytes) {
  if (parts == 0) parts = 1;
  if (parts > functions.size()) parts = unsigned(functions.empty() ? 1 : functions.size());
  std::string head =
      "// Generated by the shard generator; do not edit.\n"
      // (The vectoriser packs a run's register words into vector lanes and back, which costs
      // more than it saves in this code.)
      "#pragma GCC optimize(\"no-tree-vectorize\")\n#include \"core/interp_exec.h\"\n"
      "#include \"core/interp_block.h\"\n\nusing namespace interp_x;\n\nextern uint32_t native_bail_pending;\n"
      "int shard_finish_call(CpuContext* ctx, uint32_t ret, uint32_t sp, uint32_t* next);\n"
      "extern uint64_t shard_exit_counts[4];\n"
      // Set by a piece of a body cut in pieces when a transfer leaves it for another piece.
      "[[gnu::visibility(\"hidden\")]] inline int shard_cross = 0;\n\n";
  // A body reads and writes the guest registers as these words: the compiler reaches a bit-field
  // only through its record, so it knows a register write changes no host global (the clock, the
  // memory map, the counters) and keeps those in registers across it. Everything else that reads
  // the registers is a call.
  head += "struct GuestReg { uint32_t v : 32; };\n\n";
  // A run's RAM and countdown stores go through these words, for the same reason: every other
  // reader of those bytes reads them as bytes or is a call.
  head += "struct StoreW8 { uint8_t v : 8; };\nstruct StoreW16 { uint16_t v : 16; };\nstruct StoreW32 { uint32_t v : 32; };\n\n";
  // The switches the step consults for the words a run takes: while any is on, the step runs.
  head += "static inline bool plain_ok() {\n  return (g_interp.soft_load.active | memory_hook_count | "
          "mod_immediate_active | draw_distance_active | sched_probe_flag | interp_ws_sites_active | "
          "interp_pgxp_enabled) == 0;\n}\n\n";
  // The safe point of a direct transfer inside a body, when it is the quiet one: the same
  // changes as interp_settle_transfer makes then (true), else none (false; the transfer takes
  // the full path).
  head += "#include \"clock/safe_point_quiet.h\"\n\n"
          "static inline int chain_quiet(CpuContext* ctx, uint32_t t) {\n"
          "  if (dispatch_return_mismatch | g_irq_delivery.handler_active) return 0;\n"
          "  if (sched_at_last_check(t)) return 1;\n"
          "  if (ctx->cop0[kCop0Status] & 1u) return 0;\n"
          "  const uint64_t since = g_interp.step_count - g_interp.safe_point_mark;\n"
          "  if (!sched_safe_point_quiet(ctx)) return 0;\n"
          "  if (since > g_dispatch_stats.max_steps_between_safe_points) g_dispatch_stats.max_steps_between_safe_points = since;\n"
          "  interp_resume_pc = 0;\n  interp_safe_point_reason = 0;\n  g_interp.safe_point_mark = g_interp.step_count;\n"
          "  return 2;\n}\n\n";
  // The same after a quiet safe point of this body with only runs since (chain_quiet answered 2
  // and no step or transfer came between): runs change nothing its tests read but the clock
  // (their calls stay short of the deadline), so only the clock is tested again.
  head += "static inline int chain_light(CpuContext* ctx, uint32_t t) {\n"
          "  if (sched_at_last_check(t)) return 1;\n"
          "  if (g_sched.base + g_sched.pending >= g_sched.deadline) {\n    ++shard_exit_counts[3];\n    return 0;\n  }\n"
          "  const uint64_t since = g_interp.step_count - g_interp.safe_point_mark;\n"
          "  g_sched.base += g_sched.pending;\n  g_sched.pending = 0;\n  g_sched.pending_limit = 0;\n"
          "  ++g_irq_delivery.stats.q_nothing;\n"
          "  if (since > g_dispatch_stats.max_steps_between_safe_points) g_dispatch_stats.max_steps_between_safe_points = since;\n"
          "  interp_resume_pc = 0;\n  interp_safe_point_reason = 0;\n  g_interp.safe_point_mark = g_interp.step_count;\n"
          "  return 2;\n}\n\n";
  // The counters a body's runs keep in locals until control leaves the runs (a step, a transfer,
  // a hand-over, a safe point of the full kind): the instructions run (the interpreter's step count
  // and the dispatcher's), the plain stores and the last one's address, and the quiet safe points
  // of fast chains (max_since: the most steps between two), and the branch record of the last
  // run's end (slot: 0 none, 1 plus its taken flag with slot_target, or 3 plus an entry of the
  // unit's table of fast chains' records, which the unit's end defines). Nothing a run or a
  // fast chain runs reads them. sq holds the instructions up to the last quiet point in bits 0-20
  // (the interpreter's safe-point mark), the plain stores in bits 21-41 and the quiet points in
  // bits 42-63, so that a run's end and its fast chain add them at once; tail, the instructions
  // after the last quiet point (added only on the way to a flush). A stretch of runs between two
  // flushes ends at the next deadline, at most 16,384 cycles ahead: each count stays below 2^15.
  head += "struct Deferred {\n  uint64_t sq = 0;\n  uint32_t tail = 0, slot = 0, store_pc = 0, max_since = 0, slot_target = 0;\n};\n"
          "[[gnu::noinline]] static void flush_counters(Deferred d);\n"
          // (Out of line: every step's label flushes, mostly with nothing to store. The counters
          // go by value, so that no address of them escapes and they can stay in registers.)
          "[[gnu::always_inline]] static inline void flush(Deferred& d) {\n"
          "  if ((d.sq | d.tail | d.slot) != 0) {\n    flush_counters(d);\n    d = Deferred{};\n  }\n}\n\n";
  // Whether the countdowns of registers 0-31 are all 0 (a run entered through its guard).
  head += "static inline bool countdowns_clear(const CpuContext* ctx) {\n"
          "  uint64_t q[4];\n  __builtin_memcpy(q, ctx->ld_countdown, 32);\n  return (q[0] | q[1] | q[2] | q[3]) == 0;\n}\n\n";
  // A run's first charge: batch_add, whose opening limit is lim, 64 or, for a run its guard let in
  // near the deadline (batch_near), the cycles left to it, as the step's first charge on an empty
  // batch sets it then.
  head += "static inline void batch_first(uint32_t n, uint32_t lim) {\n"
          "  if (guest_call_depth == 0 && g_sched.pending == 0) g_sched.pending_limit = lim;\n  g_sched.pending += n;\n}\n\n";
  // Plain charging, an empty batch and the deadline ahead of the clock by more than n but no more
  // than 63 cycles: the step's n charges would each find room (the first opens the batch with the
  // room as its limit) and run no event.
  head += "static inline bool batch_near(uint32_t n) {\n"
          "  if (((g_cycle_scale.factor ^ 0x10000u) | g_sched.conservative | sched_probe_flag | g_sched.in_catch_up |\n"
          "       guest_call_depth | g_sched.pending) != 0 || g_sched.block_counter != nullptr)\n    return false;\n"
          "  return g_sched.deadline > g_sched.base && n < g_sched.deadline - g_sched.base;\n}\n\n";
  // batch_add(n) on an empty batch.
  head += "static inline void batch_open(uint32_t n) {\n"
          "  if (guest_call_depth == 0) g_sched.pending_limit = 64;\n  g_sched.pending = n;\n}\n\n";
  // chain_light's changes on the fast chain (the clock not at the last check, the deadline ahead
  // of now, resume latch and reason already 0); the steps since the last safe point are the
  // chaining run's, which a chain entered, and are counted here with the quiet point. The chain
  // also hands the clock to a loop's copies as clk.
  head += "static inline void chain_fast(Deferred& d, uint32_t& lim, uint64_t& clk, uint64_t now, uint32_t since) {\n"
          "  g_sched.base = now;\n  g_sched.pending = 0;\n  g_sched.pending_limit = 0;\n  clk = now;\n"
          "  lim = 64;\n  d.sq += since + (1ull << 42);\n  if (since > d.max_since) d.max_since = since;\n}\n"
          // (In the copies the batch stays empty with its limit 0 and lim at 64 from the chain that
          // entered them: only the clock moves, in clk.)
          "static inline void chain_fast_copy(Deferred& d, uint64_t& clk, uint64_t now, uint32_t since) {\n"
          "  clk = now;\n"
          "  d.sq += since + (1ull << 42);\n  if (since > d.max_since) d.max_since = since;\n}\n"
          "static inline void chain_fast_self(Deferred& d, uint64_t& clk, uint64_t now, uint32_t since) {\n"
          "  clk = now;\n  d.sq += since + (1ull << 42);\n}\n\n";
  // The multiplier's early-out (mult_cost_unsigned; a signed operand counts complemented when
  // negative), inline: up to 11 significant bits 7 cycles, up to 20 bits 10, wider 14.
  // By the leading zeros (21 at most), one table load in place of two compares. (stall_after
  // assumes these three latencies.)
  head += "static const uint8_t kShardMultCost[32] = {14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 10, 10, 10, 10,\n"
          "                                          10, 10, 10, 10, 10, 7};\n"
          "static inline uint32_t shard_mult_cost(uint32_t x) {\n"
          "  return kShardMultCost[(uint32_t)__builtin_clz(x | 0x400u)];\n}\n\n";
  // block_hilo_start and block_hilo_wait as a run makes them: its guard found plain charging
  // with no block counter, and the call's test found the fold and the multiplier's ready cycle
  // short of the deadline, so the fold and the stall only move the clock. The stall would use up
  // the consumed slot's countdown, which the generator takes a HI/LO read only at 0 (emit_run):
  // it stays 0.
  // The cycles c before the call are charged first: batch_add then the fold leave the same clock
  // whatever limit the charge would open the batch with, as the fold clears it.
  head += "static inline void shard_fold(uint32_t c) {\n"
          "  g_sched.base += g_sched.pending + c;\n  g_sched.pending = 0;\n  g_sched.pending_limit = 0;\n}\n"
          "static inline uint64_t hilo_stall(CpuContext* ctx, uint64_t now) {\n"
          "  if (now >= ctx->muldiv_ready_cycle) return now;\n"
          "  const uint64_t stall = ctx->muldiv_ready_cycle - now;\n"
          "  if (stall == 1) {\n    ctx->muldiv_ready_cycle = now;\n    return now;\n  }\n"
          "  return now + stall;\n}\n"
          "static inline void shard_hilo_start(CpuContext* ctx, uint32_t c, uint32_t latency) {\n"
          "  shard_fold(c);\n  ctx->muldiv_ready_cycle = g_sched.base + latency;\n}\n"
          "static inline void shard_hilo_wait(CpuContext* ctx, uint32_t c) {\n"
          "  shard_fold(c);\n  g_sched.base = hilo_stall(ctx, g_sched.base);\n}\n"
          // A read that stalls to the ready cycle of a start in the same run (the batch stays
          // empty from the start's fold to here).
          "static inline void shard_hilo_wait_ready(CpuContext* ctx) {\n  g_sched.base = ctx->muldiv_ready_cycle;\n}\n\n";
  // The same in a loop's copies, whose clock is the local clk (see add_loop_copies).
  // (ready: the multiplier's ready cycle, which the copies keep in a local.)
  head += "static inline void copy_hilo_start(uint64_t& ready, uint64_t& clk, uint32_t c, uint32_t latency) {\n"
          "  clk += c;\n  ready = clk + latency;\n}\n"
          "static inline void copy_hilo_wait(uint64_t& ready, uint64_t& clk, uint32_t c) {\n"
          "  const uint64_t now = clk + c;\n  if (now >= ready) {\n    clk = now;\n  } else if (ready - now == 1) {\n"
          "    ready = now;\n    clk = now;\n  } else {\n    clk = ready;\n  }\n}\n\n";
  head += "[[gnu::noinline, gnu::cold]] static void shard_bail(CpuContext* ctx, int why, uint32_t lat0, const uint8_t* w,\n"
          "                                                 int n, int idx, int pend, int lat, int prev, uint32_t cycles,\n"
          "                                                 uint32_t steps, uint32_t stores, uint32_t store_pc) {\n"
          "  ++shard_exit_counts[why];\n"
          "  for (int i = 0; i < n; ++i) ctx->ld_countdown[w[2 * i]] = w[2 * i + 1] == 255 ? (uint8_t)lat0 : w[2 * i + 1];\n"
          "  if (idx >= 0) ctx->ld_index = (uint8_t)idx;\n  ctx->ld_pending = (uint8_t)pend;\n"
          "  if (lat >= 0) ctx->ld_latency = (uint32_t)lat;\n  if (prev >= 0) ctx->ld_prev = (uint8_t)prev;\n"
          "  if (cycles) {\n    if (guest_call_depth == 0 && g_sched.pending == 0) {\n"
          "      const uint64_t room = g_sched.deadline - g_sched.base;\n      g_sched.pending_limit = room > 63 ? 64u : (uint32_t)room;\n    }\n"
          "    g_sched.pending += cycles;\n  }\n"
          "  g_interp.step_count += steps;\n  g_dispatch_stats.insns_run += steps;\n"
          "  if (stores) {\n    g_bus_counters.stores += stores;\n    guest_store_pc = store_pc;\n  }\n}\n\n";
  // Each unit's branch records of fast chains (target, taken): "#ST" markers resolve to 3 plus
  // their index.
  // Functions merged over shared code (merge_shared_code) have equal words: one body each, and a
  // thin export per entry that names its own address as the resume point.
  std::map<std::pair<uint32_t, size_t>, std::vector<uint32_t>> bodies;
  std::vector<const Function*> order;
  for (const Function& f : functions) {
    auto& entries = bodies[{f.words.front(), f.words.size()}];
    if (entries.empty()) order.push_back(&f);
    entries.push_back(f.address);
  }
  // One body's text (its switch tests, its loop copies' functions, the body): the whole body, or
  // the piece of it that holds the labels of the words in piece (then a hidden function the
  // body's dispatcher calls, named by pid).
  auto emit_body = [&](const Function& f, const std::set<uint32_t>* piece, const std::string& pid) -> std::string {
    std::string s;
    auto in_fn = [&](uint32_t a) { return std::binary_search(f.words.begin(), f.words.end(), a); };
    // The words whose labels this piece holds (all of them when the body is whole).
    auto in_piece = [&](uint32_t a) { return !piece || piece->count(a) != 0; };
    // Run starts: the entry, branch targets, the words after a branch's slot and after a call,
    // the word after each word the step takes and the second word after a multiply, divide or
    // HI/LO read.
    std::set<uint32_t> starts{f.address};
    for (uint32_t a : f.words) {
      const uint32_t w = word_at(r, a), op = w >> 26;
      const Kind k = kind_of(a, w);
      if (op == 0x01 || (op >= 0x04 && op <= 0x07)) starts.insert(a + 4 + (uint32_t(int32_t(int16_t(w & 0xFFFF))) << 2));
      if (op == 0x02) starts.insert(((a + 4) & 0xF0000000u) | ((w & 0x3FFFFFF) << 2));
      if (is_transfer(w)) starts.insert(a + 8);
      else if (k == Kind::kSlow) starts.insert(a + 4);
      // A run that finds no batch room after a multiply or HI/LO read hands the next word to the
      // step; a run two words after the call takes over again once that step has opened a batch.
      else if (k == Kind::kMulDiv || k == Kind::kHiLo) starts.insert(a + 8);
    }
    // In a short loop a load that the run hands to the step (a device register polled until it
    // changes) would take the rest of the pass through the step with it: each word from the
    // second after such a load to the loop's branch starts a run of its own, and the steps go on
    // into the first of them whose guard holds (a word that waits for the load's value is the
    // step's, the words after it are the run's again).
    // A load whose base register the loop moves (a walk over a buffer, a list) reads RAM at
    // each pass, not one register: its loop keeps whole runs (each word a run start of its own
    // costs a loop that copies or sums bytes several times its interpreted time).
    for (uint32_t a : f.words) {
      const uint32_t w = word_at(r, a), op = w >> 26;
      if (op != 0x01 && (op < 0x04 || op > 0x07)) continue;
      const uint32_t target = a + 4 + (uint32_t(int32_t(int16_t(w & 0xFFFF))) << 2);
      if (target > a || a - target > kShortLoopBytes) continue;
      for (uint32_t x = target; x < a; x += 4) {
        const uint32_t lw = word_at(r, x);
        const Kind k = kind_of(x, lw);
        if (k != Kind::kLoad && k != Kind::kLoad8) continue;
        bool walks = false;
        for (uint32_t y = target; y <= a + 4 && !walks; y += 4) walks = writes_gpr(word_at(r, y), (lw >> 21) & 31);
        if (walks) continue;
        for (uint32_t y = x + 8; y <= a; y += 4)
          if (!is_transfer(word_at(r, y - 4))) starts.insert(y);
      }
    }
    std::map<uint32_t, Run> runs;
    static const bool steps_only = [] {
      const char* v = std::getenv("PSX_SHARDGEN_STEPS_ONLY");  // every word through the step (diagnosis)
      return v && v[0] == '1';
    }();
    if (!steps_only)
    for (uint32_t a : starts) {
      if (!in_fn(a) || !in_piece(a)) continue;
      Run run = emit_run(r, f, a);
      if (!run.code.empty()) runs[a] = std::move(run);
    }
    add_loop_copies(r, runs);
    auto label = [&](uint32_t a) {
      char h[16];
      std::snprintf(h, sizeof h, "%c_%08X", runs.count(a) ? 'F' : 'L', a);
      return std::string(h);
    };
    std::string labels;
    for (uint32_t a : f.words)
      if (in_piece(a)) labels += "    case 0x" + [&] {
      char h[12];
      std::snprintf(h, sizeof h, "%08X", a);
      return std::string(h);
    }() + "u: goto " + label(a) + ";\n";
    // Every switch test of the body's runs, made when a quiet safe point begins a stretch of runs
    // (sw; runs change none of them): the fast chains then make none.
    uint32_t all_switches = 0;
    for (auto& [a, run] : runs) all_switches |= run.switches;
    s += "static inline bool sw_" + pid + "(CpuContext* ctx) {\n";
    s += "  (void)ctx;\n  return !(0" + switch_tests(all_switches) + ");\n}\n\n";
    std::string page_locals;
    std::set<uint32_t> page_sites;
    for (auto& [a, run] : runs) page_sites.insert(run.page_sites.begin(), run.page_sites.end());
    for (uint32_t x : page_sites) page_locals += "  uint32_t pg_" + hex8(x) + " = ~0u;\n  uintptr_t hp_" + hex8(x) + " = 0;\n";
    const size_t body_at = s.size();
    s += piece ? "[[gnu::flatten, gnu::visibility(\"hidden\")]] void body_" + pid + "(CpuContext* ctx) {\n"
               : "[[gnu::flatten]] static void body_" + pid + "(CpuContext* ctx) {\n";
    s += "  GuestReg* const gpr = (GuestReg*)ctx->gpr;\n";
    // quiet: a quiet safe point of this body passed and only runs came since (see chain_light).
    s += "  uint32_t pc = ctx->pc;\n  uint32_t next;\n  Deferred d;\n  uint32_t lim = 64;\n  (void)lim;\n  bool quiet = false, sw = false, roomy = false, again = false, cd_clear = false;\n  uint64_t clk = 0, ep = 0;\n  (void)clk;\n  (void)ep;\n  (void)roomy;\n  (void)again;\n  (void)cd_clear;\n" + page_locals + "  ctx->pc = 0;\n  switch (pc) {\n" + labels;
    s += "    default: goto " + label(f.address) + ";\n  }\n";
    // A jump through a register (a return above all) always leaves the body, whatever it reaches:
    // the caller's return check and safe point see it as the interpreter would.
    s += "leave: {\n    flush(d);\n    uint32_t t;\n    if (interp_settle_transfer(ctx, &t)) ctx->pc = t;\n    return;\n  }\n";
    // A raised bail word (a comparison's native half that can no longer agree) unwinds here.
    s += "transfer: {\n    flush(d);\n    uint32_t t;\n    quiet = false;\n    if (native_bail_pending) return;\n"
         "    if (!interp_settle_transfer(ctx, &t)) return;\n    ctx->pc = 0;\n"
         "    pc = t;\n  }\nredispatch:\n  flush(d);\n  switch (pc) {\n" + labels +
         (piece ? "    default:\n      if (part_of_" + hex8(f.words.front()) + "(pc) >= 0) goto cross_out;\n" : "    default:\n") +
         "      ctx->pc = pc;\n      return;\n  }\n";
    // A transfer to a word of another piece of the body: that piece takes it from the context.
    if (piece) s += "cross_out: {\n    flush(d);\n    ctx->pc = pc;\n    shard_cross = 1;\n    return;\n  }\n";
    // The steps, in address order (a step falls through to the next word's step).
    for (uint32_t a : f.words) {
      if (!in_piece(a)) continue;
      const uint32_t w = word_at(r, a), op = w >> 26;
      add_word(s, "L_%08X:\n  flush(d);\n  quiet = false;\n  ++g_interp.step_count;\n  ++g_dispatch_stats.insns_run;\n", a);
      if (op == 0 && (w & 63) == 8) {
        add_word(s, "  if (interp_step(ctx, 0x%08Xu, 0x%08Xu, &next)) goto leave;\n", a, w);
      } else if (links_ra(w) && in_record(r, a + 4) && !slot_writes(word_at(r, a + 4), 29)) {
        // A call whose callee went elsewhere (a tail jump into the kernel, an interrupt at its
        // first word) is finished from there before the body goes on at its return address, as
        // the interpreter's call is: leaving the body here would hand its caller a return with
        // this body's own ra and sp (see shard_finish_call).
        s += "  {\n    const uint32_t sp_call = ctx->gpr[29];\n    if (interp_step(ctx, 0x" + hex8(a) + "u, 0x" + hex8(w) +
             "u, &next)) {\n      const int f = shard_finish_call(ctx, 0x" + hex8(a + 8) +
             "u, sp_call, &next);\n      if (f < 0) goto transfer;\n      if (f > 0) return;\n    }\n  }\n";
      } else {
        add_word(s, "  if (interp_step(ctx, 0x%08Xu, 0x%08Xu, &next)) goto transfer;\n", a, w);
      }
      if (op == 0x03 || (op == 0 && (w & 63) == 9) || !in_fn(a + 4) || !in_piece(a + 4)) {
        // A call that returned goes on at its return address; so does a step whose successor
        // is not the next word of the function.
        s += "  pc = next;\n  goto redispatch;\n";
      } else if (runs.count(a + 4)) {
        add_word(s, "  goto F_%08X;\n", a + 4);
      }
    }
    // A chained transfer's "@@address@@" names the word's label: its run, or its step.
    // A run whose switch tests are among the chaining run's enters past them.
    for (auto& [a, run] : runs) {
      std::string& code = run.code;
      for (size_t at = code.find("#RM"); at != std::string::npos; at = code.find("#RM", at)) {
        const size_t first = std::strtoul(code.substr(at + 3, 4).c_str(), nullptr, 10);
        const unsigned n = unsigned(code[at + 7] - '0');
        uint32_t room = uint32_t(std::strtoul(code.substr(at + 9, 6).c_str(), nullptr, 10));
        for (size_t i = first; i < first + n; ++i) {
          const uint32_t t = run.chains[i].target;
          if (t != run.start && run.loop.count(t) && runs[t].calls) room = std::max(room, runs[t].margin);
        }
        const std::string v = std::to_string(room);
        code.replace(at, 16, v);
        at += v.size();
      }
      for (size_t at = code.find("@@"); at != std::string::npos; at = code.find("@@", at)) {
        const uint32_t target = uint32_t(std::strtoul(code.substr(at + 2, 8).c_str(), nullptr, 16));
        const auto t = runs.find(target);
        const bool inside = t != runs.end() && (t->second.switches & ~run.switches) == 0;
        code.replace(at, 12, inside ? "C_" + hex8(target) : label(target));
      }
      for (size_t at = code.find("#SW#"); at != std::string::npos; at = code.find("#SW#", at))
        code.replace(at, 4, "sw_" + pid);
      for (size_t at = code.find("#CK#"); at != std::string::npos; at = code.find("#CK#", at)) code.erase(at, 4);
      // A fast chain "%%NNNN%%": the target's load-delay guard as far as this run's model leaves
      // it open.
      for (size_t at = code.find_first_of('%'); at != std::string::npos; at = code.find_first_of('%', at)) {
        if (code.compare(at, 2, "%%") != 0 && code.compare(at, 2, "%#") != 0) {
          ++at;
          continue;
        }
        const Chain& ch = run.chains[std::strtoul(code.substr(at + 2, 4).c_str(), nullptr, 10)];
        const auto t = runs.find(ch.target);
        // (A chain of a copy to anything but a copy hands the clock over first.)
        const std::string out = code.compare(at, 2, "%#") == 0 ? "g_sched.base = clk; " : "";
        std::string g;
        if (t == runs.end()) {
          g = out + "goto " + label(ch.target) + ";";
        } else {
          const LoadDelayModel& m = ch.after;
          const std::string fail = "L_" + hex8(ch.target);
          std::string tests, unwritten;  // (the body's switch tests were made when quiet began)
          bool never = m.pend != 32 || !m.ok;
          auto need_zero = [&](int r) {
            const int v = m.cd[r];
            if (v > 0) never = true;
            else if (v == LoadDelayModel::kUnwritten && r < 32) unwritten += " || cd[" + std::to_string(r) + "] != 0";
            else if (v < 0) tests += " || cd[" + std::to_string(r) + "] != 0";  // the entry latency
          };
          if (m.idx >= 0) need_zero(m.idx);
          for (int q = 0; q < 33; ++q)
            if (t->second.guard[q]) need_zero(q);
          // (Into the loop's copies: from the run itself, forgetting the loop's pages.)
          const bool into_copy = run.loop.count(ch.target) != 0;
          std::string go = (!into_copy ? "goto E_" : ch.target == run.start ? "goto S_" : "goto T_") + hex8(ch.target) + ";";
          if (into_copy && code.compare(at, 2, "%%") == 0)
            for (uint32_t x : run.page_sites) go = "pg_" + hex8(x) + " = ~0u; " + go;
          // (ep: the fetch epoch, which moves only outside the copies.)
          if (into_copy && code.compare(at, 2, "%%") == 0) go = "ep = g_fetch_epoch; " + go;
          // (A countdown this run did not write is 0 while cd_clear holds.)
          if (!unwritten.empty()) tests += " || (!cd_clear && (0" + unwritten + "))";
          if (!into_copy) go = out + go;
          if (never) g = out + "goto " + fail + ";";
          else if (tests.empty()) g = go;
          else g = "if (0" + tests + ") {\n          " + out + "goto " + fail + ";\n        }\n        " + go;
        }
        code.replace(at, 8, g);
      }
      s += code;
    }
    if (piece) {
      // Every goto to a label another piece holds leaves through cross_out with its address.
      auto label_at = [&](size_t at) {  // "X_HHHHHHHH" at at
        if (at + 10 > s.size() || !std::isupper(static_cast<unsigned char>(s[at])) || s[at + 1] != '_') return false;
        for (size_t i = at + 2; i < at + 10; ++i)
          if (!std::isdigit(static_cast<unsigned char>(s[i])) && (s[i] < 'A' || s[i] > 'F')) return false;
        return true;
      };
      // (A loop copy's label follows its copy mark, kCopyBegin and eight hex digits.)
      auto after_copy_mark = [&](size_t label) { return label >= 9 && s[label - 9] == kCopyBegin[0]; };
      std::set<std::string> defined;
      for (size_t at = s.find(':', body_at); at != std::string::npos; at = s.find(':', at + 1))
        if (at >= body_at + 10 && label_at(at - 10) && (at + 1 >= s.size() || s[at + 1] != ':') &&
            (at - 10 == 0 || !(std::isalnum(static_cast<unsigned char>(s[at - 11])) || s[at - 11] == '_') ||
             after_copy_mark(at - 10)))
          defined.insert(s.substr(at - 10, 10));
      std::set<std::string> outside;
      for (size_t at = s.find("goto ", body_at); at != std::string::npos; at = s.find("goto ", at + 5)) {
        if (at > 0 && (std::isalnum(static_cast<unsigned char>(s[at - 1])) || s[at - 1] == '_')) continue;
        if (!label_at(at + 5)) continue;
        const std::string name = s.substr(at + 5, 10);
        if (defined.count(name) || (at + 15 < s.size() && (std::isalnum(static_cast<unsigned char>(s[at + 15])) || s[at + 15] == '_')))
          continue;
        s.replace(at + 5, 2, "XC_");
        outside.insert(name.substr(2));
      }
      for (const std::string& x : outside) s += "XC_" + x + ":\n  pc = 0x" + x + "u;\n  goto cross_out;\n";
    }
    s += "}\n\n";
    {
      std::string b = s.substr(body_at);
      // The runs' epoch words at file scope (the copies' functions read them too), named for the body.
      std::string statics;
      const std::string fn = pid;
      for (auto& [a, run] : runs) {
        const std::string from = "es_" + hex8(a), to = "es_" + fn + "_" + hex8(a);
        statics += "static uint64_t " + to + " = ~0ull;\n";
        for (size_t at = b.find(from); at != std::string::npos; at = b.find(from, at)) {
          const char after = at + from.size() < b.size() ? b[at + from.size()] : ' ';
          const bool whole = (at == 0 || !(std::isalnum(static_cast<unsigned char>(b[at - 1])) || b[at - 1] == '_')) &&
                             !(std::isalnum(static_cast<unsigned char>(after)) || after == '_');
          if (whole) {
            b.replace(at, from.size(), to);
            at += to.size();
          } else {
            at += from.size();
          }
        }
      }
      std::vector<std::pair<std::string, std::string>> page_names;
      for (uint32_t x : page_sites) {
        page_names.push_back({"uint32_t", "pg_" + hex8(x)});
        page_names.push_back({"uintptr_t", "hp_" + hex8(x)});
      }
      const std::string fns = split_copy_regions(b, fn, page_names);
      s.replace(body_at, std::string::npos, statics + "\n" + fns + b);
    }
    // The body reaches the guest registers only as GuestReg words (see the unit's head), and
    // reads r0 as the constant it is (no run writes it).
    std::string body;
    body.reserve(s.size() - body_at);
    for (size_t at = body_at; at < s.size();) {
      if (s.compare(at, 9, "ctx->gpr[") == 0) {
        const size_t close = s.find(']', at);
        const std::string r = s.substr(at + 9, close - at - 9);
        body += r == "0" ? std::string("0u") : "gpr[" + r + "].v";
        at = close + 1;
      } else {
        body += s[at++];
      }
    }
    s.replace(body_at, std::string::npos, body);
    return s;
  };
  // The pieces the units are made of, each with its "#ST" slot-site markers still in it; a unit
  // holds the head and pieces of at most piece_bytes together.
  std::vector<std::string> pieces;
  std::vector<size_t> piece_words;  // the guest words each piece holds
  // (2 KiB kept for what every unit ends with, its slot-site table and counter flush, and the
  // first unit's exports.)
  const size_t piece_bytes = unit_bytes > head.size() + 3072 ? unit_bytes - head.size() - 2048 : 1024;
  auto exports_of = [&](const Function& f) {
    std::string x;
    for (uint32_t e : bodies[{f.words.front(), f.words.size()}]) {
      add_word(x, "extern \"C\" void func_%08X(CpuContext* ctx) {\n", e);
      add_word(x, "  if (ctx->pc == 0) ctx->pc = 0x%08Xu;\n  body_%08X(ctx);\n}\n\n", e, f.words.front());
    }
    return x;
  };
  for (const Function* fp : order) {
    const Function& f = *fp;
    const std::string whole = emit_body(f, nullptr, hex8(f.words.front()));
    if (whole.size() <= piece_bytes || f.words.size() < 2) {
      pieces.push_back(whole + exports_of(f));
      piece_words.push_back(f.words.size());
      continue;
    }
    // Too large for one unit: the body is cut into pieces of about equal words, each cut moved
    // (within a quarter piece) to the word that the fewest backward branches span, so that loops
    // mostly stay whole; a transfer between pieces leaves one and enters the other at that word.
    const size_t n = f.words.size();
    const size_t first_count = std::min(n, (whole.size() + piece_bytes * 3 / 4 - 1) / (piece_bytes * 3 / 4));
    std::vector<std::pair<uint32_t, uint32_t>> back;  // (target, branch) of each backward branch
    for (uint32_t a : f.words) {
      const uint32_t w = word_at(r, a), op = w >> 26;
      if (op != 0x01 && (op < 0x04 || op > 0x07)) continue;
      const uint32_t t = a + 4 + (uint32_t(int32_t(int16_t(w & 0xFFFF))) << 2);
      if (t <= a) back.push_back({t, a});
    }
    auto spanning = [&](uint32_t cut) {
      size_t k = 0;
      for (auto [t, a] : back) k += t < cut && cut <= a;
      // (Never, where it can be helped, between a transfer and its delay slot.)
      if (std::binary_search(f.words.begin(), f.words.end(), cut - 4) && is_transfer(word_at(r, cut - 4))) k += 1u << 20;
      return k;
    };
    auto make_cuts = [&](size_t count) {
      std::vector<size_t> cuts{0};
      for (size_t k = 1; k < count; ++k) {
        const size_t ideal = n * k / count, reach = n / count / 4;
        size_t best = ideal, best_span = spanning(f.words[ideal]);
        for (size_t c = ideal > reach ? ideal - reach : 1; c <= ideal + reach && c < n; ++c) {
          const size_t sp = spanning(f.words[c]);
          if (c > cuts.back() && (sp < best_span || (sp == best_span && (c > ideal ? c - ideal : ideal - c) <
                                                                      (best > ideal ? best - ideal : ideal - best)))) {
            best = c;
            best_span = sp;
          }
        }
        if (best > cuts.back()) cuts.push_back(best);
      }
      cuts.push_back(n);
      return cuts;
    };
    const std::string fn = hex8(f.words.front());
    // part_of: the piece that holds a word, -1 for none (defined with the dispatcher, declared
    // with each piece; two pieces may share a unit). It tests the stretches of consecutive words.
    const std::string where = "[[gnu::visibility(\"hidden\")]] int part_of_" + fn + "(uint32_t pc);\n";
    // The pieces' sizes follow their words only roughly (a run reaches past its piece's last
    // word): a piece still over the limit cuts the body again into more.
    std::vector<size_t> cuts;
    std::vector<std::string> cut;
    for (size_t count = first_count, round = 0;; ++round) {
      cuts = make_cuts(count);
      cut.clear();
      size_t largest = 0;
      for (size_t k = 0; k + 1 < cuts.size(); ++k) {
        const std::set<uint32_t> words(f.words.begin() + long(cuts[k]), f.words.begin() + long(cuts[k + 1]));
        cut.push_back(where + emit_body(f, &words, fn + "_" + std::to_string(k)));
        largest = std::max(largest, cut.back().size());
      }
      if (largest <= piece_bytes || count >= n || round == 3) break;
      count = std::min(n, count * largest / piece_bytes + 1);
    }
    std::string dispatch = "[[gnu::visibility(\"hidden\")]] int part_of_" + fn + "(uint32_t pc) {\n";
    for (size_t k = 0; k + 1 < cuts.size(); ++k)
      for (size_t i = cuts[k]; i < cuts[k + 1];) {
        size_t j = i;
        while (j + 1 < cuts[k + 1] && f.words[j + 1] == f.words[j] + 4) ++j;
        dispatch += "  if (pc - 0x" + hex8(f.words[i]) + "u <= 0x" + hex8(f.words[j] - f.words[i]) +
                    "u && !(pc & 3)) return " + std::to_string(k) + ";\n";
        i = j + 1;
      }
    dispatch += "  return -1;\n}\n\n";
    for (size_t k = 0; k < cut.size(); ++k) {
      pieces.push_back(std::move(cut[k]));
      piece_words.push_back(cuts[k + 1] - cuts[k]);
      dispatch += "[[gnu::visibility(\"hidden\")]] void body_" + fn + "_" + std::to_string(k) + "(CpuContext* ctx);\n";
    }
    // The body's dispatcher: the piece that holds the word to start at, then each piece a
    // transfer crosses into (a word of no piece starts at the entry, as the whole body does).
    dispatch += "static void body_" + fn + "(CpuContext* ctx) {\n  int part = part_of_" + fn + "(ctx->pc);\n" +
                "  if (part < 0) part = part_of_" + fn + "(0x" + hex8(f.address) + "u);\n  for (;;) {\n" +
                "    shard_cross = 0;\n    switch (part) {\n";
    for (size_t k = 0; k + 1 < cuts.size(); ++k)
      dispatch += "      case " + std::to_string(k) + ": body_" + fn + "_" + std::to_string(k) + "(ctx); break;\n";
    dispatch += "      default: return;\n    }\n    if (!shard_cross) return;\n    part = part_of_" + fn +
                "(ctx->pc);\n  }\n}\n\n";
    pieces.push_back(dispatch + exports_of(f));
    piece_words.push_back(0);
  }
  // Units balanced by size: the piece of the most words first, each to the unit with the fewest
  // words so far (the units compile side by side, so the largest decides when the shard is
  // ready); a piece that would take that unit's text past piece_bytes opens another unit.
  std::vector<std::string> units(parts, head);
  std::vector<std::map<std::pair<uint32_t, uint32_t>, size_t>> slot_sites(parts);
  units[0] += "extern \"C\" {\nuint32_t overlay_abi(void) { return 34u; }\nvoid overlay_init(const void*) {}\n"
              "void overlay_flush_cycles(void) {}\n}\n\n";
  {
    std::vector<size_t> by_size(pieces.size());
    for (size_t i = 0; i < by_size.size(); ++i) by_size[i] = i;
    std::stable_sort(by_size.begin(), by_size.end(), [&](size_t a, size_t b) { return piece_words[a] > piece_words[b]; });
    std::vector<size_t> load(parts, 0), bytes(parts, 0), held(parts, 0), unit_of(pieces.size(), 0);
    for (size_t i : by_size) {
      size_t u = size_t(std::min_element(load.begin(), load.end()) - load.begin());
      if (held[u] > 0 && bytes[u] + pieces[i].size() > piece_bytes) {
        // The least loaded unit with room, else a new one.
        u = units.size();
        for (size_t v = 0; v < units.size(); ++v)
          if (bytes[v] + pieces[i].size() <= piece_bytes && (u == units.size() || load[v] < load[u])) u = v;
        if (u == units.size()) {
          units.push_back(head);
          slot_sites.emplace_back();
          load.push_back(0);
          bytes.push_back(0);
          held.push_back(0);
        }
      }
      unit_of[i] = u;
      load[u] += piece_words[i];
      bytes[u] += pieces[i].size();
      ++held[u];
    }
    // (In the order of the bodies.)
    for (size_t i = 0; i < pieces.size(); ++i) {
      const size_t u = unit_of[i];
      std::string& s = units[u];
      const size_t from = s.size();
      s += pieces[i];
      for (size_t at = s.find("#ST", from); at != std::string::npos; at = s.find("#ST", at)) {
        const uint32_t t = uint32_t(std::strtoul(s.substr(at + 3, 8).c_str(), nullptr, 16)), tk = uint32_t(s[at + 11] - '0');
        auto& sites = slot_sites[u];
        const size_t index = sites.emplace(std::make_pair(t, tk), sites.size()).first->second;
        const std::string v = std::to_string(3 + index);
        s.replace(at, 13, v);
        at += v.size();
      }
    }
  }
  parts = unsigned(units.size());
  for (size_t u = 0; u < parts; ++u) {
    std::vector<std::pair<uint32_t, uint32_t>> table(slot_sites[u].size(), {0, 0});
    for (auto [site, index] : slot_sites[u]) table[index] = site;
    if (table.empty()) table.push_back({0, 0});
    std::string& s = units[u];
    s += "static const uint32_t kSlotSites[][2] = {";
    for (size_t i = 0; i < table.size(); ++i) add_word(s, i ? ", {0x%08Xu, %u}" : "{0x%08Xu, %u}", table[i].first, table[i].second);
    s += "};\n\n"
         "[[gnu::noinline]] static void flush_counters(Deferred d) {\n"
         "  if (d.slot >= 3) {\n    g_slot.target = kSlotSites[d.slot - 3][0];\n    g_slot.taken = kSlotSites[d.slot - 3][1];\n"
         "  } else if (d.slot) {\n    g_slot.target = d.slot_target;\n    g_slot.taken = d.slot - 1;\n  }\n"
         "  const uint64_t at = g_interp.step_count;\n  const uint32_t mark = (uint32_t)(d.sq & 0x1FFFFFu), steps = mark + d.tail, stores = (uint32_t)(d.sq >> 21) & 0x1FFFFFu,\n"
         "                 quiet_points = (uint32_t)(d.sq >> 42);\n"
         "  g_interp.step_count = at + steps;\n  g_dispatch_stats.insns_run += steps;\n"
         "  if (stores) {\n    g_bus_counters.stores += stores;\n    guest_store_pc = d.store_pc;\n  }\n"
         "  if (quiet_points) {\n    g_irq_delivery.stats.q_nothing += quiet_points;\n"
         "    g_interp.safe_point_mark = at + mark;\n"
         "    if (d.max_since > g_dispatch_stats.max_steps_between_safe_points) g_dispatch_stats.max_steps_between_safe_points = d.max_since;\n  }\n"
         "}\n";
  }
  return units;
}

std::string manifest_text(const std::vector<Function>& functions) {
  std::string s;
  for (const Function& f : functions) {
    add_word(s, "F %08X %08X\n", f.address, f.crc);
    for (auto [a, n] : f.ranges) add_word(s, "R %08X %X\n", a, n);
  }
  return s;
}

namespace {

// The files of the shard being made (sources, objects, logs, the library and manifest under
// their temporary names) and the compilers running: an interrupted run ends the compilers and
// removes the files, so that the cache holds only published shards. The signal handler reads
// these tables, so they are fixed-size and an entry is filled before it is counted.
constexpr int kPartialCap = 64;
char g_partial[kPartialCap][1024];
volatile sig_atomic_t g_partial_count = 0;
constexpr int kCompilerCap = 32;
volatile pid_t g_compilers[kCompilerCap];

void note_partial(const std::string& path) {
  const int n = g_partial_count;
  if (n >= kPartialCap || path.size() >= sizeof g_partial[0]) return;
  std::memcpy(g_partial[n], path.c_str(), path.size() + 1);
  g_partial_count = n + 1;
}

void note_compiler(pid_t pid, bool running) {
  for (int i = 0; i < kCompilerCap; ++i)
    if (running ? g_compilers[i] == 0 : g_compilers[i] == pid) {
      g_compilers[i] = running ? pid : 0;
      return;
    }
}

void interrupted(int sig) {
  // The compilers first, so that none writes on: the whole process group when this run leads
  // its own (as the program's autocompile starts it), else each compiler started.
  signal(SIGTERM, SIG_IGN);
  if (getpgrp() == getpid()) kill(0, SIGTERM);
  for (int i = 0; i < kCompilerCap; ++i)
    if (g_compilers[i] > 0) kill(g_compilers[i], SIGTERM);
  // Each is waited for up to 2 s, then killed (a compiler that ignores SIGTERM must not keep
  // writing, nor keep this run from ending).
  for (int tick = 0; tick < 200; ++tick) {
    bool left = false;
    for (int i = 0; i < kCompilerCap; ++i)
      if (g_compilers[i] > 0) {
        if (waitpid(g_compilers[i], nullptr, WNOHANG) == 0) left = true;
        else g_compilers[i] = 0;
      }
    if (!left) break;
    const timespec pause{0, 10000000};
    nanosleep(&pause, nullptr);
  }
  for (int i = 0; i < kCompilerCap; ++i)
    if (g_compilers[i] > 0) {
      kill(g_compilers[i], SIGKILL);
      waitpid(g_compilers[i], nullptr, 0);
    }
  for (int i = 0, n = g_partial_count; i < n; ++i) unlink(g_partial[i]);
  _exit(128 + sig);
}

// Runs one compiler command (an argument vector, no shell) with its output into log_path.
pid_t start_compiler(std::vector<std::string> args, const std::string& log_path) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  note_partial(log_path);
  const pid_t pid = fork();
  if (pid > 0) note_compiler(pid, true);
  if (pid != 0) return pid;
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
  FILE* log = std::fopen(log_path.c_str(), "w");
  if (log) {
    dup2(fileno(log), 1);
    dup2(fileno(log), 2);
  }
  execvp(argv[0], argv.data());
  _exit(127);
}

bool wait_compiler(pid_t pid, const std::string& log_path, std::string* error) {
  int status = 0;
  if (pid < 0) {
    *error = "cannot start the compiler";
    return false;
  }
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  note_compiler(pid, false);
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ok && error->empty()) {
    std::ifstream l(log_path);
    std::stringstream ss;
    ss << l.rdbuf();
    *error = "compiler failed: " + ss.str().substr(0, 2000);
  }
  std::remove(log_path.c_str());
  return ok;
}

}  // namespace

void install_interrupt_cleanup() {
  struct sigaction sa{};
  sa.sa_handler = interrupted;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

bool compile_shard(const Toolchain& tc, const std::vector<std::string>& sources, const std::string& so_path,
                   std::string* error, const std::string& manifest_tmp) {
  const char* keep = std::getenv("PSX_SHARDGEN_SOURCE_DIR");  // a copy of each source, for reading
  const std::string tmp_path = so_path + ".tmp";
  std::vector<std::string> srcs, objs;
  bool ok = true;
  for (size_t i = 0; i < sources.size() && ok; ++i) {
    srcs.push_back(so_path + ".gen" + std::to_string(i) + ".cpp");
    objs.push_back(so_path + ".gen" + std::to_string(i) + ".o");
    note_partial(srcs.back());
    note_partial(objs.back());
    std::ofstream f(srcs.back(), std::ios::binary);
    f << sources[i];
    if (!f) {
      *error = "cannot write " + srcs.back();
      ok = false;
    }
    if (keep && *keep) {
      const size_t slash = srcs.back().rfind('/');
      std::ofstream copy(std::string(keep) + srcs.back().substr(slash), std::ios::binary);
      copy << sources[i];
    }
  }
  // The units compile side by side, at most jobs at a time.
  std::vector<std::pair<pid_t, size_t>> running;
  for (size_t i = 0; i < srcs.size() && ok; ++i) {
    std::vector<std::string> args = {tc.compiler, "-std=c++20", tc.optimise, "-fPIC", "-w", "-c"};
    if (keep && *keep) args.push_back("-g");  // the kept sources serve profiles by line
    for (const std::string& d : tc.include_dirs) args.push_back("-I" + d);
    args.insert(args.end(), {"-o", objs[i], srcs[i]});
    running.push_back({start_compiler(args, objs[i] + ".log"), i});
    if (running.size() >= (tc.jobs ? tc.jobs : 1)) {
      ok = wait_compiler(running.front().first, objs[running.front().second] + ".log", error) && ok;
      running.erase(running.begin());
    }
  }
  for (auto [pid, i] : running) ok = wait_compiler(pid, objs[i] + ".log", error) && ok;
  note_partial(tmp_path);
  if (ok) {
    std::vector<std::string> args = {tc.compiler, "-shared", "-fPIC", "-o", tmp_path};
    args.insert(args.end(), objs.begin(), objs.end());
    ok = wait_compiler(start_compiler(args, tmp_path + ".log"), tmp_path + ".log", error);
  }
  for (size_t i = 0; i < srcs.size(); ++i) {
    std::remove(srcs[i].c_str());
    std::remove(objs[i].c_str());
  }
  if (!ok) {
    std::remove(tmp_path.c_str());
    return false;
  }
  // Published once complete: the manifest, then the library (their pair words agree, so a scan
  // between the two renames refuses the new manifest beside an older library).
  if (!manifest_tmp.empty()) {
    const std::string manifest = so_path.substr(0, so_path.size() - 3) + ".ranges";
    if (std::rename(manifest_tmp.c_str(), manifest.c_str()) != 0) {
      *error = "cannot rename " + manifest_tmp;
      std::remove(tmp_path.c_str());
      return false;
    }
  }
  if (std::rename(tmp_path.c_str(), so_path.c_str()) != 0) {
    *error = "cannot rename " + tmp_path;
    return false;
  }
  // The divergences the program recorded were of the build this one replaces.
  if (!manifest_tmp.empty()) std::remove((so_path.substr(0, so_path.size() - 3) + ".diverged").c_str());
  return true;
}

void merge_shared_code(const CaptureRecord& r, std::vector<Function>* functions) {
  std::vector<Function>& fs = *functions;
  const size_t n = fs.size();
  std::vector<size_t> parent(n);
  for (size_t i = 0; i < n; ++i) parent[i] = i;
  auto root = [&](size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  std::map<uint32_t, size_t> owner;
  for (size_t i = 0; i < n; ++i)
    for (uint32_t a : fs[i].words) {
      auto [it, fresh] = owner.emplace(a, i);
      if (!fresh) parent[root(i)] = root(it->second);
    }
  std::map<size_t, std::set<uint32_t>> groups;
  for (size_t i = 0; i < n; ++i) groups[root(i)].insert(fs[i].words.begin(), fs[i].words.end());
  for (size_t i = 0; i < n; ++i) {
    const std::set<uint32_t>& g = groups[root(i)];
    Function m = fs[i];
    m.words.assign(g.begin(), g.end());
    m.ranges.clear();
    for (uint32_t a : m.words) {
      if (!m.ranges.empty() && m.ranges.back().first + m.ranges.back().second == a) m.ranges.back().second += 4;
      else m.ranges.push_back({a, 4});
    }
    if (m.ranges.size() > kMaxRanges) continue;  // stays apart, with its own code only
    uint32_t crc = 0xFFFFFFFFu;
    for (auto [st, len] : m.ranges) crc = crc32_update(crc, r.bytes.data() + (st - r.load_addr), len);
    m.crc = ~crc;
    fs[i] = std::move(m);
  }
}

namespace {
// A word that differs from shard to shard and run to run (the clock, the process and the
// record), for the manifest and library pair.
uint64_t new_pair_word(uint32_t index) {
  uint64_t v = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (uint64_t(getpid()) << 40) ^ (uint64_t(index) << 20);
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    uint64_t r = 0;
    if (read(fd, &r, sizeof r) == sizeof r) v ^= r;
    close(fd);
  }
  v ^= v >> 33;
  v *= 0xFF51AFD7ED558CCDull;
  v ^= v >> 33;
  return v ? v : 1;
}
}  // namespace

bool generate_shards(const std::string& captures_path, const std::string& out_dir, const Toolchain& tc,
                     RunResult* result, std::string* error) {
  std::ifstream in(captures_path, std::ios::binary);
  if (!in) {
    *error = "cannot open the captures file " + captures_path;
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::vector<CaptureRecord> records;
  if (!parse_captures(ss.str(), &records, error)) {
    *error = captures_path + ": " + *error;
    return false;
  }
  uint32_t index = 0;
  for (const CaptureRecord& r : records) {
    ++index;
    std::vector<Function> functions;
    // The named entries, then every call target inside the record that the found code makes.
    // (An entry named twice is translated once: two definitions of its function would fail the
    // whole unit's compile.)
    std::vector<uint32_t> entries;
    std::set<uint32_t> seen;
    for (uint32_t e : r.entries)
      if (seen.insert(e).second) entries.push_back(e);
    for (size_t k = 0; k < entries.size(); ++k) {
      const uint32_t e = entries[k];
      Function f;
      std::string why;
      if (!discover_function(r, e, &f, &why)) {
        ++result->skipped;
        char buf[300];
        std::snprintf(buf, sizeof buf, "skipped func_%08X: %s", e, why.c_str());
        result->messages.push_back(buf);
        continue;
      }
      for (uint32_t a : f.words) {
        const uint32_t w = word_at(r, a);
        if ((w >> 26) != 0x03) continue;
        const uint32_t t = ((a + 4) & 0xF0000000u) | ((w & 0x3FFFFFF) << 2);
        if (in_record(r, t) && seen.insert(t).second) entries.push_back(t);
      }
      functions.push_back(std::move(f));
    }
    if (functions.empty()) continue;
    merge_shared_code(r, &functions);
    char name[64];
    std::snprintf(name, sizeof name, "/%08X_%08X.so", r.load_addr & 0x1FFFFFFF, index);
    const std::string so = out_dir + name;
    // The manifest is written beside, under a temporary name, and published with the library;
    // a pair word in both ties them together.
    const std::string manifest_tmp = so.substr(0, so.size() - 3) + ".ranges.tmp";
    const uint64_t pair = new_pair_word(index);
    char pair_line[40];
    std::snprintf(pair_line, sizeof pair_line, "P %016llX\n", (unsigned long long)pair);
    note_partial(manifest_tmp);
    {
      std::ofstream m(manifest_tmp, std::ios::binary);
      m << pair_line << manifest_text(functions);
      if (!m) {
        std::remove(manifest_tmp.c_str());
        *error = "cannot write " + manifest_tmp;
        return false;
      }
    }
    std::vector<std::string> sources = emit_shard_sources(r, functions, tc.jobs, tc.unit_bytes);
    char pair_unit[160];
    std::snprintf(pair_unit, sizeof pair_unit,
                  "#include <cstdint>\nextern \"C\" uint64_t overlay_pair_id() { return 0x%016llXull; }\n",
                  (unsigned long long)pair);
    sources.push_back(pair_unit);
    std::string cerr;
    const bool compiled = compile_shard(tc, sources, so, &cerr, manifest_tmp);
    std::remove(manifest_tmp.c_str());
    g_partial_count = 0;
    if (!compiled) {
      result->failed += uint32_t(functions.size());
      char buf[120];
      std::snprintf(buf, sizeof buf, "failed func_%08X and %zu more: ", functions.front().address,
                    functions.size() - 1);
      result->messages.push_back(buf + cerr);
      continue;
    }
    result->ok += uint32_t(functions.size());
  }
  return true;
}

}  // namespace shardgen
