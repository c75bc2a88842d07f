// Program start-up: from the entry to the launcher decision. The order of the steps matters:
// later steps read what earlier ones set (settings.toml overrides game.toml, the environment
// overrides both).
#include "host/startup.h"
#include "host/video_setup.h"

#include "core/fatal.h"
#include "core/start_notes.h"
#include "host/env_number.h"

#include <algorithm>
#include <climits>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <SDL3/SDL.h>

#include "clock/cost.h"
#include "clock/idle_skip.h"
#include "clock/vsync_query.h"
#include "config/env_table.h"
#include "config/mod_sites.h"
#include "config/atomic_file.h"
#include "config/game_config.h"
#include "config/game_options.h"
#include "config/overlay_fingerprint.h"
#include "core/cpu_context.h"
#include "core/function_entry.h"
#include "core/hash.h"
#include "geometry/pgxp.h"
#include "launcher/launcher_selfcheck.h"
#include "corvael_build_info.h"
#include "framegen/game_mode.h"
#include "framegen/host_probe.h"
#include "host/bios_setup.h"
#include "lobby/lan_lobby.h"
#include "lobby/lobby_client.h"
#include "host/mod_host_options.h"
#include "modrt/boot_selection.h"
#include "modrt/builtin_features.h"
#include "modrt/host_services.h"
#include "modrt/mod_runtime.h"
#include "modrt/mod_neighbours.h"
#include "modrt/xlate.h"
#include "mods/builtin_registry.h"
#include "host/data_paths.h"
#include "cdrom/disc_probe.h"
#include "host/game_run.h"
#include "debug/server.h"
#include "host/host_window.h"
#include "host/fast_forward.h"
#include "host/hotkeys.h"
#include "netplay/netplay_entry.h"
#include "host/hostops_services.h"
#include "host/netplay_glue.h"
#include "netplay/netplay_profile.h"
#include "host/input_mapping.h"
#include "host/launcher_handoff.h"
#include "launcher/launcher_window.h"
#include "host/overlay_startup.h"
#include "host/pad_input.h"
#include "host/quality_preset.h"
#include "modrt/launcher_ops.h"
#include "host/video_vulkan.h"
#include "host/rumble.h"
#include "spu_sio/pad.h"
#include "savestate/hotkey_map.h"
#include "savestate/rewind.h"
#include "setup/content_check.h"
#include "setup/disc_setup.h"
#include "setup/handoff.h"
#include "setup/owner_services.h"
#include "setup/text_guard.h"
#include "geometry/widescreen_perspective.h"
#include "geometry/widescreen_setup.h"
#include "host/present.h"

namespace fs = std::filesystem;

std::string g_host_game_path;
std::string g_host_settings_path;

