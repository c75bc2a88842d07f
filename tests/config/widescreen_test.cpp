// [widescreen] tables, widescreen.cull and the root-level site arrays of game.toml: the
// instruction-word checks and the site-table rules.
#include "config_fixture.h"

using namespace cfgtest;

namespace {

// Packs a MIPS I-type word with the opcode in bits 31-26, rs in 25-21, rt in 20-16 and the
// immediate in 15-0. For example itype(9, 0, 2, 0x140) gives 0x24020140. Only the immediate is
// masked, so a negative one cannot spill into rt, but op, rs and rt must already fit their fields
// (registers 0 to 31).
uint32_t itype(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) { return op << 26 | rs << 21 | rt << 16 | (imm & 0xFFFF); }
// Packs an R-type word under opcode 0. Arguments follow the bit layout, rs, rt, rd, and not
// assembly order, where rd comes first: rtype(2, 3, 1, 0, 42) is slt $1, $2, $3, or 0x0043082A.
// Shifts by a constant keep their source in rt, which several clamp cases depend on.
uint32_t rtype(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t shamt, uint32_t funct) {
  return rs << 21 | rt << 16 | rd << 11 | shamt << 6 | funct;
}
// The quotes are part of the result, so it drops straight in as a TOML string value. They matter
// because addresses are written as hex digits without a prefix, and a bare 80010000 would be a
// decimal integer in TOML.
std::string hx(uint32_t v) { return fmt::format("\"{:08X}\"", v); }

// BNE $4, $zero with rt = 0, the one form masked_reject takes; the refusal cases vary it by a
// nonzero rt, a zero rs or a misaligned address.
const uint32_t kBne = itype(5, 4, 0, 8);
// Register compare with no immediate, so a cone site using it has to supply cosine_threshold
// itself, while a cull.scale entry can name either of its operands.
const uint32_t kSlt = rtype(2, 3, 1, 0, 42);
const uint32_t kSltu = rtype(2, 3, 1, 0, 43);
// The immediate 600 lies within [1, 1023], so a cone site built on this word needs no
// cosine_threshold key: the threshold is read from the instruction.
const uint32_t kSlti = itype(10, 2, 1, 600);
// Unsigned immediate compare, which tells two rules apart: cull.keep accepts it, but cone sites
// demand a signed compare and refuse it.
const uint32_t kSltiu = itype(11, 2, 1, 5);
// ADDIU $2, $zero, 0x140 (0x24020140). With rs zero, rt nonzero and a nonzero immediate it meets
// the signed_x_bound rules, and as an I-type ALU word it also suits mod_immediate, so cases using
// it fail only for the reason they name.
const uint32_t kAddiu = itype(9, 0, 2, 0x140);

// The mask defaults to 1 because zero is itself refused; a case passes 0 only to provoke that.
std::string masked(uint32_t addr, uint32_t word, uint32_t mask = 1) {
  return fmt::format("[[widescreen.cull.masked_reject]]\naddress = {}\nexpected = {}\nreject_mask = {}\n", hx(addr),
                     hx(word), hx(mask));
}

// The base table is complete apart from its sites. `extra` must come before `sites`, since a key
// placed after a [[...sites]] header would belong to that site and not to the cone table. The
// smallest capacity is 10, so queue_reserve = 10 is the first value that fails to be smaller than
// every capacity. Registers 4 to 7 are the values sites inherit.
std::string cone(const std::string& extra, const std::string& sites) {
  return "[widescreen.cull.aspect_cone]\nforward_addr = \"800A0000\"\nobject_type_offset = 4\nobject_reg = 4\n"
         "x_reg = 5\nz_reg = 6\ny_reg = 7\nqueue_count_addrs = [\"800A1000\", \"800A1002\", \"800A1004\"]\n"
         "queue_capacities = [10, 20, 30]\nqueue_type_masks = [\"1\", \"2\", \"4\"]\n" +
         extra + sites;
}
// Here `extra` goes last, so its keys land in this site and override what the cone table gives, as
// y_reg = 9 does in AcceptedEntries. It has to end in a newline when another site follows.
std::string cone_site(uint32_t addr, uint32_t word, const std::string& extra = "") {
  return fmt::format("[[widescreen.cull.aspect_cone.sites]]\naddress = {}\nexpected = {}\n{}", hx(addr), hx(word), extra);
}

}  // namespace

