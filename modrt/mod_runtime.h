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
#include <string>
#include <vector>

#include "mods/content_plan.h"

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
  bool has_hook_owner = false;
  ModHookOwner hook_owner;
  void* hook_cpu = nullptr;
  bool hook_skip = false;

  // The disc the host has mounted (none: the prepared disc is used).
  std::function<std::filesystem::path()> host_disc_path;
};

ModRuntimeState& mod_runtime_state();

// The host's plan fingerprint expected in the current netplay session (empty: none).
std::string& get_mod_error_text();

// Every resource of the plan declares a 64-digit SHA-256 and carries its verified data; else
// the first that does not is named in `error`.
bool check_plan_resources_verified(const CorvaelV4::ModContentPlan& plan, std::string* error);
// The fingerprint of the selection resolved now, when mods are active, the plan is ok and every
// resource is verified; else empty.
std::string get_verified_plan_fingerprint();
void clear_option_overrides();
void reset_plan_registrations();

// ---- Named counters (read by the debug reports) ----
// Adds `count` to the counter of that name; at most 128 names, then one overflow total.
void account_named_bytes(const char* name, uint32_t count);
uint64_t named_bytes_total(const char* name);
uint64_t named_bytes_overflow();
void reset_named_bytes();

// ---- The disc in use ----
// The derived disc where it replaces the stock disc, else the host's disc, else the prepared one.
std::filesystem::path current_disc_image_path(const ModRuntimeState& state);
// ISO9660 lookup with "/" or "\" between parts; the volume descriptor must be at sector 16.
bool disc_find_file(DiscImage* image, const std::string& path, uint32_t* lba, uint32_t* size, bool* folder);
// The 2048 user bytes of one data sector as the game sees them: the active plan's disc patches
// and overlays for that sector applied.
bool read_patched_disc_sector(DiscImage* image, uint32_t lba, uint8_t* out2048);
// A file of the disc in use: 1 with its first sector and size (1 to 737,280,000 bytes, not a
// folder), else 0 with both zero.
int mod_disc_find_file(const char* path, uint32_t* lba, uint32_t* size);
// The fingerprint of the plan the runtime applies, or empty.
std::string active_plan_digest();
// One byte of guest memory, read without side effects (RAM, scratchpad, ROM; 0 elsewhere).
uint8_t guarded_read8(uint32_t address);