namespace {

// The hotkey map: the config.ini beside the program, else the one in the working directory, else
// the defaults.
void load_hotkey_map() {
  std::error_code ec;
  const std::string& beside = g_binding_file_paths.config_ini;
  if (!beside.empty() && fs::is_regular_file(beside, ec)) {
    host_keymap(beside.c_str());
  } else if (fs::is_regular_file("config.ini", ec)) {
    host_keymap("config.ini");
  } else {
    host_keymap(nullptr);
  }
}

char s_stdout_buffer[8192];
char s_stderr_buffer[8192];

// Decimal environment number; false when unset or not a whole number.
bool env_decimal(EnvVar var, long* out) { return env_integer(var, LONG_MIN, LONG_MAX, out); }

int clamp_int(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Number of pad ports that take input: players clamped to 1..4, 2 when the multitap is off for a
// game of more than two players.
int pad_port_count(int players, bool multitap) {
  int n = clamp_int(players, 1, 4);
  if (!multitap && players > 2) n = 2;
  return n;
}

// --audit-mod-plugins DIR...: reads every manifest below the folders and checks that each
// registered built-in plug-in is declared by one of them.
int run_plugin_audit(int argc, char** argv, int at) {
  std::vector<std::filesystem::path> dirs;
  for (int i = at + 1; i < argc; ++i) dirs.emplace_back(argv[i]);
  const CorvaelV4::PluginAuditReport r = CorvaelV4::load_manifests(dirs);
  std::printf("mod plugin audit: %llu manifest(s), %zu declared plug-in id(s)\n",
              static_cast<unsigned long long>(r.manifest_count), r.declared_ids.size());
  if (dirs.empty()) std::printf("mod plugin audit: no manifest folder given\n");
  for (const std::string& e : r.errors) std::printf("%s\n", e.c_str());
  for (const std::string& id : r.undeclared_ids) std::printf("undeclared built-in plug-in: %s\n", id.c_str());
  const bool ok = !dirs.empty() && r.errors.empty() && r.undeclared_ids.empty();
  std::printf("mod plugin audit: %s\n", ok ? "OK" : "FAIL");
  return ok ? 0 : 1;
}

// Step 11: game.toml. Returns false (after its message) when the file cannot be used.
bool apply_game_config(HostStartup& s) {
  GameConfig& cfg = s.game;
  try {
    cfg = read_game_config(s.game_path);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvael: failed to load --game %s: %s\n", s.game_path.c_str(), e.what());
    return false;
  }
  const RuntimeOptions& rt = cfg.runtime;
  ws_apply_game_config(cfg);  // widescreen site tables and switches; refusals are printed
  set_netplay_viewport(cfg.local_viewport, cfg.local_viewport_aspect);
  load_draw_distance_sites(cfg.draw_distance_clamps.data(), int(cfg.draw_distance_clamps.size()));
  draw_distance_set_exe_text(cfg.load_address, cfg.load_address + cfg.text_size);
  load_mod_immediate_sites(cfg.mod_immediate_sites.data(), int(cfg.mod_immediate_sites.size()));
  widescreen_host_configure(cfg.native_wide, cfg.offer, cfg.adaptive_view, cfg.offer_ultrawide,
                            cfg.sprite_anchor_addr, cfg.hud_sprt_squash ? 1 : 0);
  s.game_name = cfg.name;
  s.game_id = cfg.id;
  s.game_region = cfg.region;
  if (rt.has_memcard_dir) s.card_dir = rt.memcard_dir.string();
  s.players = cfg.players;
  s.multitap = rt.has_multitap ? rt.multitap : true;
  if (!s.multitap && cfg.players > 2) s.multitap = false;
  s.pad_ports = pad_port_count(cfg.players, s.multitap);
  s.entry_pc = cfg.entry_pc;
  s.offer_vulkan = cfg.offer_vulkan || rt.offer_vulkan;
  s.renderer = rt.renderer;

  // Discs: upper-cased file names map to the serial list entry of the same index.
  disc_serial_by_file.clear();
  disc_check_by_file.clear();
  for (size_t i = 0; i < cfg.discs.size(); ++i) {
    std::string key = cfg.discs[i].filename().string();
    for (char& c : key) c = (char)std::toupper((unsigned char)c);
    if (i < cfg.disc_serials.size() && !cfg.disc_serials[i].empty()) disc_serial_by_file[key] = cfg.disc_serials[i];
  }
  if (!cfg.discs.empty()) {
    fs::path d = cfg.discs.front();
    if (d.is_relative() && !cfg.project_root.empty()) d = cfg.project_root / d;
    s.disc_path = d.string();
  }
  if (rt.has_window_title && !rt.window_title.empty()) s.window_title = rt.window_title;
  s.language = rt.language;
  // The translation tables of the game's folder; a bad translation file is reported and skipped.
  init_translation(cfg.project_root.string().c_str(), rt.language.c_str());
  if (rt.has_disc_speed) s.disc_speed = rt.disc_speed;
  if (rt.has_instant_max_per_frame) s.instant_budget = (int)rt.instant_max_per_frame;

  if (rt.has_turbo_loads || rt.has_offer_turbo_loads) {
    std::printf("corvael: game.toml [runtime] %s%s%s is DEPRECATED and ignored; load acceleration is off unless "
                "the player enables the \"Fast Loading (host pacing)\" mod. Remove the key from game.toml.\n",
                rt.has_turbo_loads ? "turbo_loads" : "",
                rt.has_turbo_loads && rt.has_offer_turbo_loads ? " / " : "",
                rt.has_offer_turbo_loads ? "offer_turbo_loads" : "");
  }
  g_turbo_audio_sink = rt.turbo_audio_sink;
  if (rt.turbo_audio_sink) std::printf("corvael: turbo_audio_sink enabled (opt-in)\n");
  {
    FmvSkipConfig fmv;
    fmv.enabled = rt.auto_skip_fmv;
    fmv.table = rt.fmv_skip_total_table;
    fmv.movie_id = rt.fmv_skip_movie_id;
    if (rt.fmv_skip_end_total) fmv.end_value = rt.fmv_skip_end_total;
    fmv.no_xa = rt.fmv_skip_no_xa;
    fmv.no_xa_hold = rt.fmv_skip_no_xa_hold;
    fmv.config_path = s.game_path;
    fmv_skip_configure(fmv);
  }

  const int env_decided = idle_skip_configure(rt.idle_skip ? 1 : 0, rt.idle_skip_store_counters ? 1 : 0);
  if (start_notes())
    std::printf("corvael: idle_skip %s%s\n", idle_skip_enabled() ? "enabled" : "disabled",
                env_decided ? " (environment override)" : "");
  idle_skip_set_audited_sites(rt.idle_skip_store_counter_sites.data(), (int)rt.idle_skip_store_counter_sites.size());

  // Guest clock ratio: instructions charge 1/ratio of their cycles, devices keep real time.
  sched_set_ratio_gated(rt.guest_cycle_scale_gated ? 1 : 0);
  sched_set_ratio_batch(rt.guest_cycle_scale_batch ? 1 : 0);
  sched_read_ratio_batch_env();
  sched_clear_ratio_conditions();
  sched_set_ratio_reader(read_guest_ram_bytes);
  for (const CycleScaleGate& g : rt.guest_cycle_scale_gate) sched_add_ratio_condition(g.addr, g.size, g.mask, g.value);
  sched_set_clock_ratio(rt.guest_cycle_scale);
  if (long n = 0; env_integer(EnvVar::PSX_GUEST_CYCLE_SCALE, 1, LONG_MAX, &n))
    sched_set_clock_ratio(n > 64 ? 64u : (uint32_t)n);
  if (sched_get_clock_ratio() != 1)
    std::fprintf(stderr,
                 "[timing] guest_cycle_scale %u%s%s (instructions charge 1/%u of their guest cycles; "
                 "VBlank/timers/CD/SPU/DMA unchanged)\n",
                 sched_get_clock_ratio(), rt.guest_cycle_scale_gated ? ", mod gate" : "",
                 rt.guest_cycle_scale_gate.empty() ? "" : ", RAM gate", sched_get_clock_ratio());
  // Netplay content negotiation: asked for by game.toml, or by a title profile with a settings package.
  const TitleNetplayProfile* profile = netplay_profile_current();
  host_set_content_negotiation(cfg.content_negotiation || (profile && profile->settings_package));

  // The game's vsync-query routine and the call sites that may take the horizon charge while the
  // drive loads ([load_accel.vsync_query]); the fast path serves calls from translated code.
  vsync_query_reset();
  if (const GameConfig& g = cfg; g.vsync_query_func) {
    vsync_query_configure(g.vsync_query_func, g.vsync_query_counter_addr, g.vsync_query_gpustat_ptr_addr,
                          g.vsync_query_timer1_ptr_addr, g.vsync_query_timer1_cache_addr);
    for (uint32_t site : g.event_horizon_sites) vsync_skip_add_site(site);
    for (uint32_t site : g.event_horizon_extra_sites) vsync_skip_add_extra_site(site);
    vsync_query_set_horizon_any(g.event_horizon_any ? 1 : 0);
    if (start_notes())
      std::printf("corvael: vsync query at 0x%08X (counter 0x%08X, GPUSTAT pointer 0x%08X, timer 1 pointer 0x%08X, "
                  "cache 0x%08X); horizon sites %u + %u%s\n",
                  g_vsync_query.func, g_vsync_query.counter_addr, g_vsync_query.gpustat_ptr_addr,
                  g_vsync_query.timer1_ptr_addr, g_vsync_query.timer1_cache_addr, g_vsync_query.horizon.count,
                  g_vsync_query.extra.count, g_vsync_query.horizon_any ? ", any call" : "");
  }

  // Controller defaults of the title.
  // Pads 3 and 4 take the title's default mode, not player 1's.
  if (rt.pad_modes_set) {
    s.pad_mode[0] = rt.p1_mode;
    s.pad_mode[1] = rt.p2_mode;
    if (rt.default_mode) s.pad_mode[2] = s.pad_mode[3] = rt.default_mode;
  }
  if (rt.experimental_jogcon_force_feedback) {
    jogcon_ffb_set_default(true);
    std::printf("corvael: EXPERIMENTAL JogCon force feedback on by the title's default (wheels only; the player "
                "setting overrides)\n");
  }
  rumble_set_reverse(rt.experimental_jogcon_force_feedback_invert);
  if (!rt.direct_shortcut.empty())
    apply_direct_shortcut(rt.direct_shortcut.c_str(), rt.direct_shortcut_button.c_str(), s.pad_hotkey);
  if (rt.has_p1_device) s.pad_device[0] = rt.p1_device;
  if (rt.has_p2_device) s.pad_device[1] = rt.p2_device;
  if (rt.has_deadzone) {
    s.global_deadzone_set = true;
    s.global_deadzone = rt.deadzone;
    for (int& dz : s.pad_deadzone) dz = rt.deadzone;
  }
  if (rt.has_anti_deadzone) anti_deadzone = rt.anti_deadzone;
  // The serial port learns whether the game's multitap sits on port 2.
  sio_set_port_option(rt.has_multitap_port && rt.multitap_port == 2 ? 1 : 0);
  if (start_notes() && rt.has_multitap_port)
    std::printf("corvael: the game's multitap is on port %d (serial port option %s)\n", rt.multitap_port,
                sio_get_port_option() ? "on" : "off");
  // The game's multitap-analog choice (on when it makes none) is the serial port's option flag and
  // this machine's lobby rule.
  sio_set_option_flag(!rt.has_multitap_analog || rt.multitap_analog ? 1 : 0);
  if (rt.has_multitap_analog) lobby_rules().multitap_analog = rt.multitap_analog;
  if (start_notes() && rt.has_multitap_analog)
    std::printf("corvael: the game's multitap analog choice is %s (serial port option flag %s)\n",
                rt.multitap_analog ? "on" : "off", sio_get_option_flag() ? "on" : "off");

  // Overlay region: the game's text end, the load address as the lower text bound.
  uint32_t floor = 0x98000, text_lo = 0x10000;
  const uint32_t text_end = (cfg.load_address + cfg.text_size) & 0x1FFFFFFF;
  if (text_end > 0x10000) floor = text_end;
  const uint32_t load = cfg.load_address & 0x1FFFFFFF;
  if (load > 0x10000 && load < floor) text_lo = load;
  if (rt.has_overlay_region_floor && (rt.overlay_region_floor & 0x1FFF0000)) floor = rt.overlay_region_floor & 0x1FFFFFFF;
  if (const char* f = env_raw(EnvVar::PSX_OVERLAY_REGION_FLOOR); f && f[0]) {
    const uint32_t v = (uint32_t)std::strtoul(f, nullptr, 0);
    if (v & 0x1FFF0000) floor = v & 0x1FFFFFFF;
  }
  if (start_notes())
    std::printf("corvael: overlay_region_floor = 0x%05X (game text end), text_image_lo = 0x%05X\n", floor, text_lo);

  if (start_notes())
    std::printf("corvael: loaded game config %s (%s, %s)\n", s.game_path.c_str(), cfg.name.c_str(), cfg.id.c_str());
  if (!cfg.name.empty()) app_display_name = cfg.name;
  s.has_game = true;
  return true;
}

// Geometry correction, perspective texturing and PGXP from game.toml [video], settings.toml, the
// environment and a mod's request; environment overrides are written back into the settings.
void apply_geometry(HostStartup& s) {
  const RuntimeOptions& rt = s.game.runtime;
  UserSettings& us = s.settings;
  GeometrySettings g{};
  g.geometry_correction = us.geometry_correction_set ? us.geometry_correction : rt.geometry_correction;
  g.perspective_texturing = us.perspective_texturing_set ? us.perspective_texturing : rt.perspective_texturing;
  g.pgxp_cpu_mode = rt.pgxp_cpu_mode;
  g.pgxp_tolerance = (float)rt.pgxp_tolerance;
  g.pgxp_position_fallback = rt.pgxp_position_fallback;
  g.tolerance_set = rt.has_pgxp_tolerance;
  g.position_fallback_set = rt.has_pgxp_position_fallback;
  g.pgxp_preserve_projection = rt.pgxp_preserve_projection;
  g.pgxp_mod_only = rt.pgxp_mod_only;
  g.netplay = s.options.netplay.enabled != 0;
  GeometryReport rep;
  const GeometryDecision d = apply_geometry_settings(g, &rep);
  pgxp_set_trace_context(&g_guest_frame, &guest_store_pc);  // frame and PC of store trace entries
  if (rep.env_geometry_correction != -1) us.geometry_correction = rep.env_geometry_correction != 0;
  if (rep.env_perspective_texturing != -1) us.perspective_texturing = rep.env_perspective_texturing != 0;
  if (d.geometry_correction || d.perspective_texturing || d.cpu_mode)
    std::printf("corvael: geometry correction %s, perspective texturing %s, PGXP CPU mode %s, precise culling %s\n",
                d.geometry_correction ? "on" : "off", d.perspective_texturing ? "on" : "off",
                d.cpu_mode ? "on" : "off", d.culling ? "on" : "off");
}

// Whether the settings' remembered disc may replace the configured one: always without a game.toml
// disc list, else only when it is one of the listed discs (the same file by its resolved path).
bool remembered_disc_applies(const HostStartup& s, const fs::path& remembered) {
  if (!s.has_game || s.game.discs.empty()) return true;
  std::error_code ec;
  const fs::path want = fs::weakly_canonical(remembered, ec);
  for (const fs::path& d : s.game.discs) {
    const fs::path own = d.is_relative() && !s.game.project_root.empty() ? s.game.project_root / d : d;
    std::error_code e2;
    if (!ec && fs::weakly_canonical(own, e2) == want && !e2) return true;
  }
  return false;
}

// Steps 12 to 15: settings.toml over the game's values.
void apply_user_settings(HostStartup& s) {
  UserSettings& us = s.settings;
  us = read_user_settings(s.settings_path);
  if (us.parse_failed) {
    std::error_code ec;
    // A file that exists but is broken; a missing file is simply "no settings".
    if (fs::exists(s.settings_path, ec)) {
      std::fprintf(stderr, "corvael: %s: %s\n", s.settings_path.string().c_str(), us.parse_error.c_str());
      const std::string text = settings_move_aside(s.settings_path, us.parse_error);
      show_error_dialog("Settings file ignored", text.c_str());
    }
    us = init_user_settings();
  }
  for (const std::string& w : us.warnings) std::fprintf(stderr, "corvael: %s\n", w.c_str());
  if (us.skip_launcher_set) s.skip_launcher = us.skip_launcher;
  // The Mods pages hide developer features unless the settings ask for them and the game does
  // not keep its hidden features hidden.
  const bool developer_features = us.developer_features && !(s.has_game && s.game.runtime.hide_hidden_mod_features);
  set_mod_launcher_word(developer_features ? 0 : 1);
  // The lobby server URL; PSX_NET_LOBBY_URL still wins over it.
  if (us.lobby_url_set && !us.lobby_url.empty()) lobby_set_default_url(us.lobby_url.c_str());
  hostops_set_public_ip_service(us.public_ip_echo_set ? us.public_ip_echo.c_str() : "");
  if (start_notes())
    std::printf("corvael: lobby server %s, public address echo %s, developer features %s\n", lobby_url(),
                us.public_ip_echo_set ? us.public_ip_echo.c_str() : "(none)", developer_features ? "listed" : "hidden");
  if (us.renderer_set) {
    s.renderer = us.renderer;
    if (s.renderer == 2 && !s.offer_vulkan) {
      s.renderer = 1;
      std::printf("corvael: settings requested Vulkan, but this build has no Vulkan renderer; using OpenGL.\n");
    }
  }
  // Field-of-view scale: the settings file, the settings record, then PSX_GTE_FOV_SCALE.
  double fov = read_fov_scale(s.settings_path);
  if (us.fov_scale_set && !(std::isfinite(us.fov_scale) && us.fov_scale > 0.0 && us.fov_scale <= 8.0))
    std::fprintf(stderr, "corvael: settings.toml [video] fov_scale %g ignored (must be > 0 and <= 8)\n", us.fov_scale);
  else if (us.fov_scale_set)
    fov = us.fov_scale;
  if (const char* f = env_raw(EnvVar::PSX_GTE_FOV_SCALE)) {
    double v = 0.0;
    if (!parse_scale_value(f, &v))
      std::fprintf(stderr, "corvael: PSX_GTE_FOV_SCALE=\"%s\" ignored (must be a number > 0 and <= 8)\n", f);
    else
      fov = v;
  }
  if (fov > 0.0 && fov != 1.0) {
    const long den = std::lround(fov * 1000.0);
    gte_set_fov_ratio(1000, den < 1 ? 1 : (int)den);
  } else {
    gte_set_fov_ratio(1, 1);
  }
  if (us.turbo_loads_set && us.turbo_loads)
    std::printf("corvael: settings.toml [video] turbo_loads = true is DEPRECATED and ignored; enable the \"Fast "
                "Loading (host pacing)\" mod instead. The stale key is dropped on the next settings save.\n");
  if (us.rewind_set) rewind_set_enabled(us.rewind ? 1 : 0);
  if (us.rewind_interval_set) rewind_set_interval(us.rewind_interval);
  if (us.rewind_depth_set) rewind_set_depth(us.rewind_depth);
  if (us.rewind_pad_set) s.pad_hotkey[0] = validate_pad_hotkey(0, us.rewind_pad);
  if (us.save_state_menu_pad_set) s.pad_hotkey[1] = validate_pad_hotkey(1, us.save_state_menu_pad);
  if (us.fast_forward_pad_set) s.pad_hotkey[2] = validate_pad_hotkey(2, us.fast_forward_pad);
  if (us.fast_forward_toggle_pad_set) s.pad_hotkey[3] = validate_pad_hotkey(3, us.fast_forward_toggle_pad);
  if (us.jogcon_force_feedback_set) set_jogcon_force_feedback(us.jogcon_force_feedback);
  if (us.enable1_set) s.card_enabled[0] = us.enable1;
  if (us.enable2_set) s.card_enabled[1] = us.enable2;
  if (us.memcard_dir_set) s.card_dir = us.memcard_dir.string();
  if (us.card1_set) s.card_path[0] = us.card1.string();
  if (us.card2_set) s.card_path[1] = us.card2.string();
  if (us.multitap_set) s.multitap = us.multitap;
  if (us.language_set) s.language = us.language;
  for (int p = 0; p < 4; ++p) {
    if (us.pad_device_set[p]) s.pad_device[p] = us.pad_device[p];
    if (us.pad_mode_set[p]) s.pad_mode[p] = us.pad_mode[p];
    if (us.pad_deadzone_set[p]) s.pad_deadzone[p] = us.pad_deadzone[p];
  }
  if (us.deadzone_set) {
    s.global_deadzone_set = true;
    s.global_deadzone = us.deadzone;
  }
  // A game that fixes its controller modes ([controller] lock_mode) keeps its own.
  if (s.has_game && s.game.runtime.lock_mode && s.game.runtime.pad_modes_set) {
    s.pad_mode[0] = s.game.runtime.p1_mode;
    s.pad_mode[1] = s.game.runtime.p2_mode;
    if (s.game.runtime.default_mode) s.pad_mode[2] = s.pad_mode[3] = s.game.runtime.default_mode;
    std::printf("corvael: this game fixes its controller modes (%s, %s)\n", s.pad_mode[0] == 2 ? "digital" : "analog",
                s.pad_mode[1] == 2 ? "digital" : "analog");
  }
  // A game that fixes its controller devices ([controller] lock_device) keeps the ones it names.
  if (s.has_game && s.game.runtime.lock_device && (s.game.runtime.has_p1_device || s.game.runtime.has_p2_device)) {
    if (s.game.runtime.has_p1_device) s.pad_device[0] = s.game.runtime.p1_device;
    if (s.game.runtime.has_p2_device) s.pad_device[1] = s.game.runtime.p2_device;
    std::printf("corvael: this game fixes its controller devices (%s, %s)\n", s.pad_device[0].c_str(),
                s.pad_device[1].c_str());
  }
  // The disc remembered in the settings (the last one the player inserted) gives way to a game.toml
  // that lists discs, unless it is one of that game's own: a stray choice from another run never
  // replaces the game's first disc, while a multi-disc game goes on from the disc it was left on.
  if (us.disc_path_set && !us.disc_path.empty() && remembered_disc_applies(s, us.disc_path))
    s.disc_path = us.disc_path.string();
  if (us.bios_path_set && !us.bios_path.empty() && !s.options.bios_given) s.options.bios_path = us.bios_path.string();
  if (us.vsync_set) s.vsync = us.vsync;
  s.pad_ports = pad_port_count(s.players, s.multitap);

  // Values that mods now own.
  if (us.auto_skip_fmv_set) std::printf("corvael: Skip FMVs is mod-owned on PSX; ignoring the legacy Settings value\n");
  if (us.turbo_loads_set) std::printf("corvael: Turbo loads is mod-owned on PSX; ignoring the legacy value\n");
  if (us.frame_interpolation_set || us.frame_interpolation_fps_set)
    std::printf("corvael: Frame interpolation is mod-owned for this title; ignoring the legacy Settings value\n");
  // The view follows the window only where the title allows it and the player did not say no.
  if (us.adaptive_view_set) g_ws_host.adaptive = g_ws_host.adaptive && us.adaptive_view;
  if (us.aspect_set && !(us.aspect_num == 4 && us.aspect_den == 3))
    std::printf("corvael: widescreen is mod-owned on PSX; clamping display aspect %d:%d -> 4:3\n", us.aspect_num,
                us.aspect_den);

  long n = 0;
  if (env_decimal(EnvVar::PSX_VSYNC, &n)) s.vsync = (int)n;
  if (env_decimal(EnvVar::PSX_SMOOTH_60FPS, &n)) s.smooth_60fps = n != 0;
  if (env_decimal(EnvVar::PSX_FRAME_INTERPOLATION, &n)) s.frame_interpolation = n != 0;
  if (env_decimal(EnvVar::PSX_FRAME_INTERPOLATION_FPS, &n) && (n == 0 || n > 89)) s.frame_interpolation_fps = (int)n;
}

// Step 17: the writable-state directory. False after the message when it cannot be created.
bool set_up_state_dir(HostStartup& s) {
  if (!s.options.has_memcard_dir) {
    s.state_dir = s.data_dir;
    return true;
  }
  fs::path dir(s.options.memcard_dir);
  if (dir.is_relative()) dir = s.data_dir / dir;
  dir = dir.lexically_normal();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir)) {
    std::fprintf(stderr, "corvael: cannot create --memcard-dir %s: %s\n", dir.string().c_str(),
                 (ec ? ec : std::make_error_code(std::errc::not_a_directory)).message().c_str());
    return false;
  }
  s.state_dir = dir;
  std::printf("corvael: CLI writable-state directory = %s\n", dir.string().c_str());
  return true;
}

