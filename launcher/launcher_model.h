// The launcher's single model record: built afresh by every run_window call, read and changed by
// every page, the setup jobs and the automation script, and handed back through its settings copy.
// One flat record without owned heap memory: texts are fixed arrays, tables point into the host
// configuration or static data that outlive the call.
//
// IMPORTANT: main (UI) thread only. Operations take the model first; the ones that accept a null
// model do nothing there or return a neutral value (0, -1, false or the empty text). Indices are
// clamped rather than refused; problems show as status texts and flags, never as exceptions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/bios_setup.h"
#include "host/launcher_host.h"
#include "launcher/launcher_codegen.h"
#include "launcher/launcher_netplay_fields.h"
#include "launcher/launcher_settings.h"
#include "setup/disc_setup.h"

struct HostOps;

// The host's disc and BIOS answers cross in the host's own records.
using DiscCheckResult = DiscCheckReport;
using BiosCheckResult = BiosStatus;

// One console family as the launcher shows it; only the PlayStation row exists.
struct FamilyControllerRow {
  const char* name;
  int32_t index;
};
struct FamilyDescriptor {
  const char* id;            // "psx"
  const char* display_name;  // "PLAYSTATION"
  const char* short_id;
  const char* media_word;    // "Disc"
  int32_t media_kind;        // 1 disc
  const FamilyControllerRow* rows;
  int32_t row_count;
  const char* pad_pictures[3];
  int32_t max_players;
  const int32_t* pad_types;  // none for the PlayStation
  int32_t pad_type_count;
  int32_t port_limit_exempt;
  const char* const* dashboard_sections;
  int32_t dashboard_section_count;
  const char* const* settings_sections;
  int32_t settings_section_count;
  const char* const* disc_patterns;
  int32_t disc_pattern_count;
  int32_t screen_model_count;  // 0: the four built-in screen models
};
extern const FamilyDescriptor kPlayStationFamily;

// One disc of the project's disc set.
struct DiscSetEntry {
  int32_t number;     // from 1; 0 or negative: index + 1
  const char* label;  // may be null
  const char* path;   // may be null
};

// The code-generator and setup-action block (copied only when the host has a code generator).
// The job callbacks run on the setup-job thread and must not touch the model.
struct LauncherCodegenBlock {
  void* user;
  int (*tools_present)(void* user);
  const char* (*toolchain_status)(void* user);
  int (*check_toolchain_update)(void* user, char version[64], char notes[64]);
  int (*write_selection)(void* user, const char* content, const char* bios);
  int (*write_disc_set)(void* user, const char* const* paths, int count, const char* bios);
  CodegenJobFn generate;
  int (*prepare_disc)(const char* disc, char* out, size_t out_size, char* message, size_t message_size);
  int (*prepare_bios)(const char* bios, char* message, size_t message_size, CodegenProgressFn progress, void* user);
  const char* prepare_bios_title;
  const char* prepare_bios_description;
  const char* prepare_bios_button;
  uint8_t generate_offered;
  uint8_t rebuild_offered;
  uint8_t restart_after_rebuild;
  uint8_t play_requires_generate;
  uint8_t build_dir_found;
  uint8_t setup_required;
  CodegenJobFn rebuild;
  CodegenJobFn pgo_optimize;
  CodegenJobFn fmv_timing_apply;  // none in this system
  // Build tools (job kind 2): mode 0 archive, 1 download, 2 update; the archive may be null.
  int (*ensure_toolchain)(int mode, const char* archive, char* message, size_t message_size, CodegenProgressFn progress,
                          void* user);
  const char* setup_action_label;
  const char* setup_action_description;
  const char* generate_label;
  const char* generate_progress_text;
  const char* generate_done_text;
  const char* rebuild_progress_text;
  const char* rebuild_done_text;
  const char* pgo_progress_text;
  const char* pgo_done_text;
  const char* fmv_timing_progress_text;
  const char* fmv_timing_done_text;
  const char* prepare_bios_progress_text;
  const char* prepare_bios_done_text;
};

// The host's memory-card summary.
using CardInfo = LauncherCardProbe;

