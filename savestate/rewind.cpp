// Rewind ring, captures, loads and the REWIND strip's state (see rewind.h).
#include "savestate/rewind.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cdrom/cdrom.h"
#include "clock/mdec.h"
#include "clock/sched.h"
#include "config/env_table.h"
#include "core/bios_threads.h"
#include "core/cpu_context.h"
#include "core/run_loop.h"
#include "geometry/display_geometry.h"
#include "gpu/display_profile.h"
#include "gpu/gpu_state.h"
#include "netplay/netplay_entry.h"
#include "savestate/osd.h"
#include "savestate/rewind_strip.h"
#include "savestate/savestate_services.h"
#include "netplay/tvo/snapshot_table.h"
#include "savestate/state_image.h"

// Keeps a history of machine states and moves the game back to a chosen one. rewind_frame_step
// counts frames and marks a capture as due; the next safe point takes it, storing the state image
// in the ring and its frame number and thumbnail in two parallel arrays. Confirming a choice in
// the strip only records a request, which a later safe point carries out through load. The
// safe-point step and the strip act through g_rewind, and nothing is captured or loaded until
// rewind_init has allocated the storage.
RewindState g_rewind;

namespace {
constexpr int kThumbPixels = 128 * 96;

// Holds the host's wishes (user_*) apart from the effective values below them. apply_env merges
// the two once, and the setters write through to the effective values after that.
struct Config {
  int read;  // 0 not read, 1 read
  bool user_enabled;
  int user_interval, user_depth;  // 0: not handed over
  // Once set, rewind_set_enabled still records the user's wish but no longer changes the effective
  // switch.
  bool env_enabled_set;
  bool enabled;
  uint32_t interval, fmv_interval, depth;
};
Config s_cfg;

void (*s_observer)(int, uint32_t) = nullptr;
int (*s_netplay_probe)() = nullptr;

// A replaced probe takes the place of netplay_active entirely; passing null to
// rewind_set_netplay_probe brings the default back.
bool in_netplay() { return s_netplay_probe ? s_netplay_probe() != 0 : netplay_active() != 0; }

// An empty variable counts as unset, so callers can read v[0] without a further check.
const char* env(EnvVar var) {
  const char* v = env_raw(var);
  return v && v[0] ? v : nullptr;
}

// A decimal integer: leading spaces and a sign allowed, nothing after the digits.
bool parse_int(const char* text, long* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text) return false;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end) return false;
  *out = v;
  return true;
}

// Expects at least one step. A linear scan by absolute distance: 10 lies 2 from both 8 and 12, and
// the strict comparison keeps 8 because it comes first in the ascending list.
uint32_t nearest(long v, const uint32_t* steps, int n) {
  uint32_t best = steps[0];
  long best_d = -1;
  for (int i = 0; i < n; ++i) {
    const long d = v > long(steps[i]) ? v - long(steps[i]) : long(steps[i]) - v;
    if (best_d < 0 || d < best_d) {  // ties keep the smaller step
      best = steps[i];
      best_d = d;
    }
  }
  return best;
}

