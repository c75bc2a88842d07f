// One launcher frame: the borderless window over the main viewport, the header (brand mark,
// title, page buttons), the current page, the footer and the dialogs. Pages that later work
// fills in are drawn as labels meanwhile.
//
// IMPORTANT: UI thread only, between ImGui::NewFrame and ImGui::Render.
#pragma once

#include <cstdint>

#include "launcher/launcher_gamepads.h"

struct LauncherModel;
struct LauncherTheme;
struct ModLauncherOps;

// The pictures the page loop loads before the first frame and deletes after the last.
extern LauncherTexture boxart_picture, pad_picture, pad_analog_picture, pad_digital_picture, brand_picture,
    wordmark_picture, verdict_ok_picture, verdict_warn_picture, verdict_bad_picture, verdict_none_picture,
    memcard_picture;
// Seconds of ImGui time when the sign-in wait started, 0 when not waiting.
extern double sign_in_wait_start;

void draw_launcher_frame(LauncherModel* m, const LauncherTheme& theme, int logical_width);
void draw_launcher_backdrop(float x, float y, float w, float h);

// The brand mark's box (32 high, at most 130 wide) and the picture fitted into it.
void brand_mark_box(int picture_w, int picture_h, float* box_w, float* box_h, float* draw_w, float* draw_h);
// The Lobby page's header label: "LOBBY" without a table, else the counted active features.
void lobby_mods_label(const ModLauncherOps* table, char* out, int size);
// The page "< Back" leads to.
int back_page_of(int page);
// The Play button: commits the mod selection for the selected content through the mod table;
// 1 on success, 0 with the reason in mod_status.
int commit_for_play(LauncherModel* m);
