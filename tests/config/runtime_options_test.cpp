// Runtime sections of game.toml ([localization], [runtime], [brindle_timing], [timing], [video],
// [audio], [controller]) and the quality presets.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "config/game_config.h"
#include "config/runtime_options.h"

namespace {

// Parse failures throw out of here unchanged. read() calls this and error_of() wraps read(), so a
// fixture with broken TOML surfaces as error text just like a refused value does.
toml::value parse(const std::string& text) {
  std::istringstream in(text);
  return toml::parse(in, "test.toml");
}

// Starts from a default-constructed object, so any field the text does not touch keeps its
// default. "/proj" is the project directory that relative paths are resolved against: memcard_dir
// = "cards" comes back as /proj/cards. Refusals leave as exceptions, and the partly filled object
// is then lost.
RuntimeOptions read(const std::string& text) {
  RuntimeOptions r;
  read_game_config_sections(r, parse(text), "/proj");
  return r;
}

// An empty result means the text was accepted, since nothing was thrown. Tests that only check for
// a non-empty result therefore need fixtures that are valid TOML, or a syntax error would count as
// the refusal they look for.
std::string error_of(const std::string& text) {
  try {
    read(text);
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

}  // namespace

TEST(RuntimeOptions, EmptyDocumentGivesDefaults) {
  RuntimeOptions r = read("");
  // Equality covers the whole struct but only against its own defaults, so it would still hold if
  // a default changed. The literal checks below pin the values themselves.
  EXPECT_EQ(r, RuntimeOptions());
  EXPECT_EQ(r.language, "en");
  EXPECT_TRUE(r.openbios && r.bios_hle && r.hle_scheduler);
  EXPECT_EQ(r.guest_cycle_scale, 1u);
  EXPECT_EQ(r.buffer_ms, 180);
  EXPECT_FALSE(r.has_brindle_timing);
  EXPECT_EQ(r.brindle_mode, "stock");
  // Pad modes are numbers: 1 is analog and 2 is digital, as the [controller] cases further down
  // show.
  EXPECT_EQ(r.p1_mode, 1);
  EXPECT_FALSE(r.pad_modes_set);
  EXPECT_TRUE(r.multitap_analog && r.legacy_pad_config);
  EXPECT_EQ(r.multitap_port, 1);
  EXPECT_EQ(r.dynamic_resolution_min, 720);
  EXPECT_EQ(r.aspect_ratio_width, 4);
  EXPECT_EQ(r.aspect_ratio_height, 3);
}

// Every bad value ends the read with its own message.
TEST(RuntimeOptions, RefusedValues) {
  // Seventeen routes, one over the limit of 16. Each has its own arm_lba (0 to 16), so the rule
  // against duplicate routes cannot be what refuses them.
  std::string routes17;
  for (int i = 0; i < 17; ++i) routes17 += fmt::format("[[runtime.warm_cd_routes]]\narm_lba = {}\nlbas = [1]\n", i);
  // The string already holds one entry before the loop adds 64, which makes 65, one over the
  // limit.
  std::string lbas65 = "1";
  for (int i = 0; i < 64; ++i) lbas65 += ", 1";
  std::string gates9;
  for (int i = 0; i < 9; ++i) gates9 += "[[timing.guest_cycle_scale_gate]]\naddr = 0\nvalue = 0\n";
  // Shared prefix; each case appends the value as the reader echoes it. A value that fits 32 bits
  // is shown as eight hex digits ("0x8000" gives 0x00008000), while 4294967296 and -1 are shown in
  // decimal. 0x80800000 is refused because removing the KSEG0 prefix leaves 0x800000, one past
  // 0x7FFFFF.
  const std::string floor_msg =
      "[runtime] overlay_region_floor out of range (0x10000..0x7FFFFF physical, KSEG0/KSEG1 prefix allowed): ";
  // One message serves three different faults: 0x80010001 is odd and so misaligned for size 2,
  // 0x80800000 is physical 0x800000 and lies beyond the accepted RAM range, and size 3 is not an
  // allowed width.
  const std::string gate_msg = "[timing] guest_cycle_scale_gate: addr must be an aligned main-RAM address and size 1, 2 or 4";
  // Several inputs sit where a careless conversion would hide the error. 4294967297 is 2^32 + 1
  // and would become a valid 1 if narrowed to 32 bits before the range check. A duplicate route is
  // decided by arm_lba plus the first LBA alone, so [9] and [9, 10] under arm 5 collide, and the
  // single [runtime.warm_cd_route] table takes part in that comparison with the array entries.
  struct Case {
    // The error is the complete message, compared exactly, so rewording one in the reader means
    // changing it here. Whether the offending text is echoed as typed differs by key: controller
    // reports "Analog" as 'analog', but texture_filtering and direct_shortcut keep the capitals.
    std::string text, error;
  } cases[] = {
      {"[runtime]\ndebug_port = 65536", "[runtime] debug_port out of range (0..65535): 65536"},
      {"[runtime]\ncontroller = \"Analog\"", "[runtime] controller must be 'digital' or 'dualshock', got 'analog'"},
      {"[runtime]\ninstant_max_per_frame = 0", "[runtime] instant_max_per_frame out of range (1..4096): 0"},
      {"[runtime]\nwarm_cd_routes = []", "[[runtime.warm_cd_routes]] must contain 1..16 routes"},
      {routes17, "[[runtime.warm_cd_routes]] must contain 1..16 routes"},
      {"[runtime.warm_cd_routes]\narm_lba = 1\nlbas = [1]", "[[runtime.warm_cd_routes]] must contain 1..16 routes"},
      {"[runtime]\nwarm_cd_routes = [1]", "[[runtime.warm_cd_routes]] entries must be tables"},
      {"[[runtime.warm_cd_routes]]\narm_lba = 1", "[[runtime.warm_cd_routes]] entry 0 arm_lba and lbas are required"},
      {"[[runtime.warm_cd_routes]]\narm_lba = -1\nlbas = [1]", "[[runtime.warm_cd_routes]] entry 0 arm_lba out of range: -1"},
      {"[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = [2147483648]",
       "[[runtime.warm_cd_routes]] entry 0 LBA out of range: 2147483648"},
      {"[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = [" + lbas65 + "]",
       "[[runtime.warm_cd_routes]] entry 0 lbas must contain 1..64 entries"},
      {"[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = [1]\ninstant_max_per_frame = 4097",
       "[[runtime.warm_cd_routes]] entry 0 instant_max_per_frame out of range (1..4096): 4097"},
      {"[runtime.warm_cd_route]\narm_lba = 5\nlbas = [9]\n[[runtime.warm_cd_routes]]\narm_lba = 5\nlbas = [9, 10]",
       "[[runtime.warm_cd_routes]] entry 0 duplicates route arm 5 / first LBA 9"},
      {"[runtime]\noverlay_capture_persist_dir = \"caps/../..\"",
       "runtime.overlay_capture_persist_dir must stay inside the project"},
      {"[runtime]\noverlay_capture_persist_dir = \"C:caps\"", "runtime.overlay_capture_persist_dir must be project-relative"},
      {"[runtime]\noverlay_capture_persist_dir = '\\caps'", "runtime.overlay_capture_persist_dir must be project-relative"},
      {"[runtime]\noverlay_capture_persist_dir = \"/abs\"", "runtime.overlay_capture_persist_dir must be project-relative"},
      {"[runtime]\noverlay_capture_persist_dir = \"a\\u0000b\"", "runtime.overlay_capture_persist_dir must not contain a NUL byte"},
      {"[runtime]\noverlay_region_floor = \"0x8000\"", floor_msg + "0x00008000"},
      {"[runtime]\noverlay_region_floor = 4294967296", floor_msg + "4294967296"},
      {"[runtime]\noverlay_region_floor = -1", floor_msg + "-1"},
      {"[runtime]\noverlay_region_floor = \"0x80800000\"", floor_msg + "0x80800000"},
      {"[brindle_timing]\nextra_late = 61", "[brindle_timing] extra_late out of range (0..60): 61"},
      {"[timing]\nguest_cycle_scale = 0", "[timing] guest_cycle_scale must be 1..64"},
      {"[timing]\nguest_cycle_scale = 65", "[timing] guest_cycle_scale must be 1..64"},
      {gates9, "[timing] guest_cycle_scale_gate: at most 8 predicates"},
      {"[timing.guest_cycle_scale_gate]\naddr = 0x80010001\nsize = 2\nvalue = 0", gate_msg},
      {"[timing.guest_cycle_scale_gate]\naddr = 0x80800000\nvalue = 0", gate_msg},
      {"[timing.guest_cycle_scale_gate]\naddr = 0x80010000\nsize = 3\nvalue = 0", gate_msg},
      {"[timing.guest_cycle_scale_gate]\naddr = 0\nvalue = 0\nmask = -1",
       "[timing] guest_cycle_scale_gate: mask must be 0..0xFFFFFFFF"},
      {"[video]\nsupersampling = 33", "[video] supersampling out of range (1..32): 33"},
      {"[video]\ninternal_resolution = 1",
       "[video] internal_resolution must be native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or a number of lines"},
      {"[video]\ninternal_resolution = \"8641\"",
       "[video] internal_resolution must be native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or a number of lines"},
      {"[video]\ninternal_resolution = \"720p2\"",
       "[video] internal_resolution must be native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or a number of lines"},
      {"[video]\ndynamic_resolution_min = true",
       "[video] dynamic_resolution_min must be native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or a number of lines"},
      {"[video]\nbloom = 2.5", "[video] bloom out of range (0.0..2.0): 2.5"},
      {"[video]\nsupersample = 5", "[video] supersample out of range (1.0..4.0): 5"},
      {"[video]\nsupersample = nan", "[video] supersample out of range (1.0..4.0): nan"},
      {"[video]\ntexture_filtering = \"Bilinear\"",
       "[video] texture_filtering must be \"nearest\", \"bilinear\" or \"xbr\": Bilinear"},
      {"[video]\npgxp_seam = \"thin\"", "[video] pgxp_seam must be \"off\", \"fine\" or \"wide\""},
      {"[video]\nanisotropic_filtering = 4294967297", "[video] anisotropic_filtering must be 1..16: 4294967297"},
      {"[video]\nframe_interpolation_fps = 60", "[video] frame_interpolation_fps must be 0 (display) or >= 90"},
      {"[video]\nfmv_skip_no_xa_hold = 3", "[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks"},
      {"[video]\nfmv_skip_movie_id = 4294967296", "[video] fmv_skip_movie_id out of range (0..0xFFFFFFFF): 4294967296"},
      {"[video]\nvsync = \"fast\"", "[video] vsync must be \"on\"|\"off\"|\"immediate\"|\"adaptive\"|\"vrr\": fast"},
      {"[audio]\nbuffer_ms = 29", "[audio] buffer_ms out of range (30..500): 29"},
      {"[controller]\np1_mode = \"HYBRID\"",
       "[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod policy, not a game.toml value. "
       "Use \"analog\" or \"digital\" here."},
      {"[controller]\ndirect_shortcut = \"Rewind\"\ndirect_shortcut_button = \"l3\"",
       "[controller] direct_shortcut must be rewind, save_state_menu, fast_forward or fast_forward_toggle, got 'Rewind'"},
      {"[controller]\ndirect_shortcut = \"rewind\"", "[controller] direct_shortcut needs direct_shortcut_button"},
      {"[controller]\ndeadzone = 32768", "[controller] deadzone out of range (0..32767): 32768"},
      {"[controller]\ndeadzone = -1", "[controller] deadzone out of range (0..32767): -1"},
      {"[controller]\nmultitap_port = 3", "[controller] multitap_port must be 1 or 2, got 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(RuntimeOptions, AspectRatioWidthAndNarrowLimits) {
  // 5:4 (1.25) and 1:1 are narrower than 4:3, and 33:9 (3.67) is wider than 32:9 (3.56). 100:75
  // equals 4:3 and is still refused, so the ratio alone does not decide. The rest are malformed: a
  // missing side, a zero height, a space before the colon or trailing text.
  const char* bad[] = {"5:4", "33:9", "100:75", ":9", "16:", "16", "16 :9", "1:1", "16:0", "4:3x"};
  for (const char* t : bad) {
    EXPECT_EQ(error_of(fmt::format("[video]\naspect_ratio = \"{}\"", t)),
              fmt::format("[video] aspect_ratio must be \"W:H\", no narrower than 4:3 and no wider than 32:9 "
                          "(e.g. \"4:3\", \"16:9\"): {}",
                          t))
        << t;
  }
  struct Ok {
    const char* t;
    // Both limits are inclusive, as 4:3 and 32:9 pass. The two numbers are stored as written, not
    // reduced: 21:9 stays 21 and 9 rather than 7 and 3. A leading plus sign is accepted here,
    // unlike in the resolution texts below.
    int w, h;
  } good[] = {{"16:9", 16, 9}, {"21:9", 21, 9}, {"4:3", 4, 3}, {"32:9", 32, 9}, {"+16:9", 16, 9}};
  for (const Ok& g : good) {
    RuntimeOptions r = read(fmt::format("[video]\naspect_ratio = \"{}\"", g.t));
    EXPECT_EQ(r.aspect_ratio_width, g.w) << g.t;
    EXPECT_EQ(r.aspect_ratio_height, g.h) << g.t;
  }
}

TEST(RuntimeOptions, ResolutionTexts) {
  struct Case {
    const char* text;
    bool ok;
    // Expected line count, with 0 as a filler for refused texts. Two results are not real heights:
    // native is 1 and display is -1. Plain numbers run from 2 to 8640, so the text "1" is refused
    // even though native is stored as 1. Names ignore case, but spaces, signs and suffixes around
    // a number are refused.
    int lines;
  } cases[] = {{"4K", true, 2160},       {"native", true, 1},  {"display", true, -1}, {"DISPLAY", true, -1},
               {"900", true, 900},       {"8640", true, 8640}, {"2", true, 2},        {"1", false, 0},
               {"8641", false, 0},       {"720p2", false, 0},  {"", false, 0},        {" 720", false, 0},
               {"+720", false, 0},       {"720px", false, 0},  {"5k", true, 2880},    {"1440P", true, 1440}};
  for (const Case& c : cases) {
    int32_t lines = 0;
    EXPECT_EQ(parse_resolution_text(c.text, lines), c.ok) << c.text;
    // The output value is checked only on success; this test promises nothing about what a refused
    // text leaves in it.
    if (c.ok) {
      EXPECT_EQ(lines, c.lines) << c.text;
    }
  }
  // The same texts through the whole reader. Setting internal_resolution leaves
  // dynamic_resolution_min at its own default of 720, and the key takes a bare integer such as 900
  // as well as a string.
  RuntimeOptions r = read("[video]\ninternal_resolution = \"4K\"");
  EXPECT_EQ(r.internal_resolution, 2160);
  EXPECT_EQ(r.dynamic_resolution_min, 720);
  EXPECT_EQ(read("[video]\ninternal_resolution = \"display\"").internal_resolution, -1);
  EXPECT_EQ(read("[video]\ninternal_resolution = 900").internal_resolution, 900);
}

TEST(RuntimeOptions, AcceptedValues) {
  struct Case {
    // Not every out-of-range number is refused. scanline_strength is clamped, so 1.7 becomes 1.0
    // and -2 becomes 0.0, whereas bloom = 2.5 in the refusal table above is an error.
    std::string text;
    std::function<void(const RuntimeOptions&)> check;
  } cases[] = {
      {"[localization]\nlanguage = \"de\"\ndefault = \"fr\"", [](auto& r) { EXPECT_EQ(r.language, "fr"); }},
      {"[localization]\nlanguage = \"de\"\ndefault = \"fr\"\n[runtime]\nlanguage = \"it\"",
       [](auto& r) { EXPECT_EQ(r.language, "it"); }},
      {"[[localization.languages]]\ncode = \"\"\n[[localization.languages]]\ncode = \"ja\"\n"
       "[[localization.languages]]\nlabel = \"no code\"\n[[localization.languages]]\ncode = \"en\"\nlabel = \"English\"",
       [](auto& r) {
         // Guards the indexing below. A failing ASSERT returns from this lambda only, so the loop
         // still goes on to the next case.
         ASSERT_EQ(r.languages.size(), 2u);
         // Four entries go in and two come out, in file order: an empty code and a missing code
         // are both dropped without an error. An entry with no label uses its code as the label,
         // hence "ja" twice.
         EXPECT_EQ(r.languages[0], (LanguageEntry{"ja", "ja"}));
         EXPECT_EQ(r.languages[1], (LanguageEntry{"en", "English"}));
       }},
      {"[localization]\nlanguages = \"ignored\"", [](auto& r) { EXPECT_TRUE(r.languages.empty()); }},
      {"[runtime]\ndebug_port = 65535\ncontroller = \"DualShock\"\nmemcard_dir = \"cards\"",
       [](auto& r) {
         EXPECT_TRUE(r.has_debug_port);
         EXPECT_EQ(r.debug_port, 65535);
         EXPECT_EQ(r.controller, "dualshock");
         EXPECT_EQ(r.memcard_dir, std::filesystem::path("/proj/cards"));
       }},
      {"[[runtime.warm_cd_routes]]\narm_lba = 7\nlbas = [1, 2]\n[[runtime.warm_cd_routes]]\narm_lba = 7\nlbas = [3]\n"
       "instant_max_per_frame = 4096",
       [](auto& r) {
         ASSERT_EQ(r.warm_cd_routes.size(), 2u);
         // 32 is the limit a route gets when it names none. Both routes share arm_lba 7 and are
         // accepted because their first LBAs, 1 and 3, differ.
         EXPECT_EQ(r.warm_cd_routes[0].instant_max_per_frame, 32u);
         EXPECT_EQ(r.warm_cd_routes[1].instant_max_per_frame, 4096u);
       }},
      {"[runtime]\noverlay_capture_persist_dir = \"./caps/./x\"\noverlay_region_floor = \"0x80010000\"\n"
       "overlay_autocompile_cmd = \"\"\noverlay_autocompile_cmd_tcc = \"tcc -shared\"",
       [](auto& r) {
         // Kept exactly as typed, neither normalised nor joined to /proj, in contrast to
         // memcard_dir.
         EXPECT_EQ(r.overlay_capture_persist_dir, "./caps/./x");
         // The KSEG0 prefix is ignored for the range check but stays in the stored value, so users
         // of this field must expect prefixed addresses.
         EXPECT_EQ(r.overlay_region_floor, 0x80010000u);
         // An empty command counts as not set, so the flag stays false.
         EXPECT_FALSE(r.has_overlay_autocompile_cmd);
         EXPECT_TRUE(r.has_overlay_autocompile_cmd_tcc);
         EXPECT_EQ(r.overlay_autocompile_cmd_tcc, "tcc -shared");
       }},
      {"[runtime]\noverlay_region_floor = 65536", [](auto& r) { EXPECT_EQ(r.overlay_region_floor, 0x10000u); }},
      {"[brindle_timing]\nmode = \"Custom\"\nextra_early = 60",
       [](auto& r) {
         EXPECT_TRUE(r.has_brindle_timing);
         EXPECT_EQ(r.brindle_mode, "custom");
         EXPECT_EQ(r.brindle_extra_early, 60);
       }},
      {"[timing]\nguest_cycle_scale = 64\n[timing.guest_cycle_scale_gate]\naddr = 0xA0010002\nsize = 2\nvalue = 7",
       [](auto& r) {
         EXPECT_EQ(r.guest_cycle_scale, 64u);
         ASSERT_EQ(r.guest_cycle_scale_gate.size(), 1u);
         // The field order is address, size, mask, value. A mask left out becomes all ones, so the
         // full value is compared, and the address keeps its KSEG1 prefix.
         EXPECT_EQ(r.guest_cycle_scale_gate[0], (CycleScaleGate{0xA0010002u, 2, 0xFFFFFFFFu, 7}));
       }},
      {"[video]\nsupersample = 1.5", [](auto& r) { EXPECT_EQ(r.supersample, 1500); }},
      {"[video]\nsupersample = 2.0005", [](auto& r) { EXPECT_EQ(r.supersample, 2001); }},
      {"[video]\nsupersample = 4", [](auto& r) { EXPECT_EQ(r.supersample, 4000); }},
      {"[video]\nvsync = \"adaptive\"\ntexture_filtering = \"xbr\"\ndithering = \"scaled\"",
       [](auto& r) {
         // Named settings are stored as numbers, and these are the codes for adaptive, xbr and
         // scaled.
         EXPECT_EQ(r.vsync, -1);
         EXPECT_EQ(r.texture_filtering, 3);
         EXPECT_EQ(r.dithering, 1);
       }},
      {"[video]\nscanline_strength = 1.7", [](auto& r) { EXPECT_EQ(r.scanline_strength, 1.0); }},
      {"[video]\nscanline_strength = -2", [](auto& r) { EXPECT_EQ(r.scanline_strength, 0.0); }},
      {"[video]\nframe_interpolation_fps = 144", [](auto& r) { EXPECT_EQ(r.frame_interpolation_fps, 144); }},
      {"[video]\nbloom = 2", [](auto& r) { EXPECT_EQ(r.bloom, 2.0f); }},
      {"[video]\nfmv_skip_no_xa_hold = 3600\npgxp_tolerance = 3",
       [](auto& r) {
         EXPECT_EQ(r.fmv_skip_no_xa_hold, 3600);
         EXPECT_TRUE(r.has_pgxp_tolerance);
         // An integer is accepted for a floating-point key, and 3 becomes 3.0. The reverse is
         // refused: TypesAreStrict has guest_cycle_scale = 2.0 as an error.
         EXPECT_EQ(r.pgxp_tolerance, 3.0);
       }},
      {"[video]\npost_shader = \"fx/crt.pfx\"", [](auto& r) { EXPECT_EQ(r.post_shader, std::filesystem::path("/proj/fx/crt.pfx")); }},
      {"[controller]\ndefault_analog = false\np2_mode = \"analog\"",
       [](auto& r) {
         // default_analog = false turns pad 1 digital, while the explicit p2_mode wins over it for
         // pad 2.
         EXPECT_EQ(r.p1_mode, 2);
         EXPECT_EQ(r.p2_mode, 1);
         EXPECT_TRUE(r.pad_modes_set);
       }},
      {"[controller]\np1_mode = \"Digital\"\np2_mode = \"wheel\"\np1_device = \"\"",
       [](auto& r) {
         EXPECT_EQ(r.p1_mode, 2);
         // The unknown name "wheel" is not an error and ends as 1, analog. Only "hybrid" has a
         // refusal of its own in the table above.
         EXPECT_EQ(r.p2_mode, 1);
         EXPECT_FALSE(r.has_p1_device);
       }},
      {"[controller]\ndeadzone = 32767\ndirect_shortcut = \"fast_forward\"\ndirect_shortcut_button = \"R3\"",
       [](auto& r) {
         EXPECT_EQ(r.deadzone, 32767);
         EXPECT_TRUE(r.has_deadzone);
         // The button name keeps its case. The pair is not symmetric: a shortcut without a button
         // is refused, but a button without a shortcut is dropped and leaves this field empty, as
         // the next case shows.
         EXPECT_EQ(r.direct_shortcut_button, "R3");
       }},
      {"[controller]\ndirect_shortcut_button = \"R3\"", [](auto& r) { EXPECT_EQ(r.direct_shortcut_button, ""); }},
  };
  for (const Case& c : cases) {
    // Failures inside a check lambda report only the lambda's line, so the trace adds the TOML
    // text that caused them.
    SCOPED_TRACE(c.text);
    RuntimeOptions r;
    // This ASSERT is in the test body, so one text that is refused by mistake ends the test and
    // the cases after it do not run.
    ASSERT_NO_THROW(r = read(c.text));
    c.check(r);
  }
}

TEST(RuntimeOptions, TypesAreStrict) {
  // Values are not converted between kinds: 1 is no boolean, "80" is no integer and 2.0 is no
  // integer. The last two cases cover a required key that is absent and a section name that holds
  // a plain number.
  const char* texts[] = {"[runtime]\nfast_boot = 1", "[runtime]\ndebug_port = \"80\"", "[video]\nrenderer = 1",
                         "[audio]\nspu_hq = \"yes\"", "[controller]\nmultitap = 0", "[timing]\nguest_cycle_scale = 2.0",
                         "[[timing.guest_cycle_scale_gate]]\naddr = 0", "video = 3"};
  for (const char* t : texts) EXPECT_NE(error_of(t), "") << t;
  // rfind with position 0 can match only at the start, so a result of 0 means the message begins
  // with this prefix. The rest of the text is left unchecked.
  EXPECT_EQ(error_of("[runtime]\nfast_boot = 1").rfind("[runtime] fast_boot: ", 0), 0u);
  EXPECT_EQ(error_of("[[timing.guest_cycle_scale_gate]]\naddr = 0").rfind("[timing.guest_cycle_scale_gate] value: ", 0), 0u);
}

// ---------------------------------------------------------------------------------------------
// Quality presets

namespace {
// The third argument is the file name that opens most preset errors. It is separate from the
// project directory passed before it.
std::vector<GameQualityPreset> presets(const std::string& text) {
  return read_quality_presets(parse(text), "/proj", "/proj/game.toml");
}
std::string preset_error(const std::string& text) {
  try {
    presets(text);
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}
}  // namespace

TEST(QualityPresets, OrderedLowToUltraAndOverlayTheFileValues) {
  EXPECT_TRUE(presets("").empty());
  // The tables are written as ultra, medium, low, high, so the order checked below cannot come
  // from the file.
  auto list = presets("[video]\nrenderer = \"vulkan\"\nbloom = 0.5\n"
                      "[quality.ultra]\nsupersample = 2\n[quality.medium]\n[quality.low]\nbloom = 1.5\ndithering = \"off\"\n"
                      "[quality.high]\nrender_thread = true\n");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].name, "low");
  EXPECT_EQ(list[1].name, "medium");
  EXPECT_EQ(list[2].name, "high");
  EXPECT_EQ(list[3].name, "ultra");
  EXPECT_EQ(list[0].keys, (std::vector<std::string>{"bloom", "dithering"}));
  RuntimeOptions base = read("[video]\nrenderer = \"vulkan\"\nbloom = 0.5\n");
  // The expected preset is the plain [video] result with just the two listed keys changed.
  // Comparing whole objects shows that the rest, such as renderer = "vulkan", is inherited.
  RuntimeOptions low = base;
  low.bloom = 1.5f;
  low.dithering = 0;
  EXPECT_EQ(list[0].options, low);
  // An empty preset table still produces a preset, equal to the base and with no keys of its own.
  EXPECT_EQ(list[1].options, base);
  EXPECT_TRUE(list[1].keys.empty());
  // supersample is stored in thousandths: 2 becomes 2000 and 1.5 becomes 1500, while 2.0005 is
  // rounded to 2001.
  EXPECT_EQ(list[3].options.supersample, 2000);

  // Presets the file does not name are left out rather than filled with defaults, so a position in
  // the list does not identify a level; the name does.
  list = presets("[quality.ultra]\n[quality.low]\n");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "low");
  EXPECT_EQ(list[1].name, "ultra");
  // A non-table [video] still gets presets built on an empty [video].
  list = presets("video = 3\n[quality.low]\nbloom = 1\n");
  // The normal reader refuses this same "video = 3", as TypesAreStrict shows, so the two entry
  // points differ on it.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].options.bloom, 1.0f);
}

TEST(QualityPresets, Refusals) {
  struct Case {
    const char* text;
    // Structural errors start with the file name. A value that fails its [video] check instead
    // carries the [video] message behind "[quality.high]: ", without the file name. Being a valid
    // [video] key is not enough either: vsync and internal_resolution cannot be set by a preset.
    const char* error;
  } cases[] = {
      {"quality = 3", "/proj/game.toml: [quality] must be a table"},
      {"[quality.extreme]\n", "/proj/game.toml: [quality.extreme] is not a preset (low, medium, high, ultra)"},
      {"[quality]\nlow = 1", "/proj/game.toml: [quality.low] must be a table of [video] keys"},
      {"[quality.high]\ninternal_resolution = \"4k\"",
       "/proj/game.toml: [quality.high] internal_resolution is not a preset key (docs/settings.md lists the "
       "supported set under [quality.*])"},
      {"[quality.high]\nvsync = \"on\"",
       "/proj/game.toml: [quality.high] vsync is not a preset key (docs/settings.md lists the supported set under "
       "[quality.*])"},
      {"[quality.high]\nbloom = { a = 1 }", "/proj/game.toml: [quality.high] bloom must be a [video] value, not a table"},
      {"[quality.high]\nsupersample = 5", "[quality.high]: [video] supersample out of range (1.0..4.0): 5"},
  };
  for (const Case& c : cases) EXPECT_EQ(preset_error(c.text), c.error) << c.text;
  // The first offending key in file order is the one reported.
  EXPECT_EQ(preset_error("[quality.low]\n[quality.zzz]\n[quality.aaa]\n"),
            "/proj/game.toml: [quality.zzz] is not a preset (low, medium, high, ultra)");
  // Key names are matched with their case, so "Bloom" is unknown although "bloom" is a preset key.
  EXPECT_TRUE(is_game_quality_key("frame_interpolation_fps"));
  EXPECT_FALSE(is_game_quality_key("Bloom"));
}
