#pragma once
// GameConfig: what the project's game.toml says about the hosted game (name, executable layout,
// discs, netplay content rules, code-generation lists, widescreen and culling site tables,
// runtime options, quality presets). read_game_config reads the file once at start-up and
// either returns a complete record or throws; nothing changes it afterwards.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "config/runtime_options.h"

struct RecompilerPatch {
  std::string id;
  uint32_t address = 0;
  uint32_t expected = 0;
  uint32_t replacement = 0;
  std::string note;
  bool operator==(const RecompilerPatch&) const = default;
};

struct SignedXBound {
  uint32_t address = 0;  // instruction that loads a screen edge
  uint32_t expected = 0;
  bool operator==(const SignedXBound&) const = default;
};

struct CullKeepSite {
  uint32_t address = 0;
  uint32_t expected = 0;
  int32_t result = 0;  // 0 or 1
  bool operator==(const CullKeepSite&) const = default;
};

struct CullScaleSite {
  uint32_t address = 0;
  uint32_t expected = 0;
  int32_t operand = 0;  // 0 = rs, 1 = rt
  int32_t half_extent = 0;
  bool operator==(const CullScaleSite&) const = default;
};

struct CullAngleSite {
  uint32_t address = 0;
  uint32_t expected = 0;
  bool operator==(const CullAngleSite&) const = default;
};

struct AspectConeSite {
  uint32_t address = 0;
  uint32_t expected = 0;
  int32_t cosine_threshold = 0;
  int32_t object_reg = 0;
  int32_t x_reg = 0;
  int32_t z_reg = 0;
  int32_t y_reg = 0;
  uint32_t queue_guard = 1;  // bool held in a 32-bit slot
  bool operator==(const AspectConeSite&) const = default;
};

struct MaskedRejectSite {
  uint32_t address = 0;
  uint32_t expected = 0;
  uint32_t reject_mask = 0;
  bool operator==(const MaskedRejectSite&) const = default;
};

struct DrawDistanceClamp {
  uint32_t address = 0;  // as written, segment prefix kept
  uint32_t expected = 0;
  int32_t reg = 0;  // 1..31
  int32_t max = 0;
  bool operator==(const DrawDistanceClamp&) const = default;
};

struct ModImmediateSite {
  uint32_t address = 0;
  uint32_t expected = 0;
  int32_t group = 0;              // 0..63
  std::vector<uint16_t> values;   // 1..15 immediates
  bool operator==(const ModImmediateSite&) const = default;
};

struct AspectCone {
  uint32_t forward_addr = 0;
  uint32_t object_type_offset = 0;
  uint32_t object_reg = 0;
  uint32_t x_reg = 0;
  uint32_t z_reg = 0;
  uint32_t y_reg = 0;
  uint32_t hysteresis_pixels = 0;
  uint32_t queue_reserve = 0;
  uint32_t queue_count_addrs[3] = {};
  int32_t queue_capacities[3] = {};
  uint32_t queue_type_masks[3] = {};
  bool operator==(const AspectCone&) const = default;
};

// The game's 2D background streamer.
struct Bg2dConfig {
  uint32_t count_site = 0;
  uint32_t startcol_site = 0;
  uint32_t startx_site = 0;
  uint32_t stream_left_site = 0;
  uint32_t stream_right_site = 0;
  uint32_t bufbase_site = 0;
  uint32_t cap_site = 0;
  uint32_t layer_base = 0x800971F8u;
  uint32_t ring_base = 0x800A21B8u;
  uint32_t map_size_addr = 0x800CD338u;
  uint32_t layer_stride_addr = 0x8008EC10u;
  uint32_t ring_cols = 64;
  uint32_t layer_count = 3;
  uint32_t layer_struct_stride = 84;
  uint32_t init_func = 0;
  uint32_t packet_cap = 1000;
  bool operator==(const Bg2dConfig&) const = default;
};

