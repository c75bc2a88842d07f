// A complete sample game.toml exercising every table, checked field by field.
#include <fmt/ranges.h>

#include "config_fixture.h"

using namespace cfgtest;

namespace {

// The literal mixes the forms a value may take, so changing one can drop a form from the check.
// Addresses appear quoted with a prefix ("0x80010000"), quoted without one ("80010100") and as
// bare TOML integers (0x800F2000). Words such as "Vertical_Split" and "FP-One" carry capitals that
// the expected values below lack. Order matters within TOML too: a key belongs to the last header
// above it, so `language` has to stand before the first [[localization.languages]] and the
// guest_cycle_scale keys before their [[...gate]] entry.
const char* kSample = R"(
[game]
name = "Tollivant"
id = "SLUS-01234"
region = "NTSC-U"
players = 2
exe = "GAME.BIN"
load_address = "0x80010000"
entry_pc = "80010100"
text_size = "0x40000"
stack_base = "0x801FFF00"
discs = ["disc/t1.cue", "/media/t2.cue"]
disc_serials = ["SLUS-01234", "SLUS-01235"]
disc_crc = "0xCAFEF00D"
disc_sha1 = "0123ABCD"

[netplay]
content_negotiation = true
require_cue = true
required_tracks = 3
required_leadout_lba = 250000
required_disc_fp = "FP-One"
required_disc_fps = ["FP-Two", "fp-three"]
local_viewport = "Vertical_Split"
local_viewport_aspect = "21:9"
local_viewport_width_sites = ["0x80020000", "0xA0020004"]
local_viewport_renderer = "Projection"
local_viewport_state_addr = "0x800F0000"
local_viewport_state_values = ["1", "2"]

[recompiler]
seeds = "seeds.txt"
bios_thunks = "bios/thunks.toml"
bios_config = "/etc/corvael/bios.toml"
out_dir = "out"
strict = false
discovery = "reachable"
out_stem = "tolli"
mod_instruction_sites = ["0x80030000"]
mod_function_entry_funcs = ["0x80031000"]
hot_funcs = ["0x80032000", "0x80033000"]
load_charge_batch = true

[[recompiler.patch]]
id = "nop-check"
address = "0x80034000"
expected = "0x10400003"
replacement = "0x00000000"
note = "skip region check"

[[recompiler.patch]]
id = "fast-intro"
address = "0x80034010"
expected = "0x24020001"
replacement = "0x24020000"

[data_shards]
funcs = ["0x80040000"]

[load_accel.vsync_query]
func = "0x80050000"
counter_addr = "0x800F1000"
gpustat_ptr_addr = "0x800F1004"
timer1_ptr_addr = "0x800F1008"
timer1_cache_addr = "0x800F100C"
event_horizon_sites = ["0x80050010"]
event_horizon_extra_sites = ["0x80050020", "0x80050030"]
event_horizon_any = true

[localization]
language = "de"
[[localization.languages]]
code = "en"
label = "English"
[[localization.languages]]
code = "de"

[runtime]
debug_port = 4370
window_title = "Tollivant"
controller = "DualShock"
memcard_dir = "cards"
disc_speed = "4x"
instant_max_per_frame = 16
fast_boot = true
openbios = false
bios_hle = false
bios_hle_keep_intro = true
hide_hidden_mod_features = true
hle_scheduler = false
overlay_cache = true
overlay_capture_history = true
overlay_capture_persist_dir = "captures"
turbo_loads = true
offer_turbo_loads = true
turbo_audio_sink = true
idle_skip = true
idle_skip_store_counters = true
idle_skip_store_counter_sites = ["0x80060000"]
overlay_autocompile_cmd = "sh tools/build_shard.sh"
overlay_autocompile_cmd_tcc = "sh tools/build_shard_tcc.sh"
overlay_backend = "gcc"
overlay_region_floor = "0x80100000"
overlay_native_block = ["0x80110000"]

[[runtime.warm_cd_routes]]
arm_lba = 1000
lbas = [1001, 1002]
instant_max_per_frame = 8

[brindle_timing]
mode = "Medium"
extra_early = 3
extra_late = 4

[timing]
guest_cycle_scale = 2
guest_cycle_scale_gated = true
guest_cycle_scale_batch = true
[[timing.guest_cycle_scale_gate]]
addr = 0x800F2000
size = 1
mask = 0xFF
value = 3

[video]
supersampling = 2
depth24_trailing_margin = 16
internal_resolution = "1080p"
dynamic_resolution = true
dynamic_resolution_min = "720p"
resolution_reference_lines = 480
window_width = 1920
antialiasing = false
antialiasing_mode = "fxaa_hq"
bloom = 0.25
post_shader = "fx/soft.pfx"
supersample = 1.5
texture_filtering = "bilinear"
fmv_filter = "bicubic"
renderer = "vulkan"
geometry_correction = true
perspective_texturing = true
pgxp_cpu_mode = true
pgxp_tolerance = 0.75
pgxp_position_fallback = false
pgxp_preserve_projection = true
pgxp_depth_buffer = true
fmv_chroma_smoothing = true
texture_lod = "mipmap"
anisotropic_filtering = 8
accurate_blending = false
dithering = "fine"
pgxp_color_correction = true
pgxp_seam = "wide"
pgxp_depth_threshold = 2048
pgxp_mod_only = true
offer_vulkan = true
texture_window_batching = true
render_thread = true
frame_generation = true
frame_generation_method = "reprojection"
present_thread = true
low_latency_input = false
vsync = "vrr"
frame_interpolation = true
frame_interpolation_fps = 120
offer_frame_interpolation = false
crt_filter = "trinitron"
scanlines = true
scanline_strength = 0.3
auto_skip_fmv = true
offer_skip_fmv = false
fmv_skip_total_table = 0x800F3000
fmv_skip_movie_id = 0x800F3004
fmv_skip_end_total = 12
fmv_skip_no_xa = true
fmv_skip_no_xa_hold = 30
aspect_ratio = "16:9"

[audio]
buffer_ms = 100
spu_hq = true

[controller]
default_analog = false
p2_mode = "analog"
p1_device = "pad"
p2_device = "jogcon"
lock_mode = true
lock_device = true
deadzone = 4000
multitap_port = 2
direct_shortcut = "rewind"
direct_shortcut_button = "l3"
experimental_jogcon_force_feedback = true
experimental_jogcon_force_feedback_invert = true
multitap_analog = false
multitap = true
legacy_pad_config = false
anti_deadzone = 1200

[quality.high]
bloom = 1.0
render_thread = false
[quality.low]
supersample = 1
)";