// Without environment or user values the result is interval 15, FMV interval 4 and depth 50. Must
// run after the host has handed over its settings, since it derives the effective values from the
// user_* fields.
void apply_env() {
  if (const char* v = env(EnvVar::PSX_REWIND)) {
    s_cfg.env_enabled_set = true;
    // Only the first character counts: a value starting with 0 turns rewind off, any other
    // non-empty value turns it on.
    s_cfg.enabled = v[0] != '0';
  } else {
    s_cfg.enabled = s_cfg.user_enabled;
  }
  s_cfg.interval = s_cfg.user_interval > 0 ? rewind_snap_interval(s_cfg.user_interval) : 15;
  if (const char* v = env(EnvVar::PSX_REWIND_INTERVAL)) {
    // atol gives 0 for text without a number, which becomes 1. Negative or too large values become
    // 60, and snapping then brings 60 down to 15, the largest step.
    long n = std::atol(v);
    if (n == 0) n = 1;
    if (n < 1 || n > 60) n = 60;
    s_cfg.interval = rewind_snap_interval(int(n));
  }
  s_cfg.fmv_interval = 4;
  if (const char* v = env(EnvVar::PSX_REWIND_FMV_INTERVAL)) {
    long n = std::atol(v);
    if (n == 0) n = 1;
    // Unlike the normal interval this one is not snapped, so any value from 1 to 16 is used as it
    // is; 20 becomes 16.
    if (n < 1 || n > 16) n = 16;
    s_cfg.fmv_interval = uint32_t(n);
  }
  s_cfg.depth = s_cfg.user_depth > 0 ? rewind_snap_depth(s_cfg.user_depth) : 50;
  if (const char* v = env(EnvVar::PSX_REWIND_DEPTH)) {
    long n = 0;
    // A negative or unreadable depth is a typing slip, not a wish for the largest ring.
    if (!parse_int(v, &n) || n < 0) {
      std::fprintf(stderr, "corvael: PSX_REWIND_DEPTH '%s' ignored (not a count of snapshots); depth stays %u\n", v,
                   s_cfg.depth);
    } else {
      // The clamp comes before the snap, so the ring never gets fewer than 50 entries: 4 and 30
      // both give 50, while 180 gives 200. It also keeps the value within int for the cast.
      if (n < 4) n = 4;
      if (n > 200) n = 200;
      s_cfg.depth = rewind_snap_depth(int(n));
    }
  }
}

void request_redraw() { g_rewind.redraw = true; }

// The FMV interval can only shorten the wait: 15 and 4 give 4 during video or XA streaming, but a
// normal interval of 1 stays 1.
uint32_t effective_interval() {
  const bool fmv = display_is_24bit() || mdec_recently_active(8) || cdrom_xa_stream_active();
  return fmv && s_cfg.fmv_interval < s_cfg.interval ? s_cfg.fmv_interval : s_cfg.interval;
}

// Clearing the pointers makes a second call harmless, which rewind_init relies on when it runs on
// a first start or after a partial allocation. The count is left to the caller.
void free_ring() {
  snap_table_free(g_rewind.ring);
  std::free(g_rewind.thumbs);
  std::free(g_rewind.frames);
  g_rewind.ring = nullptr;
  g_rewind.thumbs = nullptr;
  g_rewind.frames = nullptr;
  g_rewind.allocated = false;
}

void reset_menu_state() {
  g_rewind.open = false;
  g_rewind.fade = 0.f;
  g_rewind.fade_dir = 0;
  g_rewind.fade_start = 0;
  g_rewind.repeat_dir = 0;
  g_rewind.next_repeat = 0;
  std::memset(g_rewind.held, 0, sizeof g_rewind.held);
  g_rewind.redraw = true;
}

// Checked on the address a loaded state would resume at. It must be non-zero, a multiple of 4,
// none of the three fixed addresses, and known to the dispatcher; 0x80010002 fails on its low
// bits.
bool usable_pc(uint32_t pc) {
  return pc != 0 && (pc & 3) == 0 && pc != 0x80000000u && pc != 0x80000080u && pc != 0xBFC00180u &&
         resume_pc_dispatchable(pc);
}

// Each record is 4 + 49152 = 49156 bytes, a multiple of 4, so the pixels behind the frame number
// stay aligned for uint32_t access. No range check: the callers pass valid slots.
uint32_t* thumb_pixels(int i) { return reinterpret_cast<uint32_t*>(g_rewind.thumbs + size_t(i) * kRewindThumbBytes + 4); }

void take_thumbnail(uint32_t* out) {
  DisplayGeometry g{};
  get_display_geometry(&g);
  // With the display off there is no picture to sample, so the thumbnail becomes all zero, alpha
  // included.
  if (g.disabled) {
    std::memset(out, 0, size_t(kThumbPixels) * 4);
    return;
  }
  // A size of 0 falls back to 320 x 240, so the sampling below always has an area to scale from.
  // At width 320, thumbnail column 127 reads display column 127 * 320 / 128 = 317.
  const int w = g.width ? int(g.width) : 320, h = g.height ? int(g.height) : 240;
  const DisplayOrigin origin{int(g.display_x), int(g.display_y), int(g.depth24)};
  for (int r = 0; r < 96; ++r)
    for (int c = 0; c < 128; ++c) out[r * 128 + c] = read_display_pixel(&origin, c * w / 128, r * h / 96) | 0xFF000000u;
}

