// Plug-in frame services, the named byte counters and the timing span ring.
#include "modrt/frame_services.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

#include "core/function_entry.h"
#include "mods/builtin_registry.h"
#include "mods/content_plan.h"
#include "modrt/mod_runtime.h"
#include "netplay/netplay_match.h"

using namespace CorvaelV4;


namespace {

// Runs plug-in code on behalf of the active plan and keeps the measurements taken along the way.
// Frame callbacks and the disc selector run inside a ModPluginScope for their plan entry, while
// resource lookups are answered from the runtime record's current plug-in. The named counters and
// the span ring are separate process-wide tables, each behind its own mutex because more than one
// thread writes to them. Counter entries are stamped with the frame number that
// run_mod_frame_callbacks_impl advances.
bool plan_runs(const ModRuntimeState& s) { return s.mods_active && s.active_plan.ok && !s.own_view_plan; }

struct DiscSelector {
  ModDiscSelector fn = nullptr;
  // A plain pointer to the registering plug-in's plan entry. The selector must be cleared before
  // that entry goes away.
  const ModPlanPlugin* owner = nullptr;
};

DiscSelector& selector() {
  static DiscSelector d;
  return d;
}

}  // namespace

// ---- Frames ----

void run_mod_frame_callbacks_impl() {
  // Counted before the plan check, so frame numbers advance even when no plan runs and the stamps
  // on named counters stay meaningful.
  ++mod_frame_counter;
  const ModRuntimeState& s = mod_runtime_state();
  if (!plan_runs(s)) return;
  // The loop holds references into the active plan, so a callback must not replace the plan or
  // change its plug-in list.
  for (const ModPlanPlugin& entry : s.active_plan.plugins) {
    ModPluginScope scope(&entry, nullptr);
    run_feature_frame_callback(entry.id);
  }
}

// ---- Disc selector ----

void set_mod_disc_selector(ModDiscSelector fn) {
  DiscSelector& d = selector();
  // Clearing works at any time. Setting needs a running plan, a commit in progress, a current
  // plug-in and no netplay; otherwise the call is ignored and the earlier selector stays.
  if (!fn) {
    d = {};
    return;
  }
  const ModRuntimeState& s = mod_runtime_state();
  if (!plan_runs(s) || !s.committing || !s.current_plugin || netplay_active()) return;
  d.fn = fn;
  d.owner = s.current_plugin;
}

void forget_mod_disc_selector() { selector() = {}; }

uint32_t run_mod_disc_selector(int* confirm) {
  if (!confirm) return 0;
  *confirm = 0;
  // Works on a copy, so a callback that clears the selector does not change the function and owner
  // pair in use.
  const DiscSelector d = selector();
  const ModRuntimeState& s = mod_runtime_state();
  if (!d.fn || !plan_runs(s) || netplay_active() || !guest_game_entered) return 0;
  ModPluginScope scope(d.owner, nullptr);
  return d.fn(confirm);
}

// ---- Resources ----

namespace {

const ModPlanResource* current_resource(const char* id) {
  if (!id || !*id) return nullptr;
  const ModRuntimeState& s = mod_runtime_state();
  // Resources are matched on package and feature as well as id, so two features can use the same
  // id without seeing each other's data.
  if (!s.mods_active || !s.active_plan.ok || !s.current_plugin) return nullptr;
  for (const ModPlanResource& r : s.active_plan.resources)
    if (r.package == s.current_plugin->package && r.feature == s.current_plugin->feature && r.resource == id && r.data)
      return &r;
  return nullptr;
}

}  // namespace

// The returned pointer refers to the resource's own buffer and carries no ownership. Code that
// keeps it beyond the call also takes plugin_resource_buffer, as append_disc_sectors does.
int get_plugin_resource(const char* id, const uint8_t** data, uint64_t* size) {
  if (data) *data = nullptr;
  if (size) *size = 0;
  if (!data || !size) return 0;
  const ModPlanResource* r = current_resource(id);
  if (!r) return 0;
  *data = r->data->data();
  *size = r->data->size();
  return 1;
}

