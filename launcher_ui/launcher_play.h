// Play and its dialogs: the footer under every page (PLAY or RESUME, NETPLAY or QUIT GAME, the
// netplay actions), the top-level dialogs drawn at the end of every frame, the first-run setup
// wizard with the setup job's progress view, and the SYSTEM box of the Settings page with the
// BIOS picker. Each dialog lives as long as its flag in LauncherModel; any page opens one by
// setting the flag.
//
// The rules the drawing follows (reasons on hover, labels, step numbers) are plain functions too,
// so that they can be checked without a window.
//
// IMPORTANT: UI thread only; the draw functions run between ImGui::NewFrame and ImGui::Render.
#pragma once

#include <cstddef>

struct LauncherModel;
struct LauncherTheme;

// ---- drawing -------------------------------------------------------------------------------------

// The bar under the page body (once per frame, after the body).
void draw_dashboard_footer(LauncherModel* m, const LauncherTheme& theme);
// Every top-level dialog, in their fixed order (once per frame, after the footer and the wizard).
void draw_launcher_modals(LauncherModel* m, const LauncherTheme& theme);
// The first-run setup wizard; nothing outside setup mode or while it is closed and no job runs.
void draw_setup_wizard_modal(LauncherModel* m, const LauncherTheme& theme);
// The running setup job's progress view with its Cancel button.
void draw_setup_job_progress(LauncherModel* m, const LauncherTheme& theme);
// The Settings page's SYSTEM box: the child window around draw_bios_page.
void draw_system_panel(LauncherModel* m, const LauncherTheme& theme);
void draw_bios_page(LauncherModel* m, const LauncherTheme& theme);
// The one file request for a BIOS image; a null or empty title reads "Select BIOS file". A chosen
// file goes to model_set_bios_file, a cancel changes nothing.
void request_bios_picker(LauncherModel* m, const char* title, bool from_wizard);

// ---- the rules -----------------------------------------------------------------------------------

// Setup mode: the product runs the first-run setup (it has a code-generator host block).
bool model_setup_mode(const LauncherModel* m);
// The code generator itself is there.
bool model_has_generate_hooks(const LauncherModel* m);
// The build is already generated: the wizard only asks to confirm the BIOS and the disc.
bool model_setup_confirm_only(const LauncherModel* m);
// A retail BIOS is chosen whose back end is not compiled yet (it is built from the player's image).
bool model_bios_needs_rebuild(const LauncherModel* m);
// Play must show "BIOS not ready to Play" first.
bool model_bios_not_ready_for_play(const LauncherModel* m);

// Why PLAY is unavailable (the hover text), written into out; false when it is available.
bool play_block_reason(const LauncherModel* m, char* out, size_t size);
// The netplay actions collapse into one "Actions" button below this content width.
constexpr float kFooterRowWidth = 708;
// "⚡ Queued m:ss" while queued (state 1), else "⚡ Automatch" (before emoji preparation).
void automatch_label(int state, int queued_seconds, char* out, size_t size);
// The automatch button's hover text from what the host offers and answers.
const char* automatch_tooltip(bool has_rulesets, bool server_offers, int state, int waiting);

// The wizard's step numbers: the disc step and the generate step (0 when there is none).
void wizard_step_numbers(const LauncherModel* m, int* disc_step, int* generate_step);
// The extension when the path ends in ".bin" or ".img" (any case), else null.
const char* track_image_extension(const char* path);
// "Find other discs": some but not all discs of the set are located.
bool wizard_find_discs_enabled(const LauncherModel* m);
// The hover text of a disabled "Continue to launcher" (or "Confirm ..."), written into out.
void wizard_continue_reason(const LauncherModel* m, char* out, size_t size);

// The lobby server URL the Network Settings dialog accepts: "ws://" or "wss://" and more.
bool lobby_url_acceptable(const char* url);
// The SYSTEM box: the hover of "Use built-in BIOS" and of "Optimize FMV Playback" (null: enabled).
const char* bios_builtin_button_tooltip(const LauncherModel* m);
const char* bios_optimize_refusal(const LauncherModel* m);
// A usable disc image is selected: flag, path and a size text other than "--".
bool model_usable_disc_selected(const LauncherModel* m);