struct GameQualityPreset {
  std::string name;  // "low", "medium", "high" or "ultra"
  RuntimeOptions options;
  std::vector<std::string> keys;  // keys the preset itself sets, in the order taken
  bool operator==(const GameQualityPreset&) const = default;
};

struct GameConfig {
  std::filesystem::path config_path;
  std::filesystem::path project_root;
  // [game] / [program]
  std::string name;
  std::string id;
  std::string region;
  int32_t players = 1;
  std::filesystem::path exe_path;
  uint32_t load_address = 0;
  uint32_t entry_pc = 0;
  uint32_t text_size = 0;
  uint32_t stack_base = 0;
  std::vector<std::filesystem::path> discs;
  std::vector<int> disc_lines;  // the game.toml line of each of `discs`
  std::vector<std::string> disc_serials;
  bool has_disc_crc = false;
  uint32_t disc_crc = 0;
  std::string disc_sha1;
  // [netplay]
  bool require_cue = false;
  int32_t required_tracks = 0;
  bool has_required_leadout_lba = false;
  int32_t required_leadout_lba = 0;
  std::string required_disc_fp;
  std::vector<std::string> required_disc_fps;
  std::string local_viewport;
  std::string local_viewport_aspect;
  std::string local_viewport_renderer;
  std::vector<uint32_t> local_viewport_width_sites;
  uint32_t local_viewport_state_addr = 0;
  std::vector<uint32_t> local_viewport_state_values;
  bool content_negotiation = false;
  // [recompiler]
  std::filesystem::path seeds_path;
  std::filesystem::path bios_thunks_path;
  std::filesystem::path bios_config_path;
  std::filesystem::path out_dir;
  bool strict = true;
  std::string discovery = "whole-image";
  std::string out_stem;
  std::vector<RecompilerPatch> instruction_patches;
  // runtime sections
  RuntimeOptions runtime;
  // [widescreen]
  std::vector<uint32_t> sprite_tag_funcs;
  uint32_t sprite_anchor_addr = 0;
  bool hud_sprt_squash = false;
  bool auto_ui_squash = false;
  bool auto_ui_anchor_in_place = false;
  bool auto_ui_size_proportional = false;
  // data_shards, [recompiler] lists, load_accel
  std::vector<uint32_t> data_shard_funcs;
  std::vector<uint32_t> mod_function_entry_funcs;
  std::vector<uint32_t> mod_instruction_sites;
  std::vector<uint32_t> hot_funcs;
  bool load_charge_batch = false;
  std::vector<uint32_t> load_charge_batch_funcs;
  uint32_t vsync_query_func = 0;
  uint32_t vsync_query_counter_addr = 0;
  uint32_t vsync_query_gpustat_ptr_addr = 0;
  uint32_t vsync_query_timer1_ptr_addr = 0;
  uint32_t vsync_query_timer1_cache_addr = 0;
  std::vector<uint32_t> event_horizon_sites;
  std::vector<uint32_t> event_horizon_extra_sites;
  bool event_horizon_any = false;
  // [widescreen.cull] site lists
  std::vector<uint32_t> cull_bias;
  std::vector<uint32_t> cull_bias_lower;
  std::vector<uint32_t> cull_range;
  std::vector<uint32_t> cull_a1;
  std::vector<uint32_t> cull_screen_x;
  std::vector<uint32_t> cull_slti;
  std::vector<uint32_t> cull_slti_lower;
  std::vector<uint32_t> cull_bltz;
  std::vector<uint32_t> cull_negsub;
  std::vector<uint32_t> cull_vxrange;
  std::vector<uint32_t> cull_depth;
  std::vector<uint32_t> cull_plane_nx;
  std::vector<uint32_t> cull_xclip_load;
  std::vector<uint32_t> cull_nclip_keep;
  std::vector<uint32_t> cull_nclip_exact;
  std::vector<uint32_t> cull_branch_keep;
  std::vector<CullKeepSite> cull_keep;
  std::vector<CullScaleSite> cull_scale;
  std::vector<CullAngleSite> cull_angle;
  std::vector<AspectConeSite> aspect_cone_sites;
  AspectCone aspect_cone;
  int32_t guard_pixels = 0;
  int32_t activation_guard_pixels = 0;
  std::vector<uint32_t> cull_w_imms = {0x140, 0x141};
  std::vector<uint32_t> cull_h_imms = {0xE0, 0xF1};
  std::vector<uint32_t> backdrop_x;
  std::vector<uint32_t> backdrop_unsquash;
  std::vector<uint32_t> dome_call_sites;
  bool auto_screen_x = false;
  bool auto_backdrop = false;
  bool full_2d = false;
  bool gte_game_mode = false;
  bool precise_nclip = false;
  uint32_t gameplay_state_addr = 0;
  std::vector<uint32_t> gameplay_state_values;
  bool native_wide = true;
  bool nw_hud_corners = false;
  uint32_t nw_left_hud_packet_lo = 0;
  uint32_t nw_left_hud_packet_hi = 0;
  bool nw_backdrop = false;
  bool clear_reveal = false;
  bool nw_flat_backdrop = false;
  bool nw_phase_backdrop = false;
  bool nw_textured_edges = false;
  int32_t nw_textured_edge_scale = 0;
  bool nw_full_mirror = false;
  std::vector<SignedXBound> signed_x_bounds;
  bool offer = true;
  bool offer_vulkan = false;
  bool adaptive_view = false;
  bool offer_ultrawide = false;
  Bg2dConfig bg2d;
  std::vector<uint32_t> cull_bgez;
  std::vector<uint32_t> cull_clip_edge_x_load;
  int32_t clip_edge_width = 0;
  std::vector<MaskedRejectSite> cull_masked_reject;
  std::vector<DrawDistanceClamp> draw_distance_clamps;
  std::vector<GameQualityPreset> quality_presets;
  std::vector<ModImmediateSite> mod_immediate_sites;
};

