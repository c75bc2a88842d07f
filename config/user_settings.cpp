// settings.toml reader and writer.
#include "config/user_settings.h"

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <toml.hpp>

#include "config/atomic_file.h"
#include "config/config_internal.h"
#include "config/runtime_options.h"

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------
// Reader helpers: a wrong TOML type or a refused value leaves the field and its flag alone.

// While the reader's keys are being listed (reader_keys): the list, and the table being read.
thread_local std::vector<std::pair<std::string, std::string>>* t_key_list = nullptr;
// Set by table() once it has found a table and null while the table itself is looked up. find()
// files keys under this name, and name_ignored() prints it in the warning.
thread_local const char* t_key_table = nullptr;
// While a document is applied: where the ignored values are named.
thread_local std::vector<std::string>* t_warnings = nullptr;

// Text of a value for a warning. Tables and lists are only named by their kind, so a large one
// does not flood the message; the last return is left for the TOML date and time types.
std::string value_text(const toml::value& v) {
  if (v.is_string()) return "\"" + v.as_string().str + "\"";
  if (v.is_boolean()) return v.as_boolean() ? "true" : "false";
  if (v.is_integer()) return std::to_string(v.as_integer());
  if (v.is_floating()) return fmt::format("{}", v.as_floating());
  if (v.is_table()) return "a table";
  if (v.is_array()) return "a list";
  return "a date or time";
}

// Names a value of a known key the reader cannot use; the key keeps its default.
void name_ignored(const char* key, const toml::value& v, const std::string& accepted) {
  // Warnings are collected only while apply_document runs; outside it the pointer is null and the
  // call does nothing.
  if (!t_warnings) return;
  t_warnings->push_back(fmt::format("settings.toml [{}] {} = {} ignored (expects {})", t_key_table ? t_key_table : "",
                                    key, value_text(v), accepted));
}

// The lookup that the typed readers below go through, which is how reader_keys can learn the key
// names. `t` has to be a table, as as_table() throws for another type. The returned pointer points
// into the document and lasts as long as it does; null means the key is absent.
const toml::value* find(const toml::value& t, const char* key) {
  // Recorded before the lookup, so a key is listed even when the table does not hold it. Table
  // names stay out of the list because t_key_table is null when table() calls here.
  if (t_key_list && t_key_table) t_key_list->emplace_back(t_key_table, key);
  const auto& tbl = t.as_table();
  auto it = tbl.find(key);
  return it == tbl.end() ? nullptr : &it->second;
}

// `out` and `flag` change together or not at all. The flag is only ever raised here, never
// cleared, so it must start false. There is no conversion: the integer 1 is refused for a boolean
// key.
void get_bool(const toml::value& t, const char* key, bool& out, bool& flag) {
  const toml::value* v = find(t, key);
  if (v && v->is_boolean()) {
    out = v->as_boolean();
    flag = true;
  } else if (v) {
    name_ignored(key, *v, "true or false");
  }
}

// `accepted` (when given) names what the key takes, for a value of another type.
bool get_int(const toml::value& t, const char* key, int64_t& out, const std::string& accepted = "a whole number") {
  // A missing key and a value of the wrong type both return false with `out` untouched, but only
  // the second leaves a warning. The value is not range checked here, so callers test it before
  // narrowing.
  const toml::value* v = find(t, key);
  if (v && !v->is_integer()) name_ignored(key, *v, accepted);
  if (!v || !v->is_integer()) return false;
  out = v->as_integer();
  return true;
}

// Both ends of the range are allowed. A value outside is dropped rather than clamped:
// supersampling = 33 with the range 1..32 leaves the default and its flag alone and adds a
// warning.
void get_int_range(const toml::value& t, const char* key, int64_t lo, int64_t hi, int& out, bool& flag) {
  int64_t v;
  const std::string accepted = fmt::format("a whole number {}..{}", lo, hi);
  if (!get_int(t, key, v, accepted)) return;
  // Compared as 64 bits before the cast. Cast first, 4294967297 would turn into 1 and pass as a
  // valid setting.
  if (v >= lo && v <= hi) {
    out = static_cast<int>(v);
    flag = true;
  } else {
    // get_int has just returned true for this key, so find cannot give null here.
    name_ignored(key, *find(t, key), accepted);
  }
}

// An empty text is a success here; callers that cannot use one, such as get_nonempty, test for it
// themselves.
bool get_str(const toml::value& t, const char* key, std::string& out, const std::string& accepted = "a text") {
  const toml::value* v = find(t, key);
  if (v && !v->is_string()) name_ignored(key, *v, accepted);
  if (!v || !v->is_string()) return false;
  out = v->as_string().str;
  return true;
}

// An empty text counts as not set and gives no warning: player_name = "" leaves the field and its
// flag as they were.
void get_nonempty(const toml::value& t, const char* key, std::string& out, bool& flag) {
  std::string s;
  if (get_str(t, key, s) && !s.empty()) {
    out = s;
    flag = true;
  }
}

// The path is stored as written. read_user_settings later joins a relative one to the folder of
// the settings file.
void get_nonempty_path(const toml::value& t, const char* key, fs::path& out, bool& flag) {
  std::string s;
  if (get_str(t, key, s) && !s.empty()) {
    out = s;
    flag = true;
  }
}

// TOML keeps 1 and 1.0 as different types, so both are taken. The integer branch is needed for the
// file's own output: real() writes 1.0 as 1, which reads back as an integer.
bool get_number(const toml::value& t, const char* key, double& out) {
  const toml::value* v = find(t, key);
  if (!v) return false;
  if (v->is_integer()) {
    out = static_cast<double>(v->as_integer());
    return true;
  }
  if (v->is_floating()) {
    out = v->as_floating();
    return true;
  }
  name_ignored(key, *v, "a number");
  return false;
}

// One accepted spelling and the code it stands for. Two spellings may share a code, as "off" and
// "immediate" do for vsync.
struct Word {
  const char* text;
  int code;
};

// Joins the accepted words for a warning. With nearest, bilinear and xbr, N is 3: the first gets
// no separator, the second a comma, and the last, where i + 1 == N, the word or, which gives
// "nearest", "bilinear" or "xbr".
template <size_t N>
std::string word_list(const Word (&words)[N]) {
  std::string list;
  for (size_t i = 0; i < N; ++i) list += fmt::format("{}\"{}\"", i == 0 ? "" : i + 1 == N ? " or " : ", ", words[i].text);
  return list;
}

// Matches the text exactly, case included: "OpenGL" is not "opengl" and is reported as ignored.
// The same table serves for matching and for the warning, so the two cannot drift apart.
template <size_t N>
void get_word(const toml::value& t, const char* key, const Word (&words)[N], int& out, bool& flag) {
  std::string s;
  if (!get_str(t, key, s, word_list(words))) return;
  for (const Word& w : words)
    if (s == w.text) {
      out = w.code;
      flag = true;
      return;
    }
  name_ignored(key, *find(t, key), word_list(words));
}

// Takes a plain line count or a text. The integers 1 and -1 are refused on purpose of the range:
// they are the internal codes for native and display, which a file can give only by name through
// parse_resolution_text.
void get_resolution(const toml::value& t, const char* key, int& out, bool& flag) {
  const toml::value* v = find(t, key);
  if (!v) return;
  int32_t lines;
  if (v->is_integer() && v->as_integer() >= 2 && v->as_integer() <= 8640) {
    out = static_cast<int>(v->as_integer());
    flag = true;
  } else if (v->is_string() && parse_resolution_text(v->as_string().str, lines)) {
    out = lines;
    flag = true;
  } else {
    name_ignored(key, *v, "\"native\", \"720p\", \"1080p\", \"1440p\", \"4k\", \"5k\", \"8k\", \"display\" or a line count "
            "2..8640");
  }
}