// Covers both a document with no widescreen tables and one with partly filled tables, as defaults
// apply key by key and not per table.
TEST(WidescreenConfig, DefaultsWithoutTables) {
  Project p;
  GameConfig c = p.load(Doc{});
  EXPECT_TRUE(c.native_wide);
  EXPECT_TRUE(c.offer);
  EXPECT_EQ(c.cull_w_imms, (std::vector<uint32_t>{0x140, 0x141}));
  EXPECT_EQ(c.cull_h_imms, (std::vector<uint32_t>{0xE0, 0xF1}));
  EXPECT_EQ(c.bg2d, Bg2dConfig());
  // A list that is given replaces the default list and is not added to it: screen_w_imms = ["100"]
  // leaves the single value 0x100, read as hex, while the height list in the same table keeps its
  // default pair.
  c = p.load(Doc{.tail = "[widescreen]\nfull_2d = true\n[widescreen.cull]\nscreen_w_imms = [\"100\"]\n"
                         "[widescreen.bg2d]\ninit_func = \"80012000\"\n"});
  EXPECT_TRUE(c.native_wide && c.offer && c.full_2d);
  EXPECT_EQ(c.cull_w_imms, (std::vector<uint32_t>{0x100}));
  EXPECT_EQ(c.cull_h_imms, (std::vector<uint32_t>{0xE0, 0xF1}));
  // Comparing whole structs checks that setting init_func leaves every other compared field at its
  // default.
  Bg2dConfig b;
  b.init_func = 0x80012000u;
  EXPECT_EQ(c.bg2d, b);
}

