// Widescreen mode, the per-frame decision, split view and the wide render surfaces (see
// widescreen_mode.h).
#include "geometry/widescreen_mode.h"
#include "geometry/geom_pass_internal.h"

#include <cstdlib>
#include <numeric>

#include "clock/mdec.h"
#include "config/env_table.h"
#include "core/bus.h"
#include "geometry/display_geometry.h"
#include "geometry/widescreen.h"
#include "geometry/widescreen_frame.h"
#include "geometry/widescreen_sites.h"
#include "gpu/display_list.h"
#include "gpu/packet_probes.h"
#include "gpu/gpu_introspect.h"
#include "gpu/gpu_state.h"
#include "gpu/renderer.h"
#include "gpu/ws_place.h"

// The interpreter's switch for its widescreen-site consultations.
extern uint32_t interp_ws_sites_active;

namespace {

// The squash is a reduced fraction; equal parts, as in 1/1, mean no squash. ws_set_mode gives it
// another value in mode 1 alone.
struct WsConfig {
  int mode;
  int aspect_w, aspect_h;
  int squash_num, squash_den;
  uint32_t sprite_anchor_addr;
  int hud_sprt_squash;
};

// Holds three separate memories: the 24-bit and MDEC verdict of the current frame, the latch that
// says 3D activity was seen, and the result a mod's phase callback asks to hold.
struct WsDecision {
  uint32_t last_decided_frame;
  int cached_native;
  int latch_3d;
  uint32_t latch_3d_frame;
  int seen;
  uint32_t last_seen_frame;
  int has_latched, latched_result;
  int holding;
  uint32_t hold_key;
  int force_2d;  // -1 not read yet
  // Tells an evaluation made at frame 0 from none at all, since last_decided_frame starts at 0.
  int decided_once;
};

struct WsMarks {
  uint32_t overhang_frame;
  uint32_t last_polygon_frame;
  int veto_flag;
  uint32_t veto_eval_frame, veto_frame;
};

// Ages up to 8 count as recent. They start at 255, so the split layout is not taken as visible
// until ws_set_view_ages reports it.
struct WsSplit {
  int enabled;
  int local_is_right;
  uint32_t state_addr;
  int state_count;
  uint32_t state_values[16];
  int left_age, right_age;
};

WsConfig g_cfg;
WsDecision g_dec;
WsMarks g_marks;
WsSplit g_split;

void reset_all() {
  g_cfg = WsConfig{0, 4, 3, 1, 1, 0, 0};
  g_dec = WsDecision{};
  g_dec.latched_result = 1;
  g_dec.force_2d = -1;
  // Marks 1000 frames back lie outside the six-frame window of ws_decide, so a reset cannot look
  // like recent activity.
  const uint32_t past = ws_frame() - 1000;
  g_marks = WsMarks{past, past, 0, 0, 0};
  g_split = WsSplit{};
  g_split.left_age = g_split.right_age = 255;
}

// Gives the start values before main runs. Unlike reset_all it does not ask for the frame number;
// the marks sit 1000 frames before frame 0.
struct Init {
  Init() {
    g_cfg = WsConfig{0, 4, 3, 1, 1, 0, 0};
    g_dec.latched_result = 1;
    g_dec.force_2d = -1;
    g_marks.overhang_frame = g_marks.last_polygon_frame = (uint32_t)-1000;
    g_split.left_age = g_split.right_age = 255;
  }
} s_init;

// The variable is read on first use and then remembered; reset_all sets -1, so it is read again
// afterwards.
int force_2d_env() {
  if (g_dec.force_2d < 0) {
    g_dec.force_2d = env_flag(EnvVar::PSX_WS_FORCE_2D) ? 1 : 0;
  }
  return g_dec.force_2d;
}

bool ages_recent() { return g_split.left_age <= 8 && g_split.right_age <= 8; }

// The configured split-view state word holds one of its accepted values (or nothing is configured).
bool split_state_word_matches() {
  // With no address or no values configured every state is accepted.
  if (!g_split.state_addr || g_split.state_count == 0) return true;
  // An unreadable address yields 0, so it matches only if 0 is among the accepted values.
  const uint32_t v = ws_peek_state_word(g_split.state_addr);
  for (int i = 0; i < g_split.state_count; ++i)
    if (g_split.state_values[i] == v) return true;
  return false;
}

bool evaluated_this_frame(uint32_t f) { return g_dec.decided_once && f == g_dec.last_decided_frame; }

// The FMV / 24-bit evaluation of frame f (a 24-bit picture or a recent MDEC decode keeps it
// native); true when the picture is 24-bit.
bool evaluate_frame(uint32_t f) {
  g_dec.decided_once = 1;
  g_dec.last_decided_frame = f;
  DisplayGeometry geo{};
  get_display_geometry(&geo);
  // The cached verdict and the return value differ: a recent MDEC decode alone makes the frame
  // native but still returns false.
  g_dec.cached_native = geo.depth24 || mdec_recently_active(30) ? 1 : 0;
  return geo.depth24;
}

// The FMV / 24-bit evaluation, once per frame.
int evaluate_native(uint32_t f) {
  if (!evaluated_this_frame(f)) evaluate_frame(f);
  return g_dec.cached_native;
}

// Step 9: the hold a mod's phase callback asks for (mode 2 only).
int hold_step(uint32_t f, int proposal) {
  // On the first evaluation in a frame, a 24-bit picture is latched as native whatever the phase
  // says. The callback still runs, so each call of hold_step invokes it once on every path.
  if (!evaluated_this_frame(f) && evaluate_frame(f)) {
    (void)ws_phase_callback()();
    g_dec.has_latched = 1;
    g_dec.latched_result = 1;
    g_dec.holding = 0;
    return 1;
  }
  // The key is the display start in video memory, y above the ten bits of x, so it changes when
  // another buffer is shown.
  const uint32_t key = (g_gpu.display_area_y << 10) | g_gpu.display_area_x;
  const int phase = ws_phase_callback()();
  if (g_dec.cached_native) {
    g_dec.has_latched = 1;
    g_dec.latched_result = 1;
    g_dec.holding = 0;
    return 1;
  }
  // Phase 1 starts a hold and notes the picture on display. Phase 2 continues it while that same
  // picture stays up. Anything else ends the hold and latches the new proposal. If native was
  // latched, a wide proposal during phase 1 still returns 1.
  if (phase == 1) {
    g_dec.hold_key = key;
    g_dec.holding = 1;
  } else if (!(phase == 2 && g_dec.holding && key == g_dec.hold_key)) {
    g_dec.holding = 0;
    g_dec.has_latched = 1;
    g_dec.latched_result = proposal;
    return proposal;
  }
  // A hold with nothing latched yet adopts the first proposal it sees.
  if (g_dec.has_latched) return g_dec.latched_result;
  g_dec.has_latched = 1;
  g_dec.latched_result = proposal;
  return proposal;
}

// Proposes native, but in mode 2 with a phase callback a running hold can still return an earlier
// wide result.
int native_result() {
  if (g_cfg.mode != 2 || !ws_phase_callback()) return 1;
  return hold_step(ws_frame(), 1);
}

// Proposes wide. Without a phase callback the frame's 24-bit and MDEC verdict has the last word.
int wide_candidate() {
  if (g_cfg.mode == 2 && ws_phase_callback()) return hold_step(ws_frame(), 0);
  return evaluate_native(ws_frame());
}

int64_t squash_margin() {
  // Picture columns the squash frees on each side of a 320-wide picture, rounded.
  return ((int64_t)(g_cfg.squash_den - g_cfg.squash_num) * 160 + g_cfg.squash_num / 2) / g_cfg.squash_num +
         ws_guard_pixels();
}

// Steps 3-6 of the margin, without the suspension and the override.
int computed_margin() {
  // Mode 2 widens the picture itself, so the margin is the added columns per side plus the guard.
  // Below, a squash at 16:9 is 3/4 and frees (160 + 1) / 3 = 53 columns per side before the guard,
  // or none on native frames.
  if (g_cfg.mode == 2 && ws_aspect_wider()) return ws_extra_columns() + ws_guard_pixels();
  if (g_cfg.squash_num == g_cfg.squash_den) return 0;
  if (g_cfg.mode == 1 && ws_decide() == 1) return 0;
  return (int)squash_margin();
}

struct SplitGeometry {
  int x, half, wide, pad;
  bool applies;   // the geometry could be computed
  bool widens;    // h < wide and d > 1
  int rem;
};

// Computes the local half and the width it grows to. Both flags stay false when the split view is
// inactive, the display is off, 24-bit or empty, or its width is odd and cannot be halved.
SplitGeometry split_geometry() {
  SplitGeometry g{0, 0, 0, 0, false, false, 0};
  if (!ws_split_view_active()) return g;
  DisplayGeometry geo{};
  get_display_geometry(&geo);
  if (geo.disabled || geo.depth24 || geo.width <= 1 || geo.height == 0 || (geo.width & 1)) return g;
  const int64_t W = geo.width, A = g_cfg.aspect_w, B = g_cfg.aspect_h;
  const int h = (int)(W / 2);
  // Half the divisor is added to round. At 16:9 and width 320, 15378 / 36 gives 427 with remainder
  // 6; the half is 160, so 267 columns are added.
  const int64_t num = W * A * 3 + B * 2;
  const int e = (int)(num / (B * 4));
  g.rem = (int)(num % (B * 4));
  const int d = (e > h ? e : h) - h;
  g.x = (int)geo.display_x + (g_split.local_is_right ? h : 0);
  g.half = h;
  g.pad = d / 2;
  // Uses equal padding on both sides, so the width can end one column short: 267 gives a pad of
  // 133 and a width of 426.
  g.wide = h + 2 * g.pad;
  g.applies = true;
  g.widens = h < g.wide && d > 1;
  return g;
}

// The draw area's right and bottom edges are inclusive, while the half ends before g.x + g.half.
// The last test rejects an upside-down, empty area.
bool draw_area_overlaps_half(const SplitGeometry& g) {
  DisplayGeometry geo{};
  get_display_geometry(&geo);
  return geo.height > 0 && (int)g_gpu.draw_area_right >= g.x && (int)g_gpu.draw_area_left < g.x + g.half &&
         g_gpu.draw_area_bottom >= g_gpu.draw_area_top;
}

}  // namespace