// Nearest allowed value; a tie goes to the smaller one; outside the list's span, its ends.
template <size_t N>
int snap(int64_t v, const int (&allowed)[N]) {
  // Besides giving the ends of the list, these two returns bound v before the subtraction below,
  // which would overflow for a value near INT64_MIN. The list must be in ascending order.
  if (v <= allowed[0]) return allowed[0];
  if (v >= allowed[N - 1]) return allowed[N - 1];
  int best = allowed[0];
  int64_t best_d = INT64_MAX;
  for (int a : allowed) {
    int64_t d = v > a ? v - a : a - v;
    // The strict comparison is what sends a tie to the smaller value. For 75 in {50, 100, 150,
    // 200}, 50 sets the distance to 25, and 100, also 25 away, does not replace it.
    if (d < best_d) {
      best = a;
      best_d = d;
    }
  }
  return best;
}

// Finds a top-level table and makes it the current one for warnings and key listing. A known name
// holding something other than a table is treated like a missing table, without a warning;
// merge_keys relies on this when it replaces such a value. `name` is kept as a pointer, so it must
// outlive the reading of the table.
const toml::value* table(const toml::value& root, const char* name) {
  // Cleared before the lookup, or the table's own name would be listed as a key of the table read
  // before it.
  t_key_table = nullptr;
  const toml::value* v = find(root, name);
  if (!v || !v->is_table()) return nullptr;
  t_key_table = name;
  return v;
}

// The keys are read independently, so one bad value does not stop the rest. The codes in the word
// tables must agree with the names render_keys writes; if they differ, a save followed by a read
// changes the setting.
void read_video(UserSettings& s, const toml::value& t) {
  static const Word renderers[] = {{"software", 0}, {"opengl", 1}, {"vulkan", 2}};
  get_word(t, "renderer", renderers, s.renderer, s.renderer_set);
  get_int_range(t, "supersampling", 1, 32, s.supersampling, s.supersampling_set);
  get_resolution(t, "internal_resolution", s.internal_resolution, s.internal_resolution_set);
  get_bool(t, "dynamic_resolution", s.dynamic_resolution, s.dynamic_resolution_set);
  get_resolution(t, "dynamic_resolution_min", s.dynamic_resolution_min, s.dynamic_resolution_min_set);
  get_int_range(t, "window_width", 640, 7680, s.window_width, s.window_width_set);
  get_bool(t, "antialiasing", s.antialiasing, s.antialiasing_set);
  // The codes skip 2, which is why render_keys tests for 3 and 0 here instead of using the code as
  // an array index.
  static const Word tf[] = {{"nearest", 0}, {"bilinear", 1}, {"xbr", 3}};
  get_word(t, "texture_filtering", tf, s.texture_filtering, s.texture_filtering_set);
  static const Word fmv[] = {{"nearest", 0}, {"bilinear", 1}, {"sharp", 2}, {"bicubic", 3}};
  get_word(t, "fmv_filter", fmv, s.fmv_filter, s.fmv_filter_set);
  get_bool(t, "geometry_correction", s.geometry_correction, s.geometry_correction_set);
  get_bool(t, "perspective_texturing", s.perspective_texturing, s.perspective_texturing_set);
  static const Word crt[] = {{"raw", 0}, {"crt", 1}, {"composite", 2}, {"trinitron", 3}};
  get_word(t, "crt_filter", crt, s.crt_filter, s.crt_filter_set);
  get_bool(t, "scanlines", s.scanlines, s.scanlines_set);
  double d;
  if (get_number(t, "scanline_strength", d)) {
    // Clamped rather than refused: 1.7 becomes 1 and -3 becomes 0. The negated test also catches
    // nan, a valid TOML float for which each ordered comparison is false, and turns it into 0.
    s.scanline_strength = !(d >= 0.0) ? 0.0 : (d > 1.0 ? 1.0 : d);
    s.scanline_strength_set = true;
  }
  if (get_number(t, "fov_scale", d)) {
    s.fov_scale = d;
    s.fov_scale_set = true;
  }
  get_bool(t, "auto_skip_fmv", s.auto_skip_fmv, s.auto_skip_fmv_set);
  get_bool(t, "turbo_loads", s.turbo_loads, s.turbo_loads_set);
  get_bool(t, "fast_boot", s.fast_boot, s.fast_boot_set);
  get_bool(t, "bios_hle", s.bios_hle, s.bios_hle_set);
  if (const toml::value* v = find(t, "fullscreen")) {
    // -1 marks a value of an unusable type. It fails the range test at the end, so a text such as
    // "yes" is reported there without the field or its flag being touched.
    int64_t fs_mode = -1;
    if (v->is_integer()) fs_mode = v->as_integer();
    if (v->is_boolean()) fs_mode = v->as_boolean() ? 1 : 0;
    if (v->is_integer() || v->is_boolean()) {
      // A number outside 0..2 still sets the key, to 0, and is reported as well: 5 gives
      // fullscreen 0 with the flag raised. This differs from get_int_range, which leaves the flag
      // alone.
      s.fullscreen = (fs_mode >= 0 && fs_mode <= 2) ? static_cast<int>(fs_mode) : 0;
      s.fullscreen_set = true;
    }
    if (fs_mode < 0 || fs_mode > 2) name_ignored("fullscreen", *v, "0, 1, 2, true or false");
  }
  get_bool(t, "low_latency_input", s.low_latency_input, s.low_latency_input_set);
  get_bool(t, "render_thread", s.render_thread, s.render_thread_set);
  get_bool(t, "present_thread", s.present_thread, s.present_thread_set);
  get_bool(t, "frame_generation", s.frame_generation, s.frame_generation_set);
  // Four codes with six spellings. render_keys writes only "immediate" and "on" for 0 and 1, so a
  // file holding "off" has that line replaced by "immediate" on the next save.
  static const Word vs[] = {{"off", 0}, {"immediate", 0}, {"on", 1}, {"vsync", 1}, {"adaptive", -1}, {"vrr", 2}};
  get_word(t, "vsync", vs, s.vsync, s.vsync_set);
  get_bool(t, "frame_interpolation", s.frame_interpolation, s.frame_interpolation_set);
  int64_t i;
  const char* fps = "0 (the display's rate) or 90 and above";
  if (get_int(t, "frame_interpolation_fps", i, fps)) {
    // 0 is a setting of its own, not a missing value. Rates from 1 to 89 are refused, so 60 leaves
    // the default; the upper bound keeps the cast to int from losing bits.
    if (i == 0 || (i >= 90 && i <= INT32_MAX)) {
      s.frame_interpolation_fps = static_cast<int>(i);
      s.frame_interpolation_fps_set = true;
    } else {
      name_ignored("frame_interpolation_fps", *find(t, "frame_interpolation_fps"), fps);
    }
  }
  get_nonempty(t, "quality_preset", s.quality_preset, s.quality_preset_set);
  get_nonempty(t, "quality_base", s.quality_base, s.quality_base_set);
  get_nonempty(t, "quality_hardware", s.quality_hardware, s.quality_hardware_set);
  get_nonempty(t, "quality_detected", s.quality_detected, s.quality_detected_set);
  std::string text;
  int32_t num, den;
  if (get_str(t, "aspect_ratio", text, "\"W:H\" between 4:3 and 32:9")) {
    // num and den have no value until the parser succeeds, so they are copied only inside this
    // branch, and the pair shares one flag.
    if (parse_aspect_ratio(text, num, den)) {
      s.aspect_num = num;
      s.aspect_den = den;
      s.aspect_set = true;
    } else {
      name_ignored("aspect_ratio", *find(t, "aspect_ratio"), "\"W:H\" between 4:3 and 32:9");
    }
  }
  get_bool(t, "adaptive_view", s.adaptive_view, s.adaptive_view_set);
  get_bool(t, "rewind", s.rewind, s.rewind_set);
  // A wrong amount is moved to the nearest step without a warning: 120 becomes 100, being 20 away
  // from it and 30 from 150, and 1000 becomes 200.
  if (get_int(t, "rewind_depth", i)) {
    static const int depths[] = {50, 100, 150, 200};
    s.rewind_depth = snap(i, depths);
    s.rewind_depth_set = true;
  }
  if (get_int(t, "rewind_interval", i)) {
    // 30, the launcher's sparsest choice, is kept as it stands; the rewind ring snaps it itself.
    static const int intervals[] = {1, 4, 8, 12, 15};
    // Without the exception snap would turn 30 into 15, the end of the list. Other values above 15
    // do become 15.
    s.rewind_interval = i == 30 ? 30 : snap(i, intervals);
    s.rewind_interval_set = true;
  }
}