// Every refusal of the widescreen, cull and site-list readers, with its message.
TEST(WidescreenConfig, Refusals) {
  // One project serves every case; each row is turned into its own document, so rows do not affect
  // one another.
  Project p;
  const std::string abs = p.dir.file("game.toml");
  const std::string cone_msg = abs + ": [widescreen.cull.aspect_cone] ";
  const std::string site_msg = abs + ": [[widescreen.cull.aspect_cone.sites]] ";
  // The address is a parameter so that two entries can collide. Duplicates are found across the
  // MIPS segments: 0x80010000, 0xA0010000 and 0x00010000 all have the physical address 0x00010000,
  // and the message quotes the later entry's address as written.
  auto sxb = [](uint32_t w, uint32_t addr = 0x80010000u) {
    return fmt::format("[[widescreen.signed_x_bound]]\naddress = {}\nexpected = {}\n", hx(addr), hx(w));
  };
  auto keep = [](uint32_t w, int result, uint32_t addr = 0x80010000u) {
    return fmt::format("[[widescreen.cull.keep]]\naddress = {}\nexpected = {}\nresult = {}\n", hx(addr), hx(w), result);
  };
  // The address is fixed, so this helper makes single entries only. The row with kSlti, "RS" and
  // 9999 breaks the word, operand and extent rules together and expects the operand message, which
  // pins the operand check as the first of the three.
  auto scale = [](uint32_t w, const char* operand, int half) {
    return fmt::format("[[widescreen.cull.scale]]\naddress = \"80010000\"\nexpected = {}\noperand = \"{}\"\nhalf_extent = {}\n",
                       hx(w), operand, half);
  };
  auto angle = [](uint32_t w, uint32_t addr = 0x80010000u) {
    return fmt::format("[[widescreen.cull.angle]]\naddress = {}\nexpected = {}\n", hx(addr), hx(w));
  };
  // `max` is 64-bit so that a case can write 2147483648, one past the largest signed 32-bit value,
  // into the document unchanged.
  auto clamp = [](uint32_t addr, uint32_t w, int reg, int64_t max) {
    return fmt::format("[[draw_distance.clamp]]\naddress = {}\nexpected = {}\nreg = {}\nmax = {}\n", hx(addr), hx(w), reg, max);
  };
  // `group` is 64-bit for the case 4294967296: cut to 32 bits it would become 0, a valid group, so
  // the row proves that the range check precedes any narrowing.
  auto imm = [](uint32_t addr, uint32_t w, int64_t group, const std::string& values) {
    return fmt::format("[[mod_immediate.sites]]\naddress = {}\nexpected = {}\ngroup = {}\nvalues = [{}]\n", hx(addr), hx(w),
                       group, values);
  };
  // One value plus fifteen more makes sixteen, one over the limit of 15 per site.
  std::string sixteen = "1";
  for (int i = 0; i < 15; ++i) sixteen += ", 1";
  struct Case {
    std::string tail, error;
  } cases[] = {
      // [widescreen]
      {"[widescreen]\nsprite_tag_funcs = [\"80010000\"]\nsprite_anchor_addr = \"0\"",
       abs + ": [widescreen] sprite_tag_funcs requires sprite_anchor_addr"},
      {"[widescreen]\nauto_ui_anchor = \"In_Place\"",
       abs + ": [widescreen] auto_ui_anchor must be \"edges\" or \"in_place\", got \"In_Place\""},
      {"[widescreen]\nauto_ui_size = \"big\"",
       abs + ": [widescreen] auto_ui_size must be \"original\" or \"proportional\", got \"big\""},
      {"[widescreen]\ngameplay_state_addr = \"800F0000\"",
       abs + ": [widescreen] gameplay_state_addr and gameplay_state_values must be set together"},
      {"[widescreen]\ngameplay_state_addr = \"800F0000\"\ngameplay_state_values = []",
       abs + ": [widescreen] gameplay_state_values must not be empty"},
      {"[widescreen]\nnw_left_hud_packet_lo = \"10\"",
       abs + ": [widescreen] nw_left_hud_packet_lo and nw_left_hud_packet_hi must be set together"},
      {"[widescreen]\nnw_left_hud_packet_lo = \"10\"\nnw_left_hud_packet_hi = \"10\"",
       abs + ": [widescreen] nw_left_hud_packet range is empty or reversed"},
      {"[widescreen]\nnw_left_hud_packet_lo = \"80000000\"\nnw_left_hud_packet_hi = \"10\"",
       abs + ": [widescreen] nw_left_hud_packet range is empty or reversed"},
      {"[widescreen]\nnw_textured_edge_scale = 99", abs + ": [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]"},
      {"[widescreen]\nnw_textured_edge_scale = 401", abs + ": [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]"},
      {"[widescreen]\nnw_textured_edge_scale = -100", abs + ": [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]"},
      {sxb(itype(9, 0, 0, 5)), abs + ": [[widescreen.signed_x_bound]] ADDIU/ORI expected must not write $zero"},
      {sxb(itype(9, 3, 0, 5)), abs + ": [[widescreen.signed_x_bound]] ADDIU/ORI expected must use rs=$zero"},
      {sxb(itype(13, 0, 2, 0)), abs + ": [[widescreen.signed_x_bound]] ADDIU/ORI expected must have a non-zero signed screen edge"},
      {sxb(itype(8, 0, 2, 5)), abs + ": [[widescreen.signed_x_bound]] expected must be LUI or ADDIU/ORI"},
      {sxb(itype(15, 7, 2, 0)) + sxb(kAddiu, 0xA0010000u),
       abs + ": duplicate [[widescreen.signed_x_bound]] address 0xA0010000"},
      // widescreen.bg2d
      {"[widescreen.bg2d]\nring_cols = 48", abs + ": widescreen.bg2d.ring_cols must be a power of two"},
      {"[widescreen.bg2d]\nring_cols = 0", abs + ": widescreen.bg2d.ring_cols must be a positive 32-bit integer"},
      {"[widescreen.bg2d]\npacket_cap = 4294967296", abs + ": widescreen.bg2d.packet_cap must be a positive 32-bit integer"},
      // widescreen.cull
      {"[widescreen.cull]\nclip_edge_width = 0", abs + ": [widescreen.cull] clip_edge_width must be 1..1024"},
      {"[widescreen.cull]\nguard_pixels = 257", abs + ": [widescreen.cull] guard_pixels must be in [0, 256]"},
      {"[widescreen.cull]\nactivation_guard_pixels = -1", abs + ": [widescreen.cull] activation_guard_pixels must be in [0, 256]"},
      {masked(0x80010000u, itype(5, 4, 1, 8)), abs + ": masked_reject needs aligned BNE reg,zero and nonzero reject_mask"},
      {masked(0x80010000u, itype(5, 0, 0, 8)), abs + ": masked_reject needs aligned BNE reg,zero and nonzero reject_mask"},
      {masked(0x80010002u, kBne), abs + ": masked_reject needs aligned BNE reg,zero and nonzero reject_mask"},
      {masked(0x80010000u, kBne, 0), abs + ": masked_reject needs aligned BNE reg,zero and nonzero reject_mask"},
      {masked(0x80010000u, kBne) + masked(0x00010000u, kBne), abs + ": duplicate masked_reject address"},
      {keep(kAddiu, 0), abs + ": [[widescreen.cull.keep]] expected must be SLT/SLTU/SLTI/SLTIU"},
      {keep(kSltiu, 2), abs + ": [[widescreen.cull.keep]] result must be 0 or 1"},
      {keep(kSlt, 0) + keep(kSlti, 1, 0xA0010000u), abs + ": duplicate [[widescreen.cull.keep]] address 0xA0010000"},
      {scale(kSlti, "RS", 9999), abs + ": [[widescreen.cull.scale]] operand must be rs or rt"},
      {scale(kSlt, "rt", 0), abs + ": [[widescreen.cull.scale]] half_extent must be 1..1024"},
      {scale(kSlti, "rs", 10), abs + ": [[widescreen.cull.scale]] expected must be SLT/SLTU"},
      {angle(itype(9, 0, 2, 0)), abs + ": [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"},
      {angle(itype(9, 0, 2, 1024)), abs + ": [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"},
      {angle(itype(8, 1, 2, 5)), abs + ": [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"},
      {angle(itype(8, 0, 2, 5), 0x80010002u), abs + ": cull-angle address 0x80010002 is not instruction-aligned"},
      {angle(itype(8, 0, 2, 5)) + angle(itype(9, 0, 2, 6), 0x00010000u), abs + ": duplicate cull-angle address 0x00010000"},
      {cone("", ""), cone_msg + "requires at least one [[...sites]] entry"},
      {cone("sites = []\n", ""), cone_msg + "requires at least one [[...sites]] entry"},
      {cone("queue_reserve = 10\n", cone_site(0x80010000u, kSlti)), cone_msg + "queue_reserve must be smaller than every queue capacity"},
      {cone("hysteresis_pixels = 257\n", cone_site(0x80010000u, kSlti)),
       cone_msg + "hysteresis_pixels and queue_reserve must be in [0, 256]"},
      {cone("", cone_site(0x80010000u, kSlt)), site_msg + "cosine_threshold must be in [1, 1023] (and is required for SLT)"},
      {cone("", cone_site(0x80010000u, itype(10, 2, 1, 0x8000))),
       site_msg + "cosine_threshold must be in [1, 1023] (and is required for SLT)"},
      {cone("", cone_site(0x80010000u, rtype(2, 3, 1, 1, 42), "cosine_threshold = 5\n")),
       site_msg + "expected must be signed SLTI or SLT"},
      {cone("", cone_site(0x80010000u, kSltiu)), site_msg + "expected must be signed SLTI or SLT"},
      {cone("", cone_site(0x80010000u, kSlti, "x_reg = 40\n")), site_msg + "x_reg must be in [0, 31]"},
      {cone("", cone_site(0x80010002u, kSlti)), abs + ": aspect-cone address 0x80010002 is not instruction-aligned"},
      {cone("", cone_site(0x80010000u, kSlti) + cone_site(0xA0010000u, kSlti)),
       abs + ": duplicate aspect-cone address 0xA0010000"},
      // draw_distance.clamp and mod_immediate.sites
      {clamp(0x80012342u, itype(9, 4, 4, 1), 4, 10), abs + ": draw-distance clamp address 0x80012342 is not instruction-aligned"},
      {clamp(0x80012340u, itype(9, 4, 4, 1), 4, 10) + clamp(0x00012340u, itype(9, 4, 4, 1), 4, 10),
       abs + ": duplicate draw-distance clamp address 0x00012340"},
      {clamp(0x80012340u, itype(9, 4, 4, 1), 0, 10), abs + ": draw-distance clamp at 0x80012340: reg must be 1..31"},
      {clamp(0x80012340u, itype(9, 4, 4, 1), 4, 2147483648LL),
       abs + ": draw-distance clamp at 0x80012340: max is not a signed 32-bit value"},
      {clamp(0x80012340u, itype(9, 4, 4, 1), 5, 10),
       abs + ": draw-distance clamp at 0x80012340: expected 0x24840001 must be an ALU instruction that reads reg 5"},
      {clamp(0x80012340u, itype(15, 4, 4, 1), 4, 10),
       abs + ": draw-distance clamp at 0x80012340: expected 0x3C840001 must be an ALU instruction that reads reg 4"},
      {clamp(0x80012340u, rtype(4, 0, 2, 3, 0), 4, 10),
       abs + ": draw-distance clamp at 0x80012340: expected 0x008010C0 must be an ALU instruction that reads reg 4"},
      {imm(0x80010000u, kAddiu, 0, "65536"), abs + ": mod_immediate site 0x80010000: value 65536 does not fit 16 bits"},
      {imm(0x80010000u, kAddiu, 0, sixteen), abs + ": mod_immediate site 0x80010000: at most 15 values"},
      {imm(0x80010000u, kAddiu, 0, ""), abs + ": mod_immediate site 0x80010000: values must list at least one immediate"},
      {imm(0x80010000u, kAddiu, 64, "1"), abs + ": mod_immediate site 0x80010000: group must be 0..63"},
      {imm(0x80010000u, kAddiu, -1, "1"), abs + ": mod_immediate site 0x80010000: group must be 0..63"},
      {imm(0x80010000u, kAddiu, 4294967296LL, "1"), abs + ": mod_immediate site 0x80010000: group must be 0..63"},
      {imm(0x80010002u, kAddiu, 0, "1"), abs + ": mod_immediate site 0x80010002: address is not instruction-aligned"},
      {imm(0x80800000u, kAddiu, 0, "1"), abs + ": mod_immediate site 0x80800000: address is not main RAM"},
      {imm(0xC0010000u, kAddiu, 0, "1"), abs + ": mod_immediate site 0xC0010000: address is not main RAM"},
      {imm(0x80010000u, itype(39, 0, 0, 0), 0, "1"),
       abs + ": mod_immediate site 0x80010000: expected is not an I-type ALU/load/store instruction (ADDI..LUI or LB..SW)"},
      {imm(0x80010000u, kAddiu, 0, "1") + imm(0xA0010000u, kAddiu, 1, "2"), abs + ": duplicate mod_immediate site 0xA0010000"},
  };
  // The whole message is compared, path included, so rewording an error or reordering checks in a
  // reader shows up here. The TOML tail is printed on failure because the rows carry no names.
  for (const Case& c : cases) EXPECT_EQ(p.error(Doc{.tail = c.tail}), c.error) << c.tail;
}

