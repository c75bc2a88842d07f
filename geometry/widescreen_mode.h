#pragma once
// Widescreen mode and aspect, the once-per-frame decision whether to keep the picture 4:3, and
// the netplay split view with the renderer's wide surfaces.
//
// Mode 1 squashes the 3D scene horizontally (the host stretches the presented picture); mode 2
// draws a natively wider scene with extra columns at both sides. Full-motion video, 24-bit
// pictures and 2D screens stay native. Emulation thread only.
#include <cstdint>

// ---- mode and derived widths --------------------------------------------------------------------
// Non-positive aspect terms become 4 and 3. Then pushes the wide surfaces to the renderer.
void ws_set_mode(int aspect_w, int aspect_h, uint32_t sprite_anchor_addr, int hud_sprt_squash, int mode);
int ws_mode();
int ws_aspect_w();
int ws_aspect_h();
int ws_squash_num();
int ws_squash_den();
int ws_squash_active();            // squash_num != squash_den
int ws_aspect_wider();             // the target aspect is wider than 4:3
uint32_t ws_sprite_anchor_addr();
int ws_hud_sprt_squash();

// 1 keep the frame native (4:3), 0 widen. Callable any number of times a frame.
int ws_decide();
int ws_decide_if_enabled();        // 0 in mode 0 without evaluating anything
int ws_native_wide_active();
int ws_auto_backdrop_active();
int ws_extra_columns();            // guest pixels added on each side in mode 2
int ws_wide_extra_width();
int ws_display_width_wide();
int ws_hud_margin();
int ws_margin_active();
// The side offset of 2D elements in native wide mode: the extra columns on each side while mode 2
// widens the frame for an aspect wider than 4:3, else 0.
int ws_native_side_offset();
// The bias of bias and range sites: the margin plus the activation guard pixels while positive.
int32_t ws_hook_activation_margin();

// Clears the hold of a mod's phase callback (installing a phase callback does this).
void ws_decision_hold_reset();
// The GPU reset's share (full = 1): the activity test starts over and the GPU-side marks move far
// into the past. full = 0 (a state load) keeps the decision already taken.
void ws_decision_frame_reset(int full);
// Mode 2, not native, a usable picture and the draw area overlapping it; writes display_x.
int ws_drawing_to_display(int* out_x);

// The GPU front end's per-frame marks that the decision reads. The front end's probes set them
// while it draws; they start far in the past.
void ws_note_overhang();  // a second frame in a row with more than 3 polygons well beyond the edges
// The backdrop detector's veto flag, evaluation frame and veto frame after each evaluation.
void ws_set_backdrop_veto(int flag, uint32_t eval_frame, uint32_t veto_frame);
void ws_note_polygon();                       // a polygon command was drawn this frame

// The per-site hooks' counters (terrain angle, aspect cone).
struct WsTerrainAngleStats {
  uint64_t calls, identity_43;
  int32_t max_vanilla, max_widened;
};
struct WsAspectConeStats {
  uint64_t calls, identity_43, vanilla_keep, visible_keep, guard_keep, hysteresis_keep, outside_reject,
      queue_reject;
  int32_t queue_highwater[3];
};
// The automatic UI's switches and its list state (ot_rank -1 when no rank is set).
struct WsAutoUiStatus {
  int32_t configured, in_place, dense, ot_rank;
  uint64_t candidates, transforms;
};
// The GPU front end's backdrop detector as it last evaluated a frame.
struct WsBackdropStatus {
  int32_t veto;
  uint32_t eval_frame;
  int32_t rects, full, is_short, x[2], reveal, canon_pct, left_pct, right_pct, last_short;
  uint64_t evaluations, short_frames;
};

struct WidescreenStatus {
  int32_t configured, active, game_mode, present_native_43, x_margin, activation_margin;
  int32_t squash[2];
  int32_t mode, nw_extra, view_anchor, view_left, view_right, view_shift, view_padding[2];
  uint64_t cur_frame;
  uint32_t bg2d_generations, last_tag_frame, last_3d_frame, gte_verts, last_world3d_frame, ovh_prims,
      last_ovh_frame;
  WsAutoUiStatus auto_ui;
  WsAspectConeStats aspect_cone;
  WsTerrainAngleStats terrain_angle;
  WsBackdropStatus backdrop;
};
void ws_fill_status(WidescreenStatus* out);

// ---- split view and wide surfaces ------------------------------------------------------------------
void ws_set_split_state_values(uint32_t addr, const uint32_t* values, int count);
int ws_split_state_matches();
// A split-view state address with at least one value is configured.
int ws_split_state_configured();
void ws_split_state(int* out_match, int* out_left_age, int* out_right_age);
void ws_set_split_view(int enabled, int local_slot);
int ws_split_enabled();
int ws_split_view_active();
int ws_split_view_geometry(int* out_x, int* out_half, int* out_wide, int* out_pad);
int ws_split_view_width();
// The half width when the split view widens, else the display width (320 when unknown).
int ws_split_half_width();
int ws_split_half_width_rem(int* remainder);
int ws_split_view_origin_x();
int ws_split_side_offset(int side);
int ws_split_view_area_check(int* out_x);
void ws_update_surfaces();

// The two view ages (frames since each half of the picture was last drawn; 255 unknown), which the
// GPU front end's VBlank handler derives from the split-half draw flags.
void ws_set_view_ages(int left_age, int right_age);
int ws_left_view_age();
int ws_right_view_age();

// ---- shared helpers ------------------------------------------------------------------------------
// The frame number the widescreen marks compare against (advanced at every VBlank).
uint32_t ws_frame();
// Side-effect-free read of a configured state word in RAM or the scratchpad; 0 elsewhere.
uint32_t ws_peek_state_word(uint32_t address);
// Whether a configured state address can be read side-effect-free (RAM or scratchpad).
int ws_state_address_valid(uint32_t address);
// Recomputes the interpreter's widescreen-sites switch from the mode and the site tables.
void ws_refresh_interp_switch();
// Mode, decision, split and surfaces back to "widescreen off" (tests and a fresh boot).
void ws_mode_reset();
