#pragma once
// Internal to the shard generator: the records, constants and helpers that its pieces
// (shardgen.cpp, shardgen_model.cpp, shardgen_run.cpp, shardgen_loops.cpp, shardgen_emit.cpp,
// shardgen_compile.cpp) share. Each helper is defined, with its comment, in the piece named above
// its declaration.
#include <signal.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/shardgen/shardgen.h"

namespace shardgen {
namespace detail {

// ---- the load-delay bookkeeping worked out ahead of time -------------------------------------
// The interpreter's step keeps, per instruction, a countdown per register of the instructions
// still in a load's shadow, the slot the next instruction consumes, the load issued by the
// previous step and its latency (core/contract.h). Inside a straight run whose entry state is
// quiet (no load pending, the consumed slot at 0) every one of those words follows from the
// instruction words alone, so the run charges its cycles once and stores the words once, at its
// end or wherever it hands over to the step. Countdowns the run reads but did not write are
// required to be 0 at its entry (the guard); anything the model cannot know ends the run.
struct LoadDelayModel {
  // kLatLess1: one less than the context's latency (a device read's, see lat_pos).
  static constexpr int kUnwritten = -2, kEntryLatency = -1, kLatLess1 = -3;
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
  // The context's latency (kEntryLatency) is a device read's, issued by a call before the words
  // modelled, and so at least 1: a word in its shadow takes it free (see emit_device_load).
  bool lat_pos = false;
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
    if (cd[r] == kEntryLatency || cd[r] == kLatLess1) ok = false;
    return cd[r] < 0 ? 0 : cd[r];
  }
  void consume() {
    if (lat_pos && idx >= 0 && cd[idx] == kEntryLatency) {
      set(idx, kLatLess1);
      return;
    }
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

// The longest loop, head to branch, whose loads each end a run (see the run starts).
constexpr uint32_t kShortLoopBytes = 16 * 4;

enum class Kind { kSlow, kAlu, kMove, kMulDiv, kHiLo, kLoad, kLoad8, kStore, kBranch, kJump, kJumpReg };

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

// shardgen.cpp
uint32_t word_at(const CaptureRecord& r, uint32_t a);
bool in_record(const CaptureRecord& r, uint32_t a);
bool is_transfer(uint32_t w);
void add_word(std::string& s, const char* fmt, uint32_t a, uint32_t b = 0, uint32_t c = 0);
bool plain_op(uint32_t w, std::string* expr, uint32_t* dest);

// shardgen_model.cpp
bool links_ra(uint32_t w);
bool slot_writes(uint32_t w, uint32_t reg);
Kind kind_of(uint32_t a, uint32_t w);
bool slot_kind_ok(Kind k);
std::string charge_code(const LoadDelayModel& m);
std::string materialise(const LoadDelayModel& m, bool counts = true, bool again = false, bool charge = true,
                        std::string* fixed_out = nullptr, bool no_steps = false);
std::string bail_code(const LoadDelayModel& m, const std::string& then, int why);
std::string hex8(uint32_t v);
std::string memory_check(uint32_t a, uint32_t w, const std::string& fail);
std::string queue_code(uint32_t a, uint32_t w, uint32_t c, const std::string& fail);
uint32_t queue_cycle(const LoadDelayModel& before, uint32_t w, uint32_t a);
bool writes_gpr(uint32_t w, uint32_t reg);
std::string effect(uint32_t a, uint32_t w);
void model_word(LoadDelayModel& m, uint32_t w, uint32_t a);
std::string switch_tests(uint32_t bits);
int stall_after(uint32_t start, uint32_t c);
std::string hilo_call(uint32_t w, uint32_t c, int known);

// shardgen_run.cpp
Run emit_run(const CaptureRecord& r, const Function& f, uint32_t start);

std::string emit_device_load(const CaptureRecord& r, const Function& f, uint32_t x,
                             const std::function<std::string(uint32_t)>& label);

// shardgen_loops.cpp
void add_loop_copies(const CaptureRecord& r, std::map<uint32_t, Run>& runs);
std::string split_copy_regions(std::string& body, const std::string& fn,
                               const std::vector<std::pair<std::string, std::string>>& page_names);

// shardgen_compile.cpp
extern volatile sig_atomic_t g_partial_count;
void note_partial(const std::string& path);
// Holds the folder's work lock (shared, see kShardWorkLock) for its lifetime: a start sweeps the
// work files of a generator only once none holds it.
class WorkLock {
 public:
  explicit WorkLock(const std::string& dir);
  ~WorkLock();
  WorkLock(const WorkLock&) = delete;
  WorkLock& operator=(const WorkLock&) = delete;

 private:
  int fd_ = -1;
};

// shardgen_reuse.cpp: the functions the published shards of a folder hold for a build key, and
// the functions each library file holds (whatever its key).
struct PublishedShards {
  std::vector<Function> compiled;
  std::map<std::string, std::vector<Function>> by_name;  // file name -> its manifest's functions
  bool holds(const Function& f) const;
  // The file name for a shard of these functions made from the record named first: first when it
  // is free or its shard holds no function beyond these, else the first such name of the long form.
  std::string name_for(const std::string& first, const std::vector<Function>& functions) const;
};
PublishedShards read_published_shards(const std::string& out_dir, const std::vector<uint64_t>& accepted);
std::string build_key_line(uint64_t key);

}  // namespace detail

using detail::LoadDelayModel;
using detail::kShortLoopBytes;
using detail::Kind;
using detail::Chain;
using detail::Run;
using detail::kCopyBegin;
using detail::kCopyEnd;
using detail::kRunMaxWords;
using detail::kRunMaxCycles;
using detail::word_at;
using detail::in_record;
using detail::is_transfer;
using detail::add_word;
using detail::plain_op;
using detail::links_ra;
using detail::slot_writes;
using detail::kind_of;
using detail::slot_kind_ok;
using detail::charge_code;
using detail::materialise;
using detail::bail_code;
using detail::hex8;
using detail::memory_check;
using detail::queue_code;
using detail::queue_cycle;
using detail::writes_gpr;
using detail::effect;
using detail::model_word;
using detail::switch_tests;
using detail::stall_after;
using detail::hilo_call;
using detail::emit_run;
using detail::emit_device_load;
using detail::add_loop_copies;
using detail::split_copy_regions;
using detail::g_partial_count;
using detail::note_partial;
using detail::PublishedShards;
using detail::read_published_shards;
using detail::build_key_line;
using detail::WorkLock;

}  // namespace shardgen