// Like get_int_range, but for an unsigned field. The range test comes before the cast, since a
// negative number would otherwise become a large button code.
void read_pad_code(const toml::value& t, const char* key, uint32_t& out, bool& flag) {
  int64_t v;
  if (!get_int(t, key, v, "a button code 0..2098151")) return;
  if (v >= 0 && v <= 2098151) {
    out = static_cast<uint32_t>(v);
    flag = true;
  } else {
    name_ignored(key, *find(t, key), "a button code 0..2098151");
  }
}

// Reads five pads and then the shared keys. Two orders matter: the mode key is read after the
// analog key so that it wins, and the shared dead zone is spread only after the pads' own values
// are known.
void read_controller(UserSettings& s, const toml::value& t) {
  for (int p = 0; p < 5; ++p) {
    std::string key = fmt::format("p{}_device", p + 1);
    get_nonempty(t, key.c_str(), s.pad_device[p], s.pad_device_set[p]);
    bool analog;
    // A local flag, so that a missing or mistyped pN_analog leaves pad_mode alone. A valid true
    // maps to mode 1 and false to mode 2.
    bool analog_set = false;
    key = fmt::format("p{}_analog", p + 1);
    get_bool(t, key.c_str(), analog, analog_set);
    if (analog_set) {
      s.pad_mode[p] = analog ? 1 : 2;
      s.pad_mode_set[p] = true;
    }
    std::string mode;
    key = fmt::format("p{}_mode", p + 1);
    if (get_str(t, key.c_str(), mode)) {
      // When both keys are present this overwrites what pN_analog set. A text that names no known
      // mode still sets the pad, to the fallback 1, analog.
      s.pad_mode[p] = pad_mode_from_name(mode, 1);
      s.pad_mode_set[p] = true;
    }
    key = fmt::format("p{}_deadzone", p + 1);
    get_int_range(t, key.c_str(), 0, 32767, s.pad_deadzone[p], s.pad_deadzone_set[p]);
  }
  get_bool(t, "multitap", s.multitap, s.multitap_set);
  get_bool(t, "multitap_analog", s.multitap_analog, s.multitap_analog_set);
  get_bool(t, "jogcon_force_feedback", s.jogcon_force_feedback, s.jogcon_force_feedback_set);
  get_int_range(t, "deadzone", 0, 32767, s.deadzone, s.deadzone_set);
  // Pads without a value of their own take the shared one. With deadzone = 8000 and p2_deadzone =
  // 4000, pad 2 keeps 4000 and pads 1, 3, 4 and 5 get 8000. Their flags are raised too, so a later
  // save writes a line for each of them.
  if (s.deadzone_set)
    for (int p = 0; p < 5; ++p)
      if (!s.pad_deadzone_set[p]) {
        s.pad_deadzone[p] = s.deadzone;
        s.pad_deadzone_set[p] = true;
      }
}

// Splits at line feeds and removes a carriage return before one. A line feed at the end of the
// text opens no further line: "a\nb\n" gives two lines, while "a\n\n" gives "a" and an empty one.
// Line indexes therefore match the parser's line numbers minus one.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string l = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(std::move(l));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

// The key a line of the file sets ("[table] key"), or the table it opens; empty for neither.
std::string key_of_line(const std::vector<std::string>& lines, size_t index) {
  auto trim = [](std::string t) {
    const size_t a = t.find_first_not_of(" \t\r");
    if (a == std::string::npos) return std::string();
    const size_t b = t.find_last_not_of(" \t\r");
    return t.substr(a, b - a + 1);
  };
  // An error at the very end of a file can name the line after the last one split off. No key is
  // given for it.
  if (index >= lines.size()) return "";
  const std::string line = trim(lines[index]);
  if (line.empty() || line[0] == '#') return "";
  // The "table " prefix is a mark for place_text, which then leaves out the word key. A comment
  // after the closing bracket is cut off: [video] # x gives "table [video]".
  if (line[0] == '[') return "table " + line.substr(0, line.find(']') == std::string::npos ? line.size()
                                                                                             : line.find(']') + 1);
  const size_t eq = line.find('=');
  // Without an equals sign eq is npos and the whole trimmed line is taken as the key, which still
  // helps when the missing sign is the error.
  const std::string key = trim(line.substr(0, eq));
  if (key.empty()) return "";
  for (size_t i = index; i-- > 0;) {
    const std::string h = trim(lines[i]);
    if (!h.empty() && h[0] == '[') return h.substr(0, h.find(']') == std::string::npos ? h.size() : h.find(']') + 1) +
                                          " " + key;
  }
  return key;
}


std::string place_text(size_t line, size_t column, const std::string& key, const std::string& problem) {
  std::string out = fmt::format("line {}, column {}", line, column);
  if (!key.empty()) out += (key.rfind("table ", 0) == 0 ? ", " : ", key ") + key;
  return out + ": " + problem;
}

// A byte that is not UTF-8: its line, column and key.
std::string describe_utf8_error(const std::string& text, const std::string& message) {
  // The check's message starts with "byte " and the offset, so the number begins at character 5. A
  // message of another form gives offset 0.
  const size_t at = message.rfind("byte ", 0) == 0 ? std::strtoull(message.c_str() + 5, nullptr, 10) : 0;
  // Searches back for the line feed in front of the bad byte. Offset 0 is handled apart, because
  // at - 1 would wrap around.
  const size_t start = at == 0 ? 0 : text.rfind('\n', at - 1);
  // The offset comes from a check that is given the path, not this text, so it is limited to the
  // text's size before it is used to form an iterator.
  const size_t line = size_t(std::count(text.begin(), text.begin() + long(std::min(at, text.size())), '\n')) + 1;
  // Columns count bytes from 1. For a bad byte at offset 4 with the line feed at offset 2, the
  // line is 2 and the column 4 - 2 = 2; with no line feed before it, the column is the offset plus
  // 1.
  const size_t column = start == std::string::npos || at == 0 ? at + 1 : at - start;
  return place_text(line, column, key_of_line(split_lines(text), line - 1),
                    fmt::format("byte 0x{:02X} is not UTF-8 text, which TOML files must be",
                                at < text.size() ? unsigned(static_cast<unsigned char>(text[at])) : 0u));
}

// The TOML reader's message, "[error] toml::where: problem" then source lines "N | text" with a
// marker line "| ^~~" under the spot; the last marked line is where the file went wrong (for a
// key set twice, the second time).
std::string describe_toml_error(const std::string& text, const std::string& what) {
  // Scans the message as text to recover the position. If the message does not have the expected
  // form, the first line is still returned as the problem, without a position.
  const std::vector<std::string> msg = split_lines(what);
  std::string problem = msg.empty() ? what : msg[0];
  // Strips the reader's own prefixes: "[error] toml::f: bad value" becomes "bad value".
  if (problem.rfind("[error] ", 0) == 0) problem = problem.substr(8);
  if (problem.rfind("toml::", 0) == 0 && problem.find(": ") != std::string::npos)
    problem = problem.substr(problem.find(": ") + 2);
  while (!problem.empty() && (problem.back() == '.' || problem.back() == ' ')) problem.pop_back();
  size_t line = 0, column = 0;
  // Lines are examined in pairs, a numbered source line and the marker line under it, so the last
  // line can only serve as a marker.
  for (size_t i = 0; i + 1 < msg.size(); ++i) {
    const std::string& m = msg[i];
    const size_t bar = m.find(" | ");
    if (bar == std::string::npos || m.find_first_not_of(' ') == bar) continue;
    char* end = nullptr;
    const unsigned long n = std::strtoul(m.c_str(), &end, 10);
    // A line that does not begin with a number, such as a marker line, converts to 0 and is passed
    // over.
    if (n == 0 || end == m.c_str()) continue;
    const std::string& mark = msg[i + 1];
    const size_t mbar = mark.find('|');
    if (mbar == std::string::npos) continue;
    const size_t spot = mark.find_first_of("^~", mbar);
    if (spot == std::string::npos) continue;
    // Assigned again for each marked pair, so the last one in the message stays.
    line = n;
    // The source text starts two characters after the bar, past the bar and one blank, and that
    // place is column 1. With the bar at 3 and the marker at 9, the column is 9 - 5 + 1 = 5.
    column = spot - (mbar + 2) + 1;
    // The message also names the problem under the marker ("value defined twice").
    const size_t note = mark.find_first_not_of("^~- ", spot);
    if (note != std::string::npos && problem.empty()) problem = mark.substr(note);
  }
  // No marked line was found, as with an error thrown by the reader code itself; the problem
  // stands alone.
  if (line == 0) return problem;
  return place_text(line, column, key_of_line(split_lines(text), line - 1), problem);
}

