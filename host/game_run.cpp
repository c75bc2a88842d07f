// Game start, guest run and the end of a run.
#include "host/game_run.h"

#include <SDL3/SDL.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cdrom/cdrom.h"
#include "cdrom/disc_probe.h"
#include "clock/cost.h"
#include "clock/dma.h"
#include "clock/mdec.h"
#include "clock/sched.h"
#include "clock/timers.h"
#include "config/env_table.h"
#include "config/game_config.h"
#include "config/game_options.h"
#include "config/user_settings.h"
#include "core/bios_backend.h"
#include "core/bios_hle.h"
#include "core/bios_image.h"
#include "core/bios_threads.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/dispatch_fallback.h"
#include "core/fatal.h"
#include "core/function_entry.h"
#include "core/interp.h"
#include "core/run_loop.h"
#include "core/start_notes.h"
#include "debug/debug_hooks.h"
#include "debug/server.h"
#include "framegen/render_pass_hooks.h"
#include "framegen/render_pass_runner.h"
#include "overlay/overlay_hooks.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "gpu/soft_renderer.h"
#include "hdtex/session.h"
#include "render_gl/gl_coherence.h"
#include "savestate/rewind.h"
#include "host/bios_setup.h"
#include "savestate/osd.h"
#include "host/cmdline.h"
#include "host/data_paths.h"
#include "modrt/boot_selection.h"
#include "modrt/mod_runtime.h"
#include "host/fast_forward.h"
#include "host/dynres.h"
#include "host/env_number.h"
#include "host/frame_callback.h"
#include "host/frame_pacing.h"
#include "host/game_menu_host.h"
#include "host/hotkeys.h"
#include "host/mod_host_options.h"
#include "host/mouse_capture.h"
#include "host/netplay_glue.h"
#include "host/pad_input.h"
#include "host/present.h"
#include "host/video_setup.h"
#include "modrt/mod_runtime.h"
#include "netplay/netplay_entry.h"
#include "netplay/rb_selfcheck.h"
#include "savestate/disc_menu.h"
#include "savestate/savestate_services.h"
#include "savestate/slots.h"
#include "setup/text_guard.h"
#include "spu_sio/memcard.h"
#include "spu_sio/pad.h"
#include "spu_sio/sio.h"
#include "spu_sio/spu.h"

void interp_reset();