// Step 18: game_options.toml beside game.toml arms the persistent option store.
void arm_game_options(HostStartup& s) {
  std::vector<GameOption> list;
  try {
    list = read_game_options((fs::path(s.game_path).parent_path() / "game_options.toml").string());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvael: game_options.toml ignored: %s\n", e.what());
    return;
  }
  std::vector<uint32_t> addrs;
  std::vector<int32_t> sizes, mins, maxs;
  std::vector<const char*> names;
  for (const GameOption& o : list) {
    addrs.push_back(o.addr);
    sizes.push_back(o.size);
    names.push_back(o.name.c_str());
    mins.push_back(o.has_range ? (int32_t)o.min : INT32_MIN);
    maxs.push_back(o.has_range ? (int32_t)o.max : INT32_MAX);
  }
  const fs::path file = s.state_dir / (s.game_id.empty() ? std::string("game.options") : s.game_id + ".options");
  arm_persistent_options(file.string().c_str(), addrs.data(), sizes.data(), names.data(), mins.data(), maxs.data(),
                         (int)list.size());
  if (start_notes())
    std::printf("corvael: game options persistence armed (%d field(s)) -> %s\n", g_persistent_options.count,
                file.string().c_str());
}

// The SHA-256 of the game's main executable as hex, or empty when it cannot be read.
std::string exe_sha256_text(const fs::path& path) {
  std::error_code ec;
  if (path.empty() || !fs::is_regular_file(path, ec)) return {};
  FILE* f = std::fopen(path.string().c_str(), "rb");
  if (!f) return {};
  Sha256Context ctx;
  sha256_init(&ctx);
  char block[65536];
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, f)) > 0) sha256_update(&ctx, block, n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return {};
  uint8_t digest[32];
  sha256_final(&ctx, digest);
  std::string hex;
  for (uint8_t b : digest) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

// The mod step of a game start (also at a reset): the host options start from the user's values,
// then the plan's plug-ins are activated and its hooks built.
void host_prepare_mods_for_game() {
  set_vram_image_provider(nullptr);
  set_mod_blend_hint(0);
  clear_mod_render_lines();
  rebuild_mod_hooks();
}

// Step 19: the saved mod selection; a failure leaves the game to run without mods.
void load_boot_mod_selection(HostStartup& s) {
  set_mod_host_setters({host_set_disc_speed, host_set_load_acceleration, host_set_bezel_artwork});
  set_mod_host_option_hooks(host_prepare_mods_for_game);
  const bool given = s.options.has_disc_path && !s.options.disc_path.empty();
  const std::string disc = resolved_disc_path_string(given ? s.options.disc_path : s.disc_path);
  // Patches of the executable in RAM are written when the guest reaches its entry: without a
  // game.toml that is the entry in the header of the disc's boot executable.
  uint32_t entry = s.has_game ? s.game.entry_pc : 0;
  if (entry == 0 && !disc.empty()) {
    std::string source;
    entry = boot_exe_entry(disc, nullptr, 0, &source);
  }
  std::string error;
  if (!load_mod_selection_at_boot(s.data_dir / "mods", s.game_id, entry, disc, &error,
                                  s.has_game ? exe_sha256_text(s.game.exe_path) : std::string()))
    std::fprintf(stderr, "corvael: mods unavailable: %s\n", error.c_str());
  // Lobby mod checks and offers list the installed packages through the launcher table.
  hostops_set_mod_packages(launcher_mod_packages());
}

// Hand-over to the game start: the disc of the launch is chosen and checked here (the game start
// chooses the BIOS), then the session runs.
int start_game(HostStartup& s) {
  const char* program = s.argc > 0 ? s.argv[0] : "";
  const bool disc_given = s.options.has_disc_path && !s.options.disc_path.empty();
  // A run without a game and without a disc of any source boots the program's own demo.
  const bool want_disc = s.has_game || disc_given || !s.disc_path.empty() || !read_setup_cfg(program, "disc.cfg").empty();
  std::string chosen;
  if (want_disc) {
    if (disc_given) {
      const DiscPathResolution r = resolve_disc_image_path(s.options.disc_path);
      // A sheet that resolved to nothing is reported once, by the disc check below.
      if (!r.note.empty() && (r.full_cue || r.cue_fallback)) std::printf("corvael: %s\n", r.note.c_str());
    }
    chosen = select_disc_image(s.disc_path, disc_given ? s.options.disc_path.c_str() : nullptr, s.game_id, program);
    if (chosen.empty() && (s.has_game || disc_given)) {
      std::fprintf(stderr, "corvael: no disc image selected; exiting.\n");
      return 1;
    }
  }
  s.options.has_disc_path = !chosen.empty();
  // A commit that a launcher job asked for runs here, on the thread that owns the mod runtime;
  // then the selected mods are checked against this disc and their plan installed (nothing
  // happens while no mod selection is in force).
  run_posted_mod_commits();
  {
    // A texture pack the selection opens says whether this run's renderer shows it.
    const bool headless = g_host_flags.headless && !g_host_flags.headless_opengl;
    const int r = headless ? 0 : s.options.renderer >= 0 ? s.options.renderer : s.renderer;
    set_texture_pack_renderer(r == 1 ? nullptr : r == 2 ? "Vulkan" : "software");
  }
  std::string mod_error;
  if (!check_selected_content(chosen, &mod_error, true)) {
    std::fprintf(stderr, "corvael: cannot launch with selected mods: %s\n", mod_error.c_str());
    return 1;
  }
  // The drive mounts the plan's own copy of the disc when it built one (the stock disc stays as
  // it is), so this follows the check that builds it.
  if (!chosen.empty()) {
    s.options.kept_texts.push_back(choose_disc_to_mount(chosen));
    s.options.disc_path = s.options.kept_texts.back();
  }
  enable_mod_disc_layer();
  set_translation_language(s.language.c_str());
  if (start_notes()) {
    const char* env_language = env_raw(EnvVar::PSX_LANG);  // the table takes it over the settings
    std::printf("corvael: translation language \"%s\"\n", env_language && *env_language ? env_language : s.language.c_str());
  }
  // game.toml "openbios = false": no falling back to the built-in BIOS.
  bios_openbios_allowed = s.has_game ? s.game.runtime.openbios : true;
  if (s.options.renderer < 0) s.options.renderer = s.renderer;
  if (!s.options.has_window_title && s.window_title != "Tollivant Tamseled") {
    s.options.window_title = s.window_title;
    s.options.has_window_title = true;
  }
  if (s.options.has_memcard_dir) s.options.memcard_dir = s.state_dir.string();
  set_binding_file_paths(program);
  load_hotkey_map();
  for (int p = 0; p < 4; ++p) {
    g_pad_port_config.device[p] = s.pad_device[p].c_str();
    g_pad_port_config.mode[p] = s.pad_mode[p];
    g_pad_port_config.deadzone[p] = s.pad_deadzone[p];
    g_pad_hotkeys.code[p] = s.pad_hotkey[p];
  }
  g_pad_port_config.global_deadzone_set = s.global_deadzone_set;
  g_pad_port_config.global_deadzone = s.global_deadzone;
  g_pad_port_config.players = s.pad_ports;
  if (start_notes()) {
    std::string line = "corvael: pads:";
    char part[160];
    for (int p = 0; p < 4; ++p) {
      std::snprintf(part, sizeof part, " %d=%s %s dead zone %d%s", p + 1, s.pad_device[p].c_str(),
                    s.pad_mode[p] == 2 ? "digital" : "analog", s.pad_deadzone[p], p < 3 ? "," : ";");
      line += part;
    }
    std::snprintf(part, sizeof part, " anti dead zone %d; %d port(s)%s; hotkeys %u %u %u %u\n", (int)anti_deadzone,
                  s.pad_ports, s.multitap ? " with a multitap" : "", s.pad_hotkey[0], s.pad_hotkey[1], s.pad_hotkey[2],
                  s.pad_hotkey[3]);
    line += part;
    std::fputs(line.c_str(), stdout);
  }
  GameRunInputs in;
  in.options = &s.options;
  in.game = s.has_game ? &s.game : nullptr;
  in.settings = &s.settings;
  in.data_dir = s.data_dir.string();
  in.program_path = program;
  // --memcard-dir keeps both cards in that folder, whatever the settings name.
  if (!s.options.has_memcard_dir) {
    in.card_dir = s.card_dir;
    for (int c = 0; c < 2; ++c) in.card_path[c] = s.card_path[c];
  }
  for (int c = 0; c < 2; ++c) in.card_enabled[c] = s.card_enabled[c];
  const int status = host_run_game(in);
  // Native code outlives a match that ends back in the room: the rematch runs the same game, and
  // its capture writer and autocompile end with the program (start_and_run_game's loop).
  if (status == kRunBackToLobby) {
    debug_server_stop();
    return status;
  }
  // Every way out of a run ends here (Quit, a closed window, an exit signal, a match's end, a
  // relaunch): the services stop and their threads are joined before the process ends or starts
  // again.
  overlay_session_end();
  shutdown_host_services();
  return finish_process_end(status);
}

}  // namespace