// Lays a parsed document over `s`: keys that are absent or refused keep what `s` already holds. It
// also defines the key list, since reader_keys runs this same function, so a key read here is
// automatically one the writer owns. t_warnings points into `s` during the call and is cleared at
// the end.
void apply_document(UserSettings& s, const toml::value& root) {
  t_warnings = &s.warnings;
  if (const toml::value* t = table(root, "video")) read_video(s, *t);
  if (const toml::value* t = table(root, "audio")) {
    int64_t f;
    const char* rates = "32000, 32040, 44100 or 48000";
    if (get_int(*t, "frequency", f, rates)) {
      // Only these four rates are taken; another number is reported and ignored, not moved to the
      // nearest.
      if (f == 32000 || f == 32040 || f == 44100 || f == 48000) {
        s.frequency = static_cast<int>(f);
        s.frequency_set = true;
      } else {
        name_ignored("frequency", *find(*t, "frequency"), rates);
      }
    }
    get_bool(*t, "spu_hq", s.spu_hq, s.spu_hq_set);
    get_nonempty(*t, "output_device", s.output_device, s.output_device_set);
  }
  if (const toml::value* t = table(root, "hotkeys")) {
    read_pad_code(*t, "rewind_pad", s.rewind_pad, s.rewind_pad_set);
    read_pad_code(*t, "save_state_menu_pad", s.save_state_menu_pad, s.save_state_menu_pad_set);
    read_pad_code(*t, "fast_forward_pad", s.fast_forward_pad, s.fast_forward_pad_set);
    read_pad_code(*t, "fast_forward_toggle_pad", s.fast_forward_toggle_pad, s.fast_forward_toggle_pad_set);
  }
  if (const toml::value* t = table(root, "launcher")) {
    get_bool(*t, "skip_launcher", s.skip_launcher, s.skip_launcher_set);
    get_bool(*t, "developer_features", s.developer_features, s.developer_features_set);
  }
  if (const toml::value* t = table(root, "assist")) {
    get_bool(*t, "enabled", s.assist_enabled, s.assist_enabled_set);
    int64_t v;
    if (get_int(*t, "fast_forward_speed", v, "a whole number 2..16")) {
      if (v >= 2 && v <= 16) {
        s.fast_forward_speed = int32_t(v);
        s.fast_forward_speed_set = true;
      } else {
        name_ignored("fast_forward_speed", *find(*t, "fast_forward_speed"), "a whole number 2..16");
      }
    }
  }
  if (const toml::value* t = table(root, "netplay")) {
    get_nonempty(*t, "player_name", s.player_name, s.player_name_set);
    get_nonempty(*t, "lobby_url", s.lobby_url, s.lobby_url_set);
    get_nonempty(*t, "public_ip_echo", s.public_ip_echo, s.public_ip_echo_set);
  }
  if (const toml::value* t = table(root, "bios")) get_nonempty_path(*t, "path", s.bios_path, s.bios_path_set);
  if (const toml::value* t = table(root, "disc")) {
    get_nonempty_path(*t, "path", s.disc_path, s.disc_path_set);
    int64_t sel;
    // A number below 1 selects disc 1. One too large for an int is passed over before the cast,
    // with the field and flag unchanged.
    if (get_int(*t, "selected", sel) && sel <= INT32_MAX) {
      s.disc_selected = sel < 1 ? 1 : static_cast<int>(sel);
      s.disc_selected_set = true;
    }
  }
  if (const toml::value* t = table(root, "memcard")) {
    get_nonempty_path(*t, "dir", s.memcard_dir, s.memcard_dir_set);
    get_nonempty_path(*t, "card1", s.card1, s.card1_set);
    get_nonempty_path(*t, "card2", s.card2, s.card2_set);
    get_bool(*t, "enable1", s.enable1, s.enable1_set);
    get_bool(*t, "enable2", s.enable2, s.enable2_set);
  }
  if (const toml::value* t = table(root, "localization")) get_nonempty(*t, "language", s.language, s.language_set);
  if (const toml::value* t = table(root, "brindle_timing")) {
    std::string mode;
    if (get_str(*t, "mode", mode)) {
      // Lowered first, so "Custom" is accepted and stored as "custom". A word outside the list
      // leaves the mode unchanged.
      mode = cfg::lower_ascii(mode);
      for (const char* m : {"stock", "off", "medium", "permissive", "easy", "custom"})
        if (mode == m) {
          s.brindle_mode = mode;
          s.brindle_mode_set = true;
        }
    }
    get_int_range(*t, "extra_early", 0, 60, s.brindle_extra_early, s.brindle_extra_early_set);
    get_int_range(*t, "extra_late", 0, 60, s.brindle_extra_late, s.brindle_extra_late_set);
  }
  if (const toml::value* t = table(root, "controller")) read_controller(s, *t);
  t_warnings = nullptr;
}

// Every key the reader looks at, table by table, in its order: the one list of the file's keys.
// The writer owns exactly these lines of an existing file, so a key the reader knows is never
// left behind beside the writer's own line.
const std::vector<std::pair<std::string, std::string>>& reader_keys() {
  // Obtains the list by running the real reader over a document of empty tables while find()
  // records each key it is asked for. The function-local static makes this happen once, on first
  // use, and C++ guards the initialisation against concurrent callers.
  static const std::vector<std::pair<std::string, std::string>> keys = [] {
    std::vector<std::pair<std::string, std::string>> list;
    toml::value root = toml::table{};
    // table() returns null for a missing table, and its keys would then never be looked up. A
    // table newly read by apply_document has to be named here as well, or the writer will not know
    // its keys.
    for (const char* name : {"video", "audio", "hotkeys", "launcher", "assist", "netplay", "bios", "disc", "memcard",
                             "localization", "brindle_timing", "controller"})
      root.as_table()[name] = toml::table{};
    UserSettings ignored;
    t_key_list = &list;
    apply_document(ignored, root);
    // Recording has to stop before the list is returned; later reads on this thread would
    // otherwise append to an object that is gone.
    t_key_list = nullptr;
    t_key_table = nullptr;
    return list;
  }();
  return keys;
}

// ---------------------------------------------------------------------------------------------
// Writer helpers