// Takes one state at a safe point and files it under the current frame counter. The ring is
// written first; the arrays change only once it has accepted the image, so a failure leaves the
// list shown in the strip as it was.
void capture(CpuContext* ctx, uint32_t hint) {
  const uint32_t chosen = savestate_pick_resume_pc(ctx, hint);
  if (!chosen || !sched_is_safe_resume_pc(chosen)) return;  // still due: the next safe point tries again

  const uint32_t frame = g_rewind.frame_counter;
  // The chosen address goes into a copy, so the running context keeps its own pc.
  CpuContext copy = *ctx;
  copy.pc = chosen;
  uint8_t* image = nullptr;
  size_t size = 0;
  if (!savestate_save_raw_blob(&copy, g_rewind.bios_id, g_rewind.entry, &image, &size) || !image) {
    // Out of memory (or a device that could not write): the ring stays as it was and the next
    // attempt waits for the interval, so a starved machine is not asked again at every safe point.
    std::free(image);
    g_rewind.last_capture = frame;
    g_rewind.capture_due = false;
    return;
  }
  // On success the ring keeps the image, so it is freed here only when refused. capture_due stays
  // set in that case and the next safe point tries again.
  if (!snap_table_store(g_rewind.ring, frame, image, size)) {
    std::free(image);
    return;
  }
  int slot = -1;
  // The same frame can come up twice: a capture still pending when a load sets the counter back
  // runs with the loaded frame's number. The entry is then refreshed in place instead of being
  // listed twice.
  for (int i = 0; i < g_rewind.count; ++i)
    if (g_rewind.frames[i] == frame) slot = i;
  if (slot < 0) {
    // When full, the oldest entry at index 0 is dropped and the rest move down, keeping both
    // arrays oldest first. With depth 50, 49 entries move and the new one lands at index 49.
    if (g_rewind.count == int(g_rewind.alloc_depth)) {
      std::memmove(g_rewind.thumbs, g_rewind.thumbs + kRewindThumbBytes,
                   size_t(g_rewind.count - 1) * kRewindThumbBytes);
      std::memmove(g_rewind.frames, g_rewind.frames + 1, size_t(g_rewind.count - 1) * 4);
      --g_rewind.count;
    }
    slot = g_rewind.count++;
    g_rewind.frames[slot] = frame;
    std::memcpy(g_rewind.thumbs + size_t(slot) * kRewindThumbBytes, &frame, 4);
    // Captures do not run while the strip is open, so this never moves the selection under the
    // player.
    g_rewind.selected = slot;
  }
  take_thumbnail(thumb_pixels(slot));
  request_redraw();
  g_rewind.last_capture = frame;
  g_rewind.capture_due = false;
  if (s_observer) s_observer(kRewindCaptured, frame);
}

void load_failed(uint32_t target) {
  osd_show_toast("Rewind failed", 1500);
  if (s_observer) s_observer(kRewindLoadFailed, target);
}