std::shared_ptr<const std::vector<uint8_t>> plugin_resource_buffer(const char* id) {
  const ModPlanResource* r = current_resource(id);
  return r ? r->data : nullptr;
}

// ---- Named counters ----

namespace {

struct NamedCounter {
  // The pointer is stored, not the text, so a name must stay valid and unchanged while its counter
  // exists. String literals meet this.
  const char* name = nullptr;
  uint64_t amount = 0;
  uint64_t frame = 0;  // mod_frame_counter at the last change
};

// Content preparation and the resident cache may count from a worker thread.
struct NamedCounters {
  std::mutex lock;
  NamedCounter slots[kNamedCounterSlots];
  uint64_t used = 0;
  uint64_t overflow = 0;
};

NamedCounters& counters() {
  static NamedCounters c;
  return c;
}

// The caller must hold the lock. Pointers are compared first because repeated calls from one place
// usually pass the same literal; the text comparison then catches equal names stored at different
// addresses.
NamedCounter* find_counter(NamedCounters& c, const char* name) {
  for (uint64_t i = 0; i < c.used; ++i)
    if (c.slots[i].name == name) return &c.slots[i];
  for (uint64_t i = 0; i < c.used; ++i)
    if (std::strcmp(c.slots[i].name, name) == 0) return &c.slots[i];
  return nullptr;
}

}  // namespace

void account_named_bytes(const char* name, uint64_t amount) {
  if (!name || !*name) return;
  NamedCounters& c = counters();
  std::lock_guard<std::mutex> hold(c.lock);
  NamedCounter* n = find_counter(c, name);
  // With the table full, an unknown name adds its amount to the shared overflow total, while names
  // already present keep counting normally.
  if (!n && c.used == kNamedCounterSlots) {
    c.overflow += amount;
    return;
  }
  if (!n) {
    n = &c.slots[c.used++];
    n->name = name;
  }
  n->amount += amount;
  n->frame = mod_frame_counter;
}

uint64_t read_named_counters(const char** names, uint64_t* amounts, uint64_t* frames, uint64_t maximum,
                             uint64_t* overflow) {
  NamedCounters& c = counters();
  std::lock_guard<std::mutex> hold(c.lock);
  for (uint64_t i = 0; i < c.used && i < maximum; ++i) {
    if (names) names[i] = c.slots[i].name;
    if (amounts) amounts[i] = c.slots[i].amount;
    if (frames) frames[i] = c.slots[i].frame;
  }
  if (overflow) *overflow = c.overflow;
  // Returns the number of counters in use, not the number copied, so a result above maximum tells
  // the caller that its arrays were too small.
  return c.used;
}

uint64_t named_bytes_total(const char* name) {
  if (!name) return 0;
  NamedCounters& c = counters();
  std::lock_guard<std::mutex> hold(c.lock);
  const NamedCounter* n = find_counter(c, name);
  return n ? n->amount : 0;
}

void reset_named_bytes() {
  NamedCounters& c = counters();
  std::lock_guard<std::mutex> hold(c.lock);
  for (NamedCounter& n : c.slots) n = NamedCounter();
  c.used = 0;
  c.overflow = 0;
}

// ---- Timing spans ----