// TOML basic string: backslash, quote and control characters escaped.
std::string quoted(const std::string& s) {
  // Used for texts that come from the user, such as paths and names. Without the escapes a
  // backslash or a quote in one of them could make the file unreadable.
  std::string out = "\"";
  // The unsigned type matters: as a signed char, a byte of a multi-byte UTF-8 character would be
  // negative, pass the test for values below 0x20 and be escaped. Here such bytes are copied as
  // they are.
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{:04X}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

const char* b(bool v) { return v ? "true" : "false"; }

// The shortest text that reads back as the same double (1.0 is written as 1, 0.5 as 0.5).
std::string real(double v) { return fmt::format("{}", v); }

// The reverse of get_resolution. `write` becomes false for a number the reader would refuse, such
// as 0, and the caller then treats the key as not set. Otherwise the names come first, and a plain
// line count is used only when no preset has that number.
std::string resolution_value(int lines, bool& write) {
  write = true;
  if (lines == 1) return "\"native\"";
  if (lines == -1) return "\"display\"";
  for (const ResolutionPreset& p : resolution_presets)
    if (p.lines == lines) return fmt::format("\"{}\"", p.key);
  if (lines >= 2 && lines <= 8640) return std::to_string(lines);
  write = false;
  return {};
}

// One key of the file as the record renders it: its table, its key, and the whole line (key,
// padding, "=", value) when the record sets it. Every key the reader knows appears here, set or not,
// in the file's layout order, so the writer also knows which lines of an existing file it owns.
struct KeyLine {
  // A string literal, so no ownership is involved. Entries of one table must stand next to each
  // other, because render_fresh and merge_keys walk the list in runs of equal names.
  const char* table;
  std::string key;
  // False still means that the writer owns the key: merge_keys then removes its line from an
  // existing file.
  bool set;
  std::string line;  // without the line feed
};

// Turns the record into the ordered list that both render_fresh and merge_keys work from, so a
// merged file and a fresh one get the same lines. `path` is needed only to make stored paths
// relative to the settings file.
std::vector<KeyLine> render_keys(const fs::path& path, const UserSettings& s) {
  std::vector<KeyLine> out;
  const char* table = "video";
  auto line = [&](bool set, const std::string& lhs, const std::string& value) {
    // The key is the left side up to the first blank or equals sign, so the padding that aligns
    // the values does not become part of it: "vsync             = " yields "vsync".
    size_t end = lhs.find_first_of(" =");
    out.push_back(KeyLine{table, lhs.substr(0, end), set, set ? lhs + value : std::string()});
  };
  // Writes nothing itself; it changes the table name that the following line() calls put into
  // their entries.
  auto header = [&](const char* name) { table = name; };

  static const char* const renderer_names[] = {"software", "opengl", "vulkan"};
  line(s.renderer_set, "renderer          = ",
       fmt::format("\"{}\"", (s.renderer >= 0 && s.renderer <= 2) ? renderer_names[s.renderer] : "software"));
  line(s.supersampling_set, "supersampling     = ", std::to_string(s.supersampling));
  bool w;
  std::string r = resolution_value(s.internal_resolution, w);
  // Set but not expressible counts as not set, so an unusable number never reaches the file.
  line(s.internal_resolution_set && w, "internal_resolution = ", r);
  line(s.dynamic_resolution_set, "dynamic_resolution = ", b(s.dynamic_resolution));
  r = resolution_value(s.dynamic_resolution_min, w);
  line(s.dynamic_resolution_min_set && w, "dynamic_resolution_min = ", r);
  line(s.window_width_set, "window_width      = ", std::to_string(s.window_width));
  line(s.antialiasing_set, "antialiasing      = ", b(s.antialiasing));
  // A chain instead of an array, as the codes are 0, 1 and 3; any code other than 3 or 0 is
  // written as bilinear.
  line(s.texture_filtering_set, "texture_filtering = ",
       s.texture_filtering == 3 ? "\"xbr\"" : (s.texture_filtering == 0 ? "\"nearest\"" : "\"bilinear\""));
  static const char* const fmv_names[] = {"\"nearest\"", "\"bilinear\"", "\"sharp\""};
  line(s.fmv_filter_set, "fmv_filter        = ",
       (s.fmv_filter >= 0 && s.fmv_filter <= 2) ? fmv_names[s.fmv_filter] : "\"bicubic\"");
  line(s.geometry_correction_set, "geometry_correction   = ", b(s.geometry_correction));
  line(s.perspective_texturing_set, "perspective_texturing = ", b(s.perspective_texturing));
  static const char* const crt_names[] = {"\"raw\"", "\"crt\"", "\"composite\"", "\"trinitron\""};
  line(s.crt_filter_set, "crt_filter        = ", (s.crt_filter >= 1 && s.crt_filter <= 3) ? crt_names[s.crt_filter] : "\"raw\"");
  line(s.scanlines_set, "scanlines         = ", b(s.scanlines));
  line(s.scanline_strength_set, "scanline_strength = ", real(s.scanline_strength));
  line(s.fov_scale_set, "fov_scale         = ", real(s.fov_scale));
  line(s.auto_skip_fmv_set, "auto_skip_fmv     = ", b(s.auto_skip_fmv));
  line(s.fast_boot_set, "fast_boot         = ", b(s.fast_boot));
  line(s.bios_hle_set, "bios_hle          = ", b(s.bios_hle));
  line(s.fullscreen_set, "fullscreen        = ", std::to_string(s.fullscreen));
  line(s.low_latency_input_set, "low_latency_input = ", b(s.low_latency_input));
  line(s.render_thread_set, "render_thread = ", b(s.render_thread));
  line(s.present_thread_set, "present_thread = ", b(s.present_thread));
  line(s.frame_generation_set, "frame_generation = ", b(s.frame_generation));
  // Tested in this order: 0, then negative for adaptive, then 2; what remains is written as "on".
  line(s.vsync_set, "vsync             = ",
       s.vsync == 0 ? "\"immediate\"" : (s.vsync < 0 ? "\"adaptive\"" : (s.vsync == 2 ? "\"vrr\"" : "\"on\"")));
  line(s.frame_interpolation_set, "frame_interpolation = ", b(s.frame_interpolation));
  line(s.frame_interpolation_fps_set, "frame_interpolation_fps = ", std::to_string(s.frame_interpolation_fps));
  line(s.quality_preset_set, "quality_preset    = ", quoted(s.quality_preset));
  line(s.quality_base_set, "quality_base      = ", quoted(s.quality_base));
  line(s.quality_hardware_set, "quality_hardware  = ", quoted(s.quality_hardware));
  line(s.quality_detected_set, "quality_detected  = ", quoted(s.quality_detected));
  line(s.aspect_set, "aspect_ratio      = ", fmt::format("\"{}:{}\"", s.aspect_num, s.aspect_den));
  line(s.adaptive_view_set, "adaptive_view     = ", b(s.adaptive_view));
  line(s.rewind_set, "rewind            = ", b(s.rewind));
  line(s.rewind_depth_set, "rewind_depth      = ", std::to_string(s.rewind_depth));
  line(s.rewind_interval_set, "rewind_interval   = ", std::to_string(s.rewind_interval));


  header("audio");
  line(s.frequency_set, "frequency = ", std::to_string(s.frequency));
  line(s.spu_hq_set, "spu_hq = ", b(s.spu_hq));
  // The reader ignores an empty text, so none is written. In an existing file the old line is
  // dropped instead, which is how the key gets cleared.
  line(s.output_device_set && !s.output_device.empty(), "output_device = ", quoted(s.output_device));

  header("hotkeys");
  line(s.rewind_pad_set, "rewind_pad = ", std::to_string(s.rewind_pad));
  line(s.save_state_menu_pad_set, "save_state_menu_pad = ", std::to_string(s.save_state_menu_pad));
  line(s.fast_forward_pad_set, "fast_forward_pad = ", std::to_string(s.fast_forward_pad));
  line(s.fast_forward_toggle_pad_set, "fast_forward_toggle_pad = ", std::to_string(s.fast_forward_toggle_pad));

  header("launcher");
  line(s.skip_launcher_set, "skip_launcher = ", b(s.skip_launcher));
  line(s.developer_features_set, "developer_features = ", b(s.developer_features));

  header("assist");
  line(s.assist_enabled_set, "enabled = ", b(s.assist_enabled));
  line(s.fast_forward_speed_set, "fast_forward_speed = ", std::to_string(s.fast_forward_speed));

  header("netplay");
  line(s.player_name_set && !s.player_name.empty(), "player_name = ", quoted(s.player_name));
  line(s.lobby_url_set && !s.lobby_url.empty(), "lobby_url = ", quoted(s.lobby_url));
  line(s.public_ip_echo_set && !s.public_ip_echo.empty(), "public_ip_echo = ", quoted(s.public_ip_echo));

  header("bios");
  // The key is also called path in the disc table, so a key is identified by its table and name
  // together. The stored path is shortened when it lies below the settings folder, and
  // read_user_settings joins it back.
  line(s.bios_path_set, "path = ", quoted(path_relative_to_settings(path, s.bios_path)));

  header("disc");
  line(s.disc_path_set, "path = ", quoted(path_relative_to_settings(path, s.disc_path)));
  line(s.disc_selected_set, "selected = ", std::to_string(s.disc_selected));

  header("memcard");
  line(s.memcard_dir_set, "dir     = ", quoted(path_relative_to_settings(path, s.memcard_dir)));
  line(s.card1_set, "card1   = ", quoted(path_relative_to_settings(path, s.card1)));
  line(s.card2_set, "card2   = ", quoted(path_relative_to_settings(path, s.card2)));
  line(s.enable1_set, "enable1 = ", b(s.enable1));
  line(s.enable2_set, "enable2 = ", b(s.enable2));

  header("controller");
  for (int p = 0; p < 5; ++p) {
    line(s.pad_device_set[p], fmt::format("p{}_device = ", p + 1), quoted(s.pad_device[p]));
    // The retired analog form is not written: a file with p1_analog = false is saved with p1_mode
    // = "digital", and the old line goes away through the loop at the end.
    line(s.pad_mode_set[p], fmt::format("p{}_mode   = ", p + 1), s.pad_mode[p] == 2 ? "\"digital\"" : "\"analog\"");
    line(s.pad_deadzone_set[p], fmt::format("p{}_deadzone = ", p + 1), std::to_string(s.pad_deadzone[p]));
  }
  line(s.multitap_set, "multitap  = ", b(s.multitap));
  line(s.multitap_analog_set, "multitap_analog = ", b(s.multitap_analog));
  line(s.jogcon_force_feedback_set, "jogcon_force_feedback = ", b(s.jogcon_force_feedback));
  // The shared dead zone is written as itself: writing player 1's value here would turn it
  // into every other player's dead zone on the next read.
  line(s.deadzone_set, "deadzone  = ", std::to_string(s.deadzone));

  header("localization");
  line(s.language_set, "language = ", quoted(s.language));

  header("brindle_timing");
  line(s.brindle_mode_set, "mode = ", quoted(s.brindle_mode));
  line(s.brindle_extra_early_set, "extra_early = ", std::to_string(s.brindle_extra_early));
  line(s.brindle_extra_late_set, "extra_late = ", std::to_string(s.brindle_extra_late));
  // Keys the reader takes but the record never writes (the retired turbo_loads, the analog keys
  // the mode key replaced): owned all the same, so a save drops them.
  for (const auto& [tname, key] : reader_keys()) {
    // out.size() stands for "table not seen". The scan moves `last` to the latest entry of the
    // key's table and stops early if the key is already there.
    size_t last = out.size();
    bool known = false;
    for (size_t i = 0; i < out.size() && !known; ++i) {
      if (tname != out[i].table) continue;
      known = out[i].key == key;
      last = i;
    }
    if (known) continue;
    const char* stable = last < out.size() ? out[last].table : nullptr;
    if (!stable) continue;  // every table of the reader has written keys
    // Inserted right behind the table's last entry rather than at the end, because a table must
    // stay one unbroken run. For turbo_loads this adds an entry with set false after the last
    // video key, so a save removes its line.
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(last) + 1, KeyLine{stable, key, false, std::string()});
  }
  return out;
}

