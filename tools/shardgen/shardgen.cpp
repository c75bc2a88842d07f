// The shard generator: capture records in, C++ shards and manifests out.
#include "tools/shardgen/shardgen.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
// its result into rd or rt, its register list as the step's load-delay bookkeeping uses it, and
// its destination; false for any other word.
bool plain_op(uint32_t w, std::string* expr, uint8_t list[4], uint32_t* dest) {
  const uint32_t op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31, sa = (w >> 6) & 31;
  const uint32_t imm = w & 0xFFFF, simm = uint32_t(int32_t(int16_t(imm)));
  char b[160];
  uint32_t mask = 0;
  const char* A = "ctx->gpr[%u]";
  auto reg = [&](uint32_t r) {
    char t[24];
    std::snprintf(t, sizeof t, A, r);
    return std::string(t);
  };
  if (op == 0) {
    const uint32_t fn = w & 63;
    *dest = rd;
    switch (fn) {
      case 0x00: std::snprintf(b, sizeof b, "%s << %u", reg(rt).c_str(), sa); mask = (1u << rt) | (1u << rd); break;
      case 0x02: std::snprintf(b, sizeof b, "%s >> %u", reg(rt).c_str(), sa); mask = (1u << rt) | (1u << rd); break;
      case 0x03:
        std::snprintf(b, sizeof b, "(uint32_t)((int32_t)%s >> %u)", reg(rt).c_str(), sa);
        mask = (1u << rt) | (1u << rd);
        break;
      case 0x04: std::snprintf(b, sizeof b, "%s << (%s & 31)", reg(rt).c_str(), reg(rs).c_str()); break;
      case 0x06: std::snprintf(b, sizeof b, "%s >> (%s & 31)", reg(rt).c_str(), reg(rs).c_str()); break;
      case 0x07: std::snprintf(b, sizeof b, "(uint32_t)((int32_t)%s >> (%s & 31))", reg(rt).c_str(), reg(rs).c_str()); break;
      case 0x20: case 0x21: std::snprintf(b, sizeof b, "%s + %s", reg(rs).c_str(), reg(rt).c_str()); break;
      case 0x22: case 0x23: std::snprintf(b, sizeof b, "%s - %s", reg(rs).c_str(), reg(rt).c_str()); break;
      case 0x24: std::snprintf(b, sizeof b, "%s & %s", reg(rs).c_str(), reg(rt).c_str()); break;
      case 0x25: std::snprintf(b, sizeof b, "%s | %s", reg(rs).c_str(), reg(rt).c_str()); break;
      case 0x26: std::snprintf(b, sizeof b, "%s ^ %s", reg(rs).c_str(), reg(rt).c_str()); break;
      case 0x27: std::snprintf(b, sizeof b, "~(%s | %s)", reg(rs).c_str(), reg(rt).c_str()); break;
      case 0x2A: std::snprintf(b, sizeof b, "(uint32_t)((int32_t)%s < (int32_t)%s)", reg(rs).c_str(), reg(rt).c_str()); break;
      case 0x2B: std::snprintf(b, sizeof b, "(uint32_t)(%s < %s)", reg(rs).c_str(), reg(rt).c_str()); break;
      default: return false;
    }
    if (!mask) mask = (1u << rs) | (1u << rt) | (1u << rd);
  } else {
    *dest = rt;
    mask = (1u << rs) | (1u << rt);
    switch (op) {
      case 0x08: case 0x09: std::snprintf(b, sizeof b, "%s + 0x%08Xu", reg(rs).c_str(), simm); break;
      case 0x0A: std::snprintf(b, sizeof b, "(uint32_t)((int32_t)%s < (int32_t)0x%08Xu)", reg(rs).c_str(), simm); break;
      case 0x0B: std::snprintf(b, sizeof b, "(uint32_t)(%s < 0x%08Xu)", reg(rs).c_str(), simm); break;
      case 0x0C: std::snprintf(b, sizeof b, "%s & 0x%04Xu", reg(rs).c_str(), imm); break;
      case 0x0D: std::snprintf(b, sizeof b, "%s | 0x%04Xu", reg(rs).c_str(), imm); break;
      case 0x0E: std::snprintf(b, sizeof b, "%s ^ 0x%04Xu", reg(rs).c_str(), imm); break;
      case 0x0F: std::snprintf(b, sizeof b, "0x%08Xu", imm << 16); mask = 1u << rt; break;
      default: return false;
    }
  }
  *expr = b;
  mask &= ~1u;
  for (int k = 0; k < 4; ++k) {
    list[k] = mask ? uint8_t(__builtin_ctz(mask)) : 0;
    mask &= mask - 1;
  }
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
  // An entry is entered by range only when it begins at its lowest range: keep the entry first.
  if (out->ranges.front().first != entry) return fail("code below the entry", entry);
  uint32_t crc = 0xFFFFFFFFu;
  for (auto [s, n] : out->ranges) crc = crc32_update(crc, r.bytes.data() + (s - r.load_addr), n);
  out->crc = ~crc;
  return true;
}