// ---- shared helpers ---------------------------------------------------------------------------------
uint32_t ws_frame() { return gpu_frame_number(); }

// Accepts aligned words in main RAM or the scratchpad. The segment bits are masked off, so
// 0x80010000 and 0x00010000 name the same word; addresses above 0xBFFFFFFF are refused.
int ws_state_address_valid(uint32_t address) {
  if (address & 3) return 0;
  const uint32_t p = address & 0x1FFFFFFFu;
  if (address > 0xBFFFFFFFu) return 0;
  return (p <= bus_ram_size() - 4) || (p >= 0x1F800000u && p <= 0x1F8003FCu);
}

// Returns 0 on failure, which looks the same as a stored 0. Callers that must tell them apart
// check ws_state_address_valid first.
uint32_t ws_peek_state_word(uint32_t address) {
  uint32_t v = 0;
  if (!ws_state_address_valid(address)) return 0;
  return bus_peek32(address, &v) ? v : 0;
}

// The switch is a stored copy of this condition, so it has to be refreshed after a change to the
// mode, the margin override or the site list.
void ws_refresh_interp_switch() {
  interp_ws_sites_active = ((g_cfg.mode != 0 || ws_margin_override() >= 0) && ws_sites_listed()) ? 1u : 0u;
}

void ws_mode_reset() {
  reset_all();
  ws_refresh_interp_switch();
}

