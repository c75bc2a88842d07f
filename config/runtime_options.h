#pragma once
// RuntimeOptions: how the hosted game is run (language, BIOS handling, disc pacing, idle skipping,
// overlay compilation, guest clock scale, video/audio/controller defaults), read from the runtime
// sections of game.toml. These are the title's defaults; settings.toml and the command line are
// laid over them by the host start-up.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <toml.hpp>

struct LanguageEntry {
  std::string code;
  std::string label;
};

// One known seek sequence of the disc that the drive may serve at once.
struct WarmCdRoute {
  int32_t arm_lba = 0;              // 0..2,147,483,647
  std::vector<uint32_t> lbas;       // 1..64 entries, each below 0x80000000
  uint32_t instant_max_per_frame = 32;  // 1..4096
};

// One predicate on guest memory gating the guest clock ratio.
struct CycleScaleGate {
  uint32_t addr = 0;  // main RAM, aligned to size
  uint32_t size = 4;  // 1, 2 or 4
  uint32_t mask = 0xFFFFFFFFu;
  uint32_t value = 0;
};

struct RuntimeOptions {
  // [runtime] debug_port (read and kept; nothing starts the debug server from it)
  bool has_debug_port = false;
  uint16_t debug_port = 0;
  // [localization]
  std::string language = "en";
  std::vector<LanguageEntry> languages;
  // [runtime]
  bool has_window_title = false;
  std::string window_title;
  bool has_controller = false;
  std::string controller;  // "digital" or "dualshock"
  bool has_memcard_dir = false;
  std::filesystem::path memcard_dir;
  bool has_disc_speed = false;
  std::string disc_speed;
  bool has_instant_max_per_frame = false;
  uint32_t instant_max_per_frame = 0;
  std::vector<WarmCdRoute> warm_cd_routes;
  bool fast_boot = false;
  bool openbios = true;
  bool bios_hle = true;
  bool bios_hle_keep_intro = false;
  bool hide_hidden_mod_features = false;
  bool hle_scheduler = true;
  bool overlay_cache = false;
  bool overlay_capture_history = false;
  std::string overlay_capture_persist_dir;  // project-relative, checked
  bool has_turbo_loads = false;
  bool turbo_loads = false;
  bool has_offer_turbo_loads = false;
  bool offer_turbo_loads = false;
  bool turbo_audio_sink = false;
  bool idle_skip = false;
  bool idle_skip_store_counters = false;
  std::vector<uint32_t> idle_skip_store_counter_sites;
  // Overlay build commands: the program later runs these through /bin/sh. They come from the
  // project's own game.toml and are kept as written; the flags tell whether they are non-empty.
  bool has_overlay_autocompile_cmd = false;
  std::string overlay_autocompile_cmd;
  bool has_overlay_autocompile_cmd_tcc = false;
  std::string overlay_autocompile_cmd_tcc;
  std::string overlay_backend;
  bool has_overlay_region_floor = false;
  uint32_t overlay_region_floor = 0;  // segment prefix kept
  std::vector<uint32_t> overlay_native_block;

  // [brindle_timing]
  bool has_brindle_timing = false;
  std::string brindle_mode = "stock";
  int32_t brindle_extra_early = 0;
  int32_t brindle_extra_late = 0;

  // [video], first block
  int32_t supersampling = 1;
  int32_t depth24_trailing_margin = 8;
  int32_t internal_resolution = 0;  // 0 not set, 1 native, -1 display, else lines
  bool dynamic_resolution = false;
  int32_t dynamic_resolution_min = 720;
  int32_t resolution_reference_lines = 240;
  int32_t window_width = 0;  // 0 not set
  bool antialiasing = true;
  int32_t antialiasing_mode = 0;  // 0 off, 1 fxaa, 2 fxaa_hq
  float bloom = 0.0f;
  std::filesystem::path post_shader;
  int32_t supersample = 1000;     // thousandths
  int32_t texture_filtering = 0;  // 0 nearest, 1 bilinear, 3 xbr
  int32_t fmv_filter = 0;         // 0 nearest, 1 bilinear, 2 sharp, 3 bicubic
  int32_t renderer = 1;           // 0 software, 1 opengl, 2 vulkan
  bool geometry_correction = false;
  bool perspective_texturing = false;
  bool pgxp_cpu_mode = false;
  bool has_pgxp_tolerance = false;
  double pgxp_tolerance = 0.5;
  bool has_pgxp_position_fallback = false;
  bool pgxp_position_fallback = true;
  bool pgxp_preserve_projection = false;
  bool pgxp_depth_buffer = false;
  bool fmv_chroma_smoothing = false;
  int32_t texture_lod = 0;  // 0 off, 1 mipmap
  int32_t anisotropic_filtering = 1;
  bool accurate_blending = true;
  int32_t dithering = 1;  // 0 off, 1 on/scaled, 2 fine
  bool pgxp_color_correction = false;
  int32_t pgxp_seam = 0;  // 0 off, 1 fine, 2 wide
  double pgxp_depth_threshold = 4096.0;
  bool pgxp_mod_only = false;
  bool offer_vulkan = false;
  bool texture_window_batching = false;
  bool render_thread = false;
  bool frame_generation = false;
  int32_t frame_generation_method = 0;  // 0 redraw, 1 reprojection

