// [widescreen] tables of game.toml: the top-level keys, widescreen.cull (culling sites with the
// instruction words they expect), widescreen.bg2d, widescreen.backdrop and widescreen.dome.
// Nothing here touches guest memory; the instruction words are checked so that a site table
// written for other code is refused at start-up rather than patching the wrong instruction.
#include <set>
#include <stdexcept>

#include "config/config_internal.h"
#include "config/game_config.h"

namespace {

// Turns the parsed widescreen tables into GameConfig fields. Control enters at
// read_widescreen_tables, which hands the top-level keys and the subtables that are present to
// their own readers, and these fetch values through the small req_, opt_ and loose_ helpers.
// Expected instruction words are split into MIPS fields and compared with the forms each table
// accepts. Every rule broken here ends in fail, which throws. Fields are stored as they are read,
// so after a throw the GameConfig holds whatever was stored before the bad entry.
[[noreturn]] void fail(const std::string& msg) { throw std::runtime_error(msg); }

// MIPS I-type / R-type fields.
constexpr uint32_t op_of(uint32_t w) { return w >> 26; }
// Example: 0x24020140 splits into opcode 9 (ADDIU), rs 0, rt 2 and immediate 0x140, so it loads
// 320 into register 2.
constexpr uint32_t rs_of(uint32_t w) { return (w >> 21) & 31; }
constexpr uint32_t rt_of(uint32_t w) { return (w >> 16) & 31; }
// The immediate is zero-extended, so a negative one shows up as a large number: 0xFFFF reads as
// 65535, not -1. The upper limits tested on it below therefore also turn away negative immediates.
constexpr uint32_t imm_of(uint32_t w) { return w & 0xFFFF; }
constexpr uint32_t funct_of(uint32_t w) { return w & 63; }
// Drops the segment bits, so 0x80012340 and 0xA0012340 both become 0x00012340. The duplicate
// checks use this to catch one instruction listed under two address aliases.
constexpr uint32_t phys(uint32_t a) { return a & 0x1FFFFFFFu; }

// Opcode 0 does not name an instruction by itself; the funct field in the low six bits then
// selects it, which is why SLT and SLTU have separate kFn constants.
constexpr uint32_t kOpSpecial = 0, kOpBne = 5, kOpAddi = 8, kOpAddiu = 9, kOpSlti = 10, kOpSltiu = 11, kOpOri = 13,
                   kOpLui = 15;
constexpr uint32_t kFnSlt = 42, kFnSltu = 43;

// The opcode must be tested along with funct, because in I-type words the low six bits belong to
// the immediate. The shift field is ignored here, unlike in the stricter SLT test for aspect-cone
// sites.
bool is_slt_r(uint32_t w) {
  return op_of(w) == kOpSpecial && (funct_of(w) == kFnSlt || funct_of(w) == kFnSltu);
}

// The value is fetched as a string, not as a TOML integer, and parsed under the dotted name
// "table.key".
uint32_t req_hex(const toml::value& t, const std::string& table, const std::string& key) {
  return parse_hex_field(cfg::as_str(cfg::at(t, key, table), table, key), table + "." + key);
}

// Leaves out untouched when the key is absent, so the default already in GameConfig survives. The
// return value tells absence apart from an explicit false.
bool opt_bool(const toml::value& t, const std::string& table, const std::string& key, bool& out) {
  if (!cfg::has(t, key, table)) return false;
  out = cfg::as_bool(cfg::at(t, key, table), table, key);
  return true;
}

// An absent key gives an empty list, not the old contents. Callers assign the result directly, so
// any earlier value of the field is replaced either way.
std::vector<uint32_t> opt_hex_list(const toml::value& t, const std::string& table, const std::string& key) {
  if (!cfg::has(t, key, table)) return {};
  return cfg::hex_list(cfg::at(t, key, table), table + "." + key, table, key);
}

// Null means the key is absent, while an empty array gives a non-null pointer. The caller does not
// own the array.
const toml::array* opt_array(const toml::value& t, const std::string& table, const std::string& key) {
  if (!cfg::has(t, key, table)) return nullptr;
  return &cfg::as_array(cfg::at(t, key, table), table, key);
}

// Optional integer whose wrong TOML type counts as absent.
bool loose_int(const toml::value& t, const std::string& table, const std::string& key, int64_t& out) {
  if (!cfg::has(t, key, table)) return false;
  const toml::value& v = t.as_table().at(key);
  // out is written only on success, so callers preset it with their default. For example,
  // queue_reserve = "8" is a string and leaves the preset 0 in place.
  if (!v.is_integer()) return false;
  out = v.as_integer();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Top-level [widescreen] keys

void read_widescreen_top(GameConfig& c, const toml::value& w, const std::string& path) {
  const std::string tn = "widescreen";
  c.sprite_tag_funcs = opt_hex_list(w, tn, "sprite_tag_funcs");
  bool has_anchor = cfg::has(w, "sprite_anchor_addr", tn);
  if (has_anchor) c.sprite_anchor_addr = req_hex(w, tn, "sprite_anchor_addr");
  // An anchor address of 0 counts as missing. The rule runs one way only: an anchor without any
  // tag functions is accepted.
  if (!c.sprite_tag_funcs.empty() && (!has_anchor || c.sprite_anchor_addr == 0))
    fail(fmt::format("{}: [widescreen] sprite_tag_funcs requires sprite_anchor_addr", path));
  opt_bool(w, tn, "hud_sprt_squash", c.hud_sprt_squash);
  opt_bool(w, tn, "auto_ui_squash", c.auto_ui_squash);
  if (cfg::has(w, "auto_ui_anchor", tn)) {
    const std::string& s = cfg::as_str(cfg::at(w, "auto_ui_anchor", tn), tn, "auto_ui_anchor");
    if (s != "in_place" && s != "edges")
      fail(fmt::format("{}: [widescreen] auto_ui_anchor must be \"edges\" or \"in_place\", got \"{}\"", path, s));
    // Reached only with one of the two accepted words, so a single flag is enough. When the key is
    // absent the flag keeps its default.
    c.auto_ui_anchor_in_place = s == "in_place";
  }
  if (cfg::has(w, "auto_ui_size", tn)) {
    const std::string& s = cfg::as_str(cfg::at(w, "auto_ui_size", tn), tn, "auto_ui_size");
    if (s != "proportional" && s != "original")
      fail(fmt::format("{}: [widescreen] auto_ui_size must be \"original\" or \"proportional\", got \"{}\"", path, s));
    c.auto_ui_size_proportional = s == "proportional";
  }
  opt_bool(w, tn, "full_2d", c.full_2d);
  opt_bool(w, tn, "gte_game_mode", c.gte_game_mode);
  opt_bool(w, tn, "precise_nclip", c.precise_nclip);

  bool has_gs_addr = cfg::has(w, "gameplay_state_addr", tn), has_gs_vals = cfg::has(w, "gameplay_state_values", tn);
  // Both keys or neither; has_gs_addr can then stand for the pair below.
  if (has_gs_addr != has_gs_vals)
    fail(fmt::format("{}: [widescreen] gameplay_state_addr and gameplay_state_values must be set together", path));
  if (has_gs_addr) {
    c.gameplay_state_addr = req_hex(w, tn, "gameplay_state_addr");
    c.gameplay_state_values = opt_hex_list(w, tn, "gameplay_state_values");
    // The pairing test only sees that the key exists, so a list that is present but empty has to
    // be caught here.
    if (c.gameplay_state_values.empty())
      fail(fmt::format("{}: [widescreen] gameplay_state_values must not be empty", path));
  }

  opt_bool(w, tn, "native_wide", c.native_wide);
  opt_bool(w, tn, "nw_hud_corners", c.nw_hud_corners);
  bool has_lo = cfg::has(w, "nw_left_hud_packet_lo", tn), has_hi = cfg::has(w, "nw_left_hud_packet_hi", tn);
  if (has_lo != has_hi)
    fail(fmt::format("{}: [widescreen] nw_left_hud_packet_lo and nw_left_hud_packet_hi must be set together", path));
  if (has_lo) {
    c.nw_left_hud_packet_lo = req_hex(w, tn, "nw_left_hud_packet_lo");
    c.nw_left_hud_packet_hi = req_hex(w, tn, "nw_left_hud_packet_hi");
    // Equal bounds are refused as an empty range, so lo must be strictly below hi.
    if (c.nw_left_hud_packet_lo >= c.nw_left_hud_packet_hi)
      fail(fmt::format("{}: [widescreen] nw_left_hud_packet range is empty or reversed", path));
  }
  opt_bool(w, tn, "nw_backdrop", c.nw_backdrop);
  opt_bool(w, tn, "clear_reveal", c.clear_reveal);
  opt_bool(w, tn, "nw_flat_backdrop", c.nw_flat_backdrop);
  opt_bool(w, tn, "nw_phase_backdrop", c.nw_phase_backdrop);
  opt_bool(w, tn, "nw_textured_edges", c.nw_textured_edges);
  if (cfg::has(w, "nw_textured_edge_scale", tn)) {
    int64_t v = cfg::as_int(cfg::at(w, "nw_textured_edge_scale", tn), tn, "nw_textured_edge_scale");
    // Zero is accepted as a separate value outside the range; 1 to 99 and negative numbers are
    // refused. Testing the 64-bit value first means the cast below cannot lose bits.
    if (v != 0 && !(v >= 100 && v <= 400))
      fail(fmt::format("{}: [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]", path));
    c.nw_textured_edge_scale = static_cast<int32_t>(v);
  }
  opt_bool(w, tn, "nw_full_mirror", c.nw_full_mirror);

  if (const toml::array* arr = opt_array(w, tn, "signed_x_bound")) {
    const std::string et = "widescreen.signed_x_bound";
    const std::string head = fmt::format("{}: [[widescreen.signed_x_bound]] ", path);
    // Holds physical addresses for this table only; the same address may still appear in another
    // table.
    std::set<uint32_t> seen;
    for (const toml::value& e : *arr) {
      SignedXBound b;
      b.address = req_hex(e, et, "address");
      b.expected = req_hex(e, et, "expected");
      uint32_t op = op_of(b.expected);
      // With $zero as source, ADDIU and ORI simply load their immediate, which is what makes the
      // word a constant screen edge. A word like 0x24420140 has rs 2, adds to a register and is
      // refused.
      if (op == kOpAddiu || op == kOpOri) {
        if (rs_of(b.expected) != 0) fail(head + "ADDIU/ORI expected must use rs=$zero");
        // Register 0 always reads as zero on MIPS, so a constant written to it would be lost.
        if (rt_of(b.expected) == 0) fail(head + "ADDIU/ORI expected must not write $zero");
        if (imm_of(b.expected) == 0) fail(head + "ADDIU/ORI expected must have a non-zero signed screen edge");
      } else if (op != kOpLui) {
        // LUI is accepted on its opcode alone; its register and immediate are not examined.
        fail(head + "expected must be LUI or ADDIU/ORI");
      }
      if (!seen.insert(phys(b.address)).second)
        fail(fmt::format("{}: duplicate [[widescreen.signed_x_bound]] address 0x{:08X}", path, b.address));
      c.signed_x_bounds.push_back(b);
    }
  }
  opt_bool(w, tn, "offer", c.offer);
  opt_bool(w, tn, "offer_ultrawide", c.offer_ultrawide);
  opt_bool(w, tn, "adaptive_view", c.adaptive_view);
}

// ---------------------------------------------------------------------------------------------
// [widescreen.cull]

void read_aspect_cone(GameConfig& c, const toml::value& cone, const std::string& path) {
  const std::string tn = "widescreen.cull.aspect_cone";
  const std::string head = fmt::format("{}: [widescreen.cull.aspect_cone] ", path);
  // A reference into the config, so the assignments below take effect at once, before the later
  // checks have run.
  AspectCone& a = c.aspect_cone;
  a.forward_addr = req_hex(cone, tn, "forward_addr");
  int64_t type_off = cfg::as_int(cfg::at(cone, "object_type_offset", tn), tn, "object_type_offset");
  // The order fixes the meaning of regs: 0 is object, 1 is x, 2 is z and 3 is y. Note that z comes
  // before y; the assignments from regs below must follow any change here.
  static const char* const reg_keys[4] = {"object_reg", "x_reg", "z_reg", "y_reg"};
  int64_t regs[4];
  for (int i = 0; i < 4; ++i) regs[i] = cfg::as_int(cfg::at(cone, reg_keys[i], tn), tn, reg_keys[i]);
  // These two keys are optional and fall back to 0, also when given with a wrong type, whatever
  // the config held before.
  int64_t hyst = 0, reserve = 0;
  loose_int(cone, tn, "hysteresis_pixels", hyst);
  loose_int(cone, tn, "queue_reserve", reserve);

  // The range checks run on the 64-bit values, before the casts to 32 bits could wrap an oversized
  // number into a valid-looking one.
  if (!cfg::in_range_u(type_off, 0, 65535)) fail(head + "object_type_offset must be in [0, 65535]");
  for (int64_t r : regs)
    if (!cfg::in_range_u(r, 0, 31)) fail(head + "register indices must be in [0, 31]");
  if (!cfg::in_range_u(hyst, 0, 256) || !cfg::in_range_u(reserve, 0, 256))
    fail(head + "hysteresis_pixels and queue_reserve must be in [0, 256]");
  if (a.forward_addr & 1) fail(head + "forward_addr must be halfword-aligned");
  a.object_type_offset = static_cast<uint32_t>(type_off);
  a.object_reg = static_cast<uint32_t>(regs[0]);
  a.x_reg = static_cast<uint32_t>(regs[1]);
  a.z_reg = static_cast<uint32_t>(regs[2]);
  a.y_reg = static_cast<uint32_t>(regs[3]);
  a.hysteresis_pixels = static_cast<uint32_t>(hyst);
  a.queue_reserve = static_cast<uint32_t>(reserve);

  read_aspect_cone_triple(cone, "queue_count_addrs", a.queue_count_addrs, path);
  const toml::array& caps = cfg::as_array(cfg::at(cone, "queue_capacities", tn), tn, "queue_capacities");
  // Counts, capacities and type masks are parallel triples: index i describes the same queue in
  // all three.
  if (caps.size() != 3) fail(head + "queue_capacities must contain exactly three values");
  int64_t cap[3];
  for (int i = 0; i < 3; ++i) {
    cap[i] = cfg::as_int(caps[i], tn, "queue_capacities");
    if (cap[i] < 0) fail(head + "queue_capacities values must be non-negative");
  }
  read_aspect_cone_triple(cone, "queue_type_masks", a.queue_type_masks, path);
  for (int i = 0; i < 3; ++i) {
    if (a.queue_count_addrs[i] & 1) fail(head + "queue_count_addrs values must be halfword-aligned");
    if (cap[i] < 1 || cap[i] > 32767) fail(head + "queue_capacities values must be in [1, 32767]");
    // At least one slot must remain beyond the reserve. A reserve of 4 with capacity 4 is refused,
    // while capacity 5 passes.
    if (static_cast<int64_t>(a.queue_reserve) >= cap[i])
      fail(head + "queue_reserve must be smaller than every queue capacity");
    a.queue_capacities[i] = static_cast<int32_t>(cap[i]);
    // Each mask is compared with those before it, which covers all three pairs by the end of the
    // loop. Masks 0x3, 0x4 and 0x6 pass at i = 1 but fail at i = 2, since 0x6 & 0x7 is not zero. A
    // type bit thus belongs to at most one queue.
    if ((i == 1 && (a.queue_type_masks[0] & a.queue_type_masks[1])) ||
        (i == 2 && (a.queue_type_masks[2] & (a.queue_type_masks[0] | a.queue_type_masks[1]))))
      fail(head + "queue_type_masks must not overlap");
  }

  const toml::array* sites = opt_array(cone, tn, "sites");
  // Covers both a missing key (null) and an empty array; a cone without sites is an error, not a
  // disabled feature.
  if (!sites || sites->empty()) fail(head + "requires at least one [[...sites]] entry");
  const std::string st = "widescreen.cull.aspect_cone.sites";
  const std::string site_head = fmt::format("{}: [[widescreen.cull.aspect_cone.sites]] ", path);
  std::set<uint32_t> seen;
  for (const toml::value& e : *sites) {
    AspectConeSite s;
    s.address = req_hex(e, st, "address");
    s.expected = req_hex(e, st, "expected");
    // Records whether a threshold came from either source, the SLTI immediate or the
    // cosine_threshold key.
    bool has_default = false;
    int64_t threshold = 0;
    if (op_of(s.expected) != 0) {
      if (op_of(s.expected) != kOpSlti) fail(site_head + "expected must be signed SLTI or SLT");
      // SLTI carries its own limit: 0x28420140 gives 320. A negative immediate becomes a value
      // above 1023 and fails the range check unless cosine_threshold replaces it.
      threshold = imm_of(s.expected);
      has_default = true;
    } else if ((s.expected & 0x7FF) != kFnSlt) {  // SLT with a zero shift field
      fail(site_head + "expected must be signed SLTI or SLT");
    }
    int64_t given;
    // An explicit key overrides the immediate. SLT compares two registers and has no immediate, so
    // there the key is the only source; a value of the wrong type counts as absent.
    if (loose_int(e, st, "cosine_threshold", given)) {
      threshold = given;
      has_default = true;
    }
    if (!has_default || threshold < 1 || threshold > 1023)
      fail(site_head + "cosine_threshold must be in [1, 1023] (and is required for SLT)");
    s.cosine_threshold = static_cast<int32_t>(threshold);
    // A site inherits the cone-wide register unless it names its own. The cone-wide fields must
    // therefore be filled before the site loop runs.
    auto cone_reg = [&](const char* key, uint32_t dflt) {
      int64_t r = dflt;
      if (cfg::has(e, key, st)) r = cfg::as_int(cfg::at(e, key, st), st, key);
      if (!cfg::in_range_u(r, 0, 31)) fail(fmt::format("{}{} must be in [0, 31]", site_head, key));
      return static_cast<int32_t>(r);
    };
    s.object_reg = cone_reg("object_reg", a.object_reg);
    s.x_reg = cone_reg("x_reg", a.x_reg);
    s.z_reg = cone_reg("z_reg", a.z_reg);
    s.y_reg = cone_reg("y_reg", a.y_reg);
    // The guard is on unless the site gives a boolean false; a value of another type is ignored
    // and leaves it on.
    s.queue_guard = 1;
    if (cfg::has(e, "queue_guard", st) && e.as_table().at("queue_guard").is_boolean())
      s.queue_guard = e.as_table().at("queue_guard").as_boolean() ? 1 : 0;
    if (s.address % 4) fail(fmt::format("{}: aspect-cone address 0x{:08X} is not instruction-aligned", path, s.address));
    // Compared by physical address, so listing a site once through each segment alias is still a
    // duplicate.
    if (!seen.insert(phys(s.address)).second)
      fail(fmt::format("{}: duplicate aspect-cone address 0x{:08X}", path, s.address));
    c.aspect_cone_sites.push_back(s);
  }
}

void read_cull(GameConfig& c, const toml::value& cull, const std::string& path) {
  const std::string tn = "widescreen.cull";
  // Pairs a TOML key with a pointer to the GameConfig member that receives it. A further plain
  // address list needs only a row in the table, provided its field is a std::vector<uint32_t>.
  struct ListKey {
    const char* key;
    std::vector<uint32_t> GameConfig::*field;
  };
  static const ListKey lists[] = {
      {"bias_sites", &GameConfig::cull_bias},
      {"bias_lower_sites", &GameConfig::cull_bias_lower},
      {"range_sites", &GameConfig::cull_range},
      {"a1_sites", &GameConfig::cull_a1},
      {"screen_x_sites", &GameConfig::cull_screen_x},
      {"slti_sites", &GameConfig::cull_slti},
      {"slti_lower_sites", &GameConfig::cull_slti_lower},
      {"bltz_sites", &GameConfig::cull_bltz},
      {"negsub_sites", &GameConfig::cull_negsub},
      {"vxrange_sites", &GameConfig::cull_vxrange},
      {"depth_sites", &GameConfig::cull_depth},
      {"plane_nx_sites", &GameConfig::cull_plane_nx},
      {"xclip_load_sites", &GameConfig::cull_xclip_load},
      {"nclip_keep_sites", &GameConfig::cull_nclip_keep},
      {"nclip_exact_sites", &GameConfig::cull_nclip_exact},
      {"branch_keep_sites", &GameConfig::cull_branch_keep},
      {"bgez_sites", &GameConfig::cull_bgez},
      {"clip_edge_x_load_sites", &GameConfig::cull_clip_edge_x_load},
  };
  for (const ListKey& l : lists) read_cull_site_list(cull, l.key, c.*(l.field));

  if (cfg::has(cull, "clip_edge_width", tn)) {
    int64_t v = cfg::as_int(cfg::at(cull, "clip_edge_width", tn), tn, "clip_edge_width");
    if (v < 1 || v > 1024) fail(fmt::format("{}: [widescreen.cull] clip_edge_width must be 1..1024", path));
    c.clip_edge_width = static_cast<int32_t>(v);
  }

  if (const toml::array* arr = opt_array(cull, tn, "masked_reject")) {
    const std::string et = "widescreen.cull.masked_reject";
    std::set<uint32_t> seen;
    for (const toml::value& e : *arr) {
      MaskedRejectSite m;
      m.address = req_hex(e, et, "address");
      m.expected = req_hex(e, et, "expected");
      m.reject_mask = req_hex(e, et, "reject_mask");
      // BNE against $zero branches when the tested register is non-zero. 0x14400005 qualifies,
      // with opcode 5, rs 2 and rt 0. Register 0 as rs is refused because that branch could never
      // be taken.
      if (op_of(m.expected) != kOpBne || rt_of(m.expected) != 0 || rs_of(m.expected) == 0 || (m.address % 4) ||
          m.reject_mask == 0)
        fail("masked_reject needs aligned BNE reg,zero and nonzero reject_mask");
      if (!seen.insert(phys(m.address)).second) fail("duplicate masked_reject address");
      c.cull_masked_reject.push_back(m);
      // Tested after the push, so 256 entries pass and the 257th throws.
      if (c.cull_masked_reject.size() > 256) fail("masked_reject supports at most 256 sites");
    }
  }

  if (const toml::array* arr = opt_array(cull, tn, "keep")) {
    const std::string et = "widescreen.cull.keep";
    std::set<uint32_t> seen;
    for (const toml::value& e : *arr) {
      CullKeepSite k;
      k.address = req_hex(e, et, "address");
      k.expected = req_hex(e, et, "expected");
      int64_t result = cfg::as_int(cfg::at(e, "result", et), et, "result");
      uint32_t op = op_of(k.expected);
      // All four compares write only 0 or 1 to their destination, which is why result is limited
      // to those two values.
      if (!(op == kOpSlti || op == kOpSltiu || is_slt_r(k.expected)))
        fail(fmt::format("{}: [[widescreen.cull.keep]] expected must be SLT/SLTU/SLTI/SLTIU", path));
      if (result != 0 && result != 1) fail(fmt::format("{}: [[widescreen.cull.keep]] result must be 0 or 1", path));
      k.result = static_cast<int32_t>(result);
      if (!seen.insert(phys(k.address)).second)
        fail(fmt::format("{}: duplicate [[widescreen.cull.keep]] address 0x{:08X}", path, k.address));
      c.cull_keep.push_back(k);
    }
  }

  if (const toml::array* arr = opt_array(cull, tn, "scale")) {
    const std::string et = "widescreen.cull.scale";
    std::set<uint32_t> seen;
    for (const toml::value& e : *arr) {
      CullScaleSite s;
      s.address = req_hex(e, et, "address");
      s.expected = req_hex(e, et, "expected");
      const std::string& operand = cfg::as_str(cfg::at(e, "operand", et), et, "operand");
      if (operand != "rs" && operand != "rt") fail(fmt::format("{}: [[widescreen.cull.scale]] operand must be rs or rt", path));
      // SLT and SLTU compute rs < rt, so this picks the side of the comparison: 0 for rs, 1 for
      // rt.
      s.operand = operand == "rt" ? 1 : 0;
      int64_t half = cfg::as_int(cfg::at(e, "half_extent", et), et, "half_extent");
      if (half < 1 || half > 1024) fail(fmt::format("{}: [[widescreen.cull.scale]] half_extent must be 1..1024", path));
      s.half_extent = static_cast<int32_t>(half);
      // Only the register forms are accepted; SLTI and SLTIU, which the keep table allows, are
      // refused here.
      if (!is_slt_r(s.expected)) fail(fmt::format("{}: [[widescreen.cull.scale]] expected must be SLT/SLTU", path));
      if (!seen.insert(phys(s.address)).second)
        fail(fmt::format("{}: duplicate [[widescreen.cull.scale]] address 0x{:08X}", path, s.address));
      c.cull_scale.push_back(s);
    }
  }

  if (const toml::array* arr = opt_array(cull, tn, "angle")) {
    const std::string et = "widescreen.cull.angle";
    std::set<uint32_t> seen;
    for (const toml::value& e : *arr) {
      CullAngleSite a;
      a.address = req_hex(e, et, "address");
      a.expected = req_hex(e, et, "expected");
      uint32_t op = op_of(a.expected), imm = imm_of(a.expected);
      // With $zero as source the instruction loads a constant. 0x24020100 loads 256 and passes;
      // 0x2402FF00 loads a negative number, reads here as 65280 and is refused.
      if (!((op == kOpAddi || op == kOpAddiu) && rs_of(a.expected) == 0 && imm >= 1 && imm <= 1023))
        fail(fmt::format("{}: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]",
                         path));
      if (a.address % 4) fail(fmt::format("{}: cull-angle address 0x{:08X} is not instruction-aligned", path, a.address));
      if (!seen.insert(phys(a.address)).second)
        fail(fmt::format("{}: duplicate cull-angle address 0x{:08X}", path, a.address));
      c.cull_angle.push_back(a);
    }
  }

  // The table is optional as a whole, but once present its forward address, registers, queue
  // triples and sites are all needed.
  if (cfg::has(cull, "aspect_cone", tn)) read_aspect_cone(c, cull.as_table().at("aspect_cone"), path);

  int64_t v;
  if (cfg::has(cull, "guard_pixels", tn)) {
    v = cfg::as_int(cfg::at(cull, "guard_pixels", tn), tn, "guard_pixels");
    if (!cfg::in_range_u(v, 0, 256)) fail(fmt::format("{}: [widescreen.cull] guard_pixels must be in [0, 256]", path));
    c.guard_pixels = static_cast<int32_t>(v);
  }
  if (cfg::has(cull, "activation_guard_pixels", tn)) {
    v = cfg::as_int(cfg::at(cull, "activation_guard_pixels", tn), tn, "activation_guard_pixels");
    if (!cfg::in_range_u(v, 0, 256))
      fail(fmt::format("{}: [widescreen.cull] activation_guard_pixels must be in [0, 256]", path));
    c.activation_guard_pixels = static_cast<int32_t>(v);
  }
  if (cfg::has(cull, "screen_w_imms", tn)) {
    // Cleared first so that the configured list replaces the default immediates and does not mix
    // with them. Without the key the defaults stay.
    c.cull_w_imms.clear();
    read_cull_site_list(cull, "screen_w_imms", c.cull_w_imms);
  }
  if (cfg::has(cull, "screen_h_imms", tn)) {
    c.cull_h_imms.clear();
    read_cull_site_list(cull, "screen_h_imms", c.cull_h_imms);
  }
  opt_bool(cull, tn, "auto_screen_x", c.auto_screen_x);
  opt_bool(cull, tn, "auto_backdrop", c.auto_backdrop);
}

// ---------------------------------------------------------------------------------------------
// widescreen.bg2d, widescreen.backdrop, widescreen.dome

uint32_t read_bg2d_positive(const toml::value& t, const std::string& key, uint32_t dflt) {
  const std::string tn = "widescreen.bg2d";
  if (!cfg::has(t, key, tn)) return dflt;
  // Read as 64 bits because the accepted range reaches 0xFFFFFFFF, beyond a signed 32-bit integer.
  int64_t v = cfg::as_int(cfg::at(t, key, tn), tn, key);
  if (!cfg::in_range_u(v, 1, 0xFFFFFFFFu)) fail(fmt::format("widescreen.bg2d.{} must be a positive 32-bit integer", key));
  return static_cast<uint32_t>(v);
}

void read_bg2d(Bg2dConfig& b, const toml::value& t) {
  const std::string tn = "widescreen.bg2d";
  // These seven sites are read without a presence test, as is init_func at the end; the four
  // addresses after them are optional and keep their defaults when absent.
  b.count_site = read_bg2d_site(t, "count_site");
  b.startcol_site = read_bg2d_site(t, "startcol_site");
  b.startx_site = read_bg2d_site(t, "startx_site");
  b.stream_left_site = read_bg2d_site(t, "stream_left_site");
  b.stream_right_site = read_bg2d_site(t, "stream_right_site");
  b.bufbase_site = read_bg2d_site(t, "bufbase_site");
  b.cap_site = read_bg2d_site(t, "cap_site");
  if (cfg::has(t, "layer_base", tn)) b.layer_base = read_bg2d_site(t, "layer_base");
  if (cfg::has(t, "ring_base", tn)) b.ring_base = read_bg2d_site(t, "ring_base");
  if (cfg::has(t, "map_size_addr", tn)) b.map_size_addr = read_bg2d_site(t, "map_size_addr");
  if (cfg::has(t, "layer_stride_addr", tn)) b.layer_stride_addr = read_bg2d_site(t, "layer_stride_addr");
  // Passing the field's current value as the default keeps it when the key is missing.
  b.ring_cols = read_bg2d_positive(t, "ring_cols", b.ring_cols);
  b.layer_count = read_bg2d_positive(t, "layer_count", b.layer_count);
  b.layer_struct_stride = read_bg2d_positive(t, "layer_struct_stride", b.layer_struct_stride);
  b.packet_cap = read_bg2d_positive(t, "packet_cap", b.packet_cap);
  // A power of two shares no bit with the number below it: 64 & 63 is 0, but 48 & 47 is 32 and is
  // refused. Zero would pass this test, but a configured 0 has already been rejected as not
  // positive.
  if (b.ring_cols & (b.ring_cols - 1)) fail("widescreen.bg2d.ring_cols must be a power of two");
  b.init_func = read_bg2d_site(t, "init_func");
}

}  // namespace

namespace cfg {

// Without a widescreen table the config is left exactly as it came in. The subtables are
// independent, and each one is skipped when absent.
void read_widescreen_tables(GameConfig& c, const toml::value& root, const std::string& path) {
  if (!cfg::has(root, "widescreen", "")) return;
  const toml::value& w = root.as_table().at("widescreen");
  read_widescreen_top(c, w, path);
  if (cfg::has(w, "cull", "widescreen")) read_cull(c, w.as_table().at("cull"), path);
  if (cfg::has(w, "bg2d", "widescreen")) read_bg2d(c.bg2d, w.as_table().at("bg2d"));
  if (cfg::has(w, "backdrop", "widescreen")) {
    const toml::value& b = w.as_table().at("backdrop");
    // Once the backdrop table exists, both lists are assigned, so a key left out of it empties its
    // field.
    c.backdrop_x = opt_hex_list(b, "widescreen.backdrop", "x_sites");
    c.backdrop_unsquash = opt_hex_list(b, "widescreen.backdrop", "unsquash_funcs");
  }
  if (cfg::has(w, "dome", "widescreen"))
    c.dome_call_sites = opt_hex_list(w.as_table().at("dome"), "widescreen.dome", "call_sites");
}

}  // namespace cfg
