// input.ini, the mapping tables and the per-device evaluation of buttons and sticks.
#include "host/input_mapping.h"

#include <SDL3/SDL.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/atomic_file.h"
#include "host/data_paths.h"
#include "host/keybinds.h"
#include "host/pad_input.h"

// Fallback dead zone in raw axis units (0..32767), used by slots whose own dead zone is below 1.
// The deadzone key of input.ini replaces it.
int32_t global_deadzone = 3277;
// Output magnitude a stick starts from just past its dead zone; at 0 the ramp starts at the
// centre.
int32_t anti_deadzone = 0;
// Bit n stands for SDL button code n. device_pad_buttons hides these buttons from player 1 and
// from no other player.
uint32_t g_pad_reserved_buttons = 0;
// Keys are lower-cased GUID text, because section headers are lower-cased before they are stored.
// The lookup compares slot.guid exactly, so it has to be lower case too.
std::unordered_map<std::string, PadMappingTable> g_device_pad_mappings;

// Columns are button mask, input name, sources and the mask used when the pad is not analog. The
// order is load-bearing: kBuiltinSources is parallel to it, and gamepad_stick_bytes expects up,
// down, left, right of the left stick at 16..19 and of the right stick at 20..23. The ls_ rows
// carry d-pad bits in the last column, so the left stick doubles as the d-pad on a digital pad;
// the rs_ rows clear no button bit.
PadMappingTable g_default_pad_mapping = {{
    {0x0010, "up", {}, 0},           {0x0040, "down", {}, 0},       {0x0080, "left", {}, 0},
    {0x0020, "right", {}, 0},        {0x4000, "cross", {}, 0},      {0x2000, "circle", {}, 0},
    {0x8000, "square", {}, 0},       {0x1000, "triangle", {}, 0},   {0x0400, "l1", {}, 0},
    {0x0800, "r1", {}, 0},           {0x0100, "l2", {}, 0},         {0x0200, "r2", {}, 0},
    {0x0002, "l3", {}, 0},           {0x0004, "r3", {}, 0},         {0x0008, "start", {}, 0},
    {0x0001, "select", {}, 0},       {0, "ls_up", {}, 0x0010},      {0, "ls_down", {}, 0x0040},
    {0, "ls_left", {}, 0x0080},      {0, "ls_right", {}, 0x0020},   {0, "rs_up", {}, 0},
    {0, "rs_down", {}, 0},           {0, "rs_left", {}, 0},         {0, "rs_right", {}, 0},
}};

// Must describe the same mapping as kBuiltinSources and the same dead zone as global_deadzone. The
// run that writes this text plays with the built-in table, and the next run reads the file, so a
// difference would change the controls between the two.
const char kDefaultInputIni[] =
    "; Corvael input mapping. PSX buttons are active when any listed source is pressed.\n"
    "; Sources use SDL/Xbox names: a,b,x,y,back,start,leftshoulder,rightshoulder,\n"
    "; lefttrigger[/+],righttrigger[/+],leftstick,rightstick (stick clicks -> L3/R3),\n"
    "; dpup,dpdown,dpleft,dpright,leftx-/leftx+/lefty-/lefty+.\n"
    "; Axis capture may append +/\xE2\x88\x92; both forms are accepted. PSX slots are digital.\n"
    "; Optional per-device overrides: [mapping.<sdl-guid>].\n"
    "\n"
    "[controller]\n"
    "enabled = true\n"
    "device = 0\n"
    "deadzone = 3277\n"
    "\n"
    "[mapping]\n"
    "up = dpup\n"
    "down = dpdown\n"
    "left = dpleft\n"
    "right = dpright\n"
    "cross = a\n"
    "circle = b\n"
    "square = x\n"
    "triangle = y\n"
    "l1 = leftshoulder\n"
    "r1 = rightshoulder\n"
    "l2 = lefttrigger\n"
    "r2 = righttrigger\n"
    "l3 = leftstick\n"
    "r3 = rightstick\n"
    "start = start\n"
    "select = back\n"
    "ls_up = lefty-\n"
    "ls_down = lefty+\n"
    "ls_left = leftx-\n"
    "ls_right = leftx+\n"
    "rs_up = righty-\n"
    "rs_down = righty+\n"
    "rs_left = rightx-\n"
    "rs_right = rightx+\n";