// Checks both sides of the limit: 256 sites load, and one more is refused.
TEST(WidescreenConfig, MaskedRejectLimitIs256) {
  Project p;
  std::string t256;
  // Steps of 4 keep the addresses aligned and distinct, from 0x80010000 to 0x800103FC, so no other
  // masked_reject rule can interfere.
  for (uint32_t i = 0; i < 256; ++i) t256 += masked(0x80010000u + 4 * i, kBne);
  GameConfig c = p.load(Doc{.tail = t256});
  EXPECT_EQ(c.cull_masked_reject.size(), 256u);
  // The added site at 0x80010400 is valid by itself, so only the count can cause the refusal.
  std::string e = p.error(Doc{.tail = t256 + masked(0x80010000u + 4 * 256, kBne)});
  EXPECT_EQ(e, p.dir.file("game.toml") + ": masked_reject supports at most 256 sites");
}

// Loads one document holding values at or near the edge of what is allowed, then checks how they
// are stored.
TEST(WidescreenConfig, AcceptedEntries) {
  Project p;
  // Arguments fill the {} marks in order: two signed_x_bound entries, four instruction words, then
  // the cone text. The plain [widescreen] keys must stay ahead of the first sub-table header, or
  // they would fall into that table. The LUI word has a nonzero rs and the first SLT a nonzero
  // shamt, both accepted here, though a cone site refuses an SLT with a nonzero shamt.
  GameConfig c = p.load(Doc{.tail = fmt::format(
                                "[widescreen]\nsprite_tag_funcs = [\"80011000\", \"80011000\"]\nsprite_anchor_addr = \"800F0000\"\n"
                                "auto_ui_anchor = \"in_place\"\nauto_ui_size = \"proportional\"\nnative_wide = false\n"
                                "nw_textured_edge_scale = 400\n{}{}"
                                "[widescreen.cull]\nbias_sites = [\"80020000\"]\nbgez_sites = []\n"
                                "[[widescreen.cull.keep]]\naddress = \"80010000\"\nexpected = {}\nresult = 1\n"
                                "[[widescreen.cull.keep]]\naddress = \"80010004\"\nexpected = {}\nresult = 0\n"
                                "[[widescreen.cull.angle]]\naddress = \"80010008\"\nexpected = {}\n"
                                "[[widescreen.cull.scale]]\naddress = \"8001000C\"\nexpected = {}\noperand = \"rt\"\nhalf_extent = 160\n"
                                "{}",
                                "[[widescreen.signed_x_bound]]\naddress = \"80010010\"\nexpected = " + hx(itype(15, 9, 9, 0)) + "\n",
                                "[[widescreen.signed_x_bound]]\naddress = \"80010014\"\nexpected = " + hx(kAddiu) + "\n",
                                hx(kSltiu), hx(rtype(2, 3, 1, 5, 42)), hx(itype(8, 0, 2, 1023)), hx(kSltu),
                                cone("hysteresis_pixels = \"many\"\n",
                                     cone_site(0x80010020u, kSlti) + cone_site(0x80010024u, kSlt,
                                                                               "cosine_threshold = 7\ny_reg = 9\nqueue_guard = false\n")))});
  // A repeated function address is kept twice, unlike the site tables, where a repeat can be an
  // error.
  EXPECT_EQ(c.sprite_tag_funcs, (std::vector<uint32_t>{0x80011000u, 0x80011000u}));
  EXPECT_TRUE(c.auto_ui_anchor_in_place);
  EXPECT_TRUE(c.auto_ui_size_proportional);
  EXPECT_FALSE(c.native_wide);
  // 400 is the inclusive top of the range; 401 is refused above.
  EXPECT_EQ(c.nw_textured_edge_scale, 400);
  ASSERT_EQ(c.signed_x_bounds.size(), 2u);
  EXPECT_EQ(c.cull_bias, (std::vector<uint32_t>{0x80020000u}));
  ASSERT_EQ(c.cull_keep.size(), 2u);
  EXPECT_EQ(c.cull_keep[0].result, 1);
  ASSERT_EQ(c.cull_scale.size(), 1u);
  // The operand name is stored as a number, with "rt" becoming 1.
  EXPECT_EQ(c.cull_scale[0].operand, 1);
  ASSERT_EQ(c.aspect_cone_sites.size(), 2u);
  EXPECT_EQ(c.aspect_cone.hysteresis_pixels, 0u);  // a string counts as absent
  // The threshold 600 comes from the SLTI immediate, registers 4 to 7 come from the cone table,
  // and the final 1 shows that queue_guard is on when the key is absent.
  EXPECT_EQ(c.aspect_cone_sites[0], (AspectConeSite{0x80010020u, kSlti, 600, 4, 5, 6, 7, 1}));
  // SLT has no immediate, so 7 comes from cosine_threshold. Only y_reg is overridden, to 9, and
  // queue_guard = false is stored as 0.
  EXPECT_EQ(c.aspect_cone_sites[1], (AspectConeSite{0x80010024u, kSlt, 7, 4, 5, 6, 9, 0}));
  EXPECT_EQ(c.aspect_cone.queue_capacities[2], 30);
  EXPECT_EQ(c.aspect_cone.queue_type_masks[2], 4u);
}