// Applies the image first and trims the history only after the resume address has passed, so a
// refused load keeps all later snapshots.
void load(CpuContext* ctx, uint32_t target) {
  if (!ctx) return;
  if (!hle_scheduler_enabled()) {
    std::fprintf(stderr, "corvael: rewind load needs HLE scheduler\n");
    return load_failed(target);
  }
  uint64_t size = 0;
  // The image still belongs to the ring and must not be freed here.
  const auto* image = static_cast<const uint8_t*>(snap_table_find(g_rewind.ring, target, &size));
  if (!image) return load_failed(target);
  // The machine as it is now is the way back should the image refuse halfway or carry an
  // unusable resume address: a failed rewind changes nothing.
  uint8_t* rescue = nullptr;
  size_t rescue_size = 0;
  if (!savestate_save_raw_blob(ctx, g_rewind.bios_id, g_rewind.entry, &rescue, &rescue_size)) rescue = nullptr;
  if (!savestate_apply_with_rescue(image, size, g_rewind.bios_id, g_rewind.entry, ctx, rescue, rescue_size)) {
    std::free(rescue);
    return load_failed(target);
  }
  const uint32_t pc = ctx->pc;
  if (!usable_pc(pc)) {
    // The image was applied but cannot be resumed, so the state saved above is put back, if it
    // could be taken.
    if (rescue) savestate_apply(rescue, rescue_size, g_rewind.bios_id, g_rewind.entry, ctx);
    std::free(rescue);
    return load_failed(target);
  }
  std::free(rescue);
  // Forget the future.
  snap_table_drop_after(g_rewind.ring, target);
  // Mirrors the drop in the ring by packing the kept entries forward in place. Frames 15, 30, 45,
  // 60 with target 30 leave 15 and 30, and a selection of 3 becomes 1.
  int kept = 0;
  for (int i = 0; i < g_rewind.count; ++i) {
    if (g_rewind.frames[i] > target) continue;
    if (kept != i) {
      g_rewind.frames[kept] = g_rewind.frames[i];
      std::memcpy(g_rewind.thumbs + size_t(kept) * kRewindThumbBytes, g_rewind.thumbs + size_t(i) * kRewindThumbBytes,
                  kRewindThumbBytes);
    }
    ++kept;
  }
  g_rewind.count = kept;
  if (g_rewind.selected >= kept) g_rewind.selected = kept ? kept - 1 : 0;
  // Counting goes on from the loaded frame, so the next captures get numbers above every kept
  // entry and the next one falls due a full interval later.
  g_rewind.frame_counter = target;
  g_rewind.last_capture = target;
  request_redraw();
  sched_reset_frame_clock(ctx);
  sched_reset();
  cdrom_post_load_clamp();
  after_savestate_load();
  osd_show_toast("Rewind loaded", 1200);
  if (s_observer) s_observer(kRewindLoaded, target);
  restore_resume_fault(pc);
}
}  // namespace

// These refer to the fields themselves, so callers see each change at once. rewind_reset_config
// assigns to s_cfg in place and leaves them valid.
const int& g_rewind_settings_read = s_cfg.read;
const bool& g_rewind_enabled = s_cfg.enabled;
const bool& g_rewind_allocated = g_rewind.allocated;

// ---- settings -------------------------------------------------------------------------------------

uint32_t rewind_snap_interval(int frames) {
  static const uint32_t steps[] = {1, 4, 8, 12, 15};
  return nearest(frames, steps, 5);
}

uint32_t rewind_snap_depth(int count) {
  static const uint32_t steps[] = {50, 100, 150, 200};
  return nearest(count, steps, 4);
}

int rewind_read_config() {
  savestate_install_slots();
  if (!s_cfg.read) {
    apply_env();
    s_cfg.read = 1;
  }
  return s_cfg.enabled ? 1 : 0;
}

void rewind_set_enabled(int flag) {
  s_cfg.user_enabled = flag != 0;
  if (s_cfg.read && !s_cfg.env_enabled_set) s_cfg.enabled = s_cfg.user_enabled;
}

void rewind_set_interval(int frames) {
  // Zero or less withdraws the user's value, but an interval already in effect stays until the
  // settings are reset and read again.
  s_cfg.user_interval = frames > 0 ? int(rewind_snap_interval(frames)) : 0;
  if (s_cfg.read && frames > 0) s_cfg.interval = rewind_snap_interval(frames);
}

void rewind_set_depth(int count) {
  s_cfg.user_depth = count > 0 ? int(rewind_snap_depth(count)) : 0;
  if (s_cfg.read && count > 0) s_cfg.depth = rewind_snap_depth(count);
}

void rewind_get_config(uint32_t* interval, uint32_t* fmv, uint32_t* depth) {
  rewind_read_config();
  if (interval) *interval = s_cfg.interval;
  if (fmv) *fmv = s_cfg.fmv_interval;
  if (depth) *depth = s_cfg.depth;
}

void rewind_reset_config() { s_cfg = Config{}; }

// ---- lifecycle ------------------------------------------------------------------------------------