namespace {

// Entry i belongs to g_default_pad_mapping.entry[i]; reorder both or neither.
const char* const kBuiltinSources[kPadMappingInputs] = {
    "dpup", "dpdown", "dpleft", "dpright", "a", "b", "x", "y", "leftshoulder", "rightshoulder", "lefttrigger",
    "righttrigger", "leftstick", "rightstick", "start", "back", "lefty-", "lefty+", "leftx-", "leftx+",
    "righty-", "righty+", "rightx-", "rightx+"};

std::string trim(const std::string& s) {
  // Half-open range: text that is all white space ends with a == b and gives an empty string. This
  // also drops the carriage return of CRLF files, which are opened in binary mode.
  size_t a = 0, b = s.size();
  while (a < b && std::isspace((unsigned char)s[a])) ++a;
  while (b > a && std::isspace((unsigned char)s[b - 1])) --b;
  return s.substr(a, b - a);
}

std::string lower(std::string s) {
  // The cast matters: tolower is undefined for negative values, which a plain char can hold for
  // UTF-8 bytes.
  for (char& c : s) c = (char)std::tolower((unsigned char)c);
  return s;
}

// Kinds 4 and 5 exist for the parser alone and are resolved to an axis direction in parse_token.
// Kinds 2 and 3 are copied unchanged into PadSource::kind, so they must stay equal to its axis
// constants.
struct NamedSource {
  const char* name;
  uint32_t kind;  // 1 button; 4 trigger (sign: negative only with "-"); 5 stick (needs a sign);
                  // 2/3 fixed axis direction
  uint32_t code;
};
constexpr uint32_t kTrigger = 4, kSignedAxis = 5;
// Codes are SDL_GamepadButton numbers for kind 1 and SDL_GamepadAxis numbers for the rest. SDL's Y
// axes grow downwards, which is why the "down" names are the positive direction.
const NamedSource kNamedSources[] = {
    {"a", 1, 0},           {"b", 1, 1},           {"x", 1, 2},           {"y", 1, 3},
    {"back", 1, 4},        {"view", 1, 4},        {"select", 1, 4},      {"guide", 1, 5},
    {"start", 1, 6},       {"menu", 1, 6},        {"leftstick", 1, 7},   {"rightstick", 1, 8},
    {"leftshoulder", 1, 9}, {"lb", 1, 9},         {"l1", 1, 9},          {"rightshoulder", 1, 10},
    {"rb", 1, 10},         {"r1", 1, 10},         {"dpup", 1, 11},       {"dpadup", 1, 11},
    {"dpdown", 1, 12},     {"dpaddown", 1, 12},   {"dpleft", 1, 13},     {"dpadleft", 1, 13},
    {"dpright", 1, 14},    {"dpadright", 1, 14},  {"lefttrigger", kTrigger, 4}, {"lt", kTrigger, 4},
    {"l2", kTrigger, 4},   {"righttrigger", kTrigger, 5}, {"rt", kTrigger, 5}, {"r2", kTrigger, 5},
    {"leftx", kSignedAxis, 0}, {"lefty", kSignedAxis, 1}, {"rightx", kSignedAxis, 2}, {"righty", kSignedAxis, 3},
    {"lsright", 2, 0},     {"lsleft", 3, 0},      {"lsdown", 2, 1},      {"lsup", 3, 1},
    {"rsright", 2, 2},     {"rsleft", 3, 2},      {"rsdown", 2, 3},      {"rsup", 3, 3},
};

// One source token (trimmed, lower-cased). False when it names nothing.
bool parse_token(std::string t, std::vector<PadSource>& out) {
  char sign = 0;
  // The Unicode minus sign (as a capture tool may write it) counts as "-".
  static const char kMinus[] = "\xE2\x88\x92";
  // The minus takes three bytes, so four is the shortest token with a name before it: "leftx" plus
  // this sign is 8 bytes and is cut back to 5.
  if (t.size() >= 4 && t.compare(t.size() - 3, 3, kMinus) == 0) {
    const unsigned char before = (unsigned char)t[t.size() - 4];
    if (std::isalnum(before) || before == '_') {
      sign = '-';
      t.resize(t.size() - 3);
    }
  }
  // At most one sign is removed, and it must follow a letter, digit or underscore. "leftx-"
  // becomes "leftx" with sign '-', while "leftx+-" stays whole and matches no table name.
  if (!sign && t.size() >= 2 && (t.back() == '+' || t.back() == '-')) {
    const unsigned char before = (unsigned char)t[t.size() - 2];
    if (std::isalnum(before) || before == '_') {
      sign = t.back();
      t.pop_back();
    }
  }
  for (const NamedSource& n : kNamedSources) {
    if (t != n.name) continue;
    switch (n.kind) {
      // A sign after a button name is accepted and has no effect: "a+" is the same as "a".
      case 1: out.push_back({kPadSourceButton, n.code}); return true;
      case kTrigger:
        out.push_back({sign == '-' ? kPadSourceAxisNegative : kPadSourceAxisPositive, n.code});
        return true;
      case kSignedAxis:
        // Returning here also keeps a bare "leftx" from reaching the SDL axis lookup below, which
        // would take it as the positive direction.
        if (!sign) return false;  // a stick axis needs its direction
        out.push_back({sign == '-' ? kPadSourceAxisNegative : kPadSourceAxisPositive, n.code});
        return true;
      default: out.push_back({n.kind, n.code}); return true;
    }
  }
  // Names outside the table may still be ones SDL knows, such as its paddle buttons.
  const SDL_GamepadButton b = SDL_GetGamepadButtonFromString(t.c_str());
  if (b != SDL_GAMEPAD_BUTTON_INVALID) {
    out.push_back({kPadSourceButton, (uint32_t)b});
    return true;
  }
  const SDL_GamepadAxis a = SDL_GetGamepadAxisFromString(t.c_str());
  if (a != SDL_GAMEPAD_AXIS_INVALID) {
    out.push_back({sign == '-' ? kPadSourceAxisNegative : kPadSourceAxisPositive, (uint32_t)a});
    return true;
  }
  return false;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void report(const std::string& path, int line, const char* what, const std::string& text) {
  std::fprintf(stderr, "corvael: %s:%d: %s: %s\n", path.c_str(), line, what, text.c_str());
}

// Reads input.ini line by line; every line that cannot be used is reported and skipped.
void read_input_ini(FILE* f, const std::string& path) {
  // Applied after the whole file is read, so [controller] may stand before or after the mapping
  // sections.
  bool enabled = true;
  std::string section;
  PadMappingTable* table = nullptr;  // the table key lines of this section change
  // False inside an unrecognised section: its header was reported once, and its key lines are then
  // dropped without a message each.
  bool known_section = false;
  std::string raw;
  int line_no = 0;
  int c;
  bool eof = false;
  while (!eof) {
    raw.clear();
    while ((c = std::fgetc(f)) != EOF && c != '\n') raw.push_back((char)c);
    eof = c == EOF;
    // A last line without a newline is still handled; this stops a file that ends in a newline
    // from counting an extra empty line.
    if (eof && raw.empty()) break;
    ++line_no;
    std::string line = raw;
    // Comments start at the first ; or # anywhere in the line, so no key or value can contain
    // either. Messages print raw, the line as it was written.
    const size_t cut = line.find_first_of(";#");
    if (cut != std::string::npos) line.resize(cut);
    line = trim(line);
    if (line.empty()) continue;
    if (line.front() == '[' && line.back() == ']') {
      section = lower(trim(line.substr(1, line.size() - 2)));
      table = nullptr;
      known_section = true;
      if (section == "mapping") {
        table = &g_default_pad_mapping;
      } else if (section.rfind("mapping.", 0) == 0 && section.size() > 8) {
        const std::string guid = section.substr(8);
        auto it = g_device_pad_mappings.find(guid);
        // A new device table starts as a copy of the default mapping as it stands at this line.
        // With "cross = b" in a [mapping] section above, the device inherits it; in one further
        // down, it does not. A repeated header for the same GUID goes on changing the existing
        // table.
        if (it == g_device_pad_mappings.end()) it = g_device_pad_mappings.emplace(guid, g_default_pad_mapping).first;
        table = &it->second;
      } else if (section != "controller" && section != "gamepads") {
        // [gamepads] is the launcher's list of remembered pads (guid = display name).
        known_section = false;
        report(path, line_no, "unknown section, its lines are ignored", raw);
      }
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      report(path, line_no, "not a key = value line, ignored", raw);
      continue;
    }
    const std::string key = lower(trim(line.substr(0, eq)));
    const std::string value = trim(line.substr(eq + 1));
    if (section == "controller") {
      if (key == "enabled") {
        const std::string v = lower(value);
        if (v == "1" || v == "true" || v == "yes" || v == "on") enabled = true;
        else if (v == "0" || v == "false" || v == "no" || v == "off") enabled = false;
        else report(path, line_no, "enabled must be true or false, line ignored", raw);
      } else if (key == "device") {
        // Read for the launcher's sake; the device slots decide which gamepad plays.
      } else if (key == "deadzone") {
        char* end = nullptr;
        // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would
        // reject a good number.
        errno = 0;
        const long n = std::strtol(value.c_str(), &end, 10);
        // The empty check is needed because *end is also the terminator when there are no digits
        // to read; *end itself catches trailing text such as "12abc".
        if (value.empty() || *end || errno == ERANGE) {
          report(path, line_no, "deadzone is not a whole number, line ignored", raw);
        } else {
          // Out-of-range numbers are clamped and not refused: -5 becomes 0 and 40000 becomes
          // 32767, a value at which stick_to_bytes keeps the stick centred.
          global_deadzone = (int32_t)(n < 0 ? 0 : n > 32767 ? 32767 : n);
        }
      } else {
        report(path, line_no, "unknown key, ignored", raw);
      }
      continue;
    }
    if (section == "gamepads") continue;
    if (!table) {
      if (known_section) report(path, line_no, "key outside a mapping section, ignored", raw);
      continue;
    }
    // The launcher keeps each pad's dead zone and name beside its mapping.
    if (table != &g_default_pad_mapping && (key == "deadzone" || key == "name_custom" || key == "name")) continue;
    const int input = pad_input_index(key);
    if (input < 0) {
      report(path, line_no, "unknown input, line ignored", raw);
      continue;
    }
    std::vector<std::string> unknown;
    // The list is replaced, not extended, so the last line for an input wins. "cross = a, foo"
    // leaves a and reports foo; an empty value or "none" unbinds the input.
    table->entry[input].sources = parse_pad_sources(value, &unknown);
    for (const std::string& u : unknown) report(path, line_no, ("unknown source \"" + u + "\" skipped").c_str(), raw);
  }
  // Disabling works by emptying every source list: device_pad_buttons then finds nothing pressed
  // on a gamepad, and gamepad_stick_bytes falls to its digital path and answers centre. Keyboard
  // slots do not use these tables.
  if (!enabled) {
    for (PadMappingEntry& e : g_default_pad_mapping.entry) e.sources.clear();
    for (auto& [guid, t] : g_device_pad_mappings)
      for (PadMappingEntry& e : t.entry) e.sources.clear();
  }
}

// A slot value of 0 or less means "not set", so a dead zone of 0 can come from global_deadzone but
// not from a slot.
int slot_threshold(const PadSlot& s) { return s.deadzone >= 1 ? s.deadzone : global_deadzone; }

// The comparison is strict: with a threshold of 3277 an axis at 3277 is not pressed and at 3278 it
// is. A kind that is neither button nor axis direction is never active.
bool source_active(SDL_Gamepad* pad, const PadSource& src, int threshold) {
  if (src.kind == kPadSourceButton) return SDL_GetGamepadButton(pad, (SDL_GamepadButton)src.code);
  const int v = SDL_GetGamepadAxis(pad, (SDL_GamepadAxis)src.code);
  return src.kind == kPadSourceAxisPositive ? v > threshold : src.kind == kPadSourceAxisNegative && v < -threshold;
}

bool entry_active(SDL_Gamepad* pad, const PadMappingEntry& e, int threshold) {
  for (const PadSource& s : e.sources)
    if (source_active(pad, s, threshold)) return true;
  return false;
}

// True when the list holds exactly this one axis direction; an extra source makes it false and
// sends the whole stick down the digital path.
bool single(const PadMappingEntry& e, uint32_t kind, uint32_t axis) {
  return e.sources.size() == 1 && e.sources[0].kind == kind && e.sources[0].code == axis;
}

// One stick: the radial fast path when its four directions are the plain axes, else the
// directions as digital presses.
void stick_bytes(SDL_Gamepad* pad, const PadMappingTable& t, int first, uint32_t ax, int threshold, uint8_t* out) {
  const PadMappingEntry& up = t.entry[first];
  const PadMappingEntry& down = t.entry[first + 1];
  const PadMappingEntry& left = t.entry[first + 2];
  const PadMappingEntry& right = t.entry[first + 3];
  // All four directions must be plain, because the radial conversion needs both axes together. Up
  // is the negative Y direction in SDL.
  if (single(up, kPadSourceAxisNegative, ax + 1) && single(down, kPadSourceAxisPositive, ax + 1) &&
      single(left, kPadSourceAxisNegative, ax) && single(right, kPadSourceAxisPositive, ax)) {
    stick_to_bytes(SDL_GetGamepadAxis(pad, (SDL_GamepadAxis)ax), SDL_GetGamepadAxis(pad, (SDL_GamepadAxis)(ax + 1)),
                   threshold, anti_deadzone, &out[0], &out[1]);
    return;
  }
  // 128 is the centre. Right and down are written last, so they win when opposite directions are
  // held together.
  out[0] = out[1] = 128;
  if (entry_active(pad, left, threshold)) out[0] = 0;
  if (entry_active(pad, right, threshold)) out[0] = 255;
  if (entry_active(pad, up, threshold)) out[1] = 0;
  if (entry_active(pad, down, threshold)) out[1] = 255;
}

}  // namespace

// The match is exact, so callers pass lower-case names. The index is valid for the device tables
// as well, since those are copies of the default one.
int pad_input_index(const std::string& name) {
  for (int i = 0; i < kPadMappingInputs; ++i)
    if (name == g_default_pad_mapping.entry[i].name) return i;
  return -1;
}

std::vector<PadSource> parse_pad_sources(const std::string& text, std::vector<std::string>* unknown) {
  std::vector<PadSource> out;
  size_t start = 0;
  // For "a,b" the tokens start at 0 and 2, then start becomes 4 and the loop ends. An empty piece,
  // as after a trailing comma, is skipped below.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string t = lower(trim(text.substr(start, comma - start)));
    start = comma + 1;
    // "none" contributes no source but does not cancel the others: "none,a" still binds a.
    if (t.empty() || t == "none" || t == "disabled") continue;
    if (!parse_token(t, out) && unknown) unknown->push_back(t);
  }
  return out;
}