// ---- mode ----------------------------------------------------------------------------------------------
void ws_set_mode(int aspect_w, int aspect_h, uint32_t sprite_anchor_addr, int hud_sprt_squash, int mode) {
  g_cfg.mode = mode;
  // Each part falls back on its own, so 16:0 becomes 16:3.
  g_cfg.aspect_w = aspect_w > 0 ? aspect_w : 4;
  g_cfg.aspect_h = aspect_h > 0 ? aspect_h : 3;
  g_cfg.sprite_anchor_addr = sprite_anchor_addr;
  g_cfg.hud_sprt_squash = hud_sprt_squash;
  g_cfg.squash_num = g_cfg.squash_den = 1;
  if (mode == 1) {
    // The squash is 4:3 divided by the chosen aspect, in lowest terms: 16:9 gives 36/48, reduced
    // by 12 to 3/4.
    const int n = 4 * g_cfg.aspect_h, d = 3 * g_cfg.aspect_w;
    const int g = std::gcd(n, d);
    g_cfg.squash_num = n / g;
    g_cfg.squash_den = d / g;
  }
  // Both calls read the configuration, so they come after all of it is set.
  ws_refresh_interp_switch();
  ws_update_surfaces();
}

int ws_mode() { return g_cfg.mode; }
int ws_aspect_w() { return g_cfg.aspect_w; }
int ws_aspect_h() { return g_cfg.aspect_h; }
int ws_squash_num() { return g_cfg.squash_num; }
int ws_squash_den() { return g_cfg.squash_den; }
int ws_squash_active() { return g_cfg.squash_num != g_cfg.squash_den; }
// Cross-multiplied to avoid rounding: 16:9 gives 36 < 48, true, while 4:3 gives 12 < 12, false.
int ws_aspect_wider() { return 4 * g_cfg.aspect_h < 3 * g_cfg.aspect_w; }
uint32_t ws_sprite_anchor_addr() { return g_cfg.sprite_anchor_addr; }
int ws_hud_sprt_squash() { return g_cfg.hud_sprt_squash; }