namespace {

CpuContext s_ctx;  // the session's guest context, zero-filled at every session start
uint32_t s_run_counter;
bool s_exit_hooks;


// Host values of the session from game.toml, settings.toml and the command line.
HostVideoOptions session_video_options(const GameRunInputs& in) {
  HostVideoOptions o;
  if (in.game) {
    const RuntimeOptions& r = in.game->runtime;
    o.buffer_ms = r.buffer_ms;
    o.bloom = r.bloom;
    o.post_shader = r.post_shader.string();
    if (r.aspect_ratio_width > 0 && r.aspect_ratio_height > 0) {
      o.aspect_num = r.aspect_ratio_width;
      o.aspect_den = r.aspect_ratio_height;
    }
    o.reference_lines = r.resolution_reference_lines;
    o.texture_filter = r.texture_filtering;
    o.vsync_mode = r.vsync;
    o.internal_scale = r.supersampling;
    o.resolution_target = r.internal_resolution;
    o.supersample = r.supersample;
    if (r.window_width > 0) o.window_width = r.window_width;
    o.antialiasing = r.antialiasing ? 1 : 0;
    o.aa_mode = r.antialiasing_mode;
    o.pgxp_depth = r.pgxp_depth_buffer ? 1 : 0;
    o.pgxp_color = r.pgxp_color_correction ? 1 : 0;
    o.pgxp_seam = r.pgxp_seam;
    o.pgxp_depth_threshold = float(r.pgxp_depth_threshold);
    o.fmv_chroma = r.fmv_chroma_smoothing ? 1 : 0;
    o.texture_lod = r.texture_lod;
    o.aniso = r.anisotropic_filtering;
    o.accurate_blending = r.accurate_blending ? 1 : 0;
    o.dithering = r.dithering;
    o.texwin_batching = r.texture_window_batching ? 1 : 0;
    o.fmv_filter = r.fmv_filter;
    o.scanlines = r.scanlines ? 1 : 0;
    o.scanline_strength = float(r.scanline_strength);
    o.screen_model = r.crt_filter;
  }
  if (in.settings) {
    const UserSettings& s = *in.settings;
    o.renderer_setting = s.renderer;
    // A set supersampling scale replaces the game's resolution choice; a set resolution wins.
    if (s.supersampling_set || !in.game) {
      o.internal_scale = s.supersampling;
      if (s.supersampling_set) o.resolution_target = 0;
    }
    if (s.internal_resolution_set || !in.game) o.resolution_target = s.internal_resolution;
    if (s.window_width_set) o.window_width = s.window_width;
    if (s.antialiasing_set || !in.game) o.antialiasing = s.antialiasing ? 1 : 0;
    if (s.texture_filtering_set || !in.game) o.texture_filter = s.texture_filtering;
    if (s.fmv_filter_set) o.fmv_filter = s.fmv_filter;
    if (s.scanlines_set) o.scanlines = s.scanlines ? 1 : 0;
    if (s.scanline_strength_set) o.scanline_strength = float(s.scanline_strength);
    if (s.crt_filter_set) o.screen_model = s.crt_filter;
    if (s.fullscreen_set) o.fullscreen_mode = s.fullscreen;
    if (s.vsync_set || !in.game) o.vsync_mode = s.vsync;
    if (s.frequency_set) o.audio_rate = s.frequency;
    if (s.output_device_set) o.audio_device = s.output_device;
  }
  if (in.options && in.options->renderer >= 0) o.renderer_setting = in.options->renderer;
  if (in.options && in.options->has_window_title) o.window_title = in.options->window_title;
  else if (!app_display_name.empty()) o.window_title = app_display_name;
  if (long n = 0; env_integer(EnvVar::PSX_VSYNC, LONG_MIN, LONG_MAX, &n)) o.vsync_mode = int(n);
  o.program_path = in.program_path;
  return o;
}

// Machine power-on for a run: memory map, clock, cost models, interrupt controller, timers,
// interpreter and dispatcher state.
void machine_power_on() {
  bus_reset_all();
  sched_clock_reset();
  sched_clock_reset_hook();
  sched_read_event_step_env();
  icache_reset();
  sched_irq_init();
  timers_reset();
  interp_reset();
  dispatch_fallback_reset();
  function_entry_reset();
  run_loop_reset();
  reset_pending_frames();
  render_pass_reset();
}

// The BIOS as a player knows it: the boot ROM this build makes, the open-source BIOS beside the
// program, or the player's own image by its file name.
std::string bios_in_words(const std::string& bios) {
  const std::filesystem::path p(bios);
  if (p.filename() == "corvael-boot.bin") return "the built-in boot ROM";
  if (bios_descriptor_is_bundled()) return "the open-source BIOS (" + p.filename().string() + ")";
  return "the BIOS " + p.filename().string();
}

// The one line of a normal start that says what runs: BIOS, game or disc, renderer.
void print_what_runs(const GameRunInputs& in, const std::string& bios, const std::string& disc) {
  std::string what = bios_in_words(bios);
  if (what.rfind("the ", 0) == 0) what.erase(0, 4);
  const std::string name = disc.empty() ? std::string() : std::filesystem::path(disc).filename().string();
  if (disc.empty())
    what += ", built-in demo";
  else if (in.game && !in.game->name.empty())
    what += ", " + in.game->name + " (" + name + ")";
  else
    what += ", disc " + name;
  if (cdrom_get_roster_count() >= 2)
    what += ", disc " + std::to_string(cdrom_get_mounted_disc()) + " of " + std::to_string(cdrom_get_roster_count());
  const int id = renderer_get_id();
  what += id == kRendererOpenGL   ? ", OpenGL renderer"
          : id == kRendererVulkan ? ", Vulkan renderer"
                                  : ", software renderer";
  if (g_host_flags.headless) what += ", headless";
  std::printf("corvael: %s\n", what.c_str());
}

// The game the slots belong to: the hash of its executable's text (the game's own executable, the
// first disc of its roster, the disc, or the built-in ROM's program), so the same game keeps its
// slots however it is started; the game configuration's id when no executable can be read.
void set_save_state_identity(const GameRunInputs& in, const std::string& disc) {
  std::vector<uint8_t> text;
  uint32_t load = 0;
  const char* first = cdrom_get_roster_count() >= 2 ? cdrom_get_roster_path(1) : nullptr;
  const bool bundled = bios_descriptor_is_bundled() != 0;
  const std::string exe = in.game ? in.game->exe_path.string() : std::string();
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  };
  if (boot_exe_text(exe, first && first[0] ? first : disc, bundled ? bus_rom_base() : nullptr,
                    bundled ? kBiosImageSize : 0, &text, &load)) {
    mix(text.data(), text.size());
  } else if (in.game && !in.game->id.empty()) {
    mix(reinterpret_cast<const uint8_t*>(in.game->id.data()), in.game->id.size());
  } else {
    savestate_set_game_identity("", 0, nullptr, 0);
    return;
  }
  char token[24];
  std::snprintf(token, sizeof token, "g%016llx", (unsigned long long)h);
  savestate_set_game_identity(token, load & 0x1FFFFFFFu, text.data(), text.size());
}