// Turns a value into the text that the table in the test compares. Booleans become "true" or
// "false" and integers become decimal, so address rows pass their expected number through this
// function as well: 0x40000 becomes "262144" on both sides.
template <typename T>
std::string str(const T& v) {
  return fmt::format("{}", v);
}
// A path matches this overload and the template equally well, and C++ then prefers the
// non-template. The result is the bare path text without quotes, which lets an expected value be
// built by joining `root` and a file name.
std::string str(const std::filesystem::path& p) { return p.string(); }
// The list form puts a semicolon after each path, the last one included, so expected texts must
// end in one: two discs read as "<root>/disc/t1.cue;/media/t2.cue;". An empty list gives an empty
// string, while a list holding one empty path gives ";", so the two stay distinct.
std::string str(const std::vector<std::filesystem::path>& v) {
  std::string s;
  for (const auto& p : v) s += p.string() + ";";
  return s;
}
// The format applies to each joined element, not to the list as a whole: {1, 2} becomes
// "00000001,00000002". The zero padding keeps eight digits for small values, and an empty vector
// gives an empty string. Expected texts therefore need capital hex digits and no 0x prefix.
std::string hex(const std::vector<uint32_t>& v) { return fmt::format("{:08X}", fmt::join(v, ",")); }

}  // namespace