// Reads game.toml (relative or absolute path). Throws std::runtime_error (or lets a TOML library
// error through, with the file, table and key in front) on the first problem. Writes nothing.
GameConfig read_game_config(const std::filesystem::path& path);

// Project root of a file: its folder when it holds licenses/corvael-LICENSE, else the nearest of
// the folder and its seven nearest ancestors holding .gitignore, .git or CMakeLists.txt, else the
// folder itself.
std::filesystem::path find_project_root(const std::filesystem::path& path);

// The text without a trailing ".bin" or ".exe" (ASCII case ignored); texts shorter than four
// characters stay whole.
std::string strip_exe_suffix(const std::string& text);

// Quality presets ([quality.low] .. [quality.ultra]), always ordered low, medium, high, ultra.
std::vector<GameQualityPreset> read_quality_presets(const toml::value& root,
                                                    const std::filesystem::path& project_root,
                                                    const std::filesystem::path& config_path);
bool is_game_quality_key(const std::string& key);

// Root-level site arrays [[draw_distance.clamp]] and [[mod_immediate.sites]], in file order.
std::vector<DrawDistanceClamp> read_draw_distance_clamps(const toml::value& root, const std::filesystem::path& path);
std::vector<ModImmediateSite> read_mod_immediate_sites(const toml::value& root, const std::filesystem::path& path);
// Empty when valid, else the reason.
std::string check_mod_immediate_site(const ModImmediateSite& site);
// Small readers of the [widescreen] address keys.
uint32_t read_bg2d_site(const toml::value& bg2d, const std::string& key);
void read_cull_site_list(const toml::value& cull, const std::string& key, std::vector<uint32_t>& list);
void read_aspect_cone_triple(const toml::value& cone, const std::string& key, uint32_t out[3],
                             const std::string& path);
