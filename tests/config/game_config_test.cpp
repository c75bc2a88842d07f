// game.toml reader: the game table, the executable probe, project root, error texts, [netplay],
// [recompiler], data_shards and load_accel.
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "config_fixture.h"

using namespace cfgtest;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Error texts name the file's absolute path, the table and the key.

TEST(GameConfigErrors, TypeRangeAndMissingTableNameFileTableAndKey) {
  Project p;
  std::string abs = p.dir.file("game.toml");
  // Read through a relative path: the messages still carry the absolute one.
  std::string cwd = fs::current_path().string();
  // The working directory belongs to the whole process. It is changed just around the read, and
  // the exception is caught in between so that the directory is restored before anything is
  // checked.
  ASSERT_EQ(chdir(p.dir.path().c_str()), 0);
  p.write(render(Doc{.game = "players = \"two\"\n"}));
  std::string type_err;
  try {
    read_game_config("game.toml");
  } catch (const std::exception& e) {
    type_err = e.what();
  }
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  // rfind from position 0 can match at the start alone, so a result of 0 means "begins with". The
  // text after the key is left open because it comes from the TOML library.
  EXPECT_EQ(type_err.rfind(abs + ": [game] players: ", 0), 0u) << type_err;

  // A range error is the reader's own wording, so unlike the type errors it is compared whole.
  std::string range_err = p.error(Doc{.tail = "[runtime]\ndebug_port = -1\n"});
  EXPECT_EQ(range_err, abs + ": [runtime] debug_port out of range (0..65535): -1");

  std::string missing_key = p.error("[game]\nexe = \"a.exe\"\n");
  EXPECT_EQ(missing_key.rfind(abs + ": [game] name: ", 0), 0u) << missing_key;

  EXPECT_EQ(p.error(Doc{.tail = "[video]\nbloom = \"high\"\n"}).rfind(abs + ": [video] bloom: ", 0), 0u);
}

// A player's game.toml of [game] alone (a name and discs) reads: no executable, no layout, no native
// code; an executable named without [recompiler] still gives its layout.
TEST(GameConfig, AGameOfDiscsAloneNeedsNoExecutableOrRecompilerBlock) {
  Project p;
  GameConfig c = read_game_config(p.write("[game]\nname = \"Two\"\ndiscs = [\"a.cue\",\n  \"b.cue\"]\n"));
  EXPECT_EQ(c.name, "Two");
  ASSERT_EQ(c.discs.size(), 2u);
  EXPECT_EQ(c.discs[1], p.dir.file("b.cue"));
  EXPECT_EQ(c.disc_lines, (std::vector<int>{3, 4})) << "the line of each entry, for messages about it";
  EXPECT_TRUE(c.exe_path.empty());
  EXPECT_TRUE(c.seeds_path.empty());
  EXPECT_EQ(c.load_address, 0u);
  EXPECT_EQ(c.text_size, 0u);
  EXPECT_EQ(c.entry_pc, 0u);

  const std::vector<uint8_t> exe = make_exe(0x80010000u, 0x80018000u, 0x1801, 0x801FFF00u);
  corvael_test::write_file(p.dir.file("GAME.BIN"), exe.data(), exe.size());
  c = read_game_config(p.write("[game]\nname = \"x\"\nexe = \"GAME.BIN\"\n"));
  EXPECT_EQ(c.load_address, 0x80010000u);
  EXPECT_EQ(c.entry_pc, 0x80018000u);
  // 0x1801 bytes of text come back as 0x2000. The size is rounded up, and the 2048 header bytes in
  // front of the text are not part of it: the whole file is 0x2001 bytes long.
  EXPECT_EQ(c.text_size, 0x2000u);
}

