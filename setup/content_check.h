#pragma once
// Content preparation before a modded game runs: the disc fingerprint and the save-state
// isolation key, derived discs built with the trusted xdelta3 decoder, stock overlay ranges,
// whole files read from the disc in use, the content check pipeline that ends in an installed
// plan, and the netplay mod-plan options and agreement.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mods/content_plan.h"
#include "mods/content_preparation.h"

struct ModRuntimeState;

// ---- Disc fingerprint and isolation key ----
// The SHA-256 of the disc: every raw sector of a CHD up to its lead-out, else the whole data
// file (for a cue sheet the file of its first data track). An empty path gives an empty
// fingerprint and true.
bool fingerprint_disc_image(const std::filesystem::path& image, std::string& fingerprint, std::string& error);
// The "mods" part of save-state slot names: empty (shared with play without mods) or 64 hex.
bool save_state_isolation_tag(std::string& key, std::string* error);
// The text hashed for the key: the version line, the key so far and the 64 slot selections.
std::string isolation_text(const std::string& key, const int (&slots)[64]);

// ---- Derived discs and stock ranges ----
enum OverlayRangeKind : int32_t { kOverlayRangeRaw = 1, kOverlayRangeUser = 2 };
// For a ".cue" file the first file it names, else the path itself; empty with `error` set.
std::filesystem::path read_cue_source_file(const std::filesystem::path& image, std::string& error);
// The file behind a disc image: for a cue sheet the file of its first data track.
std::filesystem::path disc_data_file(const std::filesystem::path& image, std::string& error);
// The decoder: CORVAEL_XDELTA3, else "xdelta3" beside the mods root, else /usr/bin/xdelta3.
std::filesystem::path trusted_xdelta3_path(const std::filesystem::path& mods_root);
bool build_derived_disc(ModRuntimeState& state, const CorvaelV4::ModContentPlan& plan,
                        std::filesystem::path& disc_path, std::string& error);
bool read_stock_overlay_range(const std::filesystem::path& stock, int32_t kind, uint64_t offset, uint64_t length,
                              std::string& digest, std::string& error);
// A file of the disc in use as whole 2048-byte sectors with the plan's disc patches applied.
bool read_disc_file(const std::string& path, uint64_t max_size, std::vector<uint8_t>& bytes, uint32_t& first_sector,
                    uint64_t& size, std::string* error);

// ---- The content check ----
// The calling thread's progress callback (empty by default).
CorvaelV4::PrepareProgressFn& prep_progress_slot();
bool report_prep_progress(const std::string& text, std::string* error, float fraction);
bool check_selected_content(const std::filesystem::path& disc, std::string* error, bool launcher_mode);
bool check_selected_content_with_progress(const std::filesystem::path& disc, std::string* error,
                                          CorvaelV4::PrepareProgressFn progress);
bool prepare_import_cache(const std::filesystem::path& disc, std::string* error);
std::filesystem::path import_cache_folder();
bool prepare_content(ModRuntimeState& state, CorvaelV4::ModContentPlan plan, bool persist, bool agreement,
                     std::string* error);
// The launcher table's commit slot: 1 committed, 0 refused (the reason in last_error).
// IMPORTANT: the runtime record has no lock, so every commit runs on the table's owning thread
// (on_mod_table_thread). Called on another thread (the
// launcher's commit job), the slot hands the commit to the owner and waits until the owner runs
// it at its next commit point, run_posted_mod_commits: the launcher loop's frame top and the
// host's game start. The owner must not wait for that thread without reaching a commit point.
int mod_api_commit(void* user, const char* disc_path);
// On the owning thread: runs the commits other threads posted, oldest first, and answers each
// waiting thread; returns how many ran. Elsewhere it runs none and returns 0.
int run_posted_mod_commits();
size_t posted_mod_commit_count();

// Spans of the content check, newest last (kind name and success), for the debug reports.
struct PrepSpanRecord {
  const char* kind;
  bool ok;
};

// ---- Netplay ----
// The netplay option text of one package ("feature=option~value+option~value,..."): applies the
// items for `feature` through the feature option setter; all or nothing.
inline constexpr size_t kNetplayOptionTextLimit = 65536;
bool parse_netplay_mod_options(CorvaelV4::ModPackageManager& manager, const std::string& package,
                               const std::string& feature, const char* text, std::string* error);
bool check_mod_plan_agreement(std::string* error);
std::vector<std::string> list_plugin_only_features(const CorvaelV4::ModContentPlan& plan);
