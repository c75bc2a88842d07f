// BIOS identification and acceptance: the selection kept in the model, the host's judgement of
// it, and the small state machine that adopts, offers ("Switch BIOS?") or refuses a picked image.
//
// IMPORTANT: UI thread only. Every operation accepts a null model.
#pragma once

struct LauncherModel;
struct BiosStatus;

// Zeroes the result and asks the host's check; false when the host supplied none.
bool run_bios_check(const LauncherModel* m, const char* path, BiosStatus* result);
void identify_bios_file(LauncherModel* m);
void model_set_bios_file(LauncherModel* m, const char* path);
void model_apply_bios_path(LauncherModel* m, const char* path);
void model_dismiss_bios_offer(LauncherModel* m);
bool model_bios_blocks_play(const LauncherModel* m);
void model_open_bios_play_prompt(LauncherModel* m);
void model_play_prompt_use_builtin_bios(LauncherModel* m);
void model_close_bios_play_prompt(LauncherModel* m);
bool model_missing_required_file(const LauncherModel* m);
bool model_bios_image_required(const LauncherModel* m);
bool model_can_prepare_bios(const LauncherModel* m);
bool model_selected_bios_can_prepare(const LauncherModel* m);
bool model_build_is_ready(const LauncherModel* m);
const char* model_bios_prepare_title(const LauncherModel* m);
const char* model_bios_prepare_text(const LauncherModel* m);
const char* model_bios_prepare_label(const LauncherModel* m);