TEST(GameConfigErrors, FileLevelFailures) {
  Project p;
  std::string abs = p.dir.file("game.toml");
  // none.exe does not exist, so the probe gives nothing, and the two rows that use it each leave
  // out one layout key to see that key named. 4294967297 is 2^32 + 1: cut to 32 bits it would turn
  // into 1, a legal player count, so it has to be refused before it is narrowed.
  struct Case {
    std::string text, expect;
  } cases[] = {
      {"[game\n", "TOML syntax error in " + abs + ": "},
      {"[other]\nx = 1\n", abs + ": missing [game] (or [program]) block"},
      // Native code ([recompiler]) needs the executable and its layout.
      {"[game]\nname = \"x\"\n[recompiler]\nseeds = \"s\"\n", abs + ": [game] missing 'exe' or 'rom' field"},
      {"[game]\nname = \"x\"\nexe = \"none.exe\"\ntext_size = \"4\"\n[recompiler]\nseeds = \"s\"\n",
       abs + ": game.toml: missing 'load_address' in [game] and could not auto-detect from EXE header"},
      {"[game]\nname = \"x\"\nexe = \"none.exe\"\nload_address = \"0\"\n[recompiler]\nseeds = \"s\"\n",
       abs + ": game.toml: missing 'text_size' in [game] and could not auto-detect from EXE header"},
      {render(Doc{.game = "players = 4294967297\n"}), abs + ": [game] players does not fit a 32-bit integer: 4294967297"},
      {render(Doc{.game = "entry_pc = \"xyz\"\n"}),
       abs + ": config field 'game.entry_pc': expected hex string, got 'xyz' (no hexadecimal digits)"},
  };
  for (const Case& c : cases) {
    // Just the beginning is compared, cut to the expected length, because a syntax error goes on
    // with the parser's own description.
    std::string e = p.error(c.text);
    EXPECT_EQ(e.substr(0, c.expect.size()), c.expect) << c.text;
  }
  // A file that is not there has a message of its own, without the "path: [table] key" start of
  // the others.
  std::string none;
  try {
    read_game_config(p.dir.file("absent.toml"));
  } catch (const std::exception& e) {
    none = e.what();
  }
  EXPECT_EQ(none, "game config not found: " + p.dir.file("absent.toml"));
}

// ---------------------------------------------------------------------------------------------
// Hexadecimal fields

TEST(ParseHexField, AcceptsPlainAndPrefixedHexOnly) {
  // The prefix is optional and its case is free. Blanks are skipped in front but refused behind. A
  // sign is refused outright, where a strtoul-like parser would turn "-1" into 0xFFFFFFFF.
  // "100000000" is 2^32, the first value too large, and the much longer run of F digits must end
  // in the same refusal instead of wrapping. A bare "0x" counts as having no digits.
  struct Case {
    const char* text;
    bool ok;
    uint32_t value;
    const char* reason;
  } cases[] = {
      {"80010000", true, 0x80010000u, nullptr},
      {"0x80010000", true, 0x80010000u, nullptr},
      {"0XfFfFfFfF", true, 0xFFFFFFFFu, nullptr},
      {"  1f", true, 0x1F, nullptr},
      {"0", true, 0, nullptr},
      {"0x12zz", false, 0, "trailing characters after the number"},
      {"12 ", false, 0, "trailing characters after the number"},
      {"-1", false, 0, "a sign is not allowed"},
      {"+10", false, 0, "a sign is not allowed"},
      {"100000000", false, 0, "value does not fit 32 bits"},
      {"0xFFFFFFFFFFFFFFFFFF", false, 0, "value does not fit 32 bits"},
      {"", false, 0, "no hexadecimal digits"},
      {"0x", false, 0, "no hexadecimal digits"},
      {"zz", false, 0, "no hexadecimal digits"},
  };
  for (const Case& c : cases) {
    if (c.ok) {
      EXPECT_EQ(parse_hex_field(c.text, "game.load_address"), c.value) << c.text;
      // Accepted rows end here; the code below is for rows that must throw.
      continue;
    }
    try {
      parse_hex_field(c.text, "game.load_address");
      // Reached when nothing was thrown. Without it a wrongly accepted text would pass unnoticed.
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), fmt::format("config field 'game.load_address': expected hex string, got '{}' ({})",
                                                   c.text, c.reason));
    }
  }
}