// A fresh file: the header comment, then every table that has a set key ([video] and [audio]
// always), each set key in layout order.
std::string render_fresh(const std::vector<KeyLine>& keys) {
  std::string o =
      "# corvael user settings - written by the launcher. Safe to hand-edit.\n"
      "# Overrides the bundled game.toml; the command line overrides this file.\n";
  // Each round consumes one run of equal table names and so writes one header. If a table were
  // split into two runs, it would get two headers, which TOML does not allow.
  for (size_t i = 0; i < keys.size();) {
    const char* table = keys[i].table;
    std::string body;
    for (; i < keys.size() && std::strcmp(keys[i].table, table) == 0; ++i)
      if (keys[i].set) body += keys[i].line + "\n";
    const bool always = std::strcmp(table, "video") == 0 || std::strcmp(table, "audio") == 0;
    if (always || !body.empty()) o += std::string("\n[") + table + "]\n" + body;
  }
  return o;
}

// Looks at the first character that is not a blank or tab; a line without one gives false.
bool ltrim_starts(const std::string& line, char c) {
  size_t i = line.find_first_not_of(" \t");
  return i != std::string::npos && line[i] == c;
}

// A text match on the name between the brackets, with no blanks allowed inside them; what follows
// the closing bracket is not looked at. line_is_header is the more lenient test used for merging.
bool is_section_header(const std::string& line, const std::string& name) {
  if (!ltrim_starts(line, '[')) return false;
  size_t open = line.find('['), close = line.find(']');
  if (close == std::string::npos || close < open) return false;
  return close - open - 1 == name.size() && line.compare(open + 1, name.size(), name) == 0;
}

// ---------------------------------------------------------------------------------------------
// Writing into an existing file. The places of the keys come from the TOML parser (each value's
// line, column and length), never from matching the text, so padding, quoting and values that
// span several lines cannot make a key be missed and written a second time.


struct Span {
  size_t first = 0, count = 1;  // 0-based first line and number of lines
};

// Converts the parser's position, where line and column start at 1, into whole lines of the text.
// Two line feeds inside a value give a count of 3, so a list spread over three lines is handled as
// one unit. A position that does not fit the text returns false, and the caller gives up the
// merge.
bool value_span(const std::string& text, const std::vector<size_t>& line_starts, const toml::value& v, Span* out) {
  const toml::source_location loc = v.location();
  if (loc.line() < 1 || loc.line() > line_starts.size() || loc.column() < 1) return false;
  const size_t first = loc.line() - 1;
  const size_t begin = line_starts[first] + loc.column() - 1;
  const size_t end = begin + loc.region();
  if (end > text.size()) return false;
  out->first = first;
  out->count = 1 + static_cast<size_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(begin),
                                                  text.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
  return true;
}