// Save states need the game's entry address (it names the slot files and is checked against
// every image); they live under the writable-state directory, one folder per BIOS kind.
void configure_save_states(const GameRunInputs& in, const StartupOptions* opt, const std::string& disc) {
  savestate_slots_reset();
  uint32_t entry = in.game ? in.game->entry_pc : 0;
  // Without a game configuration or its executable (the built-in demo, a disc started on its own, a
  // player's game.toml of discs only) the entry is the one in the header of the executable that
  // boots: the disc's, or the one the built-in ROM carries.
  if (entry == 0) {
    std::string source;
    const bool bundled = bios_descriptor_is_bundled() != 0;
    entry = boot_exe_entry(disc, bundled ? bus_rom_base() : nullptr, bundled ? kBiosImageSize : 0, &source);
    if (entry) {
      if (start_notes())
        std::printf("corvael: save states use the entry 0x%08X of the %s executable\n", entry, source.c_str());
    } else {
      std::printf("corvael: save states and rewind are off: no game executable and no boot executable to name them\n");
    }
  }
  if (entry == 0) return;
  const std::string& dir = (opt && opt->has_memcard_dir) ? opt->memcard_dir : in.data_dir;
  const bool builtin = bios_descriptor_is_bundled() != 0;
  const BiosBackend* b = bios_backend_builtin();
  const uint32_t builtin_id = builtin ? g_bios_current.descriptor.image_wordsum
                              : (b && b->descriptor) ? b->descriptor->image_wordsum : 0;
  // A multi-disc game's slots are named after the mounted disc (the roster is set by now).
  savestate_set_disc_suffix(cdrom_get_roster_count() >= 2 ? cdrom_get_mounted_disc() : 0);
  set_save_state_identity(in, disc);
  savestate_configure(dir.empty() ? "." : dir.c_str(), g_bios_current.descriptor.image_wordsum,
                      entry, builtin ? "openbios" : "scph1001", builtin_id);
  if (start_notes())
    std::printf("corvael: save states named after the entry 0x%08X and the game %s\n", entry,
                savestate_get_game_identity()[0] ? savestate_get_game_identity() : "(no token)");
  rewind_init(g_bios_current.descriptor.image_wordsum, entry);
  if (long slot = 0; env_integer(EnvVar::PSX_LOAD_SLOT, 0, 11, &slot)) {
    if (netplay_active()) {
      std::printf("corvael: PSX_LOAD_SLOT=%ld ignored (use the save-state menu after netplay starts)\n", slot);
    } else if (request_load_slot(int(slot))) {
      std::printf("corvael: PSX_LOAD_SLOT=%ld staged\n", slot);
    }
  }
}

// The dynamic-resolution inputs: game.toml, settings.toml, then the environment. Read before the
// renderer starts, which takes the request as its wish.
void configure_dynres_inputs(const GameRunInputs& in) {
  DynresConfig& d = g_dynres_config;
  d = DynresConfig{};
  if (in.game) {
    d.min_lines = in.game->runtime.dynamic_resolution_min;
    d.request = in.game->runtime.dynamic_resolution ? 1 : 0;
  }
  if (in.settings) {
    if (in.settings->dynamic_resolution_min_set) d.min_lines = in.settings->dynamic_resolution_min;
    if (in.settings->dynamic_resolution_set) d.request = in.settings->dynamic_resolution ? 1 : 0;
    d.target_lines = in.settings->internal_resolution;
  }
  // Both read the resolution names of the configuration ("display", "1080p", ... or lines).
  int lines = 0;
  if (const char* v = env_raw(EnvVar::PSX_DYNRES_MIN); v && v[0]) {
    if (parse_resolution_target(v, &lines)) d.min_lines = lines;
    else std::fprintf(stderr, "corvael: ignoring invalid PSX_DYNRES_MIN='%s'\n", v);
  }
  if (const char* v = env_raw(EnvVar::PSX_INTERNAL_RESOLUTION); v && v[0] && parse_resolution_target(v, &lines))
    d.target_lines = lines;
  if (const char* v = env_raw(EnvVar::PSX_DYNRES); v && v[0]) d.request = v[0] != '0' ? 1 : 0;
  // A forced level needs the feature armed: it asks for it unless PSX_DYNRES says no.
  const char* no = env_raw(EnvVar::PSX_DYNRES);
  if (env_integer_or(EnvVar::PSX_DYNRES_FORCE, 0, INT_MAX, 0) > 0 && !(no && no[0] == '0')) d.request = 1;
}

// The mod-selected host options start from the user's values, then the governors are set up for
// the renderer that runs.
// False when the plan cannot run this way (its line is printed): the run ends.
bool configure_host_options(const GameRunInputs& in) {
  HostOptionState& o = g_host_options;
  if (in.game) o.turbo_audio_sink_default = in.game->runtime.turbo_audio_sink;
  o.configured_texture_filter = g_host_video.texture_filter;
  int modes[4];
  for (int p = 0; p < 4; ++p) modes[p] = g_pad_port_config.mode[p];
  if (!apply_mod_host_options(modes, netplay_active() != 0)) return false;

  dynres_setup();
  return true;
}

// keep_sdl: the launcher shows again after this session.
void end_session(bool keep_sdl = false) {
  gpu_set_frame_callback(nullptr);
  for (int i = 0; i < kPadSlots; ++i) close_pad_slot(i);
  video_teardown(keep_sdl);
}

}  // namespace