// Replaces the input's sources. Unknown input names change nothing, and unknown tokens are dropped
// silently because no list is passed to collect them.
void set_default_pad_source(const char* name, const char* text) {
  if (!name || !text) return;
  const int i = pad_input_index(name);
  if (i >= 0) g_default_pad_mapping.entry[i].sources = parse_pad_sources(text);
}

std::string input_ini_path(const char* program_path) {
  return (resolve_data_path(program_path ? program_path : "") / "input.ini").lexically_normal().string();
}

void load_input_mapping(const char* program_path) {
  for (PadMappingEntry& e : g_default_pad_mapping.entry) e.sources.clear();
  // The built-in sources go in before the file is read, so inputs the file does not mention keep
  // them and device tables copied from the default start complete.
  for (int i = 0; i < kPadMappingInputs; ++i) set_default_pad_source(g_default_pad_mapping.entry[i].name, kBuiltinSources[i]);
  // This destroys the device tables, so a reference from pad_mapping_for_device must not be kept
  // across a reload.
  g_device_pad_mappings.clear();
  const std::string path = input_ini_path(program_path);
  if (exists(path)) {
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
      read_input_ini(f, path);
      if (std::ferror(f))
        std::fprintf(stderr, "corvael: cannot read %s: %s; the gamepad mapping may be incomplete\n", path.c_str(),
                     std::strerror(errno));
      std::fclose(f);
    } else {
      std::fprintf(stderr, "corvael: cannot read %s: %s; using the built-in gamepad mapping\n", path.c_str(),
                   std::strerror(errno));
    }
  } else {
    std::string error;
    // The -1 leaves the string's terminator out of the file. A failed write costs just the file:
    // the built-in mapping is already in place.
    if (!atomic_write_file(path, kDefaultInputIni, sizeof kDefaultInputIni - 1, &error))
      std::fprintf(stderr, "corvael: input.ini not written: %s\n", error.c_str());
  }
  load_program_keybinds(program_path);
}