TEST(GameConfig, HexKeyTypeMismatchIsTheLibraryTypeError) {
  Project p;
  // The address is a TOML integer here, not a string. Hex fields take strings, so the number is
  // refused even though its value would be a fitting address.
  std::string e = p.error("[game]\nname = \"x\"\nexe = \"a\"\nload_address = 0x80010000\ntext_size = \"4\"\n"
                          "[recompiler]\nseeds = \"s\"\n");
  EXPECT_NE(e.find("[game] load_address: "), std::string::npos) << e;
  EXPECT_NE(e.find("bad_cast"), std::string::npos) << e;  // toml11's own wording follows
}

// ---------------------------------------------------------------------------------------------
// Game table and executable probe

TEST(GameConfig, GameTableValuesAndPaths) {
  Project p;
  // These lines join the [game] table that render has begun, which already holds name, exe,
  // load_address and text_size. The hex strings come with and without 0x on purpose.
  GameConfig c = p.load(Doc{.game = "id = \"SLUS-00001\"\nregion = \"ntsc-u\"\nplayers = 2\n"
                                    "entry_pc = \"0x80010010\"\nstack_base = \"801FFF00\"\n"
                                    "disc = \"/abs/disc.cue\"\ndisc_serials = [\"SLUS-00001\"]\n"
                                    "disc_crc = \"DEADBEEF\"\ndisc_sha1 = \"ABCDEF12\"\n"});
  EXPECT_EQ(c.config_path, fs::path(p.dir.file("game.toml")));
  // Project puts a marker file into its temporary folder, so the root search ends there and cannot
  // climb to a marker further up the disk.
  EXPECT_EQ(c.project_root, fs::path(p.dir.path()));
  EXPECT_EQ(c.exe_path, fs::path(p.dir.path()) / "GAME.BIN");
  EXPECT_EQ(c.players, 2);
  EXPECT_EQ(c.load_address, 0x80010000u);
  EXPECT_EQ(c.entry_pc, 0x80010010u);
  EXPECT_EQ(c.text_size, 0x1000u);
  EXPECT_EQ(c.stack_base, 0x801FFF00u);
  // A single disc key ends up as a list of one, so readers of the config need to look at discs
  // alone. The absolute path is kept as written.
  ASSERT_EQ(c.discs.size(), 1u);
  EXPECT_EQ(c.discs[0], fs::path("/abs/disc.cue"));
  // The separate flag tells a given CRC from an absent one, since 0 is itself a possible CRC.
  EXPECT_TRUE(c.has_disc_crc);
  EXPECT_EQ(c.disc_crc, 0xDEADBEEFu);
  // The hash is stored in lower case whatever the file used.
  EXPECT_EQ(c.disc_sha1, "abcdef12");
  EXPECT_EQ(c.out_stem, "GAME");

  // discs wins over disc; relative entries are joined to the project root; [game] wins over [program].
  c = read_game_config(p.write("[game]\nname = \"g\"\nexe = \"a.exe\"\nload_address = \"0\"\ntext_size = \"4\"\n"
                               "discs = [\"d1.cue\", \"/x/d2.cue\"]\ndisc = \"ignored.cue\"\n"
                               "[program]\nname = \"p\"\n[recompiler]\nseeds = \"s\"\n"));
  EXPECT_EQ(c.name, "g");
  ASSERT_EQ(c.discs.size(), 2u);
  EXPECT_EQ(c.discs[0], fs::path(p.dir.path()) / "d1.cue");
  EXPECT_EQ(c.discs[1], fs::path("/x/d2.cue"));
}