int rewind_init(uint32_t bios_id, uint32_t entry) {
  savestate_install_slots();
  if (!rewind_read_config()) return 0;
  // Frees the arrays of an earlier run, so init may be called again without a shutdown in between.
  free_ring();
  g_rewind.bios_id = bios_id;
  g_rewind.entry = entry;
  reset_menu_state();
  g_rewind.load_requested = false;
  g_rewind.capture_due = false;
  const uint32_t depth = s_cfg.depth;
  g_rewind.ring = snap_table_create(depth);
  g_rewind.thumbs = static_cast<uint8_t*>(std::calloc(depth, kRewindThumbBytes));
  g_rewind.frames = static_cast<uint32_t*>(std::calloc(depth, 4));
  if (!g_rewind.ring || !g_rewind.thumbs || !g_rewind.frames) {
    free_ring();
    std::fprintf(stderr, "corvael: rewind alloc failed \xE2\x80\x94 disabled\n");
    // Switching the setting off as well makes the frame and safe-point steps return early, and the
    // strip reports rewind as off.
    s_cfg.enabled = false;
    return 0;
  }
  // The size is kept apart from the setting: a later rewind_set_depth must not change the bound
  // capture checks, and takes effect at the next rewind_init.
  g_rewind.alloc_depth = depth;
  g_rewind.allocated = true;
  g_rewind.frame_counter = 0;
  // -1 means nothing captured yet, so the first counted frame is due at once.
  g_rewind.last_capture = -1;
  g_rewind.count = 0;
  g_rewind.selected = 0;
  // The time shown is interval * depth / 60: 15 and 50 give 12.5 seconds.
  std::fprintf(stderr, "corvael: rewind on (interval=%u fmv=%u depth=%u ~%.1fs) \xE2\x80\x94 F8 / View / L3\n",
               s_cfg.interval, s_cfg.fmv_interval, depth, double(s_cfg.interval) * depth / 60.0);
  return 1;
}

void rewind_shutdown() {
  free_ring();
  g_rewind.count = 0;
  g_rewind.selected = 0;
  reset_menu_state();
  g_rewind.load_requested = false;
  g_rewind.capture_due = false;
}

int rewind_clear() {
  if (!g_rewind.allocated) return 0;
  const int held = int(snap_table_count(g_rewind.ring));
  snap_table_clear(g_rewind.ring);
  g_rewind.count = 0;
  g_rewind.selected = 0;
  // A pending request would name a frame that is no longer in the ring.
  g_rewind.load_requested = false;
  g_rewind.last_capture = -1;
  request_redraw();
  return held;
}

int rewind_is_active() { return s_cfg.enabled && g_rewind.allocated && g_rewind.ring ? 1 : 0; }
int rewind_is_mode_disabled() { return g_rewind.mode_disabled ? 1 : 0; }

int rewind_set_mode_disabled(int flag) {
  g_rewind.mode_disabled = flag != 0;
  if (!flag) return 0;
  g_rewind.capture_due = false;
  if (!g_rewind.open) return 0;
  rewind_menu_close();
  return 1;
}

// ---- per frame and per safe point -------------------------------------------------------------------

void rewind_frame_step() {
  rewind_read_config();
  if (!s_cfg.enabled || !g_rewind.allocated) return;
  if (g_rewind.open || in_netplay() || g_rewind.mode_disabled) return;
  // Frames spent in the strip, in netplay or in a forbidden mode are not counted, so frame numbers
  // measure rewindable play only. With the last capture at 30 and interval 15, the next is due at
  // 45.
  ++g_rewind.frame_counter;
  if (g_rewind.last_capture < 0 || g_rewind.frame_counter - uint32_t(g_rewind.last_capture) >= effective_interval())
    g_rewind.capture_due = true;
}

// The step with rewind on, out of line: the common case (rewind off) keeps a small frame.
[[gnu::noinline]] static void rewind_step_on(CpuContext* ctx, uint32_t hint) {
  if (!g_rewind.load_requested) {
    if (g_rewind.capture_due && ctx && !g_rewind.open && !in_netplay() && !g_rewind.mode_disabled) capture(ctx, hint);
    return;
  }
  // Cleared before the load, so a failed one is not repeated at every safe point. A request also
  // takes precedence over a due capture.
  g_rewind.load_requested = false;
  rewind_menu_close();
  load(ctx, g_rewind.load_target);
}