// ---- the decision ---------------------------------------------------------------------------------------
int ws_decide() {
  // The result is 1 for a native picture and 0 for a wide one, and the first step that applies
  // decides. This is not a pure query: a call can move the 3D latch, run mod callbacks and change
  // the hold.
  const uint32_t f = ws_frame();
  // 1. A mod's override wins.
  if (WsIntCallback o = ws_decision_override(); o && o()) return 1;
  // 2. Not gameplay.
  if (!ws_3d_gate()) {
    // Dropping the latch means that, after gameplay resumes, the activity test needs a new
    // overhang before it widens.
    g_dec.latch_3d = 0;
    return native_result();
  }
  // 3. A mod says the frame may widen.
  if (g_cfg.mode == 2 && ws_gate_callback() && ws_gate_callback()()) return wide_candidate();
  // 4. The split layout is on screen.
  if (g_split.enabled && ws_split_native() && ages_recent() && split_state_word_matches()) return wide_candidate();
  // 5. Configured or forced 2D gameplay skips the activity test.
  if (ws_full_2d() || ws_gte_game_mode() || force_2d_env()) return wide_candidate();
  // 6. Backdrop veto.
  if (g_marks.veto_flag && g_marks.veto_eval_frame == g_marks.veto_frame && f - g_marks.veto_frame <= 6) {
    // A veto holds on its own frame and the six after it, and also drops the latch so the picture
    // does not widen again by itself.
    g_dec.latch_3d = 0;
    return native_result();
  }
  // 7. Activity test.
  if (g_dec.seen && (int32_t)(f - g_dec.last_seen_frame) < 0) g_dec.latch_3d = 0;
  g_dec.seen = 1;
  // Remembered so the next call can notice that the frame number went backwards, which drops a
  // latch taken in the other timeline.
  g_dec.last_seen_frame = f;
  // Drawing beyond the picture edge is what sets the latch; the 3D vertex count below can extend a
  // latch but not start one.
  if (f - g_marks.overhang_frame <= 6) {
    g_dec.latch_3d = 1;
    g_dec.latch_3d_frame = f;
    return wide_candidate();
  }
  if (f - ws_last_3d_frame() <= 2) {
    if (!g_dec.latch_3d) return native_result();
    g_dec.latch_3d_frame = f;
    return wide_candidate();
  }
  if (!g_dec.latch_3d) return native_result();
  // With no new sign of 3D the latch outlives its last refresh by six frames: refreshed at 100,
  // the picture is wide through 106 and native from 107. This prevents flicker over short gaps.
  if (f - g_dec.latch_3d_frame > 6) {
    g_dec.latch_3d = 0;
    return native_result();
  }
  return wide_candidate();
}