const PadMappingTable& pad_mapping_for_device(const PadSlot& slot) {
  if (slot.guid[0]) {
    const auto it = g_device_pad_mappings.find(slot.guid);
    if (it != g_device_pad_mappings.end()) return it->second;
  }
  return g_default_pad_mapping;
}

// The result is active low: 0xFFFF is nothing pressed, and cross (0x4000) alone gives 0xBFFF. With
// analog false, the left stick pushed up clears 0x0010 and gives 0xFFEF.
int device_pad_buttons(const PadSlot& slot, int player, bool analog) {
  if (slot.kind == kPadSlotKeyboard) return keybinds_pad_buttons(host_keyboard_state(), player);
  // Loaded once, so every source in this call is read from the same handle even if the slot
  // changes meanwhile.
  SDL_Gamepad* pad = slot.pad.load(std::memory_order_relaxed);
  if (slot.kind != kPadSlotGamepad || !pad) return 0xFFFF;
  const PadMappingTable& t = pad_mapping_for_device(slot);
  const int threshold = slot_threshold(slot);
  const uint32_t reserved = player == 1 ? g_pad_reserved_buttons : 0;
  int result = 0xFFFF;
  for (const PadMappingEntry& e : t.entry) {
    for (const PadSource& s : e.sources) {
      if (s.kind == kPadSourceButton) {
        // Skips this source and not the entry, so another source of the same input can still press
        // it. The range test keeps the shift defined.
        if (s.code < 32 && (reserved >> s.code & 1)) continue;
      } else if (analog && s.code <= 3) {
        // This covers the stick axes wherever they are bound: "cross = leftx+" presses nothing in
        // analog mode. The triggers, axes 4 and 5, still count.
        continue;  // the sticks go to the stick bytes
      }
      if (!source_active(pad, s, threshold)) continue;
      result &= ~(analog ? e.mask : (e.mask | e.digital_mask));
      break;
    }
  }
  return result;
}