struct LauncherModel {
  // ---- 1. identity ----
  const char* game_title;
  const char* game_region;
  const char* family_name;
  const char* media_word;
  // ---- 2. code generator ----
  uint8_t codegen_host_present;
  LauncherCodegenBlock codegen;
  char relaunch_path[512];
  // ---- 3. option tables ----
  const char* const* renderer_names;
  int32_t renderer_count;
  const char* const* resolution_names;
  const int32_t* resolution_values;
  int32_t resolution_count;
  const char* resolution_note;
  const char* const* filter_names;
  const int32_t* filter_values;
  int32_t filter_count;
  const char* const* language_names;
  int32_t language_count;
  const char* const* audio_device_names;
  int32_t audio_device_count;
  int32_t screen_layout_count;
  int32_t preset_mask;
  int32_t detected_preset;
  const char* preset_host_text;
  int (*apply_quality_preset)(int preset, void* settings);
  int (*detect_quality_preset)();
  // ---- host switches (1 when the configuration's word is non-zero) ----
  uint8_t filter_switch, mouse_switch, gyro_switch, run_ahead_switch;
  uint8_t hd_pack_switch, hd_textures_switch, per_player_binding_switch, rewind_switch;
  uint8_t deadzone_switch, window_width_switch, supersampling_switch, presentation_switch;
  uint8_t stylus_switch, frame_blend_switch;
  uint8_t offers_renderer_choice, offers_internal_resolution, offers_fmv_filter, offers_scanlines;
  uint8_t offers_rewind, offers_vsync_mode, offers_render_threads, offers_affine_smoothing;
  uint8_t offers_frame_blend, offers_run_ahead, offers_shader_presets, offers_adaptive_aspect;
  uint8_t offers_texture_filter, offers_screen_model, offers_antialiasing, offers_frame_interpolation;
  // The high-quality sound processor (audio word 0), perspective-correct textures and dynamic
  // resolution (no host word yet: off).
  uint8_t offers_spu_high_quality, offers_perspective_textures, offers_dynamic_resolution;
  // ---- 4. controller accessories ----
  int32_t port_limit;
  uint8_t port_info_valid[4];
  // ---- 5. netplay and host links ----
  uint8_t lobby_enabled;
  uint8_t netplay_view_notified;
  uint8_t netplay_view_armed;
  void (*action_notify)(int entered);
  HostOps* hostops;
  const void* mod_host;
  const char* const* netplay_views;
  int32_t netplay_view_count;
  char prepared_content_path[512];
  char prepared_content_digest[41];
  // ---- 6. seats and content ----
  int32_t seat_count;
  uint8_t has_port_devices;
  uint8_t port_devices_editable;
  int32_t port_mode;
  uint8_t port_devices_locked;  // the game fixes its players' input devices
  const FamilyDescriptor* family;
  uint8_t content_present;
  char content_path[512];
  char content_file_name[128];
  char content_size_text[48];
  int32_t content_verdict;
  char content_note[1024];
  const DiscSetEntry* disc_set;
  int32_t disc_set_count;
  int32_t selected_disc_index;
  char disc_path_override[8][512];
  char disc_label_buffer[8][32];
  struct {
    char disc_serial[16];
    char disc_region[8];
    uint8_t disc_header_ok;
    int32_t disc_status;  // 0 not recognized, 1 verified, 2 warnings, 3 failed
    int32_t disc_track_count;
    int32_t disc_toc_ok;
    char disc_toc_fingerprint[65];
    char disc_toc_message[160];
  } disc_info;
  int (*probe_disc)(const char* path, DiscCheckResult* result);
  // ---- BIOS ----
  uint8_t bios_required;
  char bios_path[512];
  uint8_t bios_ok, bios_crc_mismatch, bios_can_prepare, bios_override_ok, bios_rejected;
  char bios_status_text[256];
  uint8_t bios_offer_open;
  char bios_offer_path[512];
  uint8_t bios_offer_return;
  uint8_t bios_previous_saved;
  char bios_previous_path[512];
  uint8_t bios_play_prompt_open;
  int (*check_bios)(const char* path, BiosCheckResult* result);
  // ---- memory cards ----
  uint16_t card_block_mask[2];
  uint8_t card_info_valid[2];
  uint8_t card_formatted[2];
  uint8_t card_slot_empty[2];
  int (*card_info_reader)(const char* path, CardInfo* info);
  // ---- 7, 8. settings ----
  LauncherSettings settings;
  LauncherSettings default_settings;
  uint8_t has_default_settings;
  LauncherSettings preset_snapshot;
  uint8_t preset_snapshot_valid;
  // ---- 9. UI state ----
  int32_t page;              // 0..9
  int32_t requested_action;  // 0 none, 1 play, 2 close, 3 relaunch
  int32_t builtin_demo;      // the host runs its built-in demo when PLAY hands back no disc
  int32_t controller_player_tab;
  uint8_t show_setup_wizard;
  int32_t wizard_step;
  uint8_t tools_present_ok;
  uint8_t toolchain_update_available;
  uint8_t toolchain_update_decided;
  uint8_t auto_download_toolchain;
  uint8_t setup_done;
  char toolchain_version_text[64];
  char toolchain_update_notes[64];
  uint8_t job_busy;
  float job_fraction;  // -1 unknown
  char job_title[128];
  char job_progress_text[256];
  char job_result_text[256];
  float job_spinner;          // 0..1, advanced by the job poll; shown while the fraction is unknown
  uint64_t job_number;        // the setup job this model started (0 none)
  uint8_t confirm_pgo;
  uint8_t confirm_fmv_timing;
  char toolchain_zip_path[512];
  char player_name_edit[64];
  char lobby_url_edit[256];
  char host_form_lobby_name[96];
  char lan_port_edit[16];
  char advertised_ip[64];
  char direct_host_edit[128];
  char direct_port_edit[16];
  char room_address[128];
  int32_t lobby_delay, lobby_prediction, lobby_rollback, lobby_seat_count;
  uint8_t confirm_restore_defaults;
  uint8_t confirm_skip_launcher;
  int32_t gamepad_instance[kLauncherPlayers];
  char gamepad_label[kLauncherPlayers][64];
  int32_t shortcut_count;
  int16_t shortcut_chord_slot;
  int32_t shortcut_default_keys[kLauncherShortcuts];
  int32_t shortcut_default_pads[kLauncherShortcuts];
  // Binding capture: a page arms it, the page loop fills it.
  uint8_t capture_active;
  int32_t capture_index;
  int32_t capture_slot;
  uint8_t capture_pad;
  uint8_t map_all_active;
  uint8_t capture_release_wait;
  int32_t map_all_step;
  uint8_t capture_armed;
  uint8_t camera_capture_active;
  int32_t camera_capture_index;
  uint8_t capture_shortcut;
  uint8_t hotkey_capture_active;
  int32_t hotkey_capture_index;
  char first_key_texts[kLauncherPlayers][kLauncherBindingRows][32];
  char second_key_texts[kLauncherPlayers][kLauncherBindingRows][32];
  char pad_binding_texts[kLauncherPlayers][kLauncherBindingRows][32];
  char hotkey_texts[18][32];
  // The launcher was opened from a running game: Play reads "RESUME" and a close resumes.
  uint8_t resume_mode;
  // The Mods page's status line: the last mod operation's outcome or failure.
  char mod_status[256];
  // The Mods page: the search text both views share, the selected package (an index of the
  // table's package list) and feature (a global feature index), and the view shown.
  char mod_search[96];
  int32_t mod_selected_package;
  int32_t mod_selected_feature;
  uint8_t mod_view_packages;
  // The user's data folder (the folder of config.ini): the pages' own files live there.
  char data_dir[512];
  // The title's credits (null: none supplied) and whether the Assist Tools page is offered.
  const char* credits_text;
  uint8_t assist_tools_offered;
  // The Assist Tools page (from the host): its description (null: the stock text), the
  // fast-forward speed range (the row shows only when min < max) and default, whether shortcuts
  // are offered, whether they are global assist controls (off here: host shortcuts), and the
  // shortcut rows' labels (shortcut_count of them; null: the stock labels).
  const char* assist_description;
  int32_t fast_forward_min, fast_forward_max, fast_forward_default;
  uint8_t shortcuts_offered;
  uint8_t assist_controls_mode;
  const char* const* shortcut_labels;
  // The netplay pages' forms, room and status line.
  LauncherNetplayFields net;
};