// Mode 0 answers 0 without running the decision, so the latch and hold stay untouched.
int ws_decide_if_enabled() { return g_cfg.mode == 0 ? 0 : ws_decide(); }
int ws_native_wide_active() { return g_cfg.mode == 2 && ws_decide() == 0; }
int ws_auto_backdrop_active() { return (ws_auto_backdrop() && g_cfg.mode == 2) ? !ws_decide() : 0; }

// With nothing latched, a hold that starts next adopts its first proposal instead of an old
// result.
void ws_decision_hold_reset() {
  g_dec.has_latched = 0;
  g_dec.latched_result = 1;
  g_dec.holding = 0;
  g_dec.hold_key = 0;
}

void ws_note_overhang() { g_marks.overhang_frame = ws_frame(); }
void ws_set_backdrop_veto(int flag, uint32_t eval_frame, uint32_t veto_frame) {
  g_marks.veto_flag = flag != 0;
  g_marks.veto_eval_frame = eval_frame;
  g_marks.veto_frame = veto_frame;
}
// This mark feeds the status report; ws_decide does not consult it.
void ws_note_polygon() { g_marks.last_polygon_frame = ws_frame(); }

// The GPU reset's share of the decision: the activity test starts over and the marks move far
// into the past. full = 0 (a state load) keeps the decision already taken for this frame.
void ws_decision_frame_reset(int full) {
  if (!full) return;
  g_dec.seen = 0;
  g_dec.last_seen_frame = 0;
  g_dec.latch_3d = 0;
  g_dec.latch_3d_frame = 0;
  // Forces a new 24-bit and MDEC evaluation even if the frame number has not changed.
  g_dec.decided_once = 0;
  const uint32_t past = ws_frame() - 1000;
  g_marks.overhang_frame = g_marks.last_polygon_frame = past;
}

// ---- widths and margins -----------------------------------------------------------------------------------
int ws_extra_columns() {
  if (g_cfg.mode != 2 || !ws_aspect_wider()) return 0;
  const int64_t A = g_cfg.aspect_w, B = g_cfg.aspect_h;
  if (ws_split_view_active()) {
    DisplayGeometry geo{};
    get_display_geometry(&geo);
    const int64_t W = geo.width;
    if (!geo.depth24 && !geo.disabled && W > 1 && !(W & 1) && geo.height) {
      // Same rounding as split_geometry, so a 320-wide display at 16:9 gives 133 columns per side
      // of the half. A gain of one column or less falls through to the whole-picture formula.
      const int64_t e = (W * A * 3 + B * 2) / (B * 4), h = W / 2;
      const int64_t d = (e > h ? e : h) - h;
      if (d > 1) return (int)(d / 2);
    }
  }
  // This is the whole display width, or 320 when none is set, unless a split half is being
  // widened. At 16:9 and 320 the result is (12 * 320 + 36) / 72 = 53 columns per side.
  const int64_t W = ws_split_half_width();
  return (int)(((3 * A - 4 * B) * W + 4 * B) / (8 * B));
}

int ws_wide_extra_width() { return (g_cfg.mode == 2 && !ws_decide()) ? 2 * ws_extra_columns() : 0; }

int ws_display_width_wide() {
  // A widened split half takes precedence; otherwise both sides' columns are added on wide frames,
  // so 320 becomes 426 at 16:9.
  const SplitGeometry g = split_geometry();
  if (g.applies && g.widens) return g.wide;
  DisplayGeometry geo{};
  get_display_geometry(&geo);
  const int w = geo.width ? (int)geo.width : 320;
  return w + ((g_cfg.mode == 2 && !ws_decide()) ? 2 * ws_extra_columns() : 0);
}