TEST(GameConfig, ExecutableProbeFillsMissingLayout) {
  Project p;
  const std::string head = "[game]\nname = \"x\"\nexe = \"GAME.BIN\"\n";
  const std::string rec = "[recompiler]\nseeds = \"s\"\n";
  // Overwrites GAME.BIN, so each read below probes a new header. Load address and entry stay the
  // same; size and stack base are what the checks vary.
  auto write_exe = [&](uint32_t size, uint32_t stack) {
    std::vector<uint8_t> exe = make_exe(0x80010000u, 0x80010100u, size, stack);
    corvael_test::write_file(p.dir.file("GAME.BIN"), exe.data(), exe.size());
  };
  write_exe(0x1F801, 0x801FFF00u);
  GameConfig c = read_game_config(p.write(head + rec));
  EXPECT_EQ(c.load_address, 0x80010000u);
  EXPECT_EQ(c.entry_pc, 0x80010100u);
  EXPECT_EQ(c.text_size, 0x20000u);  // file size rounded up to whole pages
  EXPECT_EQ(c.stack_base, 0x801FFF00u);

  // A size that is already whole must not grow: 0x20000 stays 0x20000, while 0x1F801 above was
  // raised to it.
  write_exe(0x20000, 0);
  c = read_game_config(p.write(head + rec));
  EXPECT_EQ(c.text_size, 0x20000u);
  EXPECT_EQ(c.stack_base, 0x801FFFF0u);  // a zero stack base in the header means the default

  // Keys win over the probe.
  c = read_game_config(p.write(head + "text_size = \"0x800\"\n" + rec));
  // The probe fills just the absent keys. The written text_size stays 0x800 and is not rounded up
  // as a probed one would be, while load_address still comes from the header.
  EXPECT_EQ(c.text_size, 0x800u);
  EXPECT_EQ(c.load_address, 0x80010000u);

  // Unreadable executable: entry_pc falls back to load_address, stack to the default.
  std::filesystem::remove(p.dir.file("GAME.BIN"));
  c = read_game_config(p.write(head + "load_address = \"80020000\"\ntext_size = \"4\"\n" + rec));
  EXPECT_EQ(c.entry_pc, 0x80020000u);
  EXPECT_EQ(c.stack_base, 0x801FFFF0u);
  // All four given: the missing executable is never opened.
  c = read_game_config(p.write(head + "load_address = \"0\"\nentry_pc = \"4\"\ntext_size = \"8\"\nstack_base = \"0\"\n" + rec));
  // A stack_base written as 0 is kept, unlike the zero in the header above, which became
  // 0x801FFFF0.
  EXPECT_EQ(c.stack_base, 0u);

  // A damaged header counts as no probe.
  std::vector<uint8_t> bad = make_exe(0x1F800000u, 0x1F800000u, 0x1000, 0);
  corvael_test::write_file(p.dir.file("GAME.BIN"), bad.data(), bad.size());
  // The image has the right magic and a full body, but 0x1F800000 is the scratchpad, not main RAM.
  // The probe is dropped as a whole, so the error is the one for a missing key.
  EXPECT_NE(p.error(head + rec).find("missing 'load_address'"), std::string::npos);
}

TEST(GameConfig, StripExeSuffixAndDefaultStem) {
  // The suffix is matched in any case and taken off once: "x.bin.exe" becomes "x.bin". The dot is
  // part of it, so "bin" stays whole, while ".bin" leaves an empty stem.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"GAME.BIN", "GAME"}, {"game.Exe", "game"}, {"x.bin.exe", "x.bin"}, {".bin", ""},
               {"bin", "bin"},       {"a.iso", "a.iso"}};
  for (const Case& c : cases) EXPECT_EQ(strip_exe_suffix(c.in), c.out) << c.in;
  Project p;
  EXPECT_EQ(p.load(Doc{.game = "", .recompiler = "", .tail = ""}).out_stem, "GAME");
  // rom is accepted in place of exe. The stem drops the folders as well as the suffix, and the
  // file need not exist because the layout keys are given.
  GameConfig c = read_game_config(p.write("[game]\nname = \"x\"\nrom = \"sub/dir/Tolli.EXE\"\nload_address = \"0\"\n"
                                          "text_size = \"4\"\n[recompiler]\nseeds = \"s\"\n"));
  EXPECT_EQ(c.out_stem, "Tolli");
}

