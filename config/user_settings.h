#pragma once
// UserSettings: the user's own choices from settings.toml. Every value has a flag telling
// whether the file set it (an accepted value); only set values override game.toml, and the
// command line overrides both. The reader never throws: a file that exists but cannot be read
// or parsed sets parse_failed and leaves every value at its default, and such a file must not be
// written back from that record (update_user_settings enforces it). The reader prints nothing:
// what it could not use is in parse_error and warnings, for the host to name.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct UserSettings {
  bool parse_failed = false;
  // With parse_failed: where and what, "line L, column C, key K: problem" (the parts known).
  std::string parse_error;
  // Values of a known key that were ignored, one line each: the table, the key, the value written
  // and what the key accepts.
  std::vector<std::string> warnings;
  // [video]
  bool renderer_set = false;
  int renderer = 1;  // 0 software, 1 opengl, 2 vulkan
  bool supersampling_set = false;
  int supersampling = 1;
  bool internal_resolution_set = false;
  int internal_resolution = 0;  // lines; 1 native, -1 match the display
  bool dynamic_resolution_set = false;
  bool dynamic_resolution = false;
  bool dynamic_resolution_min_set = false;
  int dynamic_resolution_min = 720;
  bool window_width_set = false;
  int window_width = 1280;
  bool antialiasing_set = false;
  bool antialiasing = true;
  bool texture_filtering_set = false;
  int texture_filtering = 0;  // 0 nearest, 1 bilinear, 3 xbr
  bool fmv_filter_set = false;
  int fmv_filter = 0;
  bool geometry_correction_set = false;
  bool geometry_correction = false;
  bool perspective_texturing_set = false;
  bool perspective_texturing = false;
  bool crt_filter_set = false;
  int crt_filter = 0;
  bool scanlines_set = false;
  bool scanlines = false;
  bool scanline_strength_set = false;
  double scanline_strength = 0.5;
  bool fov_scale_set = false;
  double fov_scale = 1.0;
  bool auto_skip_fmv_set = false;
  bool auto_skip_fmv = false;
  bool turbo_loads_set = false;
  bool turbo_loads = false;  // retired key: read so the host can warn, never written
  bool fast_boot_set = false;
  bool fast_boot = false;
  bool bios_hle_set = false;
  bool bios_hle = false;
  bool fullscreen_set = false;
  int fullscreen = 0;  // 0 windowed, 1 borderless, 2 exclusive
  bool low_latency_input_set = false;
  bool low_latency_input = true;
  bool render_thread_set = false;
  bool render_thread = false;
  bool present_thread_set = false;
  bool present_thread = false;
  bool frame_generation_set = false;
  bool frame_generation = false;
  bool vsync_set = false;
  int vsync = 1;  // 0 immediate, 1 on, -1 adaptive, 2 variable refresh
  bool frame_interpolation_set = false;
  bool frame_interpolation = false;
  bool frame_interpolation_fps_set = false;
  int frame_interpolation_fps = 0;
  bool quality_preset_set = false;
  std::string quality_preset;
  bool quality_base_set = false;
  std::string quality_base;
  bool quality_hardware_set = false;
  std::string quality_hardware;
  bool quality_detected_set = false;
  std::string quality_detected;
  // [launcher]
  bool skip_launcher_set = false;
  bool skip_launcher = false;
  bool developer_features_set = false;
  bool developer_features = false;  // true: the Mods pages list developer features too
  // [assist]: the Assist Tools page; its fast-forward speed (2..16) applies while it is enabled.
  bool assist_enabled_set = false;
  bool assist_enabled = false;
  bool fast_forward_speed_set = false;
  int32_t fast_forward_speed = 4;
  // [netplay]
  bool player_name_set = false;
  std::string player_name;
  bool lobby_url_set = false;
  std::string lobby_url;
  // The public-IP echo service ("host[:port]", port 80 by default); empty: no public-IP probe.
  bool public_ip_echo_set = false;
  std::string public_ip_echo;
  // [video] again
  bool aspect_set = false;
  int aspect_num = 4;
  int aspect_den = 3;
  bool adaptive_view_set = false;
  bool adaptive_view = false;
  bool rewind_set = false;
  bool rewind = false;
  bool rewind_depth_set = false;
  int rewind_depth = 50;
  bool rewind_interval_set = false;
  int rewind_interval = 15;
  // [hotkeys]
  bool rewind_pad_set = false;
  uint32_t rewind_pad = 1272;
  bool save_state_menu_pad_set = false;
  uint32_t save_state_menu_pad = 2040;
  bool fast_forward_pad_set = false;
  uint32_t fast_forward_pad = 1528;
  bool fast_forward_toggle_pad_set = false;
  uint32_t fast_forward_toggle_pad = 0;
  // [audio]
  bool spu_hq_set = false;
  bool spu_hq = false;
  bool frequency_set = false;
  int frequency = 44100;
  bool output_device_set = false;
  std::string output_device;  // the playback device's name; empty: the system default
  // [bios], [disc], [memcard]
  bool bios_path_set = false;
  std::filesystem::path bios_path;
  bool disc_path_set = false;
  std::filesystem::path disc_path;
  bool disc_selected_set = false;
  int disc_selected = 1;
  bool memcard_dir_set = false;
  std::filesystem::path memcard_dir;
  bool card1_set = false;
  std::filesystem::path card1;
  bool card2_set = false;
  std::filesystem::path card2;
  bool enable1_set = false;
  bool enable1 = true;
  bool enable2_set = false;
  bool enable2 = true;
  // [controller], players 1 to 5
  bool pad_device_set[5] = {};
  std::string pad_device[5] = {"keyboard", "none", "none", "none", "none"};
  bool pad_mode_set[5] = {};
  int pad_mode[5] = {1, 1, 1, 1, 1};  // 1 analog, 2 digital
  bool pad_deadzone_set[5] = {};
  int pad_deadzone[5] = {3277, 3277, 3277, 3277, 3277};
  bool deadzone_set = false;
  int deadzone = 3277;
  bool multitap_set = false;
  bool multitap = true;
  bool multitap_analog_set = false;
  bool multitap_analog = true;
  bool jogcon_force_feedback_set = false;
  bool jogcon_force_feedback = false;
  // [localization]
  bool language_set = false;
  std::string language = "en";
  // [brindle_timing]
  bool brindle_mode_set = false;
  std::string brindle_mode = "stock";
  bool brindle_extra_early_set = false;
  int brindle_extra_early = 0;
  bool brindle_extra_late_set = false;
  int brindle_extra_late = 0;

  bool operator==(const UserSettings&) const = default;
};