// Suspension beats the override, and the override beats the computed margin. An override of 0
// counts as set and turns the margin off; a negative one means there is none.
int ws_hud_margin() {
  if (ws_sites_suspended()) return 0;
  if (ws_margin_override() >= 0) return ws_margin_override();
  return computed_margin();
}

// Follows the same order of precedence as ws_hud_margin and must change together with it.
int ws_margin_active() {
  if (!ws_precise_nclip() || ws_sites_suspended()) return 0;
  if (ws_margin_override() >= 0) return ws_margin_override() > 0;
  return computed_margin() > 0;
}

int ws_native_side_offset() {
  if (g_cfg.mode != 2 || !ws_aspect_wider() || ws_decide()) return 0;
  const int e = ws_extra_columns();
  return e > 0 ? e : 0;
}

// The guard is added to a real margin but not to 0, so an inactive hook stays at exactly 0.
int32_t ws_hook_activation_margin() {
  const int m = ws_hud_margin();
  return m > 0 ? m + ws_activation_guard_pixels() : 0;
}

void ws_fill_status(WidescreenStatus* out) {
  if (!out) return;
  *out = WidescreenStatus{};
  // The verdict is taken once for the fields below; mode 0 reports 0 without running the decision.
  const int decide = g_cfg.mode != 0 ? ws_decide() : 0;
  out->configured = ws_squash_active();
  out->active = out->configured && !(g_cfg.mode != 0 && decide == 1);
  out->game_mode = ws_3d_gate();
  out->present_native_43 = decide;
  out->x_margin = ws_hud_margin();
  out->activation_margin = out->x_margin > 0 ? out->x_margin + ws_activation_guard_pixels() : 0;
  out->squash[0] = g_cfg.squash_num;
  out->squash[1] = g_cfg.squash_den;
  out->mode = g_cfg.mode;
  const int e = ws_extra_columns();
  out->nw_extra = (g_cfg.mode == 2 && !decide) ? 2 * e : 0;
  out->view_left = out->view_right = (g_cfg.mode == 2 && !decide) ? e : 0;
  out->cur_frame = ws_frame();
  out->last_tag_frame = ws_last_sprite_tag_frame();
  // Comes from ws_note_polygon, not from the vertex count behind ws_last_3d_frame.
  out->last_3d_frame = g_marks.last_polygon_frame;
  out->gte_verts = ws_gte_vertices_previous_frame();
  out->last_world3d_frame = ws_last_3d_run_frame();
  out->ovh_prims = uint32_t(g_probes.ovh_prims);
  out->last_ovh_frame = uint32_t(g_probes.last_ovh_frame);
  WsAutoUiStatus& ui = out->auto_ui;
  ui.configured = ws_auto_ui_squash() ? 1 : 0;
  ui.in_place = ws_auto_ui_anchor() ? 1 : 0;
  ui.dense = g_list.dense ? 1 : 0;
  ui.ot_rank = g_list.ot_rank == 0xFFFF ? -1 : int32_t(g_list.ot_rank);
  ui.candidates = g_list.candidates;
  ui.transforms = ws_place_counters().transforms;
  out->aspect_cone = ws_aspect_cone_stats();
  out->terrain_angle = ws_terrain_angle_stats();
  // The detector's own record; its veto holds for the evaluated frame and the six after it.
  const BackdropResults& r = g_probes.grid.res;
  WsBackdropStatus& b = out->backdrop;
  const uint32_t f = ws_frame();
  // The same window as the veto step of ws_decide, whose limit is written as <= 6. Here it is read
  // from the detector's record instead of g_marks.
  b.veto = r.veto_flag && r.eval_frame == r.veto_frame && f - uint32_t(r.veto_frame) < 7;
  b.eval_frame = uint32_t(r.eval_frame);
  b.rects = r.rects;
  b.full = r.full;
  b.is_short = r.is_short;
  b.x[0] = r.x_min;
  b.x[1] = r.x_max;
  b.reveal = r.reveal;
  b.canon_pct = r.canon_pct;
  b.left_pct = r.left_pct;
  b.right_pct = r.right_pct;
  b.last_short = r.last_short;
  b.evaluations = r.evaluations;
  b.short_frames = r.short_frames;
}

