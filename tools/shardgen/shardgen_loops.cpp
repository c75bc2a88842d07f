// The shard generator's loop copies: the copies of a loop's runs made for entry through a fast
// chain (add_loop_copies) and the functions of their own they run in (split_copy_regions).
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

#include "tools/shardgen/shardgen_internal.h"

namespace shardgen {

namespace detail {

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

namespace {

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

bool ident(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
// The field named at `at`, and the length of its name.
int field_at(const std::string& t, size_t at, size_t* len) {
  if (t.compare(at, 5, "ctx->") != 0) return -1;
  for (size_t i = 0; i < kFieldCount; ++i) {
    const size_t n = std::strlen(kFields[i].name);
    if (t.compare(at, n, kFields[i].name) == 0 && !ident(at + n < t.size() ? t[at + n] : ' ')) {
      *len = n;
      return int(i);
    }
  }
  return -1;
}

bool goto_at(const std::string& t, size_t at) { return t.compare(at, 5, "goto ") == 0 && (at == 0 || !ident(t[at - 1])); }

// The copies: label -> (loop mark, text range, chains to other copies); entries from outside.
struct Copy {
  std::string mark;
  size_t from = 0, to = 0;
  std::set<std::string> succ;
};

// The body's locals, which a region function takes in and hands back (State_).
struct Local {
  std::string type, name;
};

std::string store_fields(const Use& u) {
  std::string t;
  for (size_t i = 0; i < kFieldCount; ++i)
    if (u.field[i]) t += std::string("  ") + kFields[i].name + " = " + kFields[i].local + ";\n";
  return t;
}

// Each region's text: its copies, their ways out numbered.
struct Region {
  std::string text;
  std::vector<std::string> ins;              // copies entered from the body, by number
  std::map<std::string, int> outs;           // way out -> number
};

// The regions of one body's copies (see split_copy_regions), and the body without them.
struct CopyRegions {
  CopyRegions(std::string& body_, const std::string& fn_,
              const std::vector<std::pair<std::string, std::string>>& page_names)
      : body(body_), fn(fn_) {
    for (const auto& [type, name] : page_names) locals.push_back({type, name});
  }

  std::string& body;
  const std::string& fn;
  std::map<std::string, Copy> copies;
  std::set<std::string> entries;  // copies entered from outside them
  std::map<std::string, std::string> region_of;
  std::map<std::string, Use> regions;
  std::vector<Local> locals = {{"uint32_t", "pc"},   {"uint32_t", "next"},   {"Deferred", "d"},     {"uint32_t", "lim"},
                               {"bool", "quiet"},    {"bool", "sw"},         {"bool", "roomy"},     {"bool", "again"},
                               {"bool", "cd_clear"}, {"uint64_t", "clk"},    {"uint64_t", "ep"}};
  std::map<std::string, Region> parts;
  std::string out;  // the body without the copies
  std::set<std::string> entered;  // copies the body enters (XI_ stubs)

  void find_copies() {
    for (size_t b = body.find(kCopyBegin); b != std::string::npos; b = body.find(kCopyBegin, b + 1)) {
      Copy& c = copies[body.substr(b + 9, 10)];  // "S_XXXXXXXX" or "T_XXXXXXXX"
      c.mark = body.substr(b + 1, 8);
      c.from = b;
      c.to = body.find(kCopyEnd, b);
    }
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
  }

  void find_regions() {
    // Regions: the loops among the copies' chains, nested. Within a set of copies, every strongly
    // connected part with a cycle is a loop; its header is the copy most of the part's chains enter
    // (the lowest address on a tie), and the loops inside it are the cycles left once the chains
    // into the header are taken away. A copy's region is its innermost loop's header, or the copy
    // itself when it lies on no cycle.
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
  }

  void find_uses() {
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
  }

  // The body's text with each copy moved into its region's text.
  void cut_out_copies() {
    out.reserve(body.size());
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
  }

  // The regions' functions (returned) and the body's stubs that enter them.
  std::string finish() {
    std::string fns = "struct State_" + fn + " {\n";
    for (const Local& l : locals) fns += "  " + l.type + " " + l.name + ";\n";
    fns += "};\n\n";
    std::string stubs = "  return;\n";
    for (auto& [id, rg] : parts) add_region(id, rg, fns, stubs);
    const size_t close = out.rfind('}');
    out.insert(close, stubs);
    body.swap(out);
    return fns;
  }

  void add_region(const std::string& id, Region& rg, std::string& fns, std::string& stubs) {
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
};

}  // namespace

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
  CopyRegions split(body, fn, page_names);
  split.find_copies();
  split.find_regions();
  split.find_uses();
  split.cut_out_copies();
  return split.finish();
}

}  // namespace detail

}  // namespace shardgen
