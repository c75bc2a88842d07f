// game.toml reader: the game table and executable probe, [netplay], [recompiler], data_shards,
// load_accel, then the widescreen tables, the runtime sections and the site lists.
#include "config/game_config.h"

#include <cstring>
#include <set>
#include <stdexcept>

#include "config/config_internal.h"
#include "core/exe_loader.h"

namespace fs = std::filesystem;

namespace {

// Builds one GameConfig from a game.toml file, or throws a runtime_error whose text names the
// file. The path is made absolute and the project root found first, because relative paths in the
// file resolve against that root. After a UTF-8 check and the parse, the section readers fill
// their parts of the struct in turn; the executable's text passes from the game table reader to
// the recompiler reader, which derives a default name from it. A key log is active during these
// reads, so the report of unknown keys has to follow the last reader.
[[noreturn]] void fail(const std::string& msg) { throw std::runtime_error(msg); }

// The error_code form keeps a failed status call from throwing. Only not_found and none count as
// absent, so a path that exists but cannot be examined, which has type unknown, counts as present.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  fs::file_status st = fs::status(p, ec);
  return st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

// Assembles the word byte by byte, so neither the host's byte order nor the alignment of p
// matters. The bytes 00 00 01 80 give 0x80010000. Four bytes must be readable at p.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Optional hexadecimal key: returns whether present.
bool opt_hex(const toml::value& t, const std::string& table, const std::string& key, const std::string& context,
             uint32_t& out) {
  // out keeps its old value when the key is absent, so what the caller put there serves as the
  // default. opt_str and opt_bool work the same way.
  if (!cfg::has(t, key, table)) return false;
  out = parse_hex_field(cfg::as_str(cfg::at(t, key, table), table, key), context);
  return true;
}

uint32_t req_hex(const toml::value& t, const std::string& table, const std::string& key, const std::string& context) {
  return parse_hex_field(cfg::as_str(cfg::at(t, key, table), table, key), context);
}

bool opt_str(const toml::value& t, const std::string& table, const std::string& key, std::string& out) {
  if (!cfg::has(t, key, table)) return false;
  out = cfg::as_str(cfg::at(t, key, table), table, key);
  return true;
}

bool opt_bool(const toml::value& t, const std::string& table, const std::string& key, bool& out) {
  if (!cfg::has(t, key, table)) return false;
  out = cfg::as_bool(cfg::at(t, key, table), table, key);
  return true;
}

std::vector<std::string> str_list(const toml::value& v, const std::string& table, const std::string& key) {
  std::vector<std::string> out;
  for (const toml::value& e : cfg::as_array(v, table, key)) out.push_back(cfg::as_str(e, table, key));
  return out;
}

// ---------------------------------------------------------------------------------------------
// The game table and the executable probe

void read_game_table(GameConfig& c, const toml::value& root, const std::string& path, std::string& exe_text) {
  // [game] is looked for first and wins when both tables are present.
  std::string tname;
  if (cfg::has(root, "game", ""))
    tname = "game";
  else if (cfg::has(root, "program", ""))
    tname = "program";
  else
    fail(fmt::format("{}: missing [game] (or [program]) block", path));
  const toml::value& g = root.as_table().at(tname);

  c.name = cfg::as_str(cfg::at(g, "name", tname), tname, "name");
  opt_str(g, tname, "id", c.id);
  opt_str(g, tname, "region", c.region);
  if (cfg::has(g, "players", tname)) c.players = cfg::int32_key(g, "players", tname);
  // The executable and its layout are needed only for native code ([recompiler]); a player's game
  // runs from its discs without them.
  const bool native = cfg::has(root, "recompiler", "");
  // The order of the terms matters: rom is looked up only when exe is absent, and the failure
  // needs both to be absent and native code to be asked for. A game without either key goes on
  // with an empty exe_text and no exe_path.
  if (!opt_str(g, tname, "exe", exe_text) && !opt_str(g, tname, "rom", exe_text) && native)
    fail(fmt::format("{}: [game] missing 'exe' or 'rom' field", path));
  if (!exe_text.empty()) c.exe_path = cfg::resolve_path(c.project_root, exe_text);

  uint32_t load = 0, entry = 0, text = 0, stack = 0;
  // The flags keep a key written as zero apart from a missing one; only a missing one may be
  // filled from the executable below.
  bool has_load = opt_hex(g, tname, "load_address", "game.load_address", load);
  bool has_entry = opt_hex(g, tname, "entry_pc", "game.entry_pc", entry);
  bool has_text = opt_hex(g, tname, "text_size", "game.text_size", text);
  bool has_stack = opt_hex(g, tname, "stack_base", "game.stack_base", stack);

  // discs wins over disc, which is looked up only without it. Both branches fill discs and
  // disc_lines in step, so the same index in each belongs to the same disc.
  if (cfg::has(g, "discs", tname)) {
    const toml::value& list = cfg::at(g, "discs", tname);
    for (const std::string& d : str_list(list, tname, "discs")) c.discs.push_back(cfg::resolve_path(c.project_root, d));
    for (const toml::value& e : cfg::as_array(list, tname, "discs")) c.disc_lines.push_back(int(e.location().line()));
  } else {
    std::string d;
    if (opt_str(g, tname, "disc", d)) {
      c.discs.push_back(cfg::resolve_path(c.project_root, d));
      c.disc_lines.push_back(int(cfg::at(g, "disc", tname).location().line()));
    }
  }
  if (cfg::has(g, "disc_serials", tname)) c.disc_serials = str_list(cfg::at(g, "disc_serials", tname), tname, "disc_serials");
  // The separate flag keeps a checksum of zero apart from an absent key.
  if (opt_hex(g, tname, "disc_crc", "game.disc_crc", c.disc_crc)) c.has_disc_crc = true;
  if (opt_str(g, tname, "disc_sha1", c.disc_sha1)) c.disc_sha1 = cfg::lower_ascii(c.disc_sha1);

  // Executable probe: the header words of a valid PS-X EXE stand in for missing layout keys.
  bool probed = false;
  uint32_t p_entry = 0, p_load = 0, p_text = 0, p_stack = 0;
  // The executable is opened only when a layout key is missing and its path is known. One that
  // does not load as valid is no error at this point: probed stays false, and the choices below
  // decide whether the missing key matters.
  if ((!has_load || !has_entry || !has_text || !has_stack) && !c.exe_path.empty()) {
    std::string message;
    ExeImage img = exe_load_file(c.exe_path.string(), message);
    if (img.valid) {
      probed = true;
      // Offsets in the PS-X EXE header: 0x10 is the start address, 0x18 the load address, 0x1C the
      // text size and 0x30 the stack base.
      p_entry = le32(img.header + 0x10);
      p_load = le32(img.header + 0x18);
      p_text = le32(img.header + 0x1C);
      // Rounds up to a multiple of 4096: 0x1801 becomes 0x2000, and 0x2000 stays as it is. A
      // text_size given in game.toml is not rounded.
      if (p_text % 4096u) p_text = (p_text + 4095u) & ~4095u;
      p_stack = le32(img.header + 0x30);
    }
  }
  // The file's own key comes first, then the header. With neither, the load stops only for native
  // code; otherwise the field keeps the value it had. text_size follows the same order.
  if (has_load)
    c.load_address = load;
  else if (probed)
    c.load_address = p_load;
  else if (native)
    fail("game.toml: missing 'load_address' in [game] and could not auto-detect from EXE header");
  // The last resort is the load address, so load_address has to be settled before this line.
  c.entry_pc = has_entry ? entry : (probed ? p_entry : c.load_address);
  if (has_text)
    c.text_size = text;
  else if (probed)
    c.text_size = p_text;
  else if (native)
    fail("game.toml: missing 'text_size' in [game] and could not auto-detect from EXE header");
  // A zero in the header counts as no stack address and gives 0x801FFFF0, while a stack_base
  // written in the file is taken even when it is zero.
  c.stack_base = has_stack ? stack : (probed && p_stack != 0 ? p_stack : 0x801FFFF0u);
}

// ---------------------------------------------------------------------------------------------
// [netplay]

void read_netplay(GameConfig& c, const toml::value& root) {
  if (!cfg::has(root, "netplay", "")) return;
  const std::string tn = "netplay";
  const toml::value& n = root.as_table().at(tn);
  opt_bool(n, tn, "content_negotiation", c.content_negotiation);
  opt_bool(n, tn, "require_cue", c.require_cue);
  if (cfg::has(n, "required_tracks", tn)) c.required_tracks = cfg::int32_key(n, "required_tracks", tn);
  // The flag keeps a required lead-out of 0 apart from no requirement.
  if (cfg::has(n, "required_leadout_lba", tn)) {
    c.required_leadout_lba = cfg::int32_key(n, "required_leadout_lba", tn);
    c.has_required_leadout_lba = true;
  }
  // This fingerprint and those of the list below are stored in lower case, so whatever is compared
  // with them as text must be lower case too.
  if (opt_str(n, tn, "required_disc_fp", c.required_disc_fp)) c.required_disc_fp = cfg::lower_ascii(c.required_disc_fp);
  if (cfg::has(n, "required_disc_fps", tn))
    for (const std::string& s : str_list(cfg::at(n, "required_disc_fps", tn), tn, "required_disc_fps"))
      c.required_disc_fps.push_back(cfg::lower_ascii(s));

  // 1. viewport
  if (opt_str(n, tn, "local_viewport", c.local_viewport)) {
    c.local_viewport = cfg::lower_ascii(c.local_viewport);
    // An empty text is accepted and counts as no viewport. The steps below test this field, so it
    // has to be read and checked before them.
    if (!c.local_viewport.empty() && c.local_viewport != "vertical_split")
      fail(fmt::format("[netplay] local_viewport must be \"vertical_split\", got '{}'", c.local_viewport));
  }
  // 2. aspect
  if (opt_str(n, tn, "local_viewport_aspect", c.local_viewport_aspect)) {
    std::string& a = c.local_viewport_aspect;
    a = cfg::lower_ascii(a);
    if (!a.empty() && a != "16:9" && a != "21:9" && a != "fixed" && a != "adaptive")
      fail(fmt::format("[netplay] local_viewport_aspect must be \"16:9\", \"21:9\", \"fixed\", or \"adaptive\", got '{}'", a));
    // An empty aspect asks for nothing and so needs no viewport.
    if (!a.empty() && c.local_viewport.empty()) fail("[netplay] local_viewport_aspect requires local_viewport");
  }
  // 3. width sites, converted only
  if (cfg::has(n, "local_viewport_width_sites", tn))
    c.local_viewport_width_sites = cfg::hex_list(cfg::at(n, "local_viewport_width_sites", tn),
                                                 "netplay.local_viewport_width_sites", tn, "local_viewport_width_sites");
  // 4. renderer
  if (opt_str(n, tn, "local_viewport_renderer", c.local_viewport_renderer)) {
    std::string& r = c.local_viewport_renderer;
    r = cfg::lower_ascii(r);
    // Unlike the viewport and the aspect, the renderer may not be empty once its key is present.
    if (r != "native_wide" && r != "projection")
      fail(fmt::format("[netplay] local_viewport_renderer must be \"native_wide\" or \"projection\", got '{}'", r));
    if (c.local_viewport.empty()) fail("[netplay] local_viewport_renderer requires local_viewport");
  }
  // 5. width-site rules
  if (!c.local_viewport_width_sites.empty()) {
    if (c.local_viewport_renderer != "projection") fail("[netplay] local_viewport_width_sites requires projection renderer");
    if (c.local_viewport_width_sites.size() > 16) fail("[netplay] local_viewport_width_sites supports at most 16 sites");
    std::set<uint32_t> seen;
    for (uint32_t site : c.local_viewport_width_sites) {
      // One mask makes two checks. Bits 0 and 1 refuse unaligned addresses such as 0x80012342, and
      // bits 23 to 28 refuse addresses outside the first 8 MiB of a segment, such as 0x1F801810.
      if (site & 0x1F800003u) fail("[netplay] local_viewport_width_sites requires aligned main RAM addresses");
      // 0x00012340 and 0x80012340 name the same word and therefore clash.
      if (!seen.insert(site & 0x1FFFFFFFu).second) fail("[netplay] duplicate local_viewport_width_sites address");
    }
  }
  // 6. state gate
  bool has_addr = cfg::has(n, "local_viewport_state_addr", tn);
  bool has_values = cfg::has(n, "local_viewport_state_values", tn);
  // Either key alone is refused here, so from this point has_addr speaks for both and the values
  // can be fetched as a required key.
  if (has_addr != has_values)
    fail("[netplay] local_viewport_state_addr and local_viewport_state_values must be set together");
  if (has_addr) {
    if (c.local_viewport.empty()) fail("[netplay] local_viewport_state_addr requires local_viewport");
    c.local_viewport_state_addr = req_hex(n, tn, "local_viewport_state_addr", "netplay.local_viewport_state_addr");
    c.local_viewport_state_values = cfg::hex_list(cfg::at(n, "local_viewport_state_values", tn),
                                                  "netplay.local_viewport_state_values", tn,
                                                  "local_viewport_state_values");
    if (c.local_viewport_state_values.empty()) fail("[netplay] local_viewport_state_values must not be empty");
  }
}

// ---------------------------------------------------------------------------------------------
// [recompiler], [video] offer_vulkan, data_shards, load_accel

std::vector<uint32_t> opt_hex_list(const toml::value& t, const std::string& table, const std::string& key) {
  // The empty list matters to callers that assign the result: an absent key clears the field.
  if (!cfg::has(t, key, table)) return {};
  return cfg::hex_list(cfg::at(t, key, table), table + "." + key, table, key);
}

void read_recompiler(GameConfig& c, const toml::value& root, const std::string& path, const std::string& exe_text) {
  const std::string tn = "recompiler";
  // Without the block the game asks for no ahead-of-time native code: its lists stay empty.
  static const toml::value kNoBlock = toml::table{};
  const bool present = cfg::has(root, tn, "");
  // Without the block the same lookups run against an empty table, so each optional key takes its
  // absent path. kNoBlock is static, so its address, which the key log stores, stays valid after
  // this function returns.
  const toml::value& r = present ? root.as_table().at(tn) : kNoBlock;
  if (present && !cfg::has(r, "seeds", tn)) fail(fmt::format("{}: [recompiler] missing 'seeds' field", path));
  if (present) c.seeds_path = cfg::resolve_path(c.project_root, cfg::as_str(cfg::at(r, "seeds", tn), tn, "seeds"));
  std::string s;
  if (opt_str(r, tn, "bios_thunks", s)) c.bios_thunks_path = cfg::resolve_path(c.project_root, s);
  if (opt_str(r, tn, "bios_config", s)) c.bios_config_path = cfg::resolve_path(c.project_root, s);
  // s may still hold a BIOS path from the lines above, and an absent out_dir leaves it unchanged,
  // so the default has to be set again here.
  s = "generated";
  opt_str(r, tn, "out_dir", s);
  c.out_dir = cfg::resolve_path(c.project_root, s);
  opt_bool(r, tn, "strict", c.strict);
  if (opt_str(r, tn, "discovery", c.discovery) && c.discovery != "whole-image" && c.discovery != "reachable")
    fail(fmt::format("{}: [recompiler].discovery must be 'whole-image' or 'reachable'", path));
  // An executable text of bin/MAIN.EXE gives the stem MAIN. Without an executable the text is
  // empty, and so is the stem.
  if (!opt_str(r, tn, "out_stem", c.out_stem)) c.out_stem = strip_exe_suffix(fs::path(exe_text).filename().string());

  if (cfg::has(r, "patch", tn)) {
    const std::string pt = "recompiler.patch";
    // Both sets span the whole array, so a patch is compared with all those before it. Ids are
    // compared as written, so upper and lower case differ.
    std::set<std::string> ids;
    std::set<uint32_t> phys;
    for (const toml::value& e : cfg::as_array(cfg::at(r, "patch", tn), tn, "patch")) {
      RecompilerPatch p;
      p.id = cfg::as_str(cfg::at(e, "id", pt), pt, "id");
      p.address = req_hex(e, pt, "address", "recompiler.patch.address");
      p.expected = req_hex(e, pt, "expected", "recompiler.patch.expected");
      p.replacement = req_hex(e, pt, "replacement", "recompiler.patch.replacement");
      opt_str(e, pt, "note", p.note);
      if (p.id.empty()) fail("recompiler.patch.id must not be empty");
      if (p.address % 4)
        fail(fmt::format("{}: recompiler patch '{}' address 0x{:08X} is not instruction-aligned", path, p.id, p.address));
      if (!ids.insert(p.id).second) fail(fmt::format("{}: duplicate [[recompiler.patch]] id '{}'", path, p.id));
      uint32_t ph = p.address & 0x1FFFFFFFu;
      if (!phys.insert(ph).second)
        fail(fmt::format("{}: duplicate [[recompiler.patch]] physical address 0x{:08X} (KUSEG/KSEG aliases are one site)",
                         path, ph));
      c.instruction_patches.push_back(std::move(p));
    }
  }

  // [video] offer_vulkan is also a GameConfig field (the launcher offers the back end from it).
  if (root.as_table().count("video")) {
    // Reads the tree directly instead of through cfg::has and cfg::at, so this lookup leaves no
    // trace in the key log, and a value of the wrong type is passed over here without an error.
    const toml::value& v = root.as_table().at("video");
    if (v.is_table() && v.as_table().count("offer_vulkan") && v.as_table().at("offer_vulkan").is_boolean())
      c.offer_vulkan = v.as_table().at("offer_vulkan").as_boolean();
  }

  if (cfg::has(root, "data_shards", "")) c.data_shard_funcs = opt_hex_list(root.as_table().at("data_shards"), "data_shards", "funcs");

  c.mod_instruction_sites = opt_hex_list(r, tn, "mod_instruction_sites");
  // The mask ignores bits 29 to 31, so 0xC0010000 would get through it; the comparison with
  // 0xBFFFFFFF is what refuses such an address.
  for (uint32_t site : c.mod_instruction_sites)
    if (site > 0xBFFFFFFFu || (site & 0x1F800003u)) fail("mod instruction site must be aligned main RAM");
  c.mod_function_entry_funcs = opt_hex_list(r, tn, "mod_function_entry_funcs");
  c.hot_funcs = opt_hex_list(r, tn, "hot_funcs");
  opt_bool(r, tn, "load_charge_batch", c.load_charge_batch);
  c.load_charge_batch_funcs = opt_hex_list(r, tn, "load_charge_batch_funcs");
  // Both lists have to be read before this line. A load_charge_batch_funcs written as an empty
  // array is treated like an absent one and also takes over hot_funcs.
  if (c.load_charge_batch && c.load_charge_batch_funcs.empty()) c.load_charge_batch_funcs = c.hot_funcs;
}

void read_load_accel(GameConfig& c, const toml::value& root, const std::string& path) {
  if (!cfg::has(root, "load_accel", "")) return;
  const toml::value& la = root.as_table().at("load_accel");
  if (!cfg::has(la, "vsync_query", "load_accel")) return;
  const std::string tn = "load_accel.vsync_query";
  const toml::value& v = la.as_table().at("vsync_query");
  static const char* const keys[5] = {"func", "counter_addr", "gpustat_ptr_addr", "timer1_ptr_addr", "timer1_cache_addr"};
  int present = 0;
  // Counts through all five keys without stopping early. 0 means that the query is not configured,
  // 5 that it is complete, and a number between is refused below.
  for (const char* k : keys) present += cfg::has(v, k, tn) ? 1 : 0;
  // The event_horizon keys are not looked up in this case.
  if (present == 0) return;
  if (present != 5)
    fail(fmt::format("{}: [load_accel.vsync_query] func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, and "
                     "timer1_cache_addr must be set together",
                     path));
  // fields and keys run in parallel. A change to the order of one needs the same change in the
  // other, or an address ends up in the wrong field.
  uint32_t* fields[5] = {&c.vsync_query_func, &c.vsync_query_counter_addr, &c.vsync_query_gpustat_ptr_addr,
                         &c.vsync_query_timer1_ptr_addr, &c.vsync_query_timer1_cache_addr};
  for (int i = 0; i < 5; ++i) *fields[i] = req_hex(v, tn, keys[i], tn + "." + keys[i]);
  c.event_horizon_sites = opt_hex_list(v, tn, "event_horizon_sites");
  c.event_horizon_extra_sites = opt_hex_list(v, tn, "event_horizon_extra_sites");
  opt_bool(v, tn, "event_horizon_any", c.event_horizon_any);
}

// abs_text is also an output. It is set before the first fail, so messages built here carry the
// same path that the wrapper looks for.
GameConfig read_game_config_unwrapped(const fs::path& path_in, std::string& abs_text) {
  GameConfig c;
  c.config_path = path_in.has_root_directory() ? path_in : fs::absolute(path_in);
  abs_text = c.config_path.string();
  // Has to come before the UTF-8 check, which returns an empty text for a file it cannot open and
  // so would not notice a missing one.
  if (!path_exists(c.config_path)) fail(fmt::format("game config not found: {}", abs_text));
  c.project_root = find_project_root(c.config_path);

  const std::string not_utf8 = cfg::toml_file_utf8_error(abs_text);
  if (!not_utf8.empty()) fail(fmt::format("TOML syntax error in {}: {}", abs_text, not_utf8));
  toml::value root;
  try {
    // Only syntax errors are reworded here. Other exceptions of the parser go on to
    // read_game_config, which adds the path.
    root = toml::parse(abs_text);
  } catch (const toml::syntax_error& e) {
    fail(fmt::format("TOML syntax error in {}: {}", abs_text, e.what()));
  }

  // Built after root has its final place, because the log stores the addresses of table nodes, and
  // before the first reader, because earlier lookups would go unnoted.
  cfg::KeyLog asked;
  std::string exe_text;
  read_game_table(c, root, abs_text, exe_text);
  read_netplay(c, root);
  read_recompiler(c, root, abs_text, exe_text);
  read_load_accel(c, root, abs_text);
  cfg::read_widescreen_tables(c, root, abs_text);
  read_game_config_sections(c.runtime, root, c.project_root);
  c.draw_distance_clamps = read_draw_distance_clamps(root, c.config_path);
  c.quality_presets = read_quality_presets(root, c.project_root, c.config_path);
  c.mod_immediate_sites = read_mod_immediate_sites(root, c.config_path);
  cfg::report_unknown_keys(root, asked, abs_text);
  cfg::check_player_count(c.players, root, abs_text);
  return c;
}

}  // namespace