// ---- split view ------------------------------------------------------------------------------------------
void ws_set_split_state_values(uint32_t addr, const uint32_t* values, int count) {
  // A null list or an empty count removes the condition, after which every state matches.
  if (!values || count <= 0) {
    g_split.state_addr = 0;
    g_split.state_count = 0;
    return;
  }
  g_split.state_addr = addr;
  // Values past the sixteenth are ignored, since the array holds no more.
  g_split.state_count = count > 16 ? 16 : count;
  for (int i = 0; i < g_split.state_count; ++i) g_split.state_values[i] = values[i];
}

int ws_split_state_configured() { return g_split.state_addr != 0 && g_split.state_count != 0; }

int ws_split_state_matches() {
  // Both views must have been seen recently even when no state word is configured.
  if (!ages_recent()) return 0;
  return split_state_word_matches() ? 1 : 0;
}

void ws_split_state(int* out_match, int* out_left_age, int* out_right_age) {
  if (out_match) *out_match = ws_split_state_matches();
  if (out_left_age) *out_left_age = g_split.left_age;
  if (out_right_age) *out_right_age = g_split.right_age;
}

void ws_set_split_view(int enabled, int local_slot) {
  g_split.enabled = enabled != 0;
  // Slot 1 is the right half; every other number means the left.
  g_split.local_is_right = local_slot == 1;
  ws_update_surfaces();
}

int ws_split_enabled() { return g_split.enabled; }

int ws_split_view_active() {
  return g_split.enabled && g_cfg.mode == 2 && ws_aspect_wider() && ws_split_state_matches();
}

// Returns 1 if the half really widens. On 0 the outputs may still have been written: they stay
// untouched only when no geometry could be computed, so callers should initialise them.
int ws_split_view_geometry(int* out_x, int* out_half, int* out_wide, int* out_pad) {
  const SplitGeometry g = split_geometry();
  if (!g.applies) return 0;
  if (out_x) *out_x = g.x;
  if (out_half) *out_half = g.half;
  if (out_wide) *out_wide = g.wide;
  if (out_pad) *out_pad = g.pad;
  return g.widens ? 1 : 0;
}

int ws_split_view_width() {
  const SplitGeometry g = split_geometry();
  return g.applies && g.widens ? g.wide : 0;
}

// Despite the split in its name, this returns the full display width whenever no half is widened,
// and 320 before a width is known.
int ws_split_half_width_rem(int* remainder) {
  const SplitGeometry g = split_geometry();
  if (g.applies && g.widens) {
    if (remainder) *remainder = g.rem;
    return g.half;
  }
  if (remainder) *remainder = 0;
  DisplayGeometry geo{};
  get_display_geometry(&geo);
  return geo.width ? (int)geo.width : 320;
}

int ws_split_half_width() { return ws_split_half_width_rem(nullptr); }

int ws_split_view_origin_x() {
  if (!ws_split_view_active()) return 0;
  DisplayGeometry geo{};
  get_display_geometry(&geo);
  return (int)geo.display_x + (g_split.local_is_right ? (int)geo.width / 2 : 0);
}

// Gives the centre of the left or right side relative to the picture centre. At width 320 that is
// -80 and 80 for the whole picture, and -40 and 40 within a split half of 160.
int ws_split_side_offset(int side) {
  DisplayGeometry geo{};
  get_display_geometry(&geo);
  const int W = (int)geo.width;
  if (W == 0) return side ? 80 : -80;
  if (ws_split_view_active()) {
    const int h = W / 2;
    return W / -4 + (side ? h * 3 / 4 : h / 4);
  }
  return -W / 2 + (side ? 3 * W / 4 : W / 4);
}