namespace {

// Written from the main thread and the overlay worker.
struct SpanRing {
  std::mutex lock;
  TimingSpan slots[kTimingSpanRing];
  uint64_t total = 0;     // spans recorded
  uint64_t opened = 0;    // sequence numbers handed out
};

SpanRing& ring() {
  static SpanRing r;
  return r;
}

// The innermost open span of this thread.
thread_local uint64_t t_open_scope = 0;

// Uses the steady clock, so a change of the system time cannot distort a duration. The values are
// good for differences, not as dates.
uint64_t steady_us() {
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// Copies at most 63 characters; true when the text was cut.
bool copy_label(char (&to)[64], const char* from) {
  const size_t n = from ? std::strlen(from) : 0;
  // One byte is kept for the terminator: 63 characters fit whole, while 64 are cut to 63 and
  // reported as truncated. A null label becomes an empty one.
  const size_t kept = n < sizeof to ? n : sizeof to - 1;
  if (kept) std::memcpy(to, from, kept);
  to[kept] = 0;
  return kept < n;
}

}  // namespace

ModTimingSpan::ModTimingSpan(uint32_t stage, const char* package, const char* feature) {
  std::memset(&record_, 0, sizeof record_);
  record_.stage = stage;
  // The single | is needed because it evaluates both calls. With ||, a truncated package label
  // would leave the feature label uncopied.
  record_.labels_truncated = (copy_label(record_.package, package) | copy_label(record_.feature, feature)) ? 1 : 0;
  {
    SpanRing& r = ring();
    std::lock_guard<std::mutex> hold(r.lock);
    // Incremented before use, so numbers start at 1 and a parent_id of 0 can mean that no span
    // encloses this one.
    record_.sequence = ++r.opened;
  }
  record_.scope_id = record_.sequence;
  record_.parent_id = t_open_scope;
  t_open_scope = record_.scope_id;
  record_.start_us = steady_us();
}

ModTimingSpan::~ModTimingSpan() {
  record_.duration_us = steady_us() - record_.start_us;
  record_.ok = ok_ ? 1 : 0;
  // Restoring the parent is right only when spans close in reverse order on the thread that opened
  // them, as local variables do.
  t_open_scope = record_.parent_id;
  SpanRing& r = ring();
  std::lock_guard<std::mutex> hold(r.lock);
  // A span is stored when it closes, so a nested span comes before the one around it. Once the
  // ring is full, the oldest record is overwritten.
  r.slots[r.total % kTimingSpanRing] = record_;
  ++r.total;
}

uint32_t copy_mod_timing_spans(TimingSpan* out, uint32_t maximum, uint64_t* total, uint64_t* overwritten) {
  SpanRing& r = ring();
  std::lock_guard<std::mutex> hold(r.lock);
  if (total) *total = r.total;
  if (overwritten) *overwritten = r.total > kTimingSpanRing ? r.total - kTimingSpanRing : 0;
  if (!out) return 0;
  uint64_t n = r.total < kTimingSpanRing ? r.total : kTimingSpanRing;
  if (maximum < n) n = maximum;
  // Copies the newest n spans, oldest of them first. With 10 recorded and n equal to 4, it takes
  // numbers 6 to 9, counted from 0, each reduced to its ring slot.
  for (uint64_t i = 0; i < n; ++i) out[i] = r.slots[(r.total - n + i) % kTimingSpanRing];
  return uint32_t(n);
}

const char* mod_timing_stage_name(uint32_t stage) {
  // The stage number is the index into this table, so the order must match the stage values and
  // new names have to follow the same numbering.
  static const char* const kNames[] = {"provider_commit",   "runtime_commit", "commit",         "disc_hash",
                                       "prepare_resources", "media_provider", "resolve",        "overlay_verify",
                                       "derived_disc",      "save_state",     "build_disc_index", "overlay_worker",
                                       "overlay_join",      "plugin_activation", "plugin_callback",
                                       "provider_netplay_commit"};
  return stage < sizeof kNames / sizeof kNames[0] ? kNames[stage] : "unknown";
}

void reset_mod_timing_spans() {
  SpanRing& r = ring();
  std::lock_guard<std::mutex> hold(r.lock);
  // The slots keep their old contents but become unreachable, since readers go by total. A span
  // still open during the reset records itself afterwards under the number it already has.
  r.total = 0;
  r.opened = 0;
}