void write_exit_trace(const CpuContext* ctx, const char* dir) {
  std::string path = (dir && dir[0]) ? std::string(dir) + "/psx_cps_exit_trace.json" : "psx_cps_exit_trace.json";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  const uint64_t count = g_fn_entry.trace ? g_fn_entry.trace_seq : 0;
  std::fprintf(f,
               "{\n  \"final_pc\": \"0x%08X\",\n  \"final_ra\": \"0x%08X\",\n  \"final_sp\": \"0x%08X\",\n"
               "  \"fntrace_seq\": %llu,\n  \"tail\": [\n",
               ctx->pc, ctx->gpr[31], ctx->gpr[29], (unsigned long long)count);
  const uint64_t tail = count < 128 ? count : 128;
  for (uint64_t i = 0; i < tail; ++i) {
    const uint64_t seq = count - tail + i;
    const FnTraceRecord& r = g_fn_entry.trace[seq % kFnTraceRing];
    std::fprintf(f,
                 "    {\"seq\":%llu,\"frame\":%u,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\","
                 "\"a0\":\"0x%08X\",\"a1\":\"0x%08X\"}%s\n",
                 (unsigned long long)seq, r.frame, r.addr, r.ra, r.sp, r.a0, r.a1, i + 1 < tail ? "," : "");
  }
  std::fprintf(f, "  ],\n  \"stack\": [\n");
  const uint32_t base = (ctx->gpr[29] - 0x40) & ~3u;
  for (uint32_t i = 0; i < 40; ++i) {
    const uint32_t addr = base + 4 * i;
    const uint32_t value = ctx->read32 ? ctx->read32(addr) : 0;
    std::fprintf(f, "    {\"addr\":\"0x%08X\",\"val\":\"0x%08X\"}%s\n", addr, value, i + 1 < 40 ? "," : "");
  }
  std::fprintf(f, "  ]\n}\n");
  std::fclose(f);
}

constexpr size_t kM3uMaxBytes = 64 * 1024;
constexpr size_t kM3uLongestEntry = 4095;  // a path the system can open

// The discs of a multi-disc game: game.toml's list (relative entries under the game's folder),
// else the .m3u playlist beside the mounted disc that names it. Fewer than two: no roster.
namespace {
// The line for a roster entry the drive skips for its length.
std::string too_long_line(const std::string& where, int line, size_t bytes) {
  return where + " line " + std::to_string(line) + ": the disc path is " + std::to_string(bytes) + " bytes, over the " +
         std::to_string(kCdRosterPathMax - 1) + " the drive takes; the disc is skipped and later discs move up";
}
}  // namespace

std::vector<std::string> game_disc_roster(const GameConfig* game, const std::string& mounted,
                                          std::vector<std::string>* too_long) {
  namespace fs = std::filesystem;
  std::vector<std::string> roster;
  if (game && game->discs.size() >= 2) {
    for (size_t i = 0; i < game->discs.size(); ++i) {
      const fs::path& d = game->discs[i];
      roster.push_back((d.is_relative() && !game->project_root.empty() ? game->project_root / d : d).string());
      if (too_long && roster.back().size() >= kCdRosterPathMax)
        too_long->push_back(too_long_line("game.toml", i < game->disc_lines.size() ? game->disc_lines[i] : 0,
                                          roster.back().size()));
    }
    return roster;
  }
  if (mounted.empty()) return roster;
  std::error_code ec;
  const fs::path disc(mounted);
  const fs::path folder = disc.has_parent_path() ? disc.parent_path() : fs::path(".");
  const fs::path key = disc.filename();
  fs::directory_iterator it(folder, ec), end;
  for (int seen = 0; !ec && it != end && seen < 4096; it.increment(ec), ++seen) {
    std::string ext = it->path().extension().string();
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (ext != ".m3u" || !it->is_regular_file(ec)) continue;
    // A playlist is a few lines: more than 64 KiB of one is not read.
    std::ifstream f(it->path(), std::ios::binary);
    std::string text(kM3uMaxBytes + 1, '\0');
    f.read(text.data(), std::streamsize(text.size()));
    text.resize(size_t(f.gcount()));
    if (text.size() > kM3uMaxBytes) continue;
    bool names_mounted = false;
    std::vector<int> lines;
    std::vector<std::pair<int, size_t>> long_lines;
    std::vector<std::string> listed =
        parse_m3u_playlist(text, folder.string(), key.string(), &names_mounted, &lines, &long_lines);
    if (!names_mounted || listed.size() < 2) continue;
    if (too_long) {
      const std::string name = it->path().filename().string();
      for (const auto& [n, bytes] : long_lines) too_long->push_back(too_long_line(name, n, bytes));
      for (size_t i = 0; i < listed.size(); ++i)
        if (listed[i].size() >= kCdRosterPathMax) too_long->push_back(too_long_line(name, lines[i], listed[i].size()));
    }
    return listed;
  }
  return roster;
}

std::vector<std::string> parse_m3u_playlist(const std::string& text, const std::string& folder,
                                            const std::string& key, bool* names, std::vector<int>* lines,
                                            std::vector<std::pair<int, size_t>>* long_lines) {
  namespace fs = std::filesystem;
  std::vector<std::string> listed;
  if (names) *names = false;
  int line = 0;
  for (size_t pos = 0; pos < text.size() && listed.size() < 8;) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string entry = text.substr(pos, end - pos);
    pos = end + 1;
    ++line;
    while (!entry.empty() && (entry.back() == '\r' || entry.back() == ' ')) entry.pop_back();
    if (entry.empty() || entry[0] == '#' || entry.find('\0') != std::string::npos) continue;
    if (entry.size() > kM3uLongestEntry) {
      if (long_lines) long_lines->push_back({line, entry.size()});
      continue;
    }
    const fs::path e(entry);
    if (names && e.filename() == fs::path(key)) *names = true;
    listed.push_back((e.is_relative() ? fs::path(folder) / e : e).string());
    if (lines) lines->push_back(line);
  }
  return listed;
}