bool parse_scale_value(const char* text, double* out) {
  if (!text || !out) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  if (end == text || errno == ERANGE) return false;
  while (*end && std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (*end || !std::isfinite(v) || v <= 0.0 || v > 8.0) return false;
  *out = v;
  return true;
}


const char* host_build_identity() {
  static char hex[65];
  if (!hex[0]) {
    const std::string seed = std::string("corvael ") + CORVAEL_VERSION + " " + CORVAEL_GIT_REV + " " + CORVAEL_BUILD_TYPE;
    uint8_t digest[32];
    sha256_digest(seed.data(), seed.size(), digest);
    for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  }
  return hex;
}

uint32_t validate_pad_hotkey(int action, int64_t code) {
  static const uint32_t kDefaults[4] = {1272, 2040, 1528, 0};
  const bool keep = code == 0 || (code >= 1 && code <= 26) || (code >= 100 && code <= 111) || code > 1000;
  if (keep && code <= (int64_t)UINT32_MAX) return (uint32_t)code;
  return (action >= 0 && action < 4) ? kDefaults[action] : 0;
}

std::string settings_move_aside(const fs::path& settings_path, const std::string& problem) {
  // A copy kept from an earlier breakage is the player's too: nothing is removed.
  const fs::path bad = first_free_bad_name(settings_path.string());
  std::error_code ec;
  if (bad.empty()) ec = std::make_error_code(std::errc::file_exists);
  else fs::rename(settings_path, bad, ec);
  std::string text =
      "settings.toml has a TOML syntax error, so ALL settings in it were ignored this run (renderer, BIOS/disc "
      "paths, everything).\n\n";
  if (!problem.empty()) text += "The error: " + problem + "\n\n";
  if (!ec) text += "The broken file was preserved as:\n" + bad.string();
  else text += "The broken file was left at:\n" + settings_path.string();
  text += "\n\nFix the syntax error and restore the file, or set your options again from the launcher (a fresh "
          "settings.toml will be written).";
  return text;
}

// The hidden-window GL probe needs a real window system, not SDL's dummy or offscreen drivers.
static bool window_system_present() {
  const char* driver = env_raw(EnvVar::SDL_VIDEO_DRIVER);
  return !(driver && (!std::strcmp(driver, "dummy") || !std::strcmp(driver, "offscreen")));
}

// Game mode starts the game fullscreen and, with a disc set up, without the launcher.
static void detect_startup_game_mode(HostStartup& s) {
  GameModeInputs in;
  in.env_game_mode = env_raw(EnvVar::PSX_GAME_MODE);
  in.env_desktop = env_raw(EnvVar::XDG_CURRENT_DESKTOP);
  in.env_gamescope_display = env_raw(EnvVar::GAMESCOPE_WAYLAND_DISPLAY);
  in.env_gamepad_ui = env_raw(EnvVar::SteamGamepadUI);
  in.cli_game_mode = s.options.game_mode;
  const char* session = "";
  if (!detect_game_mode(&in, &session) || g_host_flags.headless || g_host_flags.hidden_window) return;
  std::error_code ec;
  const bool disc_set_up = (s.options.has_disc_path && !s.options.disc_path.empty()) ||
                           (!s.disc_path.empty() && fs::exists(s.disc_path, ec));
  if (!s.options.launcher_forced && disc_set_up) s.options.no_launcher = true;
  g_host_flags.fullscreen = true;
  std::printf("corvael: game mode (%s): fullscreen, %s\n", session,
              s.options.no_launcher ? "no launcher" : "launcher first (no disc set up yet)");
}

// The renderer the start begins with: the command line, else settings.toml, else the game's
// default. A renderer nobody chose gives way to the software renderer where OpenGL is itself a
// software rasterizer (llvmpipe and the like run the GPU path about half as fast as the
// software renderer); a chosen renderer is always obeyed. The probe's window is opened by a
// process of its own, so a start that then leaves OpenGL alone never holds the driver.
static void settle_start_renderer(HostStartup& s) {
  if (s.options.renderer >= 0) {
    s.renderer = s.options.renderer;
    return;
  }
  if (s.settings.renderer_set || s.renderer != 1) return;
  if (g_host_flags.headless || g_host_flags.hidden_window || !window_system_present()) return;
  char gl[128];
  if (!video_probe_gl_renderer(gl, sizeof gl)) return;
  std::string lower = gl;
  for (char& c : lower) c = (char)std::tolower((unsigned char)c);
  const char* label = nullptr;
  classify_gpu(lower.c_str(), &label);
  if (!label || std::strcmp(label, "software rendering") != 0) return;
  s.renderer = 0;
  std::printf("corvael: OpenGL here is a software rasterizer (%s), so the game starts on the faster software "
              "renderer; choose a renderer in the launcher or pass --renderer to change it\n", gl);
  std::fflush(stdout);
}

int host_main(int argc, char** argv) {
  // A start's OpenGL probe runs the program again for its answer alone (see settle_start_renderer).
  if (argc == 2 && !std::strcmp(argv[1], kGlProbeWord)) return video_answer_gl_probe();
  host_install_layer_slots();
  std::setvbuf(stdout, s_stdout_buffer, _IOLBF, sizeof s_stdout_buffer);
  std::setvbuf(stderr, s_stderr_buffer, _IOLBF, sizeof s_stderr_buffer);
  // --help and --version answer on standard output alone, before anything else happens.
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      print_usage(stdout);
      return 0;
    }
    if (!std::strcmp(argv[i], "--version")) {
      std::printf("corvael %s (%s, %s), build identity %s\n", CORVAEL_VERSION, CORVAEL_GIT_REV, CORVAEL_BUILD_TYPE,
                  host_build_identity());
      return 0;
    }
  }
  // --verbose is known before the first diagnostic line is printed.
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
    if (!std::strcmp(argv[i], "--verbose")) setenv("CORVAEL_VERBOSE", "1", 1);
  std::fprintf(stderr, "corvael: main() entered\n");
  std::fprintf(stderr, "corvael: execution=%s identity=%s\n", "ENHANCED", host_build_identity());
  std::fflush(stderr);
  g_host_argc = argc;
  g_host_argv = argv;
  // Every machine of a match runs on: no pause while a netplay session exists.
  set_pause_veto(pause_veto_netplay);

  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--audit-mod-plugins")) return run_plugin_audit(argc, argv, i);
  }
  // A setup script's question: the report on standard output, then the process ends.
  print_setup_selfcheck(argc, argv);

  install_crash_handlers();
  // Registered after the crash handlers' exit-time report, so it runs before it.
  static bool threads_report_registered = false;
  if (!threads_report_registered) std::atexit(report_threads_at_exit);
  threads_report_registered = true;

  static HostStartup s;  // lives for the whole process, like the host option values
  s = HostStartup{};     // a second entry (a test's next run) starts from the defaults again
  s.argc = argc;
  s.argv = argv;
  netplay_settings_defaults(&s.options.netplay);
  netplay_read_settings(&s.options.netplay);
  const int parsed = startup_parse_args(argc, argv, s.options);
  if (parsed >= 0) return parsed;

  if (env_flag(EnvVar::PSX_HEADLESS)) {
    g_host_flags.headless = true;
    s.options.no_launcher = true;
  }
  if (env_flag(EnvVar::PSX_HIDDEN_WINDOW)) g_host_flags.hidden_window = true;
  if (env_flag(EnvVar::PSX_FAST)) g_host_flags.fast = true;

  const char* program = argc > 0 ? argv[0] : "";
  s.data_dir = resolve_data_path(program);
  if (s.options.has_game_path) {
    s.game_path = s.options.game_path;
    if (fs::path(s.game_path).is_relative()) {
      const fs::path abs = resolve_absolute_path(s.game_path.c_str(), program);
      if (!abs.empty()) s.game_path = abs.string();
    }
  } else {
    const fs::path abs = resolve_absolute_path("game.toml", program);
    if (!abs.empty()) s.game_path = abs.string();
  }
  g_host_game_path = s.game_path;

  if (!s.game_path.empty() && !apply_game_config(s)) return 1;
  disc_setup_configure(s.has_game ? &s.game : nullptr);

  s.settings_path = resolve_settings_path(program);
  g_host_settings_path = s.settings_path.string();
  s.offer_vulkan = s.offer_vulkan || video_vulkan_built();
  apply_user_settings(s);
  if (s.has_game)
    apply_quality_preset(s.game, s.settings_path, g_host_flags.headless || g_host_flags.hidden_window,
                         window_system_present() ? video_probe_gl_renderer : nullptr);
  // A launcher's hand-off query is answered and nothing else happens.
  if (s.options.has_handoff_query) {
    const bool given = s.options.has_disc_path && !s.options.disc_path.empty();
    const std::string current = resolved_disc_path_string(given ? s.options.disc_path : s.disc_path);
    return answer_handoff_query(s.options.handoff_query.c_str(), &s.settings, current);
  }
  settle_start_renderer(s);
  apply_geometry(s);
  if (!set_up_state_dir(s)) return 1;
  // Temporaries left by saves a killed process never finished (settings, cards, game options).
  remove_dead_temporaries(s.data_dir.string());
  if (s.state_dir != s.data_dir) remove_dead_temporaries(s.state_dir.string());
  if (!s.game_path.empty()) arm_game_options(s);
  load_boot_mod_selection(s);

  // The overlay worker sets the capture store and the compile command up beside the start-up; it
  // is joined before the game starts.
  static OverlayWorkerInputs worker_in;
  static OverlayWorkerThread worker;
  // Without a game (the built-in demo) PSX_OVERLAY_CACHE=1 asks for the same.
  if ((s.has_game && s.game.runtime.overlay_cache) || (!s.has_game && env_flag(EnvVar::PSX_OVERLAY_CACHE))) {
    const RuntimeOptions& rt = s.game.runtime;
    worker_in.program_path = program;
    worker_in.project_root = s.has_game ? s.game.project_root : fs::current_path();
    worker_in.serial = s.has_game ? s.game.id : "CORVAEL-DEMO";
    worker_in.capture_history = rt.overlay_capture_history;
    worker_in.capture_persist_dir = rt.overlay_capture_persist_dir;
    worker_in.region_floor = rt.overlay_region_floor;
    worker_in.native_block = rt.overlay_native_block;
    worker_in.backend_preference = rt.overlay_backend;
    worker_in.game_config_path = &g_host_game_path;
    worker_in.gcc_command_present = rt.has_overlay_autocompile_cmd && !rt.overlay_autocompile_cmd.empty();
    worker_in.gcc_command = rt.overlay_autocompile_cmd;
    worker_in.tcc_command_present = rt.has_overlay_autocompile_cmd_tcc && !rt.overlay_autocompile_cmd_tcc.empty();
    worker_in.tcc_command = rt.overlay_autocompile_cmd_tcc;
    worker_in.fingerprint = overlay_config_fingerprint(s.game);
    overlay_worker_start(worker, worker_in);
  } else {
    // A game.toml that leaves native code out hears so in one line; the other reasons are diagnostics.
    if (start_notes() || (s.has_game && s.game.seeds_path.empty()))
      overlay_announce_off(!s.has_game ? "no game.toml: PSX_OVERLAY_CACHE=1 turns the shard cache on"
                           : s.game.seeds_path.empty()
                               ? "game.toml asks for none: no [recompiler] block, [runtime] overlay_cache is off"
                               : "[runtime] overlay_cache is off in game.toml");
  }
  if (std::exception_ptr e = overlay_worker_join(worker, true)) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "corvael: overlay cache init failed: %s\n", ex.what());
      return 1;
    }
  }

  detect_startup_game_mode(s);

  // The launcher comes first unless it is skipped ("--no-launcher", headless and hidden runs,
  // game mode with a disc set up, PSX_NO_LAUNCHER, the skip setting); "--launcher" forces it. It
  // needs SDL's video: without it the game starts directly.
  const char* no_launcher_env = env_raw(EnvVar::PSX_NO_LAUNCHER);
  const bool launcher = s.options.launcher_forced ||
                        (!(no_launcher_env && no_launcher_env[0]) && !s.options.no_launcher && !s.skip_launcher);
  if (launcher) {
    boot_timing_mark("host:before_sdl_init");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMEPAD)) {
      boot_timing_mark("host:after_sdl_init");
      launcher_note_host_sdl(1);
      const int code = launcher_handoff(s);
      if (code >= 0) {
        SDL_Quit();
        return code;
      }
      // The launcher's Perspective textures row (and the other geometry choices) for this run.
      apply_geometry(s);
    }
  }
  int status = start_game(s);
  // A match that ended back into the launcher's room shows the launcher again; PLAY there plays
  // again, from the game start.
  while (status == kRunBackToLobby) {
    const int code = launcher_after_match(s);
    if (code >= 0) {
      overlay_session_end();
      return code;
    }
    apply_geometry(s);
    status = start_game(s);
  }
  return status;
}
