// Code-site lists of game.toml: [[draw_distance.clamp]] and [[mod_immediate.sites]] with their
// instruction-word checks, and the small address readers used by the [widescreen] readers.
#include <set>
#include <stdexcept>
#include <utility>

#include "config/config_internal.h"
#include "config/game_config.h"

namespace {

// Turns the code-site entries of game.toml into checked structs and plain address lists, and
// refuses bad input by exception. The two list readers follow one path: an absent table or key
// gives an empty list; otherwise each entry is converted, checked, tested for duplicates in a set
// local to the call, and appended. The set holds addresses without their top three bits, so
// segment aliases of one word count as one address. The three small readers at the end convert
// hexadecimal text to numbers without those alignment and duplicate tests.
[[noreturn]] void fail(const std::string& msg) { throw std::runtime_error(msg); }

uint32_t req_hex(const toml::value& t, const std::string& table, const std::string& key) {
  return parse_hex_field(cfg::as_str(cfg::at(t, key, table), table, key), table + "." + key);
}

// The clamp's instruction must be an ALU operation that reads `reg` as a source.
bool alu_reads_reg(uint32_t w, int reg) {
  // The fields are those of a MIPS word. 0x28620080 gives op 10 (SLTI), rs 3 and rt 2, so reg 3
  // passes, while reg 2, which is only written, fails.
  uint32_t op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31, funct = w & 63;
  uint32_t r = static_cast<uint32_t>(reg);
  // ADDI to XORI have rs as their one register source. LUI, opcode 15, is left out because it
  // reads no register.
  if (op >= 8 && op <= 14) return rs == r;
  if (op != 0) return false;
  // SLL, SRL and SRA shift rt by a constant held in the word, so rs is no source here.
  if (funct == 0 || funct == 2 || funct == 3) return rt == r;
  // Variable shifts, ADD to NOR, SLT and SLTU read both registers. Jumps, HI/LO moves, multiply
  // and divide end up false.
  bool two_src = funct == 4 || funct == 6 || funct == 7 || (funct >= 32 && funct <= 39) || funct == 42 || funct == 43;
  return two_src && (rs == r || rt == r);
}

}  // namespace

std::vector<DrawDistanceClamp> read_draw_distance_clamps(const toml::value& root, const std::filesystem::path& path) {
  std::vector<DrawDistanceClamp> out;
  const std::string file = path.string();
  if (!cfg::has(root, "draw_distance", "")) return out;
  const toml::value& dd = root.as_table().at("draw_distance");
  if (!cfg::has(dd, "clamp", "draw_distance")) return out;
  const std::string tn = "draw_distance.clamp";
  std::set<uint32_t> seen;
  for (const toml::value& e : cfg::as_array(dd.as_table().at("clamp"), "draw_distance", "clamp")) {
    DrawDistanceClamp c;
    c.address = req_hex(e, tn, "address");
    c.expected = req_hex(e, tn, "expected");
    // Both numbers stay 64 bits wide until their ranges are checked. Narrowed first, a reg of
    // 4294967298 would become 2 and pass.
    int64_t reg = cfg::as_int(cfg::at(e, "reg", tn), tn, "reg");
    int64_t max = cfg::as_int(cfg::at(e, "max", tn), tn, "max");
    if (c.address % 4)
      fail(fmt::format("{}: draw-distance clamp address 0x{:08X} is not instruction-aligned", file, c.address));
    // 0x80012340 and 0xA0012340 both become 0x00012340 under the mask, so the second one is
    // refused.
    if (!seen.insert(c.address & 0x1FFFFFFFu).second)
      fail(fmt::format("{}: duplicate draw-distance clamp address 0x{:08X}", file, c.address));
    if (reg < 1 || reg > 31) fail(fmt::format("{}: draw-distance clamp at 0x{:08X}: reg must be 1..31", file, c.address));
    if (!cfg::fits_i32(max))
      fail(fmt::format("{}: draw-distance clamp at 0x{:08X}: max is not a signed 32-bit value", file, c.address));
    c.reg = static_cast<int32_t>(reg);
    c.max = static_cast<int32_t>(max);
    if (!alu_reads_reg(c.expected, c.reg))
      fail(fmt::format("{}: draw-distance clamp at 0x{:08X}: expected 0x{:08X} must be an ALU instruction that reads reg {}",
                       file, c.address, c.expected, c.reg));
    out.push_back(c);
  }
  return out;
}