// The tables through which the devices reach the layers above them.
void host_install_layer_slots() {
  install_overlay_slots();
  install_render_pass_slots();
  install_mod_slots();
}

namespace {

// The run's requests of the host: the fast-forward speed, smooth motion and the render threads.
void apply_run_requests(const GameRunInputs& in) {
  // Fast-forward speed: the Assist Tools page's while it is enabled.
  fast_forward_set_configured_speed(in.settings && in.settings->assist_enabled && in.settings->fast_forward_speed_set
                                        ? in.settings->fast_forward_speed
                                        : 0);
  if (start_notes()) std::printf("corvael: fast-forward speed %d (-1: unlimited)\n", fast_forward_speed());
  if (start_notes() && g_ws_host.adaptive)
    std::printf("corvael: the view follows the window's aspect up to %d:%d\n", g_ws_host.wide_limit_num,
                g_ws_host.wide_limit_den);
  // Smooth motion: off unless game.toml, settings.toml or the environment asks for it.
  bool on = in.game ? in.game->runtime.frame_generation : false;
  const int method = in.game ? in.game->runtime.frame_generation_method : 0;
  if (in.settings && in.settings->frame_generation_set) on = in.settings->frame_generation;
  host_set_framegen_request(
      framegen_request(on, method, env_raw(EnvVar::PSX_FRAME_GEN), env_raw(EnvVar::PSX_FRAME_GEN_METHOD)));
  bool thread = in.game ? in.game->runtime.render_thread : false;
  bool present = in.game ? in.game->runtime.present_thread : false;
  if (in.settings && in.settings->render_thread_set) thread = in.settings->render_thread;
  if (in.settings && in.settings->present_thread_set) present = in.settings->present_thread;
  host_set_render_thread_request(render_thread_request(thread, present));
}

// The machine on, its pacing and pads' reading time set.
void power_on(const GameRunInputs& in) {
  machine_power_on();
  // The game's entry point: widescreen and the entry actions wait for it.
  if (in.game && in.game->entry_pc) set_game_entry_address(in.game->entry_pc);
  pacing_reset();
  // Pads read again after the pacing wait unless game.toml or settings.toml says no (PSX_LOW_LATENCY_INPUT wins).
  if (!env_raw(EnvVar::PSX_LOW_LATENCY_INPUT)) {
    bool late = in.game ? in.game->runtime.low_latency_input : true;
    if (in.settings && in.settings->low_latency_input_set) late = in.settings->low_latency_input;
    g_pacing.low_latency_input = late ? 1 : 0;
  }
  if (!g_pacing.low_latency_input && start_notes())
    std::printf("corvael: low-latency input off (pads read once a frame, before the pacing wait)\n");
  reset_frame_loop_state();
  exit_request_clear();
}

// The BIOS image in the machine, its translated kernel, its scheduler and boot mode.
void load_bios(const GameRunInputs& in, const std::string& bios, bool netplay_requested) {
  bios_load_image(bios.c_str());
  if (const GeneratedKernel* k = g_dispatch_tables->kernel) {
    if (bios_builtin_kernel_bound())
      std::printf("corvael runtime: translated BIOS: %u kernel functions of the boot ROM (CRC-32 %08X)\n",
                  k->function_count, k->rom_crc32);
    else
      std::printf("corvael runtime: translated BIOS: off (this BIOS is not the boot ROM it was made from: CRC-32 "
                  "%08X, not %08X; its code is interpreted)\n",
                  bios_image_crc32(), k->rom_crc32);
  }
  // The BIOS thread scheduler of the title (PSX_HLE_SCHEDULER still decides when set).
  if (in.game) hle_scheduler_set_default(in.game->runtime.hle_scheduler ? 1 : 0);
  // The built-in back end has neither anchor, so this only prints why HLE and the boot skip stay off.
  bool hle = in.game ? in.game->runtime.bios_hle : true;
  if (in.settings && in.settings->bios_hle_set) {
    // A match boots every machine the way game.toml says.
    if (!netplay_requested) hle = in.settings->bios_hle;
    else if (in.settings->bios_hle != hle)
      std::fprintf(stderr, "corvael: netplay forces bios_hle=%d (settings.toml has %d)\n", hle ? 1 : 0,
                   in.settings->bios_hle ? 1 : 0);
  }
  const bool keep_intro = in.game ? in.game->runtime.bios_hle_keep_intro : false;
  // Fast boot asks to skip the BIOS intro where the BIOS allows it.
  bool fast_boot = in.game ? in.game->runtime.fast_boot : false;
  if (in.settings && in.settings->fast_boot_set && !netplay_requested) fast_boot = in.settings->fast_boot;
  bios_hle_startup(hle, keep_intro, fast_boot, fast_boot);
}

// The session's renderer (a match's software raster) and audio.
HostVideoOptions choose_video(const GameRunInputs& in, bool netplay_requested) {
  HostVideoOptions video = session_video_options(in);
  configure_dynres_inputs(in);
  // A match keeps the software raster's CPU-side VRAM, what every machine agrees on: OpenGL only
  // presents over it (dual raster, chosen at the match start) at a fixed scale; Vulkan is not used.
  if (netplay_requested && video.renderer_setting == kRendererVulkan) {
    std::printf("corvael: netplay uses the software renderer\n");
    video.renderer_setting = kRendererSoftware;
  }
  if (netplay_requested) g_dynres_config.request = 0;
  video_select_renderer(video);
  // The finer voice rendering: the player's settings, else the game's [audio] default
  // (PSX_AUDIO_SHADOW still decides when set).
  const bool spu_hq = in.settings && in.settings->spu_hq_set ? in.settings->spu_hq
                                                             : (in.game ? in.game->runtime.spu_hq : false);
  spu_set_shadow_default(spu_hq);
  if (start_notes())
    std::printf("corvael: audio output %d Hz, high-quality SPU %s%s\n", video.audio_rate,
                spu_shadow_enabled() ? "on" : "off", env_raw(EnvVar::PSX_AUDIO_SHADOW) ? " (PSX_AUDIO_SHADOW)" : "");
  return video;
}

// Pads: port 1 has the default input device, the others theirs when configured; analog
// sticks centred. A windowed session then gives every port its slot's mode (input set-up).
void connect_pads() {
  pad_reset_all();
  pad_set_connected(0, 1);
  pad_set_analog_state(0, 0, 0x80, 0x80, 0x80, 0x80);
  pad_set_analog_capable(0, 1);
  for (uint32_t p = 1; p < kPadPorts; ++p)
    if (pad_slot_kind_from_text(g_pad_port_config.device[p], nullptr) != kPadSlotNone) {
      pad_set_connected(p, 1);
      pad_set_analog_state(p, 0, 0x80, 0x80, 0x80, 0x80);
      pad_set_analog_capable(p, 1);
    }
}

// A multi-disc game: its discs become the drive's roster, numbered from the mounted one.
void set_disc_roster(const GameRunInputs& in, const std::string& disc) {
  // The drive skips an entry too long for it and says nothing: the player hears it here.
  std::vector<std::string> too_long;
  const std::vector<std::string> roster = game_disc_roster(in.game, disc, &too_long);
  for (const std::string& line : too_long) std::fprintf(stderr, "corvael: %s\n", line.c_str());
  if (!too_long.empty()) {
    const std::string first = too_long[0].substr(0, too_long[0].find(':'));
    const std::string more = too_long.size() > 1 ? " +" + std::to_string(too_long.size() - 1) : "";
    osd_show_toast(("Disc path too long: " + first + more).c_str(), 8000);
  }
  std::vector<const char*> paths;
  for (const std::string& p : roster) paths.push_back(p.c_str());
  const int index = roster.size() >= 2 ? find_roster_index_by_stem(roster, disc) : -1;
  cdrom_set_disc_roster(paths.data(), int32_t(paths.size()), index >= 0 ? index + 1 : (roster.empty() ? 0 : 1));
  if (roster.size() >= 2 && start_notes()) {
    std::printf("corvael: %zu discs, disc %d mounted\n", roster.size(), cdrom_get_mounted_disc());
  }
  // Mods that read the disc read the one in the drive.
  mod_runtime_set_disc_queries(mounted_disc_path_callback, mounted_disc_index_callback);
}

// The game's warm CD routes, the disc menu, the drive's region and video standard, and the
// game text's guard.
void set_disc_facts(const GameRunInputs& in, const std::string& disc) {
  // The game's warm CD routes (the drive dropped any earlier ones when it was reset).
  if (in.game) {
    for (const WarmCdRoute& w : in.game->runtime.warm_cd_routes) {
      std::vector<int32_t> lbas(w.lbas.begin(), w.lbas.end());
      cdrom_add_warm_route(w.arm_lba, lbas.data(), int32_t(lbas.size()), int32_t(w.instant_max_per_frame));
      std::printf("corvael: warm CD route armed at LBA %d (%zu entries, %u sectors/frame)\n", w.arm_lba, lbas.size(),
                  w.instant_max_per_frame);
    }
  }
  // The disc menu exists for multi-disc rosters only; automatic changes start afresh per game.
  reset_disc_change_once();
  build_game_menu();
  bool pal = false;
  if (!disc.empty()) {
    // The drive answers GetID with the region string of the disc's boot serial.
    const DiscProbe probe = probe_disc_image(disc, "", 0, false, false, nullptr);
    const char* id = probe.region == "PAL" ? "SCEE" : probe.region == "NTSC-J" ? "SCEI"
                     : probe.region == "NTSC-U" ? "SCEA" : nullptr;
    if (id) cdrom_set_drive_id(reinterpret_cast<const uint8_t*>(id));
    if (!probe.serial.empty())
      std::printf("corvael: disc region %s (serial %s)\n", probe.region.c_str(), probe.serial.c_str());
    // A damaged file system (a directory beyond the disc, a malformed record) hides SYSTEM.CNF and
    // every file; the player learns here what the boot ROM can only call a missing file.
    if (probe.iso_header && !probe.error.empty())
      std::fprintf(stderr, "corvael: disc %s: %s\n", disc.c_str(), probe.error.c_str());
    pal = probe.region == "PAL";
  }
  // A PAL disc runs on a PAL console: 50 fields a second, and the pacer follows.
  gpu_set_default_video_mode(pal ? 1 : 0);
  pacing_check_standard();
  // The game's text as shipped, for the game-text guard (a run without a game has no game text).
  if (in.game && !in.game->exe_path.empty())
    arm_text_image_guard(in.game->exe_path.string(), in.game->load_address, disc);
  // Without a game, a build with translated code compares against the text it was translated from.
  else if (&generated_text_image != nullptr && g_dispatch_tables->game_count && !text_image_present())
    text_image_set(generated_text_image.base, generated_text_image.bytes, generated_text_image.length);
}