// Reads the sample once and then compares the resulting record with a table of expected texts.
// Nothing is read a second time, so a row depends on the whole sample: changing a key in one table
// can alter rows that look unrelated, such as a quality preset that carries a [video] value.
TEST(SampleGameToml, EveryTableReadsIntoTheRecord) {
  Project p;
  // None of the numbers passed here equals the sample's entry_pc (0x80010100) or text_size
  // (0x40000). The rows for those two fields therefore match what the TOML text says, not a number
  // given to this call.
  std::vector<uint8_t> exe = make_exe(0x80010000u, 0x80010000u, 0x1000, 0);
  // The file name has to stay in step with the `exe` key of the sample, because exe_path is
  // expected to be this name below the project folder. It is written before the read so that the
  // executable is already in place when the configuration is loaded.
  corvael_test::write_file(p.dir.file("GAME.BIN"), exe.data(), exe.size());
  // The capture has to start before the read, since messages printed earlier would go to the real
  // stderr and escape the check. GoogleTest allows one stderr capture at a time, so it is ended
  // right after the read and before any comparison.
  testing::internal::CaptureStderr();
  // Writes the sample into the project folder and reads it from there. The config_path row shows
  // the name the file gets, game.toml, and that folder becomes the project root against which
  // relative paths are resolved.
  GameConfig c = read_game_config(p.write(kSample));
  // Every key of the sample is one the readers know: none is named as unknown.
  const std::string err = testing::internal::GetCapturedStderr();
  // The search covers the whole captured text, so any message containing "unknown" in lower case
  // fails the test, and the text itself is printed to show which one. This catches a key
  // misspelled in the sample even when no row below looks at it. Messages without that word do not
  // fail the test.
  EXPECT_EQ(err.find("unknown"), std::string::npos) << err;
  // Relative paths in the sample are expected below this folder: "seeds.txt" becomes root +
  // "/seeds.txt". Absolute ones such as /etc/corvael/bios.toml are expected unchanged.
  // overlay_capture_persist_dir is also expected exactly as written, "captures", so not every
  // folder-like key is joined to the root.
  const std::string root = p.dir.path();
  // A reference into `c`, not a copy, so `c` must stay alive and unmoved for as long as the rows
  // read through it.
  const RuntimeOptions& r = c.runtime;

  // A row holds two finished texts, and the whole array is built before the first comparison.
  // Several expected texts are derived, not copied from the sample. load_charge_batch = true makes
  // load_charge_batch_funcs equal to hot_funcs. The language "de" has no label and gets its code
  // instead. supersample is held in thousandths, so 1.5 becomes 1500 and the preset's 1 becomes
  // 1000. default_analog = false gives player 1 mode 2, and p2_mode = "analog" gives player 2 mode
  // 1.
  struct Field {
    // Used only as the label printed with a failed comparison. It need not be a field name: rows
    // that pack several fields use a group name such as "video words".
    const char* name;
    // A row with several fields is positional, so its format arguments and expected words must be
    // changed together. In "video words" the names are stored as numbers: bilinear 1, bicubic 3,
    // vulkan 2, mipmap 1, fine 2, wide 2, reprojection 1, vrr 2 and trinitron 3, followed by the
    // plain 8 of anisotropic_filtering. The preset rows expect "low" at index 0 although
    // [quality.high] comes first in the text, and the "high" preset still carries renderer 2 from
    // [video], which it does not set itself.
    std::string got, want;
  } fields[] = {
      {"config_path", str(c.config_path), root + "/game.toml"},
      {"project_root", str(c.project_root), root},
      {"name", c.name, "Tollivant"},
      {"id", c.id, "SLUS-01234"},
      {"region", c.region, "NTSC-U"},
      {"players", str(c.players), "2"},
      {"exe_path", str(c.exe_path), root + "/GAME.BIN"},
      {"load_address", str(c.load_address), str(0x80010000u)},
      {"entry_pc", str(c.entry_pc), str(0x80010100u)},
      {"text_size", str(c.text_size), str(0x40000u)},
      {"stack_base", str(c.stack_base), str(0x801FFF00u)},
      {"discs", str(c.discs), root + "/disc/t1.cue;/media/t2.cue;"},
      {"disc_serials", fmt::format("{}", fmt::join(c.disc_serials, ",")), "SLUS-01234,SLUS-01235"},
      {"has_disc_crc", str(c.has_disc_crc), "true"},
      {"disc_crc", str(c.disc_crc), str(0xCAFEF00Du)},
      {"disc_sha1", c.disc_sha1, "0123abcd"},
      {"require_cue", str(c.require_cue), "true"},
      {"required_tracks", str(c.required_tracks), "3"},
      {"has_required_leadout_lba", str(c.has_required_leadout_lba), "true"},
      {"required_leadout_lba", str(c.required_leadout_lba), "250000"},
      {"required_disc_fp", c.required_disc_fp, "fp-one"},
      {"required_disc_fps", fmt::format("{}", fmt::join(c.required_disc_fps, ",")), "fp-two,fp-three"},
      {"local_viewport", c.local_viewport, "vertical_split"},
      {"local_viewport_aspect", c.local_viewport_aspect, "21:9"},
      {"local_viewport_renderer", c.local_viewport_renderer, "projection"},
      {"local_viewport_width_sites", hex(c.local_viewport_width_sites), "80020000,A0020004"},
      {"local_viewport_state_addr", str(c.local_viewport_state_addr), str(0x800F0000u)},
      {"local_viewport_state_values", hex(c.local_viewport_state_values), "00000001,00000002"},
      {"content_negotiation", str(c.content_negotiation), "true"},
      {"seeds_path", str(c.seeds_path), root + "/seeds.txt"},
      {"bios_thunks_path", str(c.bios_thunks_path), root + "/bios/thunks.toml"},
      {"bios_config_path", str(c.bios_config_path), "/etc/corvael/bios.toml"},
      {"out_dir", str(c.out_dir), root + "/out"},
      {"strict", str(c.strict), "false"},
      {"discovery", c.discovery, "reachable"},
      {"out_stem", c.out_stem, "tolli"},
      {"instruction_patches.size", str(c.instruction_patches.size()), "2"},
      {"patch0", fmt::format("{} {:08X} {:08X} {:08X} {}", c.instruction_patches[0].id, c.instruction_patches[0].address,
                             c.instruction_patches[0].expected, c.instruction_patches[0].replacement,
                             c.instruction_patches[0].note),
       "nop-check 80034000 10400003 00000000 skip region check"},
      {"patch1.note", c.instruction_patches[1].note, ""},
      {"data_shard_funcs", hex(c.data_shard_funcs), "80040000"},
      {"mod_function_entry_funcs", hex(c.mod_function_entry_funcs), "80031000"},
      {"mod_instruction_sites", hex(c.mod_instruction_sites), "80030000"},
      {"hot_funcs", hex(c.hot_funcs), "80032000,80033000"},
      {"load_charge_batch", str(c.load_charge_batch), "true"},
      {"load_charge_batch_funcs", hex(c.load_charge_batch_funcs), "80032000,80033000"},
      {"vsync_query_func", str(c.vsync_query_func), str(0x80050000u)},
      {"vsync_query_counter_addr", str(c.vsync_query_counter_addr), str(0x800F1000u)},
      {"vsync_query_gpustat_ptr_addr", str(c.vsync_query_gpustat_ptr_addr), str(0x800F1004u)},
      {"vsync_query_timer1_ptr_addr", str(c.vsync_query_timer1_ptr_addr), str(0x800F1008u)},
      {"vsync_query_timer1_cache_addr", str(c.vsync_query_timer1_cache_addr), str(0x800F100Cu)},
      {"event_horizon_sites", hex(c.event_horizon_sites), "80050010"},
      {"event_horizon_extra_sites", hex(c.event_horizon_extra_sites), "80050020,80050030"},
      {"event_horizon_any", str(c.event_horizon_any), "true"},
      {"offer_vulkan", str(c.offer_vulkan), "true"},
      // RuntimeOptions
      {"language", r.language, "de"},
      {"languages", fmt::format("{}={} {}={}", r.languages[0].code, r.languages[0].label, r.languages[1].code,
                                r.languages[1].label),
       "en=English de=de"},
      {"debug_port", fmt::format("{} {}", r.has_debug_port, r.debug_port), "true 4370"},
      {"window_title", fmt::format("{} {}", r.has_window_title, r.window_title), "true Tollivant"},
      {"controller", fmt::format("{} {}", r.has_controller, r.controller), "true dualshock"},
      {"memcard_dir", fmt::format("{} {}", r.has_memcard_dir, r.memcard_dir.string()), "true " + root + "/cards"},
      {"disc_speed", fmt::format("{} {}", r.has_disc_speed, r.disc_speed), "true 4x"},
      {"instant_max_per_frame", fmt::format("{} {}", r.has_instant_max_per_frame, r.instant_max_per_frame), "true 16"},
      {"warm_cd_routes", fmt::format("{} {} {} {}", r.warm_cd_routes.size(), r.warm_cd_routes[0].arm_lba,
                                     fmt::join(r.warm_cd_routes[0].lbas, "/"), r.warm_cd_routes[0].instant_max_per_frame),
       "1 1000 1001/1002 8"},
      {"bios switches", fmt::format("{} {} {} {} {} {}", r.fast_boot, r.openbios, r.bios_hle, r.bios_hle_keep_intro,
                                    r.hide_hidden_mod_features, r.hle_scheduler),
       "true false false true true false"},
      {"overlay flags", fmt::format("{} {} {}", r.overlay_cache, r.overlay_capture_history, r.overlay_capture_persist_dir),
       "true true captures"},
      {"turbo", fmt::format("{} {} {} {} {}", r.has_turbo_loads, r.turbo_loads, r.has_offer_turbo_loads,
                            r.offer_turbo_loads, r.turbo_audio_sink),
       "true true true true true"},
      {"idle_skip", fmt::format("{} {} {}", r.idle_skip, r.idle_skip_store_counters, hex(r.idle_skip_store_counter_sites)),
       "true true 80060000"},
      {"overlay_autocompile_cmd", fmt::format("{} {}", r.has_overlay_autocompile_cmd, r.overlay_autocompile_cmd),
       "true sh tools/build_shard.sh"},
      {"overlay_autocompile_cmd_tcc", fmt::format("{} {}", r.has_overlay_autocompile_cmd_tcc, r.overlay_autocompile_cmd_tcc),
       "true sh tools/build_shard_tcc.sh"},
      {"overlay_backend", r.overlay_backend, "gcc"},
      {"overlay_region_floor", fmt::format("{} {:08X}", r.has_overlay_region_floor, r.overlay_region_floor), "true 80100000"},
      {"overlay_native_block", hex(r.overlay_native_block), "80110000"},
      {"brindle", fmt::format("{} {} {} {}", r.has_brindle_timing, r.brindle_mode, r.brindle_extra_early, r.brindle_extra_late),
       "true medium 3 4"},
      {"timing", fmt::format("{} {} {}", r.guest_cycle_scale, r.guest_cycle_scale_gated, r.guest_cycle_scale_batch),
       "2 true true"},
      {"gate", fmt::format("{:08X} {} {:X} {}", r.guest_cycle_scale_gate[0].addr, r.guest_cycle_scale_gate[0].size,
                           r.guest_cycle_scale_gate[0].mask, r.guest_cycle_scale_gate[0].value),
       "800F2000 1 FF 3"},
      {"video ints", fmt::format("{} {} {} {} {} {} {}", r.supersampling, r.depth24_trailing_margin, r.internal_resolution,
                                 r.dynamic_resolution_min, r.resolution_reference_lines, r.window_width, r.antialiasing_mode),
       "2 16 1080 720 480 1920 2"},
      {"video words", fmt::format("{} {} {} {} {} {} {} {} {} {}", r.texture_filtering, r.fmv_filter, r.renderer,
                                  r.texture_lod, r.dithering, r.pgxp_seam, r.frame_generation_method, r.vsync,
                                  r.crt_filter, r.anisotropic_filtering),
       "1 3 2 1 2 2 1 2 3 8"},
      {"video numbers", fmt::format("{} {} {} {} {}", r.bloom, r.supersample, r.pgxp_tolerance, r.pgxp_depth_threshold,
                                    r.scanline_strength),
       "0.25 1500 0.75 2048 0.3"},
      {"post_shader", str(r.post_shader), root + "/fx/soft.pfx"},
      {"video bools 1", fmt::format("{} {} {} {} {} {} {} {} {} {}", r.dynamic_resolution, r.antialiasing,
                                    r.geometry_correction, r.perspective_texturing, r.pgxp_cpu_mode,
                                    r.has_pgxp_tolerance, r.has_pgxp_position_fallback, r.pgxp_position_fallback,
                                    r.pgxp_preserve_projection, r.pgxp_depth_buffer),
       "true false true true true true true false true true"},
      {"video bools 2", fmt::format("{} {} {} {} {} {} {} {} {} {}", r.fmv_chroma_smoothing, r.accurate_blending,
                                    r.pgxp_color_correction, r.pgxp_mod_only, r.offer_vulkan, r.texture_window_batching,
                                    r.render_thread, r.frame_generation, r.present_thread, r.low_latency_input),
       "true false true true true true true true true false"},
      {"video bools 3", fmt::format("{} {} {} {} {} {}", r.frame_interpolation, r.offer_frame_interpolation, r.scanlines,
                                    r.auto_skip_fmv, r.offer_skip_fmv, r.fmv_skip_no_xa),
       "true false true true false true"},
      {"fmv skip", fmt::format("{:08X} {:08X} {} {} {}", r.fmv_skip_total_table, r.fmv_skip_movie_id, r.fmv_skip_end_total,
                               r.fmv_skip_no_xa_hold, r.frame_interpolation_fps),
       "800F3000 800F3004 12 30 120"},
      {"aspect", fmt::format("{}:{}", r.aspect_ratio_width, r.aspect_ratio_height), "16:9"},
      {"audio", fmt::format("{} {}", r.buffer_ms, r.spu_hq), "100 true"},
      {"pad modes", fmt::format("{} {} {}", r.pad_modes_set, r.p1_mode, r.p2_mode), "true 2 1"},
      {"devices", fmt::format("{} {} {} {}", r.has_p1_device, r.p1_device, r.has_p2_device, r.p2_device), "true pad true jogcon"},
      {"locks", fmt::format("{} {}", r.lock_mode, r.lock_device), "true true"},
      {"deadzones", fmt::format("{} {} {} {}", r.has_deadzone, r.deadzone, r.has_anti_deadzone, r.anti_deadzone),
       "true 4000 true 1200"},
      {"multitap", fmt::format("{} {} {} {} {} {}", r.has_multitap_port, r.multitap_port, r.has_multitap, r.multitap,
                               r.has_multitap_analog, r.multitap_analog),
       "true 2 true true true false"},
      {"shortcut", r.direct_shortcut + "/" + r.direct_shortcut_button, "rewind/l3"},
      {"jogcon", fmt::format("{} {} {}", r.experimental_jogcon_force_feedback, r.experimental_jogcon_force_feedback_invert,
                             r.legacy_pad_config),
       "true true false"},
      // Presets
      {"preset names", fmt::format("{} {}", c.quality_presets.at(0).name, c.quality_presets.at(1).name), "low high"},
      {"preset low keys", fmt::format("{}", fmt::join(c.quality_presets[0].keys, ",")), "supersample"},
      {"preset high keys", fmt::format("{}", fmt::join(c.quality_presets[1].keys, ",")), "bloom,render_thread"},
      {"preset high values", fmt::format("{} {} {}", c.quality_presets[1].options.bloom, c.quality_presets[1].options.render_thread,
                                         c.quality_presets[1].options.renderer),
       "1 false 2"},
      {"preset low supersample", str(c.quality_presets[0].options.supersample), "1000"},
  };
  // EXPECT_EQ does not stop the loop, so one run lists all differing rows, each with its label.
  // Both sides are strings, so a difference in spacing or letter case counts as a failure too.
  for (const Field& f : fields) EXPECT_EQ(f.got, f.want) << f.name;
}