std::vector<std::string> emit_shard_sources(const CaptureRecord& r, const std::vector<Function>& functions,
                                            unsigned parts) {
  if (parts == 0) parts = 1;
  const char* head = "// Generated by the shard generator; do not edit.\n#include \"core/interp_exec.h\"\n\n";
  // One small function per distinct instruction: the compiler folds the step for its constant
  // word, each function it optimises stays small, and the steps spread over several units that
  // compile side by side.
  std::vector<uint32_t> steps;
  std::set<uint32_t> stepped;
  for (const Function& f : functions)
    for (uint32_t a : f.words)
      if (stepped.insert(a).second) steps.push_back(a);
  std::vector<std::string> out(1 + parts, head);
  std::string& s = out[0];
  s += "extern \"C\" {\nuint32_t overlay_abi(void) { return 34u; }\nvoid overlay_init(const void*) {}\n"
       "void overlay_flush_cycles(void) {}\n}\n\n";
  // Plain ALU steps run inline while every switch the step consults for them is off; otherwise
  // the step itself runs.
  s += "static inline bool plain_ok() {\n  return (g_interp.soft_load.active | memory_hook_count | "
       "mod_immediate_active | draw_distance_active | sched_probe_flag | interp_ws_sites_active | "
       "interp_pgxp_enabled) == 0;\n}\n\n";
  for (size_t i = 0; i < steps.size(); ++i) {
    const uint32_t a = steps[i];
    add_word(s, "[[gnu::visibility(\"hidden\")]] int s_%08X(CpuContext* ctx, uint32_t* next);\n", a);
    std::string& unit = out[1 + i % parts];
    add_word(unit, "[[gnu::visibility(\"hidden\")]] int s_%08X(CpuContext* ctx, uint32_t* next) {\n", a);
    add_word(unit, "  return interp_exec(ctx, 0x%08Xu, 0x%08Xu, next);\n}\n", a, word_at(r, a));
  }
  s += "\n";
  for (const Function& f : functions) {
    std::string labels;
    for (uint32_t a : f.words) add_word(labels, "    case 0x%08Xu: goto L_%08X;\n", a, a);
    add_word(s, "extern \"C\" void func_%08X(CpuContext* ctx) {\n", f.address);
    s += "  uint32_t pc = ctx->pc;\n  uint32_t next;\n  ctx->pc = 0;\n  switch (pc) {\n" + labels;
    add_word(s, "    default: goto L_%08X;\n  }\n", f.address);
    s += "transfer: {\n    uint32_t t;\n    if (!interp_settle_transfer(ctx, &t)) return;\n    ctx->pc = 0;\n"
         "    pc = t;\n  }\nredispatch:\n  switch (pc) {\n" + labels +
         "    default: ctx->pc = pc; return;\n  }\n";
    for (uint32_t a : f.words) {
      const uint32_t w = word_at(r, a);
      add_word(s, "L_%08X:\n  ++g_interp.step_count;\n  ++g_dispatch_stats.insns_run;\n", a);
      std::string expr;
      uint8_t list[4];
      uint32_t dest = 0;
      if (plain_op(w, &expr, list, &dest)) {
        add_word(s, "  if (__builtin_expect(plain_ok(), 1)) {\n    interp_x::mark_executed(0x%08Xu);\n", a);
        add_word(s, "    interp_x::icache_step(ctx, 0x%08Xu);\n", a);
        add_word(s, "    static const uint8_t k[4] = {%u, %u, ", list[0], list[1]);
        add_word(s, "%u, 0};\n    interp_x::operand_hook_listed(ctx, k);\n", list[2]);
        if (dest) s += "    ctx->gpr[" + std::to_string(dest) + "] = " + expr + ";\n";
        add_word(s, "  } else if (s_%08X(ctx, &next)) {\n    goto transfer;\n  }\n", a);
      } else {
        add_word(s, "  if (s_%08X(ctx, &next)) goto transfer;\n", a);
      }
      const uint32_t op = w >> 26;
      if (op == 0x03 || (op == 0 && (w & 63) == 9) ||
          !std::binary_search(f.words.begin(), f.words.end(), a + 4)) {
        // A call that returned goes on at its return address; so does a step whose successor
        // is not the next word of the function.
        s += "  pc = next;\n  goto redispatch;\n";
      }
    }
    s += "}\n\n";
  }
  return out;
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

// Runs one compiler command (an argument vector, no shell) with its output into log_path.
pid_t start_compiler(std::vector<std::string> args, const std::string& log_path) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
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

bool compile_shard(const Toolchain& tc, const std::vector<std::string>& sources, const std::string& so_path,
                   std::string* error) {
  const char* keep = std::getenv("PSX_SHARDGEN_SOURCE_DIR");  // a copy of each source, for reading
  const std::string tmp_path = so_path + ".tmp";
  std::vector<std::string> srcs, objs;
  bool ok = true;
  for (size_t i = 0; i < sources.size() && ok; ++i) {
    srcs.push_back(so_path + ".gen" + std::to_string(i) + ".cpp");
    objs.push_back(so_path + ".gen" + std::to_string(i) + ".o");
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
    for (const std::string& d : tc.include_dirs) args.push_back("-I" + d);
    args.insert(args.end(), {"-o", objs[i], srcs[i]});
    running.push_back({start_compiler(args, objs[i] + ".log"), i});
    if (running.size() >= (tc.jobs ? tc.jobs : 1)) {
      ok = wait_compiler(running.front().first, objs[running.front().second] + ".log", error) && ok;
      running.erase(running.begin());
    }
  }
  for (auto [pid, i] : running) ok = wait_compiler(pid, objs[i] + ".log", error) && ok;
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
  if (std::rename(tmp_path.c_str(), so_path.c_str()) != 0) {
    *error = "cannot rename " + tmp_path;
    return false;
  }
  return true;
}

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
    std::vector<uint32_t> entries = r.entries;
    std::set<uint32_t> seen(entries.begin(), entries.end());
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
    char name[64];
    std::snprintf(name, sizeof name, "/%08X_%08X.so", r.load_addr & 0x1FFFFFFF, index);
    const std::string so = out_dir + name;
    const std::string manifest = so.substr(0, so.size() - 3) + ".ranges";
    {
      std::ofstream m(manifest, std::ios::binary);
      m << manifest_text(functions);
      if (!m) {
        *error = "cannot write " + manifest;
        return false;
      }
    }
    std::string cerr;
    if (!compile_shard(tc, emit_shard_sources(r, functions, tc.jobs), so, &cerr)) {
      result->failed += uint32_t(functions.size());
      char buf[120];
      std::snprintf(buf, sizeof buf, "failed func_%08X and %zu more: ", functions.front().address,
                    functions.size() - 1);
      result->messages.push_back(buf + cerr);
      std::remove(manifest.c_str());
      continue;
    }
    result->ok += uint32_t(functions.size());
  }
  return true;
}

}  // namespace shardgen