std::string check_mod_immediate_site(const ModImmediateSite& s) {
  if (s.address % 4) return "address is not instruction-aligned";
  // The mask covers bits 23 to 28, which must be clear, so the offset within a segment stays below
  // 8 MiB. 0x80012340 passes and 0x1F801810 fails.
  if ((s.address & 0x1F800000u) || s.address >= 0xC0000000u) return "address is not main RAM";
  uint32_t op = s.expected >> 26;
  if (!((op >= 8 && op <= 15) || (op >= 32 && op <= 43 && op != 39)))
    return "expected is not an I-type ALU/load/store instruction (ADDI..LUI or LB..SW)";
  // The cast makes a negative group huge, so one comparison refuses both ends. The reader below
  // stores -1 for an out-of-range group and relies on this.
  if (static_cast<uint32_t>(s.group) > 63) return "group must be 0..63";
  if (s.values.empty()) return "values must list at least one immediate";
  if (s.values.size() > 15) return "at most 15 values";
  return {};
}

std::vector<ModImmediateSite> read_mod_immediate_sites(const toml::value& root, const std::filesystem::path& path) {
  std::vector<ModImmediateSite> out;
  const std::string file = path.string();
  if (!cfg::has(root, "mod_immediate", "")) return out;
  const toml::value& mi = root.as_table().at("mod_immediate");
  if (!cfg::has(mi, "sites", "mod_immediate")) return out;
  const std::string tn = "mod_immediate.sites";
  std::set<std::pair<uint32_t, uint32_t>> seen;
  for (const toml::value& e : cfg::as_array(mi.as_table().at("sites"), "mod_immediate", "sites")) {
    ModImmediateSite s;
    s.address = req_hex(e, tn, "address");
    s.expected = req_hex(e, tn, "expected");
    int64_t group = cfg::as_int(cfg::at(e, "group", tn), tn, "group");
    // A group outside 0..63 is refused as such, never wrapped into range.
    s.group = (group >= 0 && group <= 63) ? static_cast<int32_t>(group) : -1;
    for (const toml::value& v : cfg::as_array(cfg::at(e, "values", tn), tn, "values")) {
      int64_t imm = cfg::as_int(v, tn, "values");
      // Signed and unsigned spellings are both taken: -1 and 65535 are each stored as 0xFFFF.
      if (imm < -32768 || imm > 65535)
        fail(fmt::format("{}: mod_immediate site 0x{:08X}: value {} does not fit 16 bits", file, s.address, imm));
      s.values.push_back(static_cast<uint16_t>(imm));
    }
    std::string reason = check_mod_immediate_site(s);
    if (!reason.empty()) fail(fmt::format("{}: mod_immediate site 0x{:08X}: {}", file, s.address, reason));
    // The key pairs address and expected word, so one address may be listed again when it expects
    // a different instruction.
    if (!seen.insert({s.address & 0x1FFFFFFFu, s.expected}).second)
      fail(fmt::format("{}: duplicate mod_immediate site 0x{:08X}", file, s.address));
    out.push_back(std::move(s));
  }
  return out;
}

uint32_t read_bg2d_site(const toml::value& bg2d, const std::string& key) {
  const std::string tn = "widescreen.bg2d";
  if (!cfg::has(bg2d, key, tn)) return 0;
  return parse_hex_field(cfg::as_str(cfg::at(bg2d, key, tn), tn, key), tn + "." + key);
}

// Appends to the caller's list without clearing it, so entries already there stay in front.
void read_cull_site_list(const toml::value& cull, const std::string& key, std::vector<uint32_t>& list) {
  const std::string tn = "widescreen.cull";
  if (!cfg::has(cull, key, tn)) return;
  for (uint32_t v : cfg::hex_list(cfg::at(cull, key, tn), tn + "." + key, tn, key)) list.push_back(v);
}

// The key is required here, unlike in the two readers above. The count is checked before out is
// written, but a bad second or third element throws with the earlier ones already stored.
void read_aspect_cone_triple(const toml::value& cone, const std::string& key, uint32_t out[3], const std::string& path) {
  const std::string tn = "widescreen.cull.aspect_cone";
  const toml::array& arr = cfg::as_array(cfg::at(cone, key, tn), tn, key);
  if (arr.size() != 3)
    fail(fmt::format("{}: [widescreen.cull.aspect_cone] {} must contain exactly three values", path, key));
  for (int i = 0; i < 3; ++i) out[i] = parse_hex_field(cfg::as_str(arr[i], tn, key), tn + "." + key);
}