// Left X and Y go to out[0..1], right X and Y to out[2..3]. Without a pad the bytes are left as
// they were, so the caller must set them beforehand.
void gamepad_stick_bytes(const PadSlot& slot, uint8_t out[4]) {
  SDL_Gamepad* pad = slot.pad.load(std::memory_order_relaxed);
  if (!pad || !out) return;
  const PadMappingTable& t = pad_mapping_for_device(slot);
  const int threshold = slot_threshold(slot);
  stick_bytes(pad, t, 16, SDL_GAMEPAD_AXIS_LEFTX, threshold, &out[0]);
  stick_bytes(pad, t, 20, SDL_GAMEPAD_AXIS_RIGHTX, threshold, &out[2]);
}

// Merges the sticks of all connected gamepads, reading the axes directly with the global dead zone
// and no mapping table. For each stick the last pad off centre wins, so left and right may come
// from different pads. Bytes with no deflected stick are not written; the caller presets them.
void all_gamepads_stick_bytes(uint8_t out[4]) {
  int count = 0;
  SDL_JoystickID* ids = SDL_GetGamepads(&count);
  if (!ids) return;
  for (int i = 0; i < count; ++i) {
    SDL_Gamepad* pad = SDL_GetGamepadFromID(ids[i]);
    // SDL finds a pad by id only once it is opened, so a pad opened here is found directly on
    // later calls.
    if (!pad) pad = SDL_OpenGamepad(ids[i]);  // stays open
    if (!pad) continue;
    uint8_t l[2], r[2];
    stick_to_bytes(SDL_GetGamepadAxis(pad, SDL_GAMEPAD_AXIS_LEFTX), SDL_GetGamepadAxis(pad, SDL_GAMEPAD_AXIS_LEFTY),
                   global_deadzone, anti_deadzone, &l[0], &l[1]);
    stick_to_bytes(SDL_GetGamepadAxis(pad, SDL_GAMEPAD_AXIS_RIGHTX), SDL_GetGamepadAxis(pad, SDL_GAMEPAD_AXIS_RIGHTY),
                   global_deadzone, anti_deadzone, &r[0], &r[1]);
    if (l[0] != 128 || l[1] != 128) {
      out[0] = l[0];
      out[1] = l[1];
    }
    if (r[0] != 128 || r[1] != 128) {
      out[2] = r[0];
      out[3] = r[1];
    }
  }
  // The id array belongs to the caller; the gamepad handles do not depend on it.
  SDL_free(ids);
}