// Checks which instruction words count as reading the clamped register, then how immediate values
// are stored.
TEST(CodeSites, ClampAluAndImmediateValues) {
  Project p;
  // The max is the lowest signed 32-bit value, so every accepted row also shows that this bound is
  // allowed.
  auto clamp = [](uint32_t w, int reg) {
    return fmt::format("[[draw_distance.clamp]]\naddress = \"80012340\"\nexpected = {}\nreg = {}\nmax = -2147483648\n", hx(w), reg);
  };
  struct Case {
    uint32_t word;
    int reg;
    bool ok;
  } cases[] = {
      {itype(9, 4, 2, 1), 4, true},       {itype(9, 4, 2, 1), 5, false},     {itype(15, 4, 4, 1), 4, false},
      {rtype(0, 4, 2, 3, 0), 4, true},    {rtype(4, 0, 2, 3, 0), 4, false},  {rtype(5, 4, 2, 0, 33), 4, true},
      {rtype(4, 5, 2, 0, 42), 4, true},   {rtype(4, 5, 2, 0, 26), 4, false},  // DIV is not accepted
  };
  // An empty error means the document loaded. What counts is the register actually read, not the
  // field it sits in: SLL (funct 0) reads rt, so register 4 passes there and fails in rs, and LUI
  // reads no register even with 4 in its rs field.
  for (const Case& k : cases) EXPECT_EQ(p.error(Doc{.tail = clamp(k.word, k.reg)}).empty(), k.ok) << std::hex << k.word;

  // Two sites may share an address when their expected words differ, here 0x24020001 and
  // 0x24030001; the same word at the same physical address is refused as a duplicate in Refusals,
  // even with another group. Group 63 is the highest allowed.
  GameConfig c = p.load(Doc{.tail = "[[mod_immediate.sites]]\naddress = \"80010000\"\nexpected = \"24020001\"\ngroup = 3\n"
                                    "values = [65535, -1, 7]\n"
                                    "[[mod_immediate.sites]]\naddress = \"80010000\"\nexpected = \"24030001\"\ngroup = 63\nvalues = [1]\n"});
  ASSERT_EQ(c.mod_immediate_sites.size(), 2u);
  // Values are stored as 16-bit patterns, so 65535 and -1 both become 0xFFFF. They are kept in
  // order and not merged, so a value's position in the list stays meaningful.
  EXPECT_EQ(c.mod_immediate_sites[0].values, (std::vector<uint16_t>{0xFFFF, 0xFFFF, 7}));

  // read_bg2d_site of an absent key gives 0; a two-entry triple is refused.
  toml::value t = toml::table{};
  EXPECT_EQ(read_bg2d_site(t, "count_site"), 0u);
  // Called directly on a small table, so no other cone rule can cause the exception; the two
  // entries fall one short of the three that `out` holds.
  toml::value cone_tbl = toml::table{{"queue_count_addrs", toml::array{"1", "2"}}};
  uint32_t out[3];
  EXPECT_THROW(read_aspect_cone_triple(cone_tbl, "queue_count_addrs", out, "/x/game.toml"), std::runtime_error);
}
