#pragma once
// The mod runtime's one process-wide record: the package manager of the mods root, the plan that
// content preparation installed and the indexes of its disc entries, the disc the plan was made
// for, the runtime's option overrides and its plan-scoped registrations, and the services that
// content preparation and the launcher read through it.
//
// IMPORTANT: no lock guards the record; one thread at a time uses it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mods/content_plan.h"
#include "modrt/disc_layer.h"
#include "modrt/frame_services.h"
#include "modrt/mod_hooks.h"
#include "modrt/netplay_plan.h"

struct CpuContext;
struct DiscImage;

using ModSectorIndex = std::map<uint32_t, std::vector<uint32_t>>;

// The owner of a hook or a frame callback: the plan entry that registered it.
struct ModHookOwner {
  std::string package;
  std::string feature;
};

struct ModRuntimeState {
  // ---- Content ----
  CorvaelV4::ModPackageManager manager;
  CorvaelV4::ModContentPlan active_plan;    // the installed plan
  CorvaelV4::ModContentPlan prepared_plan;  // a copy of the last plan handed to preparation
  ModSectorIndex raw_patch_sectors;         // positions in active_plan.patches
  ModSectorIndex user_patch_sectors;
  ModSectorIndex raw_overlay_sectors;  // positions in active_plan.overlays
  ModSectorIndex user_overlay_sectors;

  // ---- The game and its disc ----
  std::string game_id;
  std::string exe_sha256;
  std::string disc_sha256;  // fingerprint of fingerprinted_path, or empty
  std::filesystem::path fingerprinted_path;
  std::filesystem::path derived_disc_path;  // empty when the plan has no derived disc
  std::string last_error;

  // ---- Flags ----
  bool mods_active = false;  // a mod selection is in force
  bool plan_installed = false;
  bool boot_patches_done = false;
  bool own_view_plan = false;
  bool content_negotiation = false;  // the title's netplay matches negotiate their content
  // The launcher set the content of a match up (the room's mods, or none in a vanilla room): the
  // game start keeps it instead of installing the player's own selection again.
  bool netplay_content_committed = false;

  // ---- Plan-scoped registrations (emptied when a plan is installed) ----
  std::vector<ModHookOwner> call_hooks;
  std::vector<ModHookOwner> entry_hooks;
  uint32_t hook_count = 0;
  std::function<void()> frame_callback;
  ModHookOwner frame_callback_owner;
  std::vector<ModHookOwner> plan_registrations;
  // package id 0x1F feature id 0x1F option id -> value text
  std::map<std::string, std::string> option_overrides;

  // ---- Hook context: the plan entry whose hook or handler is running ----
  const CorvaelV4::ModPlanPlugin* current_plugin = nullptr;  // points into active_plan.plugins
  CpuContext* hook_context = nullptr;  // the token of request_mod_hook_skip
  bool skip_requested = false;

  // ---- Boot application and the run ----
  CorvaelV4::ModContentPlan launcher_plan;  // the plan the launcher shows
  std::string boot_disc_fingerprint;
  uint32_t boot_trigger_address = 0;  // physical
  uint64_t change_counter = 1;
  std::vector<AppendedRun> appended_runs;  // contiguous, after the disc's last sector
  std::vector<ModTrack> mod_tracks;        // the plan's track layout (at most 98)
  uint32_t appended_track_start = 0;       // first appended LBA, 0 when nothing is appended
  bool committing = false;  // plug-in activation callbacks are running
  bool content_prepared = false;
  bool disc_layer_enabled = false;
  bool disc_plan_rejected = false;
  uint8_t launcher_flag = 0;
  std::function<void()> progress_pump;
  // Disc path provider and the general host callback (set_mod_host_callbacks).
  int (*host_disc_path_provider)(std::string* out, void* record) = nullptr;
  intptr_t (*host_callback)(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) = nullptr;
  // The drive's mounted disc of a multi-disc roster (mod_runtime_set_disc_queries): its path
  // (null or empty when the roster has none) and its 1-based number.
  const char* (*mounted_disc_path)() = nullptr;
  int32_t (*mounted_disc_index)() = nullptr;
  // The player's own manager while a LAN mod agreement uses the session's.
  std::unique_ptr<CorvaelV4::ModPackageManager> saved_manager;
};

ModRuntimeState& mod_runtime_state();

// The host's plan fingerprint expected in the current netplay session (empty: none).
std::string& get_mod_error_text();

// The fingerprint of the selection resolved now, when mods are active, the plan is ok and every
// resource is verified; else empty.
std::string get_verified_plan_fingerprint();
void clear_option_overrides();
void reset_plan_registrations();

// ---- The disc in use (the disc layer under the names content preparation uses) ----
inline std::filesystem::path current_disc_image_path(const ModRuntimeState&) { return mod_disc_image_path(); }
inline bool disc_find_file(DiscImage* image, const std::string& path, uint32_t* lba, uint32_t* size, bool* folder) {
  uint32_t first = 0, length = 0;
  int directory = 0;
  if (!find_disc_file(image, path.c_str(), &first, &length, &directory)) return false;
  if (lba) *lba = first;
  if (size) *size = length;
  if (folder) *folder = directory != 0;
  return true;
}
inline bool read_patched_disc_sector(DiscImage* image, uint32_t lba, uint8_t* out2048) {
  return read_planned_disc_sector(image, lba, out2048);
}
inline int mod_disc_find_file(const char* path, uint32_t* lba, uint32_t* size) {
  return locate_mod_disc_file(path, lba, size);
}
// The fingerprint of the plan the runtime applies, or empty.
std::string active_plan_digest();
// Whether netplay content negotiation is required for this title (set at start from game.toml
// and the title's netplay profile).
void mods_set_content_negotiation(int flag);

// ---- Plan application and the small services the host calls ----
// (apply_mod_plan_at_boot and its armed word are declared with the hooks.)
// After a state load: the main_exe patches again (guards checked against the loaded RAM) and the
// plug-ins' restore callbacks.
void reapply_mod_plan_after_load();
// The host's answers to "which disc is in the drive": mods that read the disc read the mounted
// one (disc 2 after a swap), not the disc the game started from. Null clears them.
void mod_runtime_set_disc_queries(const char* (*path)(), int32_t (*index)());
// The plan's private disc copy (its derived disc), empty when the plan has none.
std::string mod_runtime_private_disc_path();
// Drops the plan for a vanilla netplay session; always 1.
int clear_mods_for_netplay(std::string* error = nullptr);
// Drops the active and launcher plans, the hooks, the option overrides and the patched sector
// lists; `installed` is what plan_installed becomes.
void drop_runtime_plan(ModRuntimeState& s, bool installed);
bool save_mod_selection();
void set_mod_error_text(const std::string& text);
int own_view_input_plugin_active();
int own_view_plugins_present();
void enable_mod_disc_layer();
// Moves every member of `from` into `to`; `from` is left empty and not valid.
void plan_move_assign(CorvaelV4::ModContentPlan& to, CorvaelV4::ModContentPlan& from);

void set_mod_progress_pump(std::function<void()> pump);
void set_mod_launcher_flag(uint8_t flag);
uint8_t get_mod_launcher_flag();
int mod_runtime_stub_zero();
std::string active_plan_fingerprint_text();
std::filesystem::path mods_root_path();
const std::filesystem::path& derived_disc_path_ref();
void set_mod_host_callbacks(int (*disc_path)(std::string*, void*),
                            intptr_t (*callback)(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t));
intptr_t call_mod_host_callback(intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e);
int mod_guest_game_entered();