TEST(FindProjectRoot, LicenceFileThenMarkersWithinEightLevels) {
  corvael_test::TempDir t;
  fs::path base(t.path());
  fs::create_directories(base / "a/b/c/d/e/f/g/h/i");
  // An empty file named .git is enough as a marker, which is also what a git worktree has instead
  // of a folder.
  corvael_test::write_file((base / ".git").string(), std::string(""));
  // Seven levels above the start directory: found.
  fs::path start7 = base / "a/b/c/d/e/f/g";
  // Eight directories are looked at, the start included: from g these are g, f, e, d, c, b, a and
  // base. From h, base would be the ninth.
  EXPECT_EQ(find_project_root(start7 / "game.toml"), base);
  // Eight levels above: not found, the start directory itself is the root.
  fs::path start8 = base / "a/b/c/d/e/f/g/h";
  EXPECT_EQ(find_project_root(start8 / "game.toml"), start8);
  // The licence file in the start directory wins over a marker further up.
  fs::create_directories(base / "a/b/licenses");
  corvael_test::write_file((base / "a/b/licenses/corvael-LICENSE").string(), std::string("x"));
  // The root is the folder that contains licenses/, not licenses/ itself. Without the licence rule
  // the search would have gone on to .git in base.
  EXPECT_EQ(find_project_root(base / "a/b/game.toml"), base / "a/b");
  // ...but is only looked for in the start directory.
  EXPECT_EQ(find_project_root(base / "a/b/c/game.toml"), base);
}

// ---------------------------------------------------------------------------------------------
// [netplay]