size_t skip_blanks(const std::string& s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

// True when the line is "key = ..." for this key (bare or quoted), so the whole line is the key's.
bool line_holds_key(const std::string& line, const std::string& key) {
  // After the name only blanks and then an equals sign may follow, so a key does not match a
  // longer one that starts the same way: "multitap" fails on "multitap_analog = true" at the
  // underscore.
  size_t i = skip_blanks(line, 0);
  for (const std::string& form : {key, "\"" + key + "\"", "'" + key + "'"})
    if (line.compare(i, form.size(), form) == 0) {
      const size_t j = skip_blanks(line, i + form.size());
      if (j < line.size() && line[j] == '=') return true;
    }
  return false;
}

// True when the line is the header "[name]" itself (blanks and a comment allowed).
bool line_is_header(const std::string& line, const std::string& name) {
  // Blanks around the name are allowed, as in [ video ], but a second opening bracket is refused,
  // since that opens an entry of an array of tables.
  size_t i = skip_blanks(line, 0);
  if (i >= line.size() || line[i] != '[' || (i + 1 < line.size() && line[i + 1] == '[')) return false;
  i = skip_blanks(line, i + 1);
  if (line.compare(i, name.size(), name) != 0) return false;
  i = skip_blanks(line, i + name.size());
  if (i >= line.size() || line[i] != ']') return false;
  i = skip_blanks(line, i + 1);
  return i == line.size() || line[i] == '#';
}

// The value a rendered line gives, to tell whether the file already holds it.
bool same_value(const KeyLine& k, const toml::value& in_file) {
  // The rendered line is parsed by itself and compared as a value, not as text. A line that
  // differs only in spacing therefore counts as equal and keeps the form the user gave it.
  try {
    std::istringstream in(k.line + "\n");
    const toml::value doc = toml::parse(in, "rendered");
    return doc.at(k.key) == in_file;
  } catch (const std::exception&) {
    // Not comparable counts as different, so the caller replaces the line.
    return false;
  }
}

// Lays the record's keys into the parsed text: a key line the record owns is kept when it already
// holds the record's value, else replaced, or dropped when the record does not set the key; a set
// key the file lacks goes after its table's last key, a missing table at the end. Every other line
// (comments, blank lines, keys and tables the reader does not know) stays as it is. False when a
// known table is laid out in a form whose lines cannot be edited one by one (an inline table,
// dotted keys, a table named only by a sub-table's header).
bool merge_keys(const std::string& text, const toml::value& root, const std::vector<KeyLine>& keys, std::string* out) {
  std::vector<std::string> lines = split_lines(text);
  // Offset of each line in the untouched text. It cannot be summed from the lengths in `lines`,
  // because split_lines has already removed carriage returns.
  std::vector<size_t> starts;
  for (size_t i = 0, at = 0; i < lines.size(); ++i) {
    starts.push_back(at);
    const size_t nl = text.find('\n', at);
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  // Edits are only noted while the keys are walked: `drop` marks lines to leave out, `after` holds
  // new lines to follow a line, and `appended` holds new tables. Inserting or erasing at once
  // would shift the indexes that the parser's positions refer to.
  std::vector<char> drop(lines.size(), 0);
  std::vector<std::vector<std::string>> after(lines.size());
  std::string appended;
  // `from` is the number of lines at the start of the span to keep. 0 removes the value entirely;
  // 1 spares the first line, which has just been replaced.
  auto drop_span = [&](const Span& sp, size_t from) {
    for (size_t i = sp.first + from; i < sp.first + sp.count && i < lines.size(); ++i) drop[i] = 1;
  };
  const auto& top = root.as_table();
  for (size_t i = 0; i < keys.size();) {
    const char* name = keys[i].table;
    size_t end = i;
    while (end < keys.size() && std::strcmp(keys[end].table, name) == 0) ++end;
    auto found = top.find(name);
    const toml::value* table = found == top.end() ? nullptr : &found->second;
    Span sp;
    if (table && !table->is_table()) {
      // The reader ignores a known table name holding another kind of value; it gives way to the table.
      if (!value_span(text, starts, *table, &sp) || !line_holds_key(lines[sp.first], name)) return false;
      drop_span(sp, 0);
      // From here the table is treated as missing, so its set keys are added in a new table at the
      // end of the file.
      table = nullptr;
    }
    if (table) {
      if (!value_span(text, starts, *table, &sp) || !line_is_header(lines[sp.first], name)) return false;
      // Starts at the header line, so a table without keys gets its new lines directly below the
      // header.
      size_t last = sp.first;
      for (const auto& [key, v] : table->as_table()) {
        Span vs;
        if (!value_span(text, starts, v, &vs)) return false;
        // A sub-table starts at a header of its own further down. If it counted here, new keys
        // would be placed after that header and belong to the sub-table.
        const size_t b = skip_blanks(lines[vs.first], 0);
        if (b < lines[vs.first].size() && lines[vs.first][b] == '[') continue;  // a sub-table's header
        // The end of the value, not its start, so a new line cannot land in the middle of a list
        // that spans several lines.
        last = std::max(last, vs.first + vs.count - 1);
      }
      for (size_t k = i; k < end; ++k) {
        const KeyLine& e = keys[k];
        auto it = table->as_table().find(e.key);
        // Several new keys queued behind the same line keep the order of `keys`. An unset key that
        // the file lacks needs no work.
        if (it == table->as_table().end()) {
          if (e.set) after[last].push_back(e.line);
          continue;
        }
        Span vs;
        if (!value_span(text, starts, it->second, &vs) || !line_holds_key(lines[vs.first], e.key)) return false;
        if (!e.set) {
          drop_span(vs, 0);
        } else if (!same_value(e, it->second)) {
          // The new line takes the place of the first one, and the rest of the old value is
          // removed: of three lines, the second and third are dropped.
          lines[vs.first] = e.line;
          drop_span(vs, 1);
        }
      }
    } else {
      std::string body;
      for (size_t k = i; k < end; ++k)
        if (keys[k].set) body += keys[k].line + "\n";
      // A missing table gets a header only when at least one of its keys is set.
      if (!body.empty()) appended += std::string("\n[") + name + "]\n" + body;
    }
    i = end;
  }
  // Assembles the result in one pass. `out` is untouched until this point, so a false return
  // leaves it as the caller passed it.
  out->clear();
  for (size_t i = 0; i < lines.size(); ++i) {
    // The queued lines are written even when the line they follow is dropped, so new keys are not
    // lost when the last key of a table goes. Lines come out with a plain line feed, whatever
    // ending they had.
    if (!drop[i]) *out += lines[i] + "\n";
    for (const std::string& l : after[i]) *out += l + "\n";
  }
  *out += appended;
  return true;
}

}  // namespace

// -----------------------------------------------------------------------------------------------

UserSettings init_user_settings() { return UserSettings(); }

// Returns defaults when there is nothing to read, and defaults with parse_failed and parse_error
// when the file is there but broken. Callers that write afterwards must tell the two apart, as
// update_user_settings does.
UserSettings read_user_settings(const fs::path& path) {
  UserSettings s;
  if (path.empty()) return s;
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec || st.type() == fs::file_type::not_found || st.type() == fs::file_type::none) return s;
  toml::value root;
  std::string text;
  try {
    // A folder or an unreadable file is as broken as a syntax error.
    std::ifstream in(path, std::ios::binary);
    // The exception goes to the handler below. `text` is still empty then, so the message is
    // reported without a line or key.
    if (!in || fs::is_directory(st)) throw std::runtime_error("the file cannot be read");
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    // Checked before parsing, so that a wrongly encoded file is reported by byte, line and key
    // instead of by whatever the parser makes of it.
    const std::string utf8 = cfg::toml_file_utf8_error(path.string());
    if (!utf8.empty()) {
      s.parse_failed = true;
      s.parse_error = describe_utf8_error(text, utf8);
      return s;
    }
    // Parses the text already in memory, so the positions in an error message refer to the same
    // text that key_of_line searches.
    std::istringstream parse_in(text);
    root = toml::parse(parse_in, path.string());
  } catch (const std::exception& e) {
    s.parse_failed = true;
    s.parse_error = describe_toml_error(text, e.what());
    return s;
  }
  // Reached only after the whole document has parsed; a file with a syntax error contributes none
  // of its keys, not even those before the error.
  apply_document(s, root);
  // The writer stores paths below the file's folder relative to it: read them back from there,
  // whatever the working directory.
  const fs::path folder = path.parent_path();
  // With the settings in folder cfg, a stored cards/one becomes cfg/cards/one. Absolute and empty
  // paths stay as they are, and so does a relative one when the settings path has no folder part.
  for (fs::path* p : {&s.bios_path, &s.disc_path, &s.memcard_dir, &s.card1, &s.card2})
    if (!p->empty() && p->is_relative() && !folder.empty()) *p = (folder / *p).lexically_normal();
  return s;
}

// Prefers to edit the existing text, so comments and foreign keys survive, and uses the fixed
// layout when that fails. An empty `text` is the sign throughout that there is no merged result.
bool write_user_settings(const fs::path& path, const UserSettings& settings, std::string* error) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);  // failure shows in the write
  const std::vector<KeyLine> keys = render_keys(path, settings);
  std::string text;
  // An existing file that parses keeps its comments and the keys this reader does not know.
  if (fs::is_regular_file(path, ec) && cfg::toml_file_utf8_error(path.string()).empty()) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    const std::string old = ss.str();
    try {
      std::istringstream parse_in(old);
      const toml::value root = toml::parse(parse_in, path.string());
      // A file of nothing but blanks goes the fresh way too, which gives it the header comment.
      if (old.find_first_not_of(" \t\r\n") != std::string::npos && merge_keys(old, root, keys, &text)) {
        // The merged text must read back as the record does in the fixed layout.
        std::istringstream merged_in(text), fresh_in(render_fresh(keys));
        // Both texts are read back with the real reader and the resulting records compared. This
        // catches a merge that put a line where it takes on another meaning, before anything is
        // written.
        UserSettings merged, fresh;
        apply_document(merged, toml::parse(merged_in, path.string()));
        apply_document(fresh, toml::parse(fresh_in, path.string()));
        // Warnings describe how a text was read, not what the settings are, so they must not
        // decide the comparison.
        merged.warnings.clear();
        fresh.warnings.clear();
        if (!(merged == fresh)) text.clear();
      } else {
        text.clear();
      }
    } catch (const std::exception&) {
      text.clear();  // broken (the host keeps it aside first) or not mergeable: written afresh
    }
  }
  // Taken for a new, blank, broken or unmergeable file. The fixed layout carries over neither
  // comments nor unknown keys from an old file.
  if (text.empty()) text = render_fresh(keys);
  return atomic_write_file(path.string(), text.data(), text.size(), error);
}