// Scales by the distance from the centre, not per axis, so the stick's direction is kept. With
// dead zone 3277 and anti 0, x = 16384, y = 0 gives t of about 0.444, a scaled value near 14563
// and byte 184. A full corner, x = y = 32767, gives 218 on both axes, because the length is capped
// at 32767.
void stick_to_bytes(int x, int y, int deadzone, int anti, uint8_t* out_x, uint8_t* out_y) {
  uint8_t bx = 128, by = 128;
  // At 32767 the divisor below would be zero; such a dead zone leaves both bytes at the centre.
  if (deadzone < 32767) {
    const double dz = deadzone < 0 ? 0.0 : double(deadzone);
    const double r = std::sqrt(double(x) * x + double(y) * y);
    if (r > dz && r > 0) {
      double t = (std::min(r, 32767.0) - dz) / (32767.0 - dz);
      t = t < 0 ? 0 : t > 1 ? 1 : t;
      const double a = anti < 0 ? 0.0 : anti > 32767 ? 32767.0 : double(anti);
      // Maps t from 0..1 to an output length from a to 32767, then divides by the real distance to
      // get one factor for both axes. With anti 8000, a stick barely past the dead zone already
      // has length 8000.
      const double k = ((32767.0 - a) * t + a) / r;
      auto to_byte = [k](int v) -> uint8_t {
        double s = std::round(double(v) * k);  // half away from zero
        if (s > 32767) s = 32767;
        if (s < -32768) return 0;
        // Shifts the signed range to 0..65535 and keeps the high byte: 0 gives 128, 32767 gives
        // 255.
        return (uint8_t)((int(s) + 32768) >> 8);
      };
      bx = to_byte(x);
      by = to_byte(y);
    }
  }
  if (out_x) *out_x = bx;
  if (out_y) *out_y = by;
}

namespace {
// Replacement key state, or null to use SDL's own.
const bool* s_keyboard_state;
}
const bool* host_keyboard_state() { return s_keyboard_state ? s_keyboard_state : SDL_GetKeyboardState(nullptr); }
// The array is borrowed, not copied: it must stay valid until another call replaces it, and it
// must be laid out like SDL's, indexed by scancode. Null returns to the live keyboard.
void host_set_keyboard_state(const bool* state) { s_keyboard_state = state; }
