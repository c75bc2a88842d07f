// Runtime sections of game.toml: [localization], [runtime], [brindle_timing], [timing], [video],
// [audio] and [controller], read into RuntimeOptions with strict types and range checks.
#include "config/runtime_options.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <utility>

#include "config/config_internal.h"

// Fills one RuntimeOptions from a parsed document, section by section, driven by
// read_game_config_sections. The section readers wrap their table in a Sec, whose getters write
// the target only when the key is present, so an absent key keeps its default. The getters' return
// values feed many of the has_ fields, which record that the file set a value. A refused value
// throws std::runtime_error and leaves the result partly filled. The parsers at the end serve
// these readers and have external linkage. In this table, 1 for native and -1 for display are
// special codes, not line counts.
const ResolutionPreset resolution_presets[8] = {
    {"native", "Native", 1},   {"720p", "720p", 720}, {"1080p", "1080p", 1080},
    {"1440p", "1440p", 1440},  {"4k", "4K", 2160},    {"5k", "5K", 2880},
    {"8k", "8K", 4320},        {"display", "Match display", -1},
};

namespace {

[[noreturn]] void fail(const std::string& msg) { throw std::runtime_error(msg); }

// One section of the document; absent sections answer has() with false.
struct Sec {
  // Points into the parsed document, so a Sec must not outlive it. Null stands for an absent
  // section.
  const toml::value* t;
  std::string name;