TEST(GameConfigNetplay, RulesInOrder) {
  Project p;
  // An empty local_viewport or aspect counts as not set, but an empty renderer is refused. Width
  // sites are compared by physical address: 80010000 and A0010000 both drop their top three bits
  // to 0x00010000, so they are duplicates, and E0010000 is accepted for the same reason. 00800000
  // is the first address past the 8 MB window of main RAM. An empty state_values list counts as
  // present, so it passes the "set together" rule and fails on being empty.
  struct Case {
    const char* body;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"local_viewport = \"VERTICAL_SPLIT\"", nullptr},
      {"local_viewport = \"\"\nlocal_viewport_aspect = \"\"", nullptr},
      {"local_viewport = \"split\"", "[netplay] local_viewport must be \"vertical_split\", got 'split'"},
      {"local_viewport_aspect = \"16:9\"", "[netplay] local_viewport_aspect requires local_viewport"},
      {"local_viewport = \"vertical_split\"\nlocal_viewport_aspect = \"4:3\"",
       "[netplay] local_viewport_aspect must be \"16:9\", \"21:9\", \"fixed\", or \"adaptive\", got '4:3'"},
      {"local_viewport_renderer = \"projection\"", "[netplay] local_viewport_renderer requires local_viewport"},
      {"local_viewport = \"vertical_split\"\nlocal_viewport_renderer = \"\"",
       "[netplay] local_viewport_renderer must be \"native_wide\" or \"projection\", got ''"},
      {"local_viewport_width_sites = [\"80010000\"]", "[netplay] local_viewport_width_sites requires projection renderer"},
      {"local_viewport = \"vertical_split\"\nlocal_viewport_renderer = \"native_wide\"\n"
       "local_viewport_width_sites = [\"80010000\"]",
       "[netplay] local_viewport_width_sites requires projection renderer"},
      {"local_viewport = \"vertical_split\"\nlocal_viewport_renderer = \"projection\"\n"
       "local_viewport_width_sites = [\"80010002\"]",
       "[netplay] local_viewport_width_sites requires aligned main RAM addresses"},
      {"local_viewport = \"vertical_split\"\nlocal_viewport_renderer = \"projection\"\n"
       "local_viewport_width_sites = [\"00800000\"]",
       "[netplay] local_viewport_width_sites requires aligned main RAM addresses"},
      {"local_viewport = \"vertical_split\"\nlocal_viewport_renderer = \"projection\"\n"
       "local_viewport_width_sites = [\"80010000\", \"A0010000\"]",
       "[netplay] duplicate local_viewport_width_sites address"},
      {"local_viewport = \"vertical_split\"\nlocal_viewport_renderer = \"projection\"\n"
       "local_viewport_width_sites = [\"E0010000\"]",
       nullptr},
      {"local_viewport = \"vertical_split\"\nlocal_viewport_state_addr = \"80010000\"",
       "[netplay] local_viewport_state_addr and local_viewport_state_values must be set together"},
      {"local_viewport_state_addr = \"0\"\nlocal_viewport_state_values = [\"1\"]",
       "[netplay] local_viewport_state_addr requires local_viewport"},
      {"local_viewport = \"vertical_split\"\nlocal_viewport_state_addr = \"0\"\nlocal_viewport_state_values = []",
       "[netplay] local_viewport_state_values must not be empty"},
      {"required_tracks = 4294967296", "[netplay] required_tracks does not fit a 32-bit integer: 4294967296"},
  };
  const std::string abs = p.dir.file("game.toml");
  for (const Case& c : cases) {
    std::string e = p.error(Doc{.tail = std::string("[netplay]\n") + c.body + "\n"});
    // Project::error gives an empty text when the read did not throw, so that is what an accepted
    // row must return. Refused rows are compared whole, which also fixes which rule answers first.
    if (!c.error)
      EXPECT_EQ(e, "") << c.body;
    else
      EXPECT_EQ(e, abs + ": " + c.error) << c.body;
  }

  // One address plus sixteen more makes 17, one over the limit. They are 4 bytes apart, so all are
  // aligned and different, and neither the alignment nor the duplicate rule can answer instead.
  std::string sites = "\"80010000\"";
  for (int i = 1; i < 17; ++i) sites += fmt::format(", \"{:08X}\"", 0x80010000u + 4u * i);
  std::string e = p.error(Doc{.tail = "[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_renderer = "
                                      "\"projection\"\nlocal_viewport_width_sites = [" + sites + "]\n"});
  EXPECT_EQ(e, abs + ": [netplay] local_viewport_width_sites supports at most 16 sites");

  GameConfig c = p.load(Doc{.tail = "[netplay]\ncontent_negotiation = true\nrequire_cue = true\nrequired_tracks = 2\n"
                                    "required_leadout_lba = 123456\nrequired_disc_fp = \"AbC\"\n"
                                    "required_disc_fps = [\"DeF\", \"x\"]\n"});
  EXPECT_TRUE(c.content_negotiation);
  EXPECT_TRUE(c.require_cue);
  EXPECT_EQ(c.required_tracks, 2);
  // As with the disc CRC, a flag records that the key was given, so a value of 0 need not mean
  // "not required".
  EXPECT_TRUE(c.has_required_leadout_lba);
  EXPECT_EQ(c.required_leadout_lba, 123456);
  // Fingerprints are lower-cased, the single one and the list alike, so later comparisons need not
  // care about case.
  EXPECT_EQ(c.required_disc_fp, "abc");
  EXPECT_EQ(c.required_disc_fps, (std::vector<std::string>{"def", "x"}));
}

// ---------------------------------------------------------------------------------------------
// [recompiler], data_shards, load_accel

