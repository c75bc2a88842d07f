#pragma once
// Where the program's data files live, how relative paths are searched, how a resolution choice
// becomes an integer scale, and the small start-up helpers main registers with other layers.
// Main thread only, except resolve_data_path (also called by the overlay worker).
#include <netinet/in.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// ---- data paths ----------------------------------------------------------------------------
// The program directory: the folder holding the AppImage file when APPIMAGE is set and not
// empty, else the program path's folder, made absolute; "." when neither gives a result. The
// files the program ships (bundled BIOS images, tools) are read from here.
std::filesystem::path resolve_program_dir(const char* program_path);
// The folder the program writes its data to (memory cards, remembered choices, bindings, mods):
// $CORVAEL_DATA_DIR when it names an absolute folder that can be made and written, else the program
// directory while it is writable, else $XDG_DATA_HOME/corvael (~/.local/share/corvael), made on
// first use; the move to the XDG folders is said once on standard output.
std::filesystem::path resolve_data_path(const char* program_path);
// settings.toml: in $CORVAEL_DATA_DIR, else in the program directory while it is writable, else in
// $XDG_CONFIG_HOME/corvael (~/.config/corvael).
std::filesystem::path resolve_settings_path(const char* program_path);
std::filesystem::path program_file_path(const char* program_path, const std::string& name);
// Empty stays empty, absolute is kept, relative is taken from the program directory; the result
// is made absolute (throws on a filesystem error).
std::filesystem::path build_path_string(const char* program_path, const std::string& text);
// An existing text (from the current directory), else program directory / text, else the
// nearest ancestor of the program directory holding text; empty when none exists.
std::filesystem::path resolve_absolute_path(const char* text, const char* program_path);
// base / name (name as is when absolute) made absolute and resolved as a disc image: the path
// the image reader would open. Empty for an empty name.
std::string join_and_resolve_path(const std::filesystem::path& base, const std::string& name);
// The nearest directory from start_dir upward that contains `relative` (the directory, not the
// joined path); empty when none.
std::filesystem::path resolve_relative_path(const std::filesystem::path& start_dir,
                                            const std::filesystem::path& relative);

// keybinds.ini and config.ini beside the program.
struct BindingFilePaths {
  std::string keybinds;
  std::string config_ini;
};
extern BindingFilePaths g_binding_file_paths;
void set_binding_file_paths(const char* program_path);
// Loads keybinds.ini from the program's data folder, the same file set_binding_file_paths names
// and the launcher saves (also inside an AppImage, whose program path is a read-only mount).
void load_program_keybinds(const char* program_path);

// ---- resolution ------------------------------------------------------------------------------
// The resolution names (key, label, lines) are the configuration's table `resolution_presets`
// (config/runtime_options.h), shared with the settings reader and writer.
constexpr int kResolutionMaxLines = 8640;
// The label of a target ("Native", "4K", "Match display"), null for plain line counts.
const char* resolution_target_label(int target);

// 1 accepted (value stored), 0 rejected. Names (ASCII case ignored) or decimal 2..8640.
int parse_resolution_target(const char* text, int* out_value);
int scale_for_resolution_target(int target, int base_height, int display_height, int max_scale,
                                int supersample_milli);
// The standard target that integer scale s of base height a corresponds to.
int nominal_target_for_scale(int base_height, int scale);
// The same for the live scale and base height of the host.
int nominal_resolution_target();
// Live values read by nominal_resolution_target (the renderer set-up keeps them current).
extern int g_host_internal_scale;
extern int g_host_reference_lines;

struct ResolutionSetting {
  int target;
  int scale;
  int menu_scale;
};
ResolutionSetting resolve_resolution_setting(int previous_target, int previous_scale, int chosen,
                                             int base_height, int display_height, int max_scale);

// ---- disc and content ----------------------------------------------------------------------
// The image the disc reader mounts for a chosen path: a .cue or .chd as given, a .bin, .img, .iso
// or .car replaced by the cue sheet beside it that names it, otherwise the path itself.
std::string resolved_disc_path_string(const std::string& path);
std::string region_label_from_serial(const std::string& serial);
// The mod plan's private disc copy when it has one, else the stock path.
std::string choose_disc_to_mount(const std::string& stock_path);
// The drive's mounted disc for the mod runtime (mod_runtime_set_disc_queries): its number and its
// roster path (null without a roster).
int32_t mounted_disc_index_callback();
const char* mounted_disc_path_callback();
int find_roster_index_by_stem(const std::vector<std::string>& roster, const std::string& path);
// 0 no controller, 1 keyboard, 2 a pad.
int parse_controller_source(const char* text, size_t length);

// ---- network ----------------------------------------------------------------------------------
// "host:port" to an IPv4 socket address. 0 success, -1 failure.
int parse_ipv4_endpoint(const char* text, sockaddr_in* out);
// The match rules (match caps) of a lobby this player hosts: the lobby defaults with the host's
// own timing rules (input delay and prediction, rollback when the title allows it, forced input
// relay, forced TURN), present; no host relay, no guest card, no agreed BIOS.
struct LobbyMatchCaps;
struct UserSettings;
void build_lobby_rules(LobbyMatchCaps* rules, const UserSettings* settings);

// ---- text ---------------------------------------------------------------------------------------
// Appends the text in double quotes: a backslash before every double quote and backslash, every
// byte 0x00..0x1F replaced by a space, other bytes unchanged.
void json_append_quoted(std::string& out, const char* text);

// ---- callbacks main registers ----------------------------------------------------------------
// The pause veto (set_pause_veto): every machine of a match runs on, so no pause of any name
// while a netplay session exists.
int pause_veto_netplay(const char* name);
unsigned read_guest_ram_bytes(uint32_t address, uint32_t width);
struct ForwardJob {
  void (*fn)(void* user, const char* message, float fraction);
  void* user;
};
void forward_job_callback(void* record, const char* message, float fraction);