  bool has(const std::string& key) const { return t && cfg::has(*t, key, name); }
  // Dereferences the table without a null test, so call it only after has() has returned true for
  // the key.
  const toml::value& at(const std::string& key) const { return cfg::at(*t, key, name); }
  // The getters share one contract: false means the key is absent and out is untouched. Callers
  // can therefore pass the option field itself and keep its default, and use the result to set the
  // matching has_ flag.
  bool get_bool(const std::string& key, bool& out) const {
    if (!has(key)) return false;
    out = cfg::as_bool(at(key), name, key);
    return true;
  }
  bool get_int(const std::string& key, int64_t& out) const {
    if (!has(key)) return false;
    out = cfg::as_int(at(key), name, key);
    return true;
  }
  bool get_number(const std::string& key, double& out) const {
    if (!has(key)) return false;
    out = cfg::as_number(at(key), name, key);
    return true;
  }
  bool get_str(const std::string& key, std::string& out) const {
    if (!has(key)) return false;
    out = cfg::as_str(at(key), name, key);
    return true;
  }
  // Integer key checked to lo..hi (read as unsigned 64-bit); msg gets the value as written.
  template <typename T>
  bool get_ranged(const std::string& key, T& out, uint64_t lo, uint64_t hi, const char* msg) const {
    // Holds a value only once get_int has returned true, so the early return must stay ahead of
    // every use.
    int64_t v;
    if (!get_int(key, v)) return false;
    // Read as unsigned, a negative number becomes huge, so debug_port = -1 fails 0..65535 just as
    // 65536 does. The message is a run-time format string with a {} for the value. The cast comes
    // after the check, so callers must pass a hi that fits T.
    if (!cfg::in_range_u(v, lo, hi)) fail(fmt::format(fmt::runtime(msg), v));
    out = static_cast<T>(v);
    return true;
  }
};

// A missing section is no error here: the null table makes every getter return false. That is why
// read_localization and read_audio work without an early return, while readers that touch the
// table directly test it first.
Sec section(const toml::value& root, const std::string& name) {
  if (cfg::has(root, name, "")) return Sec{&root.as_table().at(name), name};
  return Sec{nullptr, name};
}

struct Word {
  const char* text;
  int32_t code;
};

// Exact, case-sensitive lookup that leaves out alone when nothing matches, so the caller decides
// how to report it. Several words may share a code, as "on" and "scaled" do for dithering.
template <size_t N>
bool map_word(const std::string& s, const Word (&words)[N], int32_t& out) {
  for (const Word& w : words)
    if (s == w.text) {
      out = w.code;
      return true;
    }
  return false;
}

// ---------------------------------------------------------------------------------------------
// [localization]

void read_localization(RuntimeOptions& r, const toml::value& root) {
  Sec loc = section(root, "localization");
  loc.get_str("language", r.language);
  // Goes into the same field as language, so it wins when both are written. The [runtime] language
  // key is read later still and overrides both.
  loc.get_str("default", r.language);
  if (loc.has("languages") && loc.at("languages").is_array()) {
    for (const toml::value& e : loc.at("languages").as_array()) {
      // An entry without a code is skipped instead of refused, and so is one whose code is empty
      // further down.
      if (!cfg::has(e, "code", "localization.languages")) continue;
      LanguageEntry entry;
      entry.code = cfg::as_str(cfg::at(e, "code", "localization.languages"), "localization.languages", "code");
      // The code doubles as the label unless the entry brings its own, so {code = "fr"} is listed
      // as "fr".
      entry.label = entry.code;
      if (cfg::has(e, "label", "localization.languages"))
        entry.label = cfg::as_str(cfg::at(e, "label", "localization.languages"), "localization.languages", "label");
      if (!entry.code.empty()) r.languages.push_back(std::move(entry));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// [runtime]

void check_persist_dir(const std::string& dir) {
  const char* ctx = "runtime.overlay_capture_persist_dir";
  if (dir.find('\0') != std::string::npos) fail(fmt::format("{} must not contain a NUL byte", ctx));
  if (!dir.empty()) {
    // A drive prefix such as "C:" counts as absolute even with no slash after it. Both slash
    // styles are tested on every platform, so a profile is judged the same way wherever it is
    // read. The empty string passes.
    bool drive = dir.size() >= 2 && std::isalpha(static_cast<unsigned char>(dir[0])) && dir[1] == ':';
    if (dir[0] == '/' || dir[0] == '\\' || drive) fail(fmt::format("{} must be project-relative", ctx));
  }
  size_t start = 0;
  // Runs one step past the last character so that the final segment is compared too. "cache/../x"
  // splits into "cache", ".." and "x" and is refused, while "..cache" passes because only a whole
  // segment equal to ".." counts.
  for (size_t i = 0; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/' || dir[i] == '\\') {
      if (dir.compare(start, i - start, "..") == 0 && i - start == 2)
        fail(fmt::format("{} must stay inside the project", ctx));
      start = i + 1;
    }
  }
}

void read_overlay_region_floor(RuntimeOptions& r, const Sec& rt) {
  if (!rt.has("overlay_region_floor")) return;
  const toml::value& v = rt.at("overlay_region_floor");
  const char* range_head =
      "[runtime] overlay_region_floor out of range (0x10000..0x7FFFFF physical, KSEG0/KSEG1 prefix allowed): ";
  uint32_t floor;
  // The two spellings use different bases. The string "10000" is hexadecimal, 65536, and just
  // reaches the lower limit, while the integer 10000 is taken as it stands and falls below it.
  if (v.is_string()) {
    floor = parse_hex_field(v.as_string().str, "runtime.overlay_region_floor");
  } else {
    int64_t i = cfg::as_int(v, "runtime", "overlay_region_floor");
    if (!cfg::in_range_u(i, 0, 0xFFFFFFFFu)) fail(fmt::format("{}{}", range_head, i));
    floor = static_cast<uint32_t>(i);
  }
  // Dropping the top three bits lets one range check serve the prefixed forms: 0x80010000 and
  // 0xA0010000 both become 0x00010000, the lowest value allowed.
  uint32_t phys = floor & 0x1FFFFFFFu;
  if (phys < 0x10000u || phys > 0x7FFFFFu) fail(fmt::format("{}0x{:08X}", range_head, floor));
  r.has_overlay_region_floor = true;
  // Keeps the value as written, prefix included; the masked form serves the range check only.
  r.overlay_region_floor = floor;
}

void read_runtime(RuntimeOptions& r, const toml::value& root, const std::filesystem::path& project_root) {
  Sec rt = section(root, "runtime");
  if (!rt.t) return;
  rt.get_str("language", r.language);
  if (rt.get_ranged("debug_port", r.debug_port, 0, 65535, "[runtime] debug_port out of range (0..65535): {}"))
    r.has_debug_port = true;
  if (rt.get_str("window_title", r.window_title)) r.has_window_title = true;
  std::string s;
  if (rt.get_str("controller", s)) {
    // Folded before the comparison, so "DualShock" is accepted and stored as "dualshock".
    s = cfg::lower_ascii(s);
    if (s != "digital" && s != "dualshock")
      fail(fmt::format("[runtime] controller must be 'digital' or 'dualshock', got '{}'", s));
    r.controller = s;
    r.has_controller = true;
  }
  if (rt.get_str("memcard_dir", s)) {
    // Relative to the project root, not to the working directory. Unlike
    // overlay_capture_persist_dir, this path does not go through check_persist_dir.
    r.memcard_dir = cfg::resolve_path(project_root, s);
    r.has_memcard_dir = true;
  }
  if (rt.get_str("disc_speed", r.disc_speed)) r.has_disc_speed = true;
  if (rt.get_ranged("instant_max_per_frame", r.instant_max_per_frame, 1, 4096,
                    "[runtime] instant_max_per_frame out of range (1..4096): {}"))
    r.has_instant_max_per_frame = true;

  if (rt.has("warm_cd_route")) {
    std::fputs("corvael: warning: [runtime.warm_cd_route] is deprecated; use [[runtime.warm_cd_routes]]\n", stderr);
    // The single-table form is still honoured and goes into the same list, ahead of the array
    // entries. A route repeated in both forms is therefore caught by the duplicate test in
    // read_warm_cd_route.
    read_warm_cd_route(rt.at("warm_cd_route"), "[runtime.warm_cd_route]", r.warm_cd_routes);
  }
  if (rt.has("warm_cd_routes")) {
    const toml::value& v = rt.at("warm_cd_routes");
    // An empty array is refused, not taken as "no routes"; to have none, the key is left out.
    if (!v.is_array() || v.as_array().empty() || v.as_array().size() > 16)
      fail("[[runtime.warm_cd_routes]] must contain 1..16 routes");
    const toml::array& arr = v.as_array();
    for (size_t n = 0; n < arr.size(); ++n) {
      if (!arr[n].is_table()) fail("[[runtime.warm_cd_routes]] entries must be tables");
      // The label carries the index counted from 0, so the second table is reported as entry 1.
      read_warm_cd_route(arr[n], fmt::format("[[runtime.warm_cd_routes]] entry {}", n), r.warm_cd_routes);
    }
  }

  rt.get_bool("fast_boot", r.fast_boot);
  rt.get_bool("openbios", r.openbios);
  rt.get_bool("bios_hle", r.bios_hle);
  rt.get_bool("bios_hle_keep_intro", r.bios_hle_keep_intro);
  rt.get_bool("hide_hidden_mod_features", r.hide_hidden_mod_features);
  rt.get_bool("hle_scheduler", r.hle_scheduler);
  rt.get_bool("overlay_cache", r.overlay_cache);
  rt.get_bool("overlay_capture_history", r.overlay_capture_history);
  if (rt.get_str("overlay_capture_persist_dir", s)) {
    // Must come before the assignment, so that a refused directory never reaches the options.
    check_persist_dir(s);
    r.overlay_capture_persist_dir = s;
  }
  if (rt.get_bool("turbo_loads", r.turbo_loads)) r.has_turbo_loads = true;
  if (rt.get_bool("offer_turbo_loads", r.offer_turbo_loads)) r.has_offer_turbo_loads = true;
  rt.get_bool("turbo_audio_sink", r.turbo_audio_sink);
  rt.get_bool("idle_skip", r.idle_skip);
  rt.get_bool("idle_skip_store_counters", r.idle_skip_store_counters);
  if (rt.has("idle_skip_store_counter_sites"))
    r.idle_skip_store_counter_sites = cfg::hex_list(rt.at("idle_skip_store_counter_sites"),
                                                    "runtime.idle_skip_store_counter_sites", "runtime",
                                                    "idle_skip_store_counter_sites");
  // Here the flag follows the content, not mere presence: writing an empty command stores the
  // empty text and leaves the flag false. The tcc variant below works the same way.
  if (rt.get_str("overlay_autocompile_cmd", r.overlay_autocompile_cmd))
    r.has_overlay_autocompile_cmd = !r.overlay_autocompile_cmd.empty();
  if (rt.get_str("overlay_autocompile_cmd_tcc", r.overlay_autocompile_cmd_tcc))
    r.has_overlay_autocompile_cmd_tcc = !r.overlay_autocompile_cmd_tcc.empty();
  rt.get_str("overlay_backend", r.overlay_backend);
  read_overlay_region_floor(r, rt);
  if (rt.has("overlay_native_block"))
    r.overlay_native_block = cfg::hex_list(rt.at("overlay_native_block"), "runtime.overlay_native_block",
                                           "runtime", "overlay_native_block");
}

// ---------------------------------------------------------------------------------------------
// [brindle_timing], [timing]

void read_brindle(RuntimeOptions& r, const toml::value& root) {
  Sec bt = section(root, "brindle_timing");
  if (!bt.t) return;
  // The presence of the section is enough to set this, even if it holds no keys.
  r.has_brindle_timing = true;
  // Only the case is normalised here; the word itself is not compared with a list of modes.
  if (bt.get_str("mode", r.brindle_mode)) r.brindle_mode = cfg::lower_ascii(r.brindle_mode);
  if (bt.has("extra_early")) r.brindle_extra_early = read_brindle_window(*bt.t, "extra_early");
  if (bt.has("extra_late")) r.brindle_extra_late = read_brindle_window(*bt.t, "extra_late");
}

void read_timing(RuntimeOptions& r, const toml::value& root) {
  Sec tm = section(root, "timing");
  if (!tm.t) return;
  int64_t v;
  if (tm.get_int("guest_cycle_scale", v)) {
    // Checked on the full 64-bit value before the cast, since a number such as 4294967297 would
    // otherwise be cut to 1 and look valid.
    if (!cfg::in_range_u(v, 1, 64)) fail("[timing] guest_cycle_scale must be 1..64");
    r.guest_cycle_scale = static_cast<uint32_t>(v);
  }
  tm.get_bool("guest_cycle_scale_gated", r.guest_cycle_scale_gated);
  tm.get_bool("guest_cycle_scale_batch", r.guest_cycle_scale_batch);
  if (!tm.has("guest_cycle_scale_gate")) return;
  const toml::value& g = tm.at("guest_cycle_scale_gate");
  // Accepts either one table or an array of tables. Collecting pointers gives both forms a single
  // path below; they point into the document, which stays unchanged during the read. An empty
  // array adds no predicate.
  std::vector<const toml::value*> preds;
  if (g.is_array())
    for (const toml::value& e : g.as_array()) preds.push_back(&e);
  else
    preds.push_back(&g);
  if (preds.size() > 8) fail("[timing] guest_cycle_scale_gate: at most 8 predicates");
  for (const toml::value* p : preds) {
    CycleScaleGate gate;
    gate.addr = read_gate_field(*p, "addr");
    gate.value = read_gate_field(*p, "value");
    // size and mask are optional and keep the defaults of CycleScaleGate when absent, whereas addr
    // and value are fetched without asking has() first.
    if (cfg::has(*p, "size", "timing.guest_cycle_scale_gate")) gate.size = read_gate_field(*p, "size");
    if (cfg::has(*p, "mask", "timing.guest_cycle_scale_gate")) gate.mask = read_gate_field(*p, "mask");
    bool size_ok = gate.size == 1 || gate.size == 2 || gate.size == 4;
    // The size test has to come first: it stops the evaluation before a size of 0 could reach the
    // modulo. The masks ignore the segment bits, so 0x80010002 is checked as 0x00010002 and fails
    // for size 4 with remainder 2 but passes for size 2. The last mask refuses physical addresses
    // of 0x00800000 and up, which shuts out the scratchpad at 0x1F800000.
    if (!size_ok || ((gate.addr & 0x1FFFFFFFu) % gate.size) != 0 || (gate.addr & 0x1F800000u) != 0)
      fail("[timing] guest_cycle_scale_gate: addr must be an aligned main-RAM address and size 1, 2 or 4");
    r.guest_cycle_scale_gate.push_back(gate);
  }
}

// ---------------------------------------------------------------------------------------------
// [video]

void read_resolution_key(const Sec& v, const char* key, int32_t& out) {
  if (!v.has(key)) return;
  const toml::value& val = v.at(key);
  int32_t lines = 0;
  bool ok = false;
  if (val.is_string()) {
    ok = parse_resolution_text(val.as_string().str, lines);
  } else if (val.is_integer() && cfg::in_range_u(val.as_integer(), 2, 8640)) {
    lines = static_cast<int32_t>(val.as_integer());
    ok = true;
  }
  if (!ok)
    fail(fmt::format("[video] {} must be native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or a number of lines",
                     key));
  out = lines;
}

template <size_t N>
void read_word_key(const Sec& v, const char* key, const Word (&words)[N], int32_t& out, const char* msg) {
  // An absent key is no error and leaves out at its default; a present but unknown word stops the
  // read. The message needs a {} for the text as written.
  std::string s;
  if (!v.get_str(key, s)) return;
  if (!map_word(s, words, out)) fail(fmt::format(fmt::runtime(msg), s));
}

void read_video(RuntimeOptions& r, const toml::value& root, const std::filesystem::path& project_root) {
  Sec v = section(root, "video");
  if (!v.t) return;
  v.get_ranged("supersampling", r.supersampling, 1, 32, "[video] supersampling out of range (1..32): {}");
  v.get_ranged("depth24_trailing_margin", r.depth24_trailing_margin, 0, 64,
               "[video] depth24_trailing_margin out of range (0..64): {}");
  read_resolution_key(v, "internal_resolution", r.internal_resolution);
  v.get_bool("dynamic_resolution", r.dynamic_resolution);
  read_resolution_key(v, "dynamic_resolution_min", r.dynamic_resolution_min);
  v.get_ranged("resolution_reference_lines", r.resolution_reference_lines, 120, 1024,
               "[video] resolution_reference_lines out of range (120..1024): {}");
  v.get_ranged("window_width", r.window_width, 640, 7680, "[video] window_width out of range (640..7680): {}");
  v.get_bool("antialiasing", r.antialiasing);
  static const Word aa[] = {{"off", 0}, {"fxaa", 1}, {"fxaa_hq", 2}};
  read_word_key(v, "antialiasing_mode", aa, r.antialiasing_mode,
                "[video] antialiasing_mode must be \"off\", \"fxaa\" or \"fxaa_hq\": {}");
  double d;
  if (v.get_number("bloom", d)) {
    // Written as a negated range so that NaN is refused too: every comparison with NaN is false,
    // so d < 0.0 || d > 2.0 would let it through.
    if (!(d >= 0.0 && d <= 2.0)) fail(fmt::format("[video] bloom out of range (0.0..2.0): {}", d));
    r.bloom = static_cast<float>(d);
  }
  std::string s;
  // An empty string clears the path and is not resolved, so it cannot turn into a path derived
  // from the project root.
  if (v.get_str("post_shader", s)) r.post_shader = s.empty() ? std::filesystem::path() : cfg::resolve_path(project_root, s);
  if (v.get_number("supersample", d)) {
    if (!(d >= 1.0 && d <= 4.0)) fail(fmt::format("[video] supersample out of range (1.0..4.0): {}", d));
    // Stored in thousandths, rounded to the nearest by adding a half before the cast: 1.5 becomes
    // 1500 and 1.2345 becomes 1235. The range check above bounds the result to 1000..4000.
    r.supersample = static_cast<int32_t>(d * 1000.0 + 0.5);
  }
  static const Word tf[] = {{"nearest", 0}, {"bilinear", 1}, {"xbr", 3}};
  read_word_key(v, "texture_filtering", tf, r.texture_filtering,
                "[video] texture_filtering must be \"nearest\", \"bilinear\" or \"xbr\": {}");
  static const Word fmv[] = {{"nearest", 0}, {"bilinear", 1}, {"sharp", 2}, {"bicubic", 3}};
  read_word_key(v, "fmv_filter", fmv, r.fmv_filter,
                "[video] fmv_filter must be \"nearest\", \"bilinear\", \"sharp\" or \"bicubic\": {}");
  static const Word rend[] = {{"software", 0}, {"opengl", 1}, {"vulkan", 2}};
  read_word_key(v, "renderer", rend, r.renderer,
                "[video] renderer must be \"software\", \"opengl\" or \"vulkan\": {}");
  v.get_bool("geometry_correction", r.geometry_correction);
  v.get_bool("perspective_texturing", r.perspective_texturing);
  v.get_bool("pgxp_cpu_mode", r.pgxp_cpu_mode);
  if (v.get_number("pgxp_tolerance", r.pgxp_tolerance)) r.has_pgxp_tolerance = true;
  if (v.get_bool("pgxp_position_fallback", r.pgxp_position_fallback)) r.has_pgxp_position_fallback = true;
  v.get_bool("pgxp_preserve_projection", r.pgxp_preserve_projection);
  v.get_bool("pgxp_depth_buffer", r.pgxp_depth_buffer);
  v.get_bool("fmv_chroma_smoothing", r.fmv_chroma_smoothing);
  static const Word lod[] = {{"off", 0}, {"mipmap", 1}};
  read_word_key(v, "texture_lod", lod, r.texture_lod, "[video] texture_lod must be \"off\" or \"mipmap\": {}");
  v.get_ranged("anisotropic_filtering", r.anisotropic_filtering, 1, 16,
               "[video] anisotropic_filtering must be 1..16: {}");
  v.get_bool("accurate_blending", r.accurate_blending);
  static const Word dith[] = {{"off", 0}, {"on", 1}, {"scaled", 1}, {"fine", 2}};
  read_word_key(v, "dithering", dith, r.dithering, "[video] dithering must be \"on\", \"fine\" or \"off\": {}");
  v.get_bool("pgxp_color_correction", r.pgxp_color_correction);
  static const Word seam[] = {{"off", 0}, {"fine", 1}, {"wide", 2}};
  // Uses the shared string s, which get_str overwrites only when the key is present. The && keeps
  // map_word from testing text left over from an earlier key.
  if (v.get_str("pgxp_seam", s) && !map_word(s, seam, r.pgxp_seam))
    fail("[video] pgxp_seam must be \"off\", \"fine\" or \"wide\"");
  v.get_number("pgxp_depth_threshold", r.pgxp_depth_threshold);
  v.get_bool("pgxp_mod_only", r.pgxp_mod_only);
  v.get_bool("offer_vulkan", r.offer_vulkan);
  v.get_bool("texture_window_batching", r.texture_window_batching);
  v.get_bool("render_thread", r.render_thread);
  v.get_bool("frame_generation", r.frame_generation);
  static const Word fgm[] = {{"redraw", 0}, {"reprojection", 1}};
  read_word_key(v, "frame_generation_method", fgm, r.frame_generation_method,
                "[video] frame_generation_method must be \"redraw\"|\"reprojection\": {}");
  v.get_bool("present_thread", r.present_thread);
  v.get_bool("low_latency_input", r.low_latency_input);
  // Codes are not a plain on/off pair: adaptive is -1 and vrr is 2, so code using this field
  // cannot treat it as a boolean.
  static const Word vs[] = {{"on", 1}, {"vsync", 1}, {"off", 0}, {"immediate", 0}, {"adaptive", -1}, {"vrr", 2}};
  read_word_key(v, "vsync", vs, r.vsync, "[video] vsync must be \"on\"|\"off\"|\"immediate\"|\"adaptive\"|\"vrr\": {}");
  v.get_bool("frame_interpolation", r.frame_interpolation);
  int64_t i;
  if (v.get_int("frame_interpolation_fps", i)) {
    // Leaves a gap from 1 to 89, which is refused. The upper bound is there for the cast to 32
    // bits.
    if (!(i == 0 || (i >= 90 && i <= INT32_MAX))) fail("[video] frame_interpolation_fps must be 0 (display) or >= 90");
    r.frame_interpolation_fps = static_cast<int32_t>(i);
  }
  v.get_bool("offer_frame_interpolation", r.offer_frame_interpolation);
  static const Word crt[] = {{"raw", 0}, {"crt", 1}, {"composite", 2}, {"trinitron", 3}};
  read_word_key(v, "crt_filter", crt, r.crt_filter,
                "[video] crt_filter must be \"raw\"|\"crt\"|\"composite\"|\"trinitron\": {}");
  v.get_bool("scanlines", r.scanlines);
  // Clamped instead of refused, unlike bloom: 1.7 becomes 1.0 and -0.2 becomes 0.0. The negated
  // test sends NaN to 0.0 as well.
  if (v.get_number("scanline_strength", d)) r.scanline_strength = !(d >= 0.0) ? 0.0 : (d > 1.0 ? 1.0 : d);
  v.get_bool("auto_skip_fmv", r.auto_skip_fmv);
  v.get_bool("offer_skip_fmv", r.offer_skip_fmv);
  // Guest addresses and counts stored in 32 bits: refused rather than cut when wider.
  v.get_ranged("fmv_skip_total_table", r.fmv_skip_total_table, 0, 0xFFFFFFFFu,
               "[video] fmv_skip_total_table out of range (0..0xFFFFFFFF): {}");
  v.get_ranged("fmv_skip_movie_id", r.fmv_skip_movie_id, 0, 0xFFFFFFFFu,
               "[video] fmv_skip_movie_id out of range (0..0xFFFFFFFF): {}");
  v.get_ranged("fmv_skip_end_total", r.fmv_skip_end_total, 0, 0xFFFFFFFFu,
               "[video] fmv_skip_end_total out of range (0..0xFFFFFFFF): {}");
  v.get_bool("fmv_skip_no_xa", r.fmv_skip_no_xa);
  if (v.get_int("fmv_skip_no_xa_hold", i)) {
    if (!cfg::in_range_u(i, 4, 3600)) fail("[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks");
    r.fmv_skip_no_xa_hold = static_cast<int32_t>(i);
  }
  if (v.get_str("aspect_ratio", s)) {
    // Width and height are written together and only on success, so the pair in the options is
    // never half updated.
    if (!parse_aspect_ratio(s, r.aspect_ratio_width, r.aspect_ratio_height))
      fail(fmt::format("[video] aspect_ratio must be \"W:H\", no narrower than 4:3 and no wider than 32:9 "
                       "(e.g. \"4:3\", \"16:9\"): {}",
                       s));
  }
}

// ---------------------------------------------------------------------------------------------
// [audio], [controller]

void read_audio(RuntimeOptions& r, const toml::value& root) {
  Sec a = section(root, "audio");
  a.get_ranged("buffer_ms", r.buffer_ms, 30, 500, "[audio] buffer_ms out of range (30..500): {}");
  a.get_bool("spu_hq", r.spu_hq);
}

void read_controller(RuntimeOptions& r, const toml::value& root) {
  Sec c = section(root, "controller");
  if (!c.t) return;
  bool b;
  std::string s;
  // The order of these blocks is the precedence, since later keys overwrite earlier ones. With
  // default_analog = true and p2_analog = false, port 1 ends at 1 (analog) and port 2 at 2
  // (digital). default_mode then resets both ports, and p1_mode and p2_mode have the last word.
  if (c.get_bool("default_analog", b)) {
    r.p1_mode = r.p2_mode = r.default_mode = b ? 1 : 2;
    r.pad_modes_set = true;
  }
  if (c.get_bool("p1_analog", b)) {
    r.p1_mode = b ? 1 : 2;
    r.pad_modes_set = true;
  }
  if (c.get_bool("p2_analog", b)) {
    r.p2_mode = b ? 1 : 2;
    r.pad_modes_set = true;
  }
  if (c.get_str("default_mode", s)) {
    // The fallback of 1 means an unknown word counts as analog, without an error; only "hybrid" is
    // refused.
    r.p1_mode = r.p2_mode = r.default_mode = parse_pad_mode(s, 1);
    r.pad_modes_set = true;
  }
  if (c.get_str("p1_mode", s)) {
    r.p1_mode = parse_pad_mode(s, 1);
    r.pad_modes_set = true;
  }
  if (c.get_str("p2_mode", s)) {
    r.p2_mode = parse_pad_mode(s, 1);
    r.pad_modes_set = true;
  }
  // An empty device name is stored but leaves the flag false, as if no device had been chosen.
  if (c.get_str("p1_device", r.p1_device)) r.has_p1_device = !r.p1_device.empty();
  if (c.get_str("p2_device", r.p2_device)) r.has_p2_device = !r.p2_device.empty();
  c.get_bool("lock_mode", r.lock_mode);
  c.get_bool("lock_device", r.lock_device);
  if (c.get_ranged("deadzone", r.deadzone, 0, 32767, "[controller] deadzone out of range (0..32767): {}"))
    r.has_deadzone = true;
  if (c.get_ranged("multitap_port", r.multitap_port, 1, 2, "[controller] multitap_port must be 1 or 2, got {}"))
    r.has_multitap_port = true;
  if (c.get_str("direct_shortcut", s)) {
    if (s != "rewind" && s != "save_state_menu" && s != "fast_forward" && s != "fast_forward_toggle")
      fail(fmt::format("[controller] direct_shortcut must be rewind, save_state_menu, fast_forward or "
                       "fast_forward_toggle, got '{}'",
                       s));
    // The two keys go together: a shortcut without its button key is refused before either field
    // is stored. A button without a shortcut is not read at all.
    if (!c.has("direct_shortcut_button")) fail("[controller] direct_shortcut needs direct_shortcut_button");
    r.direct_shortcut = s;
    c.get_str("direct_shortcut_button", r.direct_shortcut_button);
  }
  c.get_bool("experimental_jogcon_force_feedback", r.experimental_jogcon_force_feedback);
  c.get_bool("experimental_jogcon_force_feedback_invert", r.experimental_jogcon_force_feedback_invert);
  if (c.get_bool("multitap_analog", r.multitap_analog)) r.has_multitap_analog = true;
  if (c.get_bool("multitap", r.multitap)) r.has_multitap = true;
  c.get_bool("legacy_pad_config", r.legacy_pad_config);
  if (c.get_ranged("anti_deadzone", r.anti_deadzone, 0, 32767,
                   "[controller] anti_deadzone out of range (0..32767): {}"))
    r.has_anti_deadzone = true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public readers and text helpers

uint32_t parse_hex_field(const std::string& text, const std::string& context) {
  // Gives every refusal the field name and the original text. It does not return, because fail
  // throws, so the checks below need no return of their own.
  auto refuse = [&](const char* reason) {
    fail(fmt::format("config field '{}': expected hex string, got '{}' ({})", context, text, reason));
  };
  size_t i = 0, n = text.size();
  while (i < n && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  // Tested by hand because the digit loop would otherwise report a sign as missing digits, a less
  // helpful reason.
  if (i < n && (text[i] == '+' || text[i] == '-')) refuse("a sign is not allowed");
  // The prefix is optional, and digits are hexadecimal either way: "20" gives 32. A bare "0x" is
  // consumed here and then refused for having no digits.
  if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) i += 2;
  size_t digits_start = i;
  uint64_t value = 0;
  for (; i < n && std::isxdigit(static_cast<unsigned char>(text[i])); ++i) {
    char c = text[i];
    // Setting bit 0x20 folds A..F to a..f, so 'F' and 'f' both give 15. isxdigit has already ruled
    // out other characters.
    int d = (c >= '0' && c <= '9') ? c - '0' : (c | 0x20) - 'a' + 10;
    value = value * 16 + static_cast<uint64_t>(d);
    // Checked after each digit, not at the end, so value never exceeds 36 bits and a very long
    // string cannot wrap round to a small number.
    if (value > 0xFFFFFFFFull) refuse("value does not fit 32 bits");
  }
  if (i == digits_start) refuse("no hexadecimal digits");
  // Leading blanks are skipped but trailing ones are refused, so " 0x10" is read and "0x10 " is
  // not.
  if (i != n) refuse("trailing characters after the number");
  return static_cast<uint32_t>(value);
}

// Tries the preset names first, ignoring case, then a plain decimal count. "4K" gives 2160, "720"
// gives 720, and "900p" fails because it is neither a preset nor all digits. On false, lines is
// untouched.
bool parse_resolution_text(const std::string& text, int32_t& lines) {
  if (text.empty()) return false;
  std::string folded = cfg::lower_ascii(text);
  for (const ResolutionPreset& p : resolution_presets)
    if (folded == p.key) {
      lines = p.lines;
      return true;
    }
  int32_t value = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Stopping at the first excess keeps the 32-bit value from overflowing: the largest number
    // computed is 8640 * 10 + 9 = 86409.
    if (value > 8640) return false;
  }
  if (i == 0 || i != text.size() || value < 2) return false;
  lines = value;
  return true;
}

namespace {
bool parse_i32_whole(const std::string& s, int64_t& out) {
  if (s.empty()) return false;
  // strtoll leaves errno alone on success, so a stale ERANGE from an earlier call would otherwise
  // make a good number fail.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  // An end pointer still at the start means no digits were found, and one that stops before the
  // terminator means trailing text, as in "9x". strtoll itself skips leading blanks, so "16: 9"
  // parses.
  if (end == s.c_str() || *end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  // strtoll consumed something: make sure digits were present (not just blanks and a sign).
  out = v;
  return true;
}
}  // namespace

bool parse_aspect_ratio(const std::string& text, int32_t& width, int32_t& height) {
  size_t colon = text.find(':');
  // Needs at least one character on each side, so ":9" and "16:" fail. A second colon ends up in
  // the right-hand part and fails there as trailing text.
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
  int64_t w, h;
  if (!parse_i32_whole(text.substr(0, colon), w) || !parse_i32_whole(text.substr(colon + 1), h)) return false;
  if (w < 1 || w > 99 || h < 1 || h > 99) return false;
  // Compares the ratios by cross-multiplying, which avoids rounding at the limits. 4:3 gives 12 <
  // 12 and 32:9 gives 288 < 288, both false, so the limits themselves are allowed. 5:4 gives 15 <
  // 16 and is refused as too narrow.
  if (3 * w < 4 * h || 32 * h < 9 * w) return false;
  width = static_cast<int32_t>(w);
  height = static_cast<int32_t>(h);
  return true;
}

int32_t parse_pad_mode(const std::string& text, int32_t fallback) {
  std::string s = cfg::lower_ascii(text);
  // Checked ahead of the fallback, which would otherwise silently turn the word into an ordinary
  // mode.
  if (s == "hybrid")
    fail("[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod policy, not a "
         "game.toml value. Use \"analog\" or \"digital\" here.");
  if (s == "analog") return 1;
  if (s == "digital") return 2;
  return fallback;
}

void read_warm_cd_route(const toml::value& route, const std::string& label, std::vector<WarmCdRoute>& routes) {
  // Serves only as context for the cfg helpers; the checks made here report label, which names the
  // actual table or entry.
  const std::string tbl = "runtime.warm_cd_routes";
  if (!cfg::has(route, "arm_lba", tbl) || !cfg::has(route, "lbas", tbl))
    fail(label + " arm_lba and lbas are required");
  WarmCdRoute r;
  int64_t arm = cfg::as_int(cfg::at(route, "arm_lba", tbl), tbl, "arm_lba");
  if (!cfg::in_range_u(arm, 0, 2147483647)) fail(fmt::format("{} arm_lba out of range: {}", label, arm));
  r.arm_lba = static_cast<int32_t>(arm);
  const toml::array& lbas = cfg::as_array(cfg::at(route, "lbas", tbl), tbl, "lbas");
  // Besides limiting the size, this guarantees that front() in the duplicate test below has an
  // element, for this route and for those already appended here.
  if (lbas.empty() || lbas.size() > 64) fail(label + " lbas must contain 1..64 entries");
  for (const toml::value& e : lbas) {
    int64_t lba = cfg::as_int(e, tbl, "lbas");
    if (!cfg::in_range_u(lba, 0, 0x7FFFFFFF)) fail(fmt::format("{} LBA out of range: {}", label, lba));
    r.lbas.push_back(static_cast<uint32_t>(lba));
  }
  if (cfg::has(route, "instant_max_per_frame", tbl)) {
    int64_t m = cfg::as_int(cfg::at(route, "instant_max_per_frame", tbl), tbl, "instant_max_per_frame");
    if (!cfg::in_range_u(m, 1, 4096))
      fail(fmt::format("{} instant_max_per_frame out of range (1..4096): {}", label, m));
    r.instant_max_per_frame = static_cast<uint32_t>(m);
  }
  // Two routes clash when both the arm LBA and the first LBA agree, even if the rest of their
  // lists differ. Routes with the same arm LBA but different first LBAs are allowed.
  for (const WarmCdRoute& other : routes)
    if (other.arm_lba == r.arm_lba && other.lbas.front() == r.lbas.front())
      fail(fmt::format("{} duplicates route arm {} / first LBA {}", label, r.arm_lba, r.lbas.front()));
  routes.push_back(std::move(r));
}

int32_t read_brindle_window(const toml::value& table, const std::string& key) {
  // Both callers ask has() first, so the key is present when this runs.
  int64_t v = cfg::as_int(cfg::at(table, key, "brindle_timing"), "brindle_timing", key);
  if (!cfg::in_range_u(v, 0, 60)) fail(fmt::format("[brindle_timing] {} out of range (0..60): {}", key, v));
  return static_cast<int32_t>(v);
}

uint32_t read_gate_field(const toml::value& predicate, const std::string& key) {
  const std::string tbl = "timing.guest_cycle_scale_gate";
  int64_t v = cfg::as_int(cfg::at(predicate, key, tbl), tbl, key);
  // Rejects negative and wider values before the cast, so a gate cannot silently compare against a
  // truncated address, value or mask.
  if (!cfg::in_range_u(v, 0, 0xFFFFFFFFu))
    fail(fmt::format("[timing] guest_cycle_scale_gate: {} must be 0..0xFFFFFFFF", key));
  return static_cast<uint32_t>(v);
}

void read_game_config_sections(RuntimeOptions& result, const toml::value& root,
                               const std::filesystem::path& project_root) {
  // Starts from the defaults, so nothing from an earlier use of result survives and the lists that
  // the readers append to begin empty. If a reader throws, the caller's previous contents are
  // already gone.
  result = RuntimeOptions();
  read_localization(result, root);
  // Has to follow read_localization for [runtime] language to take precedence over the language
  // keys there.
  read_runtime(result, root, project_root);
  read_brindle(result, root);
  read_timing(result, root);
  read_video(result, root, project_root);
  read_audio(result, root);
  read_controller(result, root);
}