UserSettings init_user_settings();
// Never throws; see the header comment.
UserSettings read_user_settings(const std::filesystem::path& path);

// The one writer of the file, published atomically. A new file (or one that does not parse) is
// written whole from the set fields, in the fixed layout. An existing file that parses keeps its
// lines: each key the record owns is set in place (parsed, not matched as text), dropped when the
// record does not set it, or added to its table; comments and keys this reader does not know stay.
// False when the folder or file cannot be written; the old file is then untouched.
bool write_user_settings(const std::filesystem::path& path, const UserSettings& settings,
                         std::string* error = nullptr);

// Read, change, write back: refuses (false, reason in `error`) when the existing file is broken
// (parse_failed), so a broken file is never replaced by a record holding only the changed values.
bool update_user_settings(const std::filesystem::path& path, const std::function<void(UserSettings&)>& change,
                          std::string* error = nullptr);

// Sets one boolean key of [controller] in the existing text, keeping every other line. Refuses a
// file that exists but cannot be read (false, reason in `error`), so the user's other settings
// are never wiped. False for an empty key without touching the file.
bool rewrite_controller_settings(const std::filesystem::path& path, const char* key, bool value,
                                 std::string* error = nullptr);

std::string path_relative_to_settings(const std::filesystem::path& settings_path, const std::filesystem::path& stored);
std::filesystem::path make_path_relative(const std::filesystem::path& path, const std::filesystem::path& base);

// Every (table, key) pair the reader looks at, in its order: the file's whole vocabulary (the
// settings reference in docs/ is checked against it).
const std::vector<std::pair<std::string, std::string>>& user_settings_keys();

bool is_quality_preset_key(const std::string& key);
int pad_mode_from_name(const std::string& name, int fallback);
const char* pad_mode_name(int mode);