  // Memory cards live in the data directory unless --memcard-dir, the settings or the game name
  // another folder; a slot's own card file and its switch come from the settings or the launcher.
void load_memory_cards(const GameRunInputs& in, StartupOptions* opt) {
  const std::string& dir = (opt && opt->has_memcard_dir) ? opt->memcard_dir
                           : !in.card_dir.empty()        ? in.card_dir
                                                         : in.data_dir;
  const MemoryCardPaths cards = {in.card_path[0].c_str(), in.card_enabled[0] ? 1 : 0, in.card_path[1].c_str(),
                                 in.card_enabled[1] ? 1 : 0};
  card_notice = [](const char* text) { osd_show_toast(text, 3000); };
  card_load_files(dir.empty() ? "." : dir.c_str(), &cards);
  if (start_notes()) {
    const char* path[2] = {nullptr, nullptr};
    int present[2] = {0, 0};
    for (int slot = 0; slot < 2; ++slot) {
      uint16_t magic = 0;
      int dirty = 0;
      card_get_info(slot, &path[slot], &magic, &present[slot], &dirty);
    }
    std::printf("corvael: memory cards: 1 %s, 2 %s\n", present[0] && path[0] ? path[0] : "(no card)",
                present[1] && path[1] ? path[1] : "(no card)");
  }
  if (s_run_counter == 1 && !s_exit_hooks) {
    s_exit_hooks = true;
    std::atexit(card_flush_all);
    // The options a mod keeps across runs are read back from guest RAM and saved at exit.
    std::atexit(write_persistent_options);
  }
}

// The guest CPU context and the debug server.
void start_guest_context(const GameRunInputs& in, StartupOptions* opt) {
  cpu_context_init(&s_ctx);
  s_ctx.pc = 0xBFC00000u;
  s_ctx.cop0[kCop0Status] = 0x00400000u;
  bus_set_status_register_ref(&s_ctx.cop0[kCop0Status]);
  irq_set_cause_register(&s_ctx.cop0[kCop0Cause]);
  // The debug server (--debug-port, else [runtime] debug_port): started with each session, on the
  // emulation thread, before the guest runs (the session's end stops it).
  int port = opt ? opt->debug_port : 0;
  if (port <= 0 && in.game && in.game->runtime.has_debug_port) port = in.game->runtime.debug_port;
  if (port > 0 && !debug_server_listening()) {
    const std::string out = in.data_dir.empty() ? std::string("debug") : in.data_dir + "/debug";
    debug_set_output_dir(out.c_str());
    debug_server_start(port);
  }
  set_current_cpu_context(&s_ctx);
}

void wait_for_match_start() {
  std::printf("corvael: netplay waiting for peer START + tick-0 admit…\n");
  std::fflush(stdout);
  netplay_frame_wait(-1);
  if (!exit_requested()) {
    std::printf("corvael: netplay lockstep armed (sim_tick=%u, vsync off)\n", netplay_tick());
    std::fflush(stdout);
  }
}