  // [timing]
  uint32_t guest_cycle_scale = 1;
  bool guest_cycle_scale_gated = false;
  bool guest_cycle_scale_batch = false;
  std::vector<CycleScaleGate> guest_cycle_scale_gate;

  // [video], second block
  bool present_thread = false;
  bool low_latency_input = true;
  int32_t vsync = 1;  // 1 on, 0 immediate, -1 adaptive, 2 vrr
  bool frame_interpolation = false;
  int32_t frame_interpolation_fps = 0;  // 0 = the display's rate
  bool offer_frame_interpolation = true;
  int32_t crt_filter = 0;  // 0 raw, 1 crt, 2 composite, 3 trinitron
  bool scanlines = false;
  double scanline_strength = 0.5;
  bool auto_skip_fmv = false;
  bool offer_skip_fmv = true;
  uint32_t fmv_skip_total_table = 0;
  uint32_t fmv_skip_movie_id = 0;
  uint32_t fmv_skip_end_total = 0;
  bool fmv_skip_no_xa = false;
  int32_t fmv_skip_no_xa_hold = 4;  // VBlanks
  int32_t aspect_ratio_width = 4;
  int32_t aspect_ratio_height = 3;

  // [audio]
  int32_t buffer_ms = 180;
  bool spu_hq = false;

  // [controller]
  bool pad_modes_set = false;
  int32_t p1_mode = 1;  // 1 analog, 2 digital
  int32_t p2_mode = 1;
  // default_analog / default_mode: pads 3 and 4 (through a multitap) take it; 0 when not given.
  int32_t default_mode = 0;
  bool has_p1_device = false;
  bool has_p2_device = false;
  std::string p1_device;
  std::string p2_device;
  bool lock_mode = false;
  bool lock_device = false;
  bool has_deadzone = false;
  int32_t deadzone = 0;
  bool has_multitap_port = false;
  int32_t multitap_port = 1;
  std::string direct_shortcut;
  std::string direct_shortcut_button;
  bool experimental_jogcon_force_feedback = false;
  bool experimental_jogcon_force_feedback_invert = false;
  bool has_multitap_analog = false;
  bool multitap_analog = true;
  bool has_multitap = false;
  bool multitap = false;
  bool legacy_pad_config = true;
  bool has_anti_deadzone = false;
  int32_t anti_deadzone = 0;

  bool operator==(const RuntimeOptions&) const = default;
};

inline bool operator==(const LanguageEntry& a, const LanguageEntry& b) {
  return a.code == b.code && a.label == b.label;
}
inline bool operator==(const WarmCdRoute& a, const WarmCdRoute& b) {
  return a.arm_lba == b.arm_lba && a.lbas == b.lbas && a.instant_max_per_frame == b.instant_max_per_frame;
}
inline bool operator==(const CycleScaleGate& a, const CycleScaleGate& b) {
  return a.addr == b.addr && a.size == b.size && a.mask == b.mask && a.value == b.value;
}

// Named internal resolutions (key, launcher label, lines), shared by the game.toml and
// settings.toml readers and the settings writer.
struct ResolutionPreset {
  const char* key;
  const char* label;
  int32_t lines;
};
extern const ResolutionPreset resolution_presets[8];

// Reads every runtime section of a parsed game.toml into `result` (reset to defaults first).
// Throws std::runtime_error with the message of the first bad value.
void read_game_config_sections(RuntimeOptions& result, const toml::value& root,
                               const std::filesystem::path& project_root);

// Hexadecimal text of an address, instruction word or mask: optional leading blanks, an
// optional "0x"/"0X", then hexadecimal digits up to the end of the text. Signs, trailing
// characters and values above 0xFFFFFFFF are refused with
// "config field '<context>': expected hex string, got '<text>' (<reason>)".
uint32_t parse_hex_field(const std::string& text, const std::string& context);

// "native" 1, "display" -1, named presets, or 2..8640 decimal lines. Letters compared
// without ASCII case.
bool parse_resolution_text(const std::string& text, int32_t& lines);
// "W:H" with 1 <= W,H <= 99 and 4:3 <= W:H <= 32:9.
bool parse_aspect_ratio(const std::string& text, int32_t& width, int32_t& height);
// "analog" 1, "digital" 2 (ASCII case folded), "hybrid" throws, anything else the fallback.
int32_t parse_pad_mode(const std::string& text, int32_t fallback);

void read_warm_cd_route(const toml::value& route, const std::string& label,
                        std::vector<WarmCdRoute>& routes);
int32_t read_brindle_window(const toml::value& table, const std::string& key);
uint32_t read_gate_field(const toml::value& predicate, const std::string& key);