int ws_split_view_area_check(int* out_x) {
  if (!ws_split_view_active()) return 0;
  DisplayGeometry geo{};
  get_display_geometry(&geo);
  const int h = (int)geo.width / 2;
  const int x = (int)geo.display_x + (g_split.local_is_right ? h : 0);
  // Written as soon as the split view is active, even if the draw area then misses the half and
  // the result is 0.
  if (out_x) *out_x = x;
  return geo.height > 0 && (int)g_gpu.draw_area_right >= x && (int)g_gpu.draw_area_left < x + h &&
         g_gpu.draw_area_bottom >= g_gpu.draw_area_top;
}

int ws_drawing_to_display(int* out_x) {
  if (g_cfg.mode != 2 || ws_decide()) return 0;
  DisplayGeometry geo{};
  get_display_geometry(&geo);
  if (geo.disabled || geo.depth24 || geo.width == 0 || geo.height == 0) return 0;
  const uint32_t l = g_gpu.draw_area_left, r = g_gpu.draw_area_right, t = g_gpu.draw_area_top,
                 b = g_gpu.draw_area_bottom;
  // Any overlap counts. The draw area's right and bottom edges are inclusive, while the display's
  // end is exclusive.
  if (r >= geo.display_x && l < geo.display_x + geo.width && b >= geo.display_y && t < geo.display_y + geo.height) {
    if (out_x) *out_x = (int)geo.display_x;
    return 1;
  }
  return 0;
}

// Chooses the wide surface for the current draw area. The result depends on the mode, the
// decision, the display and the draw area, so it has to run again when one of them changes.
void ws_update_surfaces() {
  if (g_cfg.mode != 2 || ws_decide() == 1) {
    renderer_wide_set_params(0, 0, 0, 0);
    renderer_wide_deselect();
    return;
  }
  const int extra = ws_extra_columns();
  const SplitGeometry g = split_geometry();
  const bool split = g.applies && g.widens;
  // The size is set before a surface is selected; the second value is the columns added per side.
  renderer_wide_set_size(split ? g.wide : ws_split_half_width() + 2 * extra, extra);
  if (split && draw_area_overlaps_half(g)) {
    renderer_wide_select(g.x);
    return;
  }
  // With split view enabled, drawing outside the local half gets no wide surface, and the
  // whole-picture tests below do not apply.
  if (g_split.enabled) {
    renderer_wide_deselect();
    return;
  }
  int x = 0;
  if (ws_drawing_to_display(&x)) {
    renderer_wide_select(x);
    return;
  }
  // A double-buffered game draws to an area not on display yet. If the draw area's left edge
  // matches one of up to four remembered display areas, it is treated as such a buffer.
  const uint32_t n = g_gpu.display_area_history_count > 4 ? 4 : g_gpu.display_area_history_count;
  for (uint32_t i = 0; i < n; ++i)
    if (g_gpu.display_area_history[i] == g_gpu.draw_area_left) {
      renderer_wide_select((int)g_gpu.draw_area_left);
      return;
    }
  renderer_wide_deselect();
}

void ws_set_view_ages(int left_age, int right_age) {
  g_split.left_age = left_age;
  g_split.right_age = right_age;
}
int ws_left_view_age() { return g_split.left_age; }
int ws_right_view_age() { return g_split.right_age; }

// ---- render passes ----------------------------------------------------------------------------------------
namespace {
WsConfig g_cfg_pass;
WsDecision g_dec_pass;
WsMarks g_marks_pass;
WsSplit g_split_pass;
}  // namespace

// One copy per structure, so a second save before the restore replaces the first.
void ws_mode_pass_save() {
  g_cfg_pass = g_cfg;
  g_dec_pass = g_dec;
  g_marks_pass = g_marks;
  g_split_pass = g_split;
}

// Puts back the stored values alone; the interpreter switch and the selected wide surface are not
// recomputed here.
void ws_mode_pass_restore() {
  g_cfg = g_cfg_pass;
  g_dec = g_dec_pass;
  g_marks = g_marks_pass;
  g_split = g_split_pass;
}