TEST(GameConfigRecompiler, DefaultsAndRefusals) {
  Project p;
  GameConfig c = p.load(Doc{});
  // Paths that are defaulted or relative are joined to the project root, not to the working
  // directory.
  EXPECT_EQ(c.out_dir, fs::path(p.dir.path()) / "generated");
  EXPECT_TRUE(c.strict);
  EXPECT_EQ(c.discovery, "whole-image");
  EXPECT_EQ(c.seeds_path, fs::path(p.dir.path()) / "seeds.txt");

  const std::string abs = p.dir.file("game.toml");
  // Builds one patch table. The rows pass it through tail because a [[recompiler.patch]] header
  // ends the [recompiler] table, and plain keys placed after it would belong to the patch. The
  // expected and replacement words stay fixed, as no row depends on them.
  auto patch = [](const char* id, const char* addr) {
    return fmt::format("[[recompiler.patch]]\nid = \"{}\"\naddress = \"{}\"\nexpected = \"0\"\nreplacement = \"1\"\n", id,
                       addr);
  };
  // discovery is matched with its case, unlike local_viewport. Patches are unique by physical
  // address as well as by id: 80010000 and A0010000 are both 0x00010000. Mod sites also check the
  // segment, so C0000000 is refused although its low bits are aligned and within RAM; 80800000
  // fails because it lies 8 MB into its segment. The last row leaves out timer1_cache_addr alone,
  // and one absent key is enough to refuse the group.
  struct Case {
    std::string rec, tail, error;
  } cases[] = {
      {"discovery = \"Reachable\"", "", abs + ": [recompiler].discovery must be 'whole-image' or 'reachable'"},
      {"", patch("a", "80010000") + patch("b", "A0010000"),
       abs + ": duplicate [[recompiler.patch]] physical address 0x00010000 (KUSEG/KSEG aliases are one site)"},
      {"", patch("a", "80010000") + patch("a", "80010004"), abs + ": duplicate [[recompiler.patch]] id 'a'"},
      {"", patch("a", "80010002"), abs + ": recompiler patch 'a' address 0x80010002 is not instruction-aligned"},
      {"", patch("", "80010000"), abs + ": recompiler.patch.id must not be empty"},
      {"mod_instruction_sites = [\"C0000000\"]", "", abs + ": mod instruction site must be aligned main RAM"},
      {"mod_instruction_sites = [\"80800000\"]", "", abs + ": mod instruction site must be aligned main RAM"},
      {"", "[load_accel.vsync_query]\nfunc = \"1\"\ncounter_addr = \"2\"\ngpustat_ptr_addr = \"3\"\ntimer1_ptr_addr = \"4\"\n",
       abs + ": [load_accel.vsync_query] func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, and timer1_cache_addr "
             "must be set together"},
  };
  for (const Case& k : cases)
    EXPECT_EQ(p.error(Doc{.recompiler = k.rec, .tail = k.tail}), k.error) << k.rec << k.tail;

  // A [recompiler] table makes seeds mandatory, whatever other keys it holds.
  EXPECT_EQ(p.error("[game]\nname = \"x\"\nexe = \"a\"\nload_address = \"0\"\ntext_size = \"4\"\n[recompiler]\nstrict = true\n"),
            abs + ": [recompiler] missing 'seeds' field");
  // All five keys are present, so the "set together" rule is met and the integer given for func is
  // what fails.
  std::string e = p.error(Doc{.tail = "[load_accel.vsync_query]\nfunc = 1\ncounter_addr = \"2\"\n"
                                      "gpustat_ptr_addr = \"3\"\ntimer1_ptr_addr = \"4\"\ntimer1_cache_addr = \"5\"\n"});
  EXPECT_NE(e.find("[load_accel.vsync_query] func: "), std::string::npos) << e;
}