// ---- start-up ----------------------------------------------------------------------------------

// Builds the model: settings and content path may be null; run_window always passes the config.
void init_launcher_model(LauncherModel* m, const LauncherSettings* settings, const LauncherHostConfig* config,
                         const char* content_path);

// ---- pages and actions -------------------------------------------------------------------------

void model_select_page(LauncherModel* m, int page);
const char* model_page_name(int page);
void model_set_pending_index(LauncherModel* m, int tab);
const char* model_selected_content_path(const LauncherModel* m);
bool model_content_accepted(const LauncherModel* m);

// ---- defaults ----------------------------------------------------------------------------------

bool model_has_default_settings(const LauncherModel* m);
void model_ask_restore_defaults(LauncherModel* m);
void model_cancel_restore_defaults(LauncherModel* m);
void model_restore_default_settings(LauncherModel* m);
void model_restore_player_codes(LauncherModel* m, int player);
void model_restore_shortcut_defaults(LauncherModel* m);

// ---- settings values with a rule ---------------------------------------------------------------

void model_set_window_scale(LauncherModel* m, int n);
void model_toggle_linear_filter(LauncherModel* m);
void model_cycle_scaling_filter(LauncherModel* m);
void model_set_audio_device(LauncherModel* m, const char* name);
const char* model_audio_device_label(const LauncherModel* m);
const char* model_sample_rate_text(const LauncherModel* m);
// The value the dead zone row of players 1 and 2 holds for a percentage: steps of 5, 0 to 50.
int model_deadzone_row_value(int percent);
void model_set_deadzone(LauncherModel* m, int player, int value);
void model_set_mouse_sensitivity(LauncherModel* m, float x);
void model_toggle_mouse_invert_x(LauncherModel* m);
void model_toggle_mouse_invert_y(LauncherModel* m);
void model_set_mouse_button(LauncherModel* m, int i, int button);
void model_set_gyro_sensitivity(LauncherModel* m, float x);
void model_toggle_hd_texture_pack(LauncherModel* m);
void model_toggle_hd_textures(LauncherModel* m);
void model_set_hd_texture_pack_path(LauncherModel* m, const char* path);
void model_request_skip_launcher(LauncherModel* m);
void model_confirm_skip_launcher(LauncherModel* m);
void model_cancel_skip_launcher(LauncherModel* m);