// Reads, lets the caller change the record, and writes it back. A missing file is no obstacle: the
// change is applied to the defaults and the file is created.
bool update_user_settings(const fs::path& path, const std::function<void(UserSettings&)>& change, std::string* error) {
  UserSettings s = read_user_settings(path);
  // A broken file has been read as defaults. Writing now would replace the user's whole file with
  // those defaults plus one change, so the call stops before `change` runs.
  if (s.parse_failed) {
    if (error) *error = fmt::format("{} cannot be read as TOML; it was left as it is", path.string());
    return false;
  }
  change(s);
  return write_user_settings(path, s, error);
}

namespace {

// Sets keys of one section in a settings text, keeping every other line (see
// rewrite_controller_settings).
std::string set_section_keys(const std::string& text, const std::string& section,
                             const std::vector<std::pair<std::string, std::string>>& values) {
  // Works on lines without parsing, so an error elsewhere in the file does not stop it. The values
  // must already be TOML text, as they are inserted unchanged. Whether the text ended in a line
  // feed is remembered here and restored at the end.
  const bool final_nl = !text.empty() && text.back() == '\n';
  std::vector<std::string> lines;
  if (!text.empty()) {
    // The final line feed is cut off first, because this loop, unlike split_lines, would turn it
    // into an additional empty line.
    std::string body = final_nl ? text.substr(0, text.size() - 1) : text;
    size_t start = 0;
    while (true) {
      size_t nl = body.find('\n', start);
      std::string l = body.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      if (!l.empty() && l.back() == '\r') l.pop_back();
      lines.push_back(l);
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  // lines.size() means that the section was not found; otherwise this is the first header that
  // matches.
  size_t header = lines.size();
  for (size_t i = 0; i < lines.size(); ++i)
    if (is_section_header(lines[i], section)) {
      header = i;
      break;
    }
  std::string out;
  if (header == lines.size()) {
    // The existing text is kept byte for byte, with a line feed added only if its last line lacks
    // one, so that the new header starts on a line of its own.
    out = text;
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += "\n[" + section + "]\n";
    for (const auto& [key, value] : values) out += key + " = " + value + "\n";
    return out;
  }
  for (const auto& [key, value] : values) {
    const std::string new_line = key + " = " + value;
    // Worked out again for each key, since an insertion for the previous one moves the lines below
    // it. The section ends at the next line that starts with an opening bracket.
    size_t end = header + 1;
    while (end < lines.size() && !ltrim_starts(lines[end], '[')) ++end;
    bool replaced = false;
    for (size_t i = header + 1; i < end && !replaced; ++i) {
      if (ltrim_starts(lines[i], '#')) continue;
      // The writer pads keys ("multitap  = "): any blanks may stand between the key and "=".
      if (line_holds_key(lines[i], key)) {
        lines[i] = new_line;
        replaced = true;
      }
    }
    if (!replaced) {
      // The new line goes behind the last line that is not blank, which keeps the gap before the
      // next section. With the header at 4, keys at 5 and 6 and a blank at 7, it is inserted at 7
      // and the blank moves to 8.
      size_t at = header + 1;
      for (size_t i = header + 1; i < end; ++i)
        if (lines[i].find_first_not_of(" \t") != std::string::npos) at = i + 1;
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), new_line);
    }
  }
  // Line feeds are placed between lines only; the one at the end depends on the original text.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  if (final_nl) out += '\n';
  return out;
}

// The existing file's text; false when it exists but cannot be read.
bool read_existing_settings(const fs::path& path, std::string* text, std::string* error) {
  // A file that does not exist is a success with an empty text, so the caller goes on to create
  // it.
  text->clear();
  std::error_code ec;
  if (!fs::exists(path, ec)) return true;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  if (in) ss << in.rdbuf();
  // The input stream is tested, not `ss`: copying an empty file sets the fail state on `ss`,
  // although an empty file is valid input. Returning false here keeps the caller from replacing a
  // file it could not read.
  if (!in || in.bad() || fs::is_directory(path, ec)) {
    if (error) *error = fmt::format("cannot read {}; not rewritten, so the other settings in it are kept", path.string());
    return false;
  }
  *text = ss.str();
  return true;
}

}  // namespace

// Changes one boolean of the controller table and leaves the other settings alone. It does not go
// through UserSettings, so it neither adds nor drops any other key. `key` is written as given and
// has to be a valid bare TOML key.
bool rewrite_controller_settings(const fs::path& path, const char* key, bool value, std::string* error) {
  if (!key || !*key) {
    if (error) *error = "no key given";
    return false;
  }
  std::string text;
  if (!read_existing_settings(path, &text, error)) return false;
  const std::string out = set_section_keys(text, "controller", {{key, value ? "true" : "false"}});
  return atomic_write_file(path.string(), out.data(), out.size(), error);
}

// The result is for the file only: a path below the settings folder is shortened, others come back
// unchanged.
std::string path_relative_to_settings(const fs::path& settings_path, const fs::path& stored) {
  return make_path_relative(stored, settings_path.parent_path()).string();
}

// Returns the path unchanged whenever it cannot be expressed below `base`. With base /a/b, the
// path /a/b/c/x becomes c/x, while /a/d stays /a/d.
fs::path make_path_relative(const fs::path& path, const fs::path& base) {
  if (path.empty() || base.empty() || path.is_relative()) return path;
  std::error_code ec;
  // Both sides are brought to the same form, with symbolic links resolved, or the comparison of
  // their parts could miss a common folder. The weak variant accepts a path whose last parts do
  // not exist yet.
  fs::path b = fs::weakly_canonical(base, ec);
  if (ec) return path;
  fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return path;
  fs::path rel = p.lexically_relative(b);
  // An empty result means there is no relative form, for example with different roots. One that
  // starts with ".." lies outside the base, and the original path is kept for it.
  if (rel.empty() || rel.is_absolute() || (!rel.empty() && *rel.begin() == "..")) return path;
  return rel;
}

// These are keys of the video table, compared exactly, so renaming one in read_video and
// render_keys means renaming it here too.
bool is_quality_preset_key(const std::string& key) {
  static const char* const keys[] = {"fmv_filter", "antialiasing", "render_thread", "present_thread",
                                     "frame_generation", "texture_filtering", "dynamic_resolution",
                                     "geometry_correction", "frame_interpolation", "perspective_texturing",
                                     "dynamic_resolution_min", "frame_interpolation_fps"};
  for (const char* k : keys)
    if (key == k) return true;
  return false;
}

// ASCII case is ignored. Here "hybrid" counts as analog, while parse_pad_mode, used for the
// title's defaults, throws for it. Any other text, an empty one included, gives the fallback.
int pad_mode_from_name(const std::string& name, int fallback) {
  std::string s = cfg::lower_ascii(name);
  if (s == "analog" || s == "hybrid") return 1;
  if (s == "digital") return 2;
  return fallback;
}

// Any mode other than 2 is named analog, 0 included, which matches what render_keys writes.
const char* pad_mode_name(int mode) { return mode == 2 ? "digital" : "analog"; }

// Exposes the same list the writer uses. The reference stays valid for the life of the program,
// because the list is a function-local static.
const std::vector<std::pair<std::string, std::string>>& user_settings_keys() { return reader_keys(); }