TEST(GameConfigRecompiler, ListsAndBatchFallback) {
  Project p;
  GameConfig c = p.load(Doc{.recompiler = "hot_funcs = [\"80010000\", \"80020000\"]\nload_charge_batch = true\n"
                                          "mod_instruction_sites = [\"A0010000\", \"A0010000\"]\n",
                            .tail = "[data_shards]\nfuncs = [\"80030000\"]\n"
                                    "[load_accel.vsync_query]\nevent_horizon_sites = [\"1\"]\n"});
  // load_charge_batch is on and has no list of its own, so hot_funcs is used for it.
  EXPECT_EQ(c.load_charge_batch_funcs, c.hot_funcs);
  // Repeats are kept and the address stays in the form it was written, not reduced to a physical
  // one.
  EXPECT_EQ(c.mod_instruction_sites, (std::vector<uint32_t>{0xA0010000u, 0xA0010000u}));
  EXPECT_EQ(c.data_shard_funcs, (std::vector<uint32_t>{0x80030000u}));
  EXPECT_TRUE(c.event_horizon_sites.empty());  // no vsync-query keys: the list is not read

  c = p.load(Doc{.recompiler = "hot_funcs = [\"1\"]\nload_charge_batch = false\nload_charge_batch_funcs = [\"2\", \"2\"]\n"});
  // The list is read even with load_charge_batch off, repeats included, and hot_funcs does not
  // replace it.
  EXPECT_EQ(c.load_charge_batch_funcs, (std::vector<uint32_t>{2, 2}));
  c = p.load(Doc{.recompiler = "hot_funcs = [\"1\"]\nload_charge_batch = true\nload_charge_batch_funcs = [\"3\"]\n"});
  // A list of its own wins over hot_funcs: the result is 3 alone, not 1 and 3 together.
  EXPECT_EQ(c.load_charge_batch_funcs, (std::vector<uint32_t>{3}));
}

// Typos in game.toml are named with their line and the nearest known name, and the read goes on;
// `players` outside 1..4 is named with the range. The file is never written.
TEST(GameConfigErrors, UnknownKeysTablesAndPlayerCountAreNamed) {
  Project p;
  const std::string abs = p.dir.file("game.toml");
  struct Case {
    std::string text, line;
    int32_t players;
  } cases[] = {
      {render(Doc{.game = "plyers = 2\n"}), ":6: unknown key 'plyers' in [game] (did you mean 'players'?); it is ignored", 1},
      {render(Doc{.tail = "[runtim]\noverlay_cache = true\n"}),
       ":10: unknown table [runtim] (did you mean [runtime]?); it is ignored", 1},
      {render(Doc{.tail = "[runtime]\noverlay_cahce = true\n"}),
       ":11: unknown key 'overlay_cahce' in [runtime] (did you mean 'overlay_cache'?); it is ignored", 1},
      {render(Doc{.tail = "[widescreen.cull]\nbias_sitez = []\n"}),
       ":11: unknown key 'bias_sitez' in [widescreen.cull] (did you mean 'bias_sites'?); it is ignored", 1},
      {render(Doc{.tail = "[zzz_tools]\nx = 1\n"}), ":10: unknown table [zzz_tools]; it is ignored", 1},
      {render(Doc{.game = "players = 99\n"}), ":6: [game] players = 99 is outside 1..4; 4 is used", 4},
      {render(Doc{.game = "players = 0\n"}), ":6: [game] players = 0 is outside 1..4; 1 is used", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    p.write(c.text);
    // Capture wraps the read alone, so the text checked below comes from the reader and not from
    // gtest.
    testing::internal::CaptureStderr();
    GameConfig g;
    EXPECT_NO_THROW(g = read_game_config(abs));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("corvael: " + abs + c.line), std::string::npos) << err;
    // Exactly one line: the keys inside an unknown table are not reported on top of the table
    // itself, as with x under [zzz_tools].
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(g.players, c.players);
    EXPECT_EQ(corvael_test::read_text(abs), c.text);
  }
  // A file with both game tables reads [game] only; [program] is not named as unknown.
  p.write(render(Doc{}) + "[program]\nname = \"other\"\n");
  testing::internal::CaptureStderr();
  read_game_config(abs);
  // Silence here also covers what render writes by itself: each of its keys has to be a known
  // name, or the rows above would count more than one line.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