  // A match that ended back into the launcher's room: the session tears down and the launcher
  // shows that room again (the match's own state is gone with netplay_end).
int back_to_lobby() {
  mark_orderly_exit(0);
  rewind_shutdown();
  card_flush_all();
  mouse_capture_shutdown();
  stop_game_menu_provider();
  end_session(true);
  // The match's renderer choices end with it: the next run picks its own.
  set_cpu_auth_dual(0);
  sw_set_cpu_authoritative(0);
  return kRunBackToLobby;
}

int end_match() {
  // The run loop ends in a match only when the player or the match asked for the end; a guest
  // that stopped running on its own is a failure, not a match played out.
  const bool asked = exit_requested() != 0;
  if (!asked) {
    std::fprintf(stderr, "corvael: netplay: the game stopped running (PC=0x%08X); the match ended\n", s_ctx.pc);
    std::fflush(stderr);
  }
  netplay_shutdown();
  restore_mod_selection_after_netplay();  // the player's own selection, if a match plan replaced it
  end_session();
  return asked ? 0 : 1;
}

int end_offline() {
  write_exit_trace(&s_ctx, "");
  if (env_flag(EnvVar::PSX_EXIT_HALT)) emulation_fatal("top-level dispatch returned PC=0 (abnormal boot exit — inspect live)");
  if (s_ctx.pc == 0 && g_interp.abort.count != 0) {
    // The run ended because the interpreter met a word it does not execute: a failure.
    std::fprintf(stderr, "corvael runtime: stopped at PC=0x%08X (word 0x%08X): %s\n", g_interp.abort.pc,
                 g_interp.abort.insn, g_interp.abort.message ? g_interp.abort.message : "unsupported instruction");
    end_session();
    return 1;
  }
  std::printf("corvael runtime: execution completed, PC=0x%08X\n", s_ctx.pc);
  std::fflush(stdout);
  end_session();
  return 0;
}

}  // namespace