GameConfig read_game_config(const fs::path& path) {
  // Worked out before the try block, so the handler has a path to name even when the inner
  // function throws before setting it.
  std::string abs_text = path.has_root_directory() ? path.string() : fs::absolute(path).string();
  try {
    return read_game_config_unwrapped(path, abs_text);
  } catch (const std::exception& e) {
    // Every message names the file: the texts that do not begin with it get it in front.
    std::string msg = e.what();
    // rfind from position 0 can match only at the start, which makes it a prefix test. The two
    // fixed openings are followed by the path, and adding it again would name the file twice.
    if (msg.rfind(abs_text, 0) == 0 || msg.rfind("game config not found: ", 0) == 0 ||
        msg.rfind("TOML syntax error in ", 0) == 0)
      throw std::runtime_error(msg);
    throw std::runtime_error(abs_text + ": " + msg);
  }
}

// Returns the nearest directory, from the file's own upwards, that holds one of the markers, or
// the file's own directory when none is found.
fs::path find_project_root(const fs::path& path) {
  fs::path abs = path.has_root_directory() ? path : fs::absolute(path);
  fs::path dir = abs.parent_path();
  const fs::path fallback = dir;
  // This marker is tried only in the starting directory, and it settles the answer before any
  // climb.
  if (path_exists(dir / "licenses" / "corvael-LICENSE")) return dir;
  // Looks at up to eight directories, the starting one included. For /a/b/game.toml these are
  // /a/b, /a and /; the parent of / is / itself, which ends the climb early.
  for (int i = 0; i < 8; ++i) {
    for (const char* marker : {".gitignore", ".git", "CMakeLists.txt"})
      if (path_exists(dir / marker)) return dir;
    fs::path parent = dir.parent_path();
    if (parent == dir) break;
    dir = parent;
  }
  return fallback;
}

std::string strip_exe_suffix(const std::string& text) {
  // Without this test the unsigned size() - 4 would wrap around for a short text.
  if (text.size() < 4) return text;
  // Only the copy of the last four characters is lowered, so the rest keeps its case: Main.EXE
  // gives Main. Other endings stay, and a text of just .bin gives an empty one.
  std::string tail = cfg::lower_ascii(text.substr(text.size() - 4));
  if (tail == ".bin" || tail == ".exe") return text.substr(0, text.size() - 4);
  return text;
}