void rewind_safe_point_step_impl(CpuContext* ctx, uint32_t hint) {
  if (!s_cfg.read) rewind_read_config();
  if (!s_cfg.enabled || !g_rewind.allocated) return;
  rewind_step_on(ctx, hint);
}

int rewind_capture_due() { return g_rewind.capture_due ? 1 : 0; }
int rewind_load_requested() { return g_rewind.load_requested ? 1 : 0; }
uint32_t rewind_frame_counter() { return g_rewind.frame_counter; }

// ---- the strip's state --------------------------------------------------------------------------------

int rewind_open_menu() {
  rewind_read_config();
  if (!s_cfg.enabled) {
    osd_show_toast("Rewind is off \xE2\x80\x94 enable it in Settings", 1800);
    return 0;
  }
  // Switched on but never set up: the run has no entry address, so no state can be taken.
  if (!g_rewind.allocated) {
    osd_show_toast("Rewind needs this game's entry address (game.toml entry_pc)", 1800);
    return 0;
  }
  if (in_netplay()) {
    osd_show_toast("Rewind off during netplay", 1500);
    return 0;
  }
  // The open check lets the hotkey still close a strip that is already showing.
  if (g_rewind.mode_disabled && !g_rewind.open) {
    osd_show_toast("Rewind is off in this mode", 1500);
    return 0;
  }
  if (g_rewind.open) {
    rewind_menu_close();
    return 1;
  }
  g_rewind.open = true;
  g_rewind.fade_dir = 1;
  g_rewind.fade_start = 0;
  // Marks every button as already held, so one that is down while the strip opens must be released
  // before it counts as a press.
  for (bool& h : g_rewind.held) h = true;
  g_rewind.repeat_dir = 0;
  if (g_rewind.count > 0) {
    g_rewind.selected = g_rewind.count - 1;
    osd_show_toast("Rewind", 1200);
  } else {
    osd_show_toast("Rewind (no snaps yet)", 1200);
  }
  request_redraw();
  return 1;
}

int rewind_menu_is_open() { return g_rewind.open ? 1 : 0; }
int rewind_snapshot_count() { return g_rewind.count; }
int rewind_selected() { return g_rewind.selected; }
uint32_t rewind_entry_frame(int i) { return i >= 0 && i < g_rewind.count ? g_rewind.frames[i] : 0; }
const uint32_t* rewind_entry_thumbnail(int i) { return i >= 0 && i < g_rewind.count ? thumb_pixels(i) : nullptr; }

// Stays 1 through the closing fade, after open has already become false, so the strip can be drawn
// until it has gone.
int rewind_menu_visible(float* fade) {
  if (fade) *fade = g_rewind.fade;
  return g_rewind.fade > 0.01f || g_rewind.open || g_rewind.fade_dir != 0 ? 1 : 0;
}

void rewind_menu_close() {
  if (!g_rewind.open) return;
  g_rewind.open = false;
  g_rewind.fade_dir = -1;
  g_rewind.fade_start = 0;
  g_rewind.repeat_dir = 0;
}

void rewind_menu_confirm() {
  if (!g_rewind.open || g_rewind.count == 0) return;
  // Stores the frame number, which is the ring's key, instead of the index; the load itself waits
  // for the next safe point.
  g_rewind.load_target = g_rewind.frames[g_rewind.selected];
  g_rewind.load_requested = true;
  rewind_menu_close();
}

// Clamps at both ends without wrapping, and does nothing on a closed or empty strip.
void rewind_menu_move(int delta) {
  if (!g_rewind.open || g_rewind.count == 0) return;
  int s = g_rewind.selected + delta;
  if (s < 0) s = 0;
  if (s > g_rewind.count - 1) s = g_rewind.count - 1;
  g_rewind.selected = s;
  request_redraw();
}

void rewind_set_observer(void (*fn)(int, uint32_t)) { s_observer = fn; }
void rewind_set_netplay_probe(int (*probe)()) { s_netplay_probe = probe; }

size_t rewind_bytes_held() {
  size_t total = 0;
  const SnapshotTable* t = g_rewind.ring;
  for (uint32_t i = 0; t && i < t->capacity; ++i)
    if (t->entries[i].in_use) total += size_t(t->entries[i].size);
  return total;
}