int host_run_game(const GameRunInputs& in) {
  // A quit asked of an earlier session (a rematch's, or a test's run before this one) is not this
  // session's.
  host_quit_clear();
  host_install_layer_slots();
  StartupOptions* opt = in.options;
  // The disc the start-up selected and checked.
  std::string disc = (opt && opt->has_disc_path) ? opt->disc_path : std::string();
  if (opt && opt->has_game_path && disc.empty()) {
    std::fprintf(stderr, "corvael: no disc image selected; exiting.\n");
    return 1;
  }
  // The BIOS: the user's entry (command line or settings), else the remembered choice (or a retail
  // image under the usual names, adopted as the choice), else the built-in image beside the program.
  bios_window_title = (opt && opt->has_window_title) ? opt->window_title : app_display_name;
  const char* program = in.program_path.c_str();
  bool entry_chosen =
      (opt && opt->bios_given) || (in.settings && in.settings->bios_path_set && !in.settings->bios_path.empty());
  std::string entry = opt ? opt->bios_path : std::string();
  // No launcher runs before the game, so its first-run step happens here: with nothing chosen
  // and nothing remembered, a retail image under the usual names is adopted.
  if (!entry_chosen) {
    const std::filesystem::path adopted = adopt_retail_bios(program);
    if (!adopted.empty()) {
      entry = adopted.string();
      entry_chosen = true;
    }
  }
  const std::string bios = choose_startup_bios(entry, program, entry_chosen).string();
  if (bios.empty()) {
    std::fprintf(stderr, "corvael: no BIOS selected; exiting.\n");
    return 1;
  }

  // Every machine of a match runs the same guest timing.
  const bool netplay_requested = opt && opt->netplay.enabled;
  if (netplay_requested) netplay_force_determinism();

  apply_run_requests(in);

  ++s_run_counter;
  const char* rematch = s_run_counter > 1 ? " (rematch)" : "";
  if (start_notes()) std::printf("corvael runtime: loading BIOS from %s%s\n", bios.c_str(), rematch);

  power_on(in);

  if (!activate_bios_image(bios)) {
    std::fprintf(stderr, "corvael: BIOS activate failed for %s%s\n", bios.c_str(), rematch);
    return 1;
  }
  load_bios(in, bios, netplay_requested);

  HostVideoOptions video = choose_video(in, netplay_requested);

  // Device resets.
  dma_reset();
  mdec_init();
  timers_reset();
  sio_reset();
  sched_read_event_step_env();

  connect_pads();

  spu_reset();

  cdrom_init(disc.empty() ? nullptr : disc.c_str());
  if (!disc.empty() && !cdrom_disc_present()) {
    std::fprintf(stderr,
                 "Disc Could Not Be Mounted: The disc image was found and verified, but the CD-ROM drive could not "
                 "mount it, so the game would boot with an empty drive.\n\nSelected:\n%s\n\nIf this is a .cue, check "
                 "that every FILE line it names exists next to it; selecting the .bin directly also works.\n",
                 disc.c_str());
    return 1;
  }
  set_disc_roster(in, disc);
  set_disc_facts(in, disc);
  load_memory_cards(in, opt);

  if (video_host_setup(video) != 0) {
    end_session();
    return 1;
  }

  gpu_set_frame_callback(frame_callback);
  if (netplay_requested && host_netplay_start(opt, in.game ? in.game->players : 1) != 0) {
    end_session();
    return 1;
  }
  if (!configure_host_options(in)) {
    if (netplay_active()) netplay_shutdown();
    end_session();
    return 1;
  }
  // The drive's read speed: game.toml's, or a mod's (the plan has just been applied).
  apply_disc_speed(in.game ? in.game->runtime.has_disc_speed : false,
                   in.game && in.game->runtime.has_disc_speed ? in.game->runtime.disc_speed : std::string(),
                   in.game && in.game->runtime.has_instant_max_per_frame ? int(in.game->runtime.instant_max_per_frame) : 0);
  start_game_menu_provider(in.data_dir.c_str());

  // The devices' slots: the layers above them fill the tables the devices call through.
  debug_install_slots();
  netplay_install_slots();
  savestate_install_slots();
  hd_install_slots();

  // Guest CPU context.
  start_guest_context(in, opt);

  configure_save_states(in, opt, disc);
  {
    uint32_t bios_id = 0, entry = 0;
    savestate_get_ids(&bios_id, &entry);
    rb_selfcheck_init(&s_ctx, bios_id, entry);
  }
  netplay_card_setup();
  netplay_set_cpu_context(&s_ctx);

  print_what_runs(in, bios, disc);
  if (start_notes()) {
    std::printf("corvael runtime: executing from PC=0x%08X\n", s_ctx.pc);
    std::printf("corvael: thread scheduler = %s (PSX_HLE_SCHEDULER)\n", hle_scheduler_name());
  }
  std::fflush(stdout);

  if (netplay_active()) wait_for_match_start();
  // While the guest runs, an exit signal stops it at its next frame (host_quit_requested).
  arm_signal_stop(true);
  if (!exit_requested() && !signal_stop_requested()) guest_run_loop(&s_ctx);
  arm_signal_stop(false);
  if (netplay_take_back_to_lobby()) return back_to_lobby();
  if (netplay_active()) return end_match();

  // Offline end.
  return end_offline();
}
