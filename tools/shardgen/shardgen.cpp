// The shard generator: capture records in, C++ shards and manifests out.
// This file: reading the captures file, the discovery of a function's extent, the merge of
// functions that share code and the whole run (generate_shards). The passes between live in
// shardgen_model.cpp (the load-delay model and the C of single words), shardgen_run.cpp (one
// straight run), shardgen_loops.cpp (the loops' copies and their functions), shardgen_emit.cpp
// (a shard's C sources, their cut into units, the manifest) and shardgen_compile.cpp (the
// compiler runs and the interrupt cleanup).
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

#include "config/env_table.h"
#include "tools/shardgen/shardgen_internal.h"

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

}  // namespace

namespace detail {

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

}  // namespace detail

namespace {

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

}  // namespace

namespace detail {

void add_word(std::string& s, const char* fmt, uint32_t a, uint32_t b, uint32_t c) {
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

}  // namespace detail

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
  // The manifests under their temporary names are work files too.
  const WorkLock lock(out_dir);
  // What the folder's published shards already hold for this toolchain (a run at -O1 also
  // takes what -O2 built over it) is not compiled again.
  const char* keep = env_raw(EnvVar::PSX_SHARDGEN_SOURCE_DIR);
  const bool keep_sources = keep && *keep;
  const uint64_t key = build_key(tc, keep_sources);
  std::vector<uint64_t> accepted = {key};
  if (tc.optimise == "-O1") {
    Toolchain full = tc;
    full.optimise = "-O2";
    accepted.push_back(build_key(full, keep_sources));
  }
  const PublishedShards published = read_published_shards(out_dir, accepted);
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
    const size_t before = functions.size();
    functions.erase(std::remove_if(functions.begin(), functions.end(),
                                   [&](const Function& f) { return published.holds(f); }),
                    functions.end());
    result->reused += uint32_t(before - functions.size());
    result->ok += uint32_t(before - functions.size());
    if (functions.empty()) continue;
    char name[64];
    std::snprintf(name, sizeof name, "%08X_%08X.so", r.load_addr & 0x1FFFFFFF, index);
    const std::string so = out_dir + "/" + published.name_for(name, functions);
    // The manifest is written beside, under a temporary name, and published with the library;
    // a pair word in both ties them together.
    const std::string manifest_tmp = so.substr(0, so.size() - 3) + ".ranges.tmp";
    const uint64_t pair = new_pair_word(index);
    char pair_line[40];
    std::snprintf(pair_line, sizeof pair_line, "P %016llX\n", (unsigned long long)pair);
    note_partial(manifest_tmp);
    {
      std::ofstream m(manifest_tmp, std::ios::binary);
      m << pair_line << build_key_line(key) << manifest_text(functions);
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