// ---- seats and multitap ------------------------------------------------------------------------

int model_seat_count(const LauncherModel* m);
bool launcher_psx_multitap_needed(const LauncherModel* m);
bool model_multitap_enabled(const LauncherModel* m);
void model_toggle_multitap(LauncherModel* m);
bool model_uses_multitap(const LauncherModel* m);
bool model_multitap_analog(const LauncherModel* m);
void model_toggle_multitap_analog(LauncherModel* m);
int model_lobby_max_seats(const LauncherModel* m, int flag);

// ---- input devices -----------------------------------------------------------------------------

void model_set_input_device(LauncherModel* m, int player, int kind, int instance, const char* name,
                            const char* identifier);
void model_set_pad_type(LauncherModel* m, int player, int type);
int model_binding_row_count(const LauncherModel* m, int player);
const char* launcher_port_device_label(const LauncherModel* m, int player);
void model_use_keyboard_mouse(LauncherModel* m, int on);

// ---- binding capture ---------------------------------------------------------------------------

void model_begin_input_capture(LauncherModel* m, int row);
void model_begin_key_capture(LauncherModel* m, int row, int slot);
void model_begin_pad_capture(LauncherModel* m, int row);
void launcher_set_pending_slot_action(LauncherModel* m, int shortcut, int kind);
void model_begin_map_all(LauncherModel* m);
void model_map_all_next(LauncherModel* m);
void model_capture_store_key(LauncherModel* m, int code);
void model_capture_store_pad(LauncherModel* m, int code);
int model_pad_code(const LauncherModel* m, int shortcut, int button);
void model_end_capture(LauncherModel* m);
void model_begin_hotkey_capture(LauncherModel* m, int i);
void model_end_hotkey_capture(LauncherModel* m);
void model_begin_camera_capture(LauncherModel* m, int i);
void model_end_camera_capture(LauncherModel* m);

// ---- controller-accessory slots (not offered by this host) -------------------------------------

int model_active_pad_count(const LauncherModel* m);
bool model_player_enabled(const LauncherModel* m, int slot);
int launcher_model_flag(const LauncherModel* m);

// ---- fixed texts -------------------------------------------------------------------------------

const char* hotkey_display_name(int i);
const char* relay_start_error_text(const char* code, int flag);

// ---- memory cards ------------------------------------------------------------------------------

void model_set_card_path(LauncherModel* m, int slot, const char* path);
uint16_t model_card_block_mask(const LauncherModel* m, int slot, float unused);
void model_toggle_card_slot(LauncherModel* m, int slot);
// New card: 0 created (the slot then names it), 1 refused because a file already exists at path
// (nothing is written: New never replaces a card), -1 the card could not be written.
int model_create_card(LauncherModel* m, int slot, const char* path);
// Writes a formatted, empty 131,072-byte card image to path, published whole (temporary file
// and rename): 0 on success, -1 on failure with any old file left as it was.
int create_blank_memcard(const char* path);
