// Program-profile reader: every field of a full profile, the defaults of a minimal one, the
// image look-up beside a missing image, the error texts, and the ALU-source register test.
#include "config/program_profile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace fs = std::filesystem;
using corvael_test::TempDir;

namespace {

// A project folder (marked by .gitignore) with the profile one level down, so that paths in the
// profile resolve against the project root and not against the profile's own folder.
struct Project {
  // Members are initialised in the order they are declared: root reads dir, and profile reads
  // root. Reordering them would build the paths from members that do not exist yet.
  TempDir dir;
  fs::path root{dir.path()};
  fs::path profile{root / "profiles" / "bios.toml"};

  // Writes the marker that makes this folder the project root and creates the profiles folder,
  // since read() writes a file there without making its parent.
  Project() {
    corvael_test::write_file((root / ".gitignore").string(), "");
    fs::create_directories(profile.parent_path());
  }
  // Creates a small file at a path relative to the root, together with its parent folders. The
  // content is a placeholder; the look-up tests depend on the name and on it being a regular file.
  void touch(const std::string& rel) const {
    fs::path p = root / rel;
    fs::create_directories(p.parent_path());
    corvael_test::write_file(p.string(), "x");
  }
  // Overwrites the same profile file on every call, so one Project can serve many texts in turn.
  // Images made with touch() stay in place between calls.
  ProgramProfile read(const std::string& text) const {
    corvael_test::write_file(profile.string(), text);
    return read_program_profile(profile);
  }
  // The error text of reading `text`, or "" when it was read.
  std::string error(const std::string& text) const {
    try {
      read(text);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};

// Base text for the error tests, which change it through with() by exact spelling. Spacing, quotes
// and the order of neighbouring lines therefore matter: an edit here can stop a replacement from
// matching. Some entries leave out optional keys on purpose, such as table_ram_addr in the second
// vector, len in three of the slots and resume in the last one, so that the full profile also
// covers their defaults.
const char kFull[] = R"([program]
name = "Test BIOS"
id = "scph-test"
rom = "images/test.bin"
load_address = "0xBFC00000"
entry_pc = "bfc00100"
text_size = "0x80000"

[program.image]
sha256 = "ab12"
redistributable = true

[recompiler]
seeds = "seeds/bios.txt"
out_dir = "out/bios"
strict = false
out_stem = "kernel"

[[recompiler.bios_vectors]]
ram_addr = "0xA0"
index_reg = 9
table_rom_addr = "0xBFC10000"
table_count = 192
table_ram_addr = "0x200"

[[recompiler.bios_vectors]]
ram_addr = "0xB0"
index_reg = 8
table_rom_addr = "0xBFC10300"
table_count = 94

[[recompiler.bios_aliases]]
ram_addr = "0x80001000"
target_key = "0xBFC02000"

[recompiler.address_model]
normalize_mask = "0x1fffffff"

[[recompiler.address_model.copy]]
name = "kernel"
rom_lo = "0xBFC10000"
rom_hi = "0xBFC20000"
ram_lo = "0x500"
runtime_base = "0x80000500"
dispatch_key = "ram"
kernel_bless = true

[[recompiler.address_model.copy]]
name = "shell"
rom_lo = "0xBFC18000"
rom_hi = "0xBFC40000"
ram_lo = "0x30000"
runtime_base = "0x80030000"
dispatch_key = "rom"

[[recompiler.install_slots]]
ram_addr = "0x80"
len = "0x10"
resume = "jalr"

[[recompiler.install_slots]]
ram_addr = "0x90"
resume = "fallthrough"

[[recompiler.install_slots]]
ram_addr = "0xA0"
resume = "none"

[[recompiler.install_slots]]
ram_addr = "0xB0"

[recompiler.runtime_exports]
shell_entry_phys = "0x30000"
deliver_event_ret = "0x80001234"
)";

// The full profile with one piece of text replaced; the piece must be there.
std::string with(const std::string& from, const std::string& to) {
  std::string text = kFull;
  // Only the first match is replaced. A piece that occurs more than once needs a neighbouring line
  // to pin it down, as with ram_addr = "0xA0", which both a vector and an install slot contain.
  size_t at = text.find(from);
  // gtest's ASSERT macros work only in functions returning void, so this records the failure and
  // goes on. The check below then keeps replace() from being called with npos, which would throw.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Uses the alternative spellings, [game] for [program] and exe for rom, and leaves out every
// optional key. ImageLookup replaces the text boot.exe in it, so that name must stay.
const char kMinimal[] = R"([game]
name = "Demo"
exe = "boot.exe"
load_address = "0x80010000"
text_size = "0x800"

[recompiler]
seeds = "seeds.txt"
)";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reading

TEST(ProgramProfileRead, FullProfileFillsEveryField) {
  Project p;
  // The image has to exist under its written name; otherwise the reader would start looking for a
  // sibling file.
  p.touch("images/test.bin");
  ProgramProfile pp = p.read(kFull);
  EXPECT_EQ(pp.name, "Test BIOS");
  EXPECT_EQ(pp.id, "scph-test");
  // Resolved against the root. Against the profile's own folder it would be
  // profiles/images/test.bin.
  EXPECT_EQ(pp.image_path, p.root / "images/test.bin");
  EXPECT_EQ(pp.load_address, 0xBFC00000u);
  // Written as "bfc00100" in the profile: the 0x prefix is optional, and lowercase digits are
  // accepted.
  EXPECT_EQ(pp.entry_pc, 0xBFC00100u);
  EXPECT_EQ(pp.text_size, 0x80000u);
  EXPECT_EQ(pp.image_sha256, "ab12");
  EXPECT_TRUE(pp.redistributable);
  EXPECT_EQ(pp.seeds, p.root / "seeds/bios.txt");
  EXPECT_EQ(pp.out_dir, p.root / "out/bios");
  EXPECT_FALSE(pp.strict);
  // An explicit out_stem wins over the one taken from the image name, which would be "test" here.
  EXPECT_EQ(pp.out_stem, "kernel");

  ASSERT_EQ(pp.bios_vectors.size(), 2u);
  EXPECT_EQ(pp.bios_vectors[0].ram_addr, 0xA0u);
  EXPECT_EQ(pp.bios_vectors[0].index_reg, 9u);
  EXPECT_EQ(pp.bios_vectors[0].table_rom_addr, 0xBFC10000u);
  EXPECT_EQ(pp.bios_vectors[0].table_count, 192u);
  EXPECT_EQ(pp.bios_vectors[0].table_ram_addr, 0x200u);
  EXPECT_EQ(pp.bios_vectors[1].ram_addr, 0xB0u);
  EXPECT_EQ(pp.bios_vectors[1].index_reg, 8u);
  EXPECT_EQ(pp.bios_vectors[1].table_count, 94u);
  // The second vector has no table_ram_addr, and a missing one reads as 0.
  EXPECT_EQ(pp.bios_vectors[1].table_ram_addr, 0u);

  ASSERT_EQ(pp.bios_aliases.size(), 1u);
  EXPECT_EQ(pp.bios_aliases[0].ram_addr, 0x80001000u);
  EXPECT_EQ(pp.bios_aliases[0].target_key, 0xBFC02000u);

  ASSERT_EQ(pp.copies.size(), 2u);
  EXPECT_EQ(pp.copies[0].name, "kernel");
  EXPECT_EQ(pp.copies[0].rom_lo, 0xBFC10000u);
  EXPECT_EQ(pp.copies[0].rom_hi, 0xBFC20000u);
  EXPECT_EQ(pp.copies[0].ram_lo, 0x500u);
  EXPECT_EQ(pp.copies[0].runtime_base, 0x80000500u);
  EXPECT_EQ(pp.copies[0].dispatch_key, DispatchKey::Ram);
  EXPECT_TRUE(pp.copies[0].kernel_bless);
  EXPECT_EQ(pp.copies[1].name, "shell");
  EXPECT_EQ(pp.copies[1].dispatch_key, DispatchKey::Rom);
  // This copy has no kernel_bless key; the flag is off unless the profile sets it.
  EXPECT_FALSE(pp.copies[1].kernel_bless);

  ASSERT_EQ(pp.install_slots.size(), 4u);
  EXPECT_EQ(pp.install_slots[0].ram_addr, 0x80u);
  EXPECT_EQ(pp.install_slots[0].len, 0x10u);
  EXPECT_EQ(pp.install_slots[0].resume, InstallResume::Jalr);
  // No len in this slot, so it reads as 0.
  EXPECT_EQ(pp.install_slots[1].len, 0u);
  EXPECT_EQ(pp.install_slots[1].resume, InstallResume::Fallthrough);
  EXPECT_EQ(pp.install_slots[2].resume, InstallResume::None);
  EXPECT_EQ(pp.install_slots[3].ram_addr, 0xB0u);
  // The last slot has no resume key and ends up the same as the one that spells out "none".
  EXPECT_EQ(pp.install_slots[3].resume, InstallResume::None);

  EXPECT_EQ(pp.shell_entry_phys, 0x30000u);
  EXPECT_EQ(pp.deliver_event_ret, 0x80001234u);
}

TEST(ProgramProfileRead, MinimalProfileTakesTheDefaults) {
  Project p;
  ProgramProfile pp = p.read(kMinimal);
  EXPECT_EQ(pp.name, "Demo");
  EXPECT_EQ(pp.id, "");
  // No image and nothing beside it: the resolved path stays as written.
  EXPECT_EQ(pp.image_path, p.root / "boot.exe");
  EXPECT_EQ(pp.entry_pc, 0x80010000u);  // defaults to load_address
  EXPECT_EQ(pp.text_size, 0x800u);
  EXPECT_EQ(pp.image_sha256, "");
  EXPECT_FALSE(pp.redistributable);
  EXPECT_EQ(pp.seeds, p.root / "seeds.txt");
  EXPECT_EQ(pp.out_dir, p.root / "generated");
  EXPECT_TRUE(pp.strict);
  // Taken from the image file name, boot.exe, with the extension removed.
  EXPECT_EQ(pp.out_stem, "boot");
  EXPECT_TRUE(pp.bios_vectors.empty());
  EXPECT_TRUE(pp.bios_aliases.empty());
  EXPECT_TRUE(pp.copies.empty());
  EXPECT_TRUE(pp.install_slots.empty());
  EXPECT_EQ(pp.shell_entry_phys, 0u);
  EXPECT_EQ(pp.deliver_event_ret, 0u);
}

TEST(ProgramProfileRead, ProgramTableAndRomWinOverGameTableAndExe) {
  Project p;
  // Both tables and both image keys are present with different values, so each check shows which
  // one was used. None of the image files exists, so the chosen name comes back unchanged.
  ProgramProfile pp = p.read(R"([program]
name = "P"
rom = "a.rom"
exe = "b.exe"
load_address = "0x10"
text_size = "0x20"

[game]
name = "G"
exe = "g.exe"
load_address = "0x99"
text_size = "0x99"

[recompiler]
seeds = "/abs/seeds.txt"
out_dir = "/abs/out"
)");
  EXPECT_EQ(pp.name, "P");
  EXPECT_EQ(pp.image_path, p.root / "a.rom");
  EXPECT_EQ(pp.load_address, 0x10u);
  // An image name that keeps its extension (only .bin and .exe are stripped).
  EXPECT_EQ(pp.out_stem, "a.rom");
  // Absolute paths are kept as written.
  EXPECT_EQ(pp.seeds, fs::path("/abs/seeds.txt"));
  EXPECT_EQ(pp.out_dir, fs::path("/abs/out"));
}

TEST(ProgramProfileRead, RelativePathIsMadeAbsolute) {
  Project p;
  corvael_test::write_file(p.profile.string(), kMinimal);
  // The working directory belongs to the whole process, so it is saved here and put back before
  // any result is checked.
  std::string cwd = fs::current_path().string();
  ASSERT_EQ(chdir(p.root.c_str()), 0);
  std::string missing_err;
  ProgramProfile pp;
  // The first read has to succeed and fill pp; the second has to throw and supply the message.
  // Catching here also makes sure that the code below still restores the working directory.
  try {
    pp = read_program_profile("profiles/bios.toml");
    read_program_profile("profiles/absent.toml");
  } catch (const std::exception& e) {
    missing_err = e.what();
  }
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  EXPECT_EQ(pp.image_path, p.root / "boot.exe");
  // The message names the absolute path, although the caller passed a relative one.
  EXPECT_EQ(missing_err, "config file not found: " + (p.root / "profiles/absent.toml").string());
}

// ---------------------------------------------------------------------------------------------
// A missing image is looked for under the same stem with .bin or .rom, in its folder and then in
// that folder's "bios" subfolder.

TEST(ProgramProfileRead, ImageLookup) {
  // One row per rule. The expected stem belongs to the image that was found and not to the name in
  // the profile: test.bin resolved to test.ROM gives "test.ROM", since .rom is not stripped, while
  // test.img resolved to bios/test.Bin gives "test", so the extension is stripped in any letter
  // case.
  struct Case {
    const char* what;
    std::vector<std::string> files;  // made under the project root
    std::vector<std::string> dirs;
    const char* rom;
    const char* expect_image;  // relative to the project root
    const char* expect_stem;
  } cases[] = {
      {"existing image is taken as is", {"images/test.bin", "images/test.rom"}, {}, "images/test.bin",
       "images/test.bin", "test"},
      {"sibling with another extension", {"images/test.ROM"}, {}, "images/test.bin", "images/test.ROM", "test.ROM"},
      {"bios subfolder, any letter case", {"images/bios/test.Bin"}, {}, "images/test.img", "images/bios/test.Bin",
       "test"},
      {"own folder before bios subfolder", {"images/test.rom", "images/bios/test.bin"}, {}, "images/test.exe",
       "images/test.rom", "test.rom"},
      {"stem compared exactly", {"images/TEST.bin"}, {}, "images/test.exe", "images/test.exe", "test"},
      {"other extensions are not looked for", {"images/test.img"}, {}, "images/test.bin", "images/test.bin", "test"},
      {"named path is a folder", {"images/test.rom"}, {"images/test.bin"}, "images/test.bin", "images/test.rom",
       "test.rom"},
      {"a matching folder is not an image", {}, {"images/test.bin"}, "images/test.exe", "images/test.exe", "test"},
      {"folder does not exist", {}, {}, "nowhere/test.bin", "nowhere/test.bin", "test"},
  };
  for (const Case& c : cases) {
    // A new project for each row, so that files from one row cannot satisfy the look-up of the
    // next.
    Project p;
    for (const std::string& f : c.files) p.touch(f);
    for (const std::string& d : c.dirs) fs::create_directories(p.root / d);
    std::string text = kMinimal;
    // 8 is the length of "boot.exe"; the quotes around it stay in the text.
    text.replace(text.find("boot.exe"), 8, c.rom);
    ProgramProfile pp;
    try {
      pp = p.read(text);
    } catch (const std::exception& e) {
      // Reports the row and moves on, so that one unexpected exception does not hide the remaining
      // rows.
      ADD_FAILURE() << c.what << ": " << e.what();
      continue;
    }
    // When nothing matches, the written path is expected back without an error. A missing image
    // therefore does not stop a profile from being read.
    EXPECT_EQ(pp.image_path, p.root / c.expect_image) << c.what;
    EXPECT_EQ(pp.out_stem, c.expect_stem) << c.what;
  }
}

// ---------------------------------------------------------------------------------------------
// Errors: every message starts with the profile's absolute path.

TEST(ProgramProfileErrors, FileAndBlockLevelMessages) {
  Project p;
  const std::string abs = p.profile.string();
  const std::string runtime_msg =
      abs +
      ": a BIOS profile has no [runtime] block — it describes an image, not a preference. Runtime options belong in "
      "game.toml / settings.toml. (The BIOS-dependent HLE gating is expressed by [recompiler.runtime_exports]: "
      "shell_entry_phys enables the boot-skip, deliver_event_ret enables the kernel-call HLE tier.)";
  // Rows are compared with the whole message. The third text lacks both an image key and the
  // [recompiler] block, and the image key is the one reported, so the order of the checks is part
  // of what is tested. The last row uses a well-formed number to show that normalize_mask accepts
  // a single value only.
  struct Case {
    std::string text, expect;
  } cases[] = {
      {std::string(kFull) + "[runtime]\nlanguage = \"en\"\n", runtime_msg},
      {"[other]\nx = 1\n", abs + ": missing [program] (or [game]) block"},
      {"[program]\nname = \"x\"\nload_address = \"0\"\ntext_size = \"4\"\n",
       abs + ": [program] missing 'rom' or 'exe' field"},
      {"[game]\nname = \"x\"\nexe = \"a.exe\"\nload_address = \"0\"\ntext_size = \"4\"\n",
       abs + ": missing [recompiler] block"},
      {with("seeds = \"seeds/bios.txt\"\n", ""), abs + ": [recompiler] missing 'seeds' field"},
      {with("\"0x1fffffff\"", "\"0x0FFFFFFF\""), abs + ": address_model.normalize_mask must be 0x1FFFFFFF"},
  };
  for (const Case& c : cases) EXPECT_EQ(p.error(c.text), c.expect) << c.text;

  std::string syntax = p.error("[program\nname = 1\n");
  // The parser's own wording follows this prefix and is left open, so that a change in the TOML
  // library's texts does not fail the test.
  EXPECT_EQ(syntax.rfind("TOML syntax error in " + abs + ": ", 0), 0u) << syntax;
  // Requires at least one character after the prefix, so the parser's detail cannot be dropped
  // without notice.
  EXPECT_GT(syntax.size(), ("TOML syntax error in " + abs + ": ").size());

  // No file of this name is created, and the call bypasses read(), which would write one.
  std::string absent = (p.root / "profiles" / "absent.toml").string();
  std::string none;
  try {
    read_program_profile(absent);
  } catch (const std::exception& e) {
    none = e.what();
  }
  EXPECT_EQ(none, "config file not found: " + absent);
}

TEST(ProgramProfileErrors, EnumeratedTextsNameTheEntryAndTheText) {
  Project p;
  const std::string abs = p.profile.string();
  // The message must name the entry, the refused text and the key. Copies are identified by their
  // name and install slots by their address as eight hexadecimal digits, so 0x90 appears as
  // 00000090.
  struct Case {
    std::string text;
    std::vector<std::string> parts;  // each must appear in the message
  } cases[] = {
      // Exact spelling only: the letter case counts.
      {with("dispatch_key = \"rom\"", "dispatch_key = \"RAM\""), {"'shell'", "'RAM'", "dispatch_key"}},
      {with("dispatch_key = \"ram\"", "dispatch_key = \"both\""), {"'kernel'", "'both'", "dispatch_key"}},
      {with("resume = \"fallthrough\"", "resume = \"call\""), {"00000090", "'call'", "resume"}},
      {with("resume = \"jalr\"", "resume = \"JALR\""), {"00000080", "'JALR'", "resume"}},
  };
  for (const Case& c : cases) {
    std::string e = p.error(c.text);
    EXPECT_EQ(e.rfind(abs + ": ", 0), 0u) << e;
    // Only the presence of each part is tested, so the wording between them may change.
    for (const std::string& part : c.parts) EXPECT_NE(e.find(part), std::string::npos) << part << " in " << e;
  }
}

TEST(ProgramProfileErrors, BadHexNamesItsContext) {
  Project p;
  const std::string abs = p.profile.string();
  // The rows cover several ways to be malformed: letters that are no digits, a minus sign, a
  // trailing "h", an empty text, a space inside, and 0x100000000, which is one more than 32 bits
  // can hold. Context names leave out the "recompiler." prefix of nested tables, so a vector field
  // is reported as bios_vectors.ram_addr.
  struct Case {
    const char* from;
    const char* to;
    const char* context;
  } cases[] = {
      {"load_address = \"0xBFC00000\"", "load_address = \"zz\"", "program.load_address"},
      {"entry_pc = \"bfc00100\"", "entry_pc = \"-4\"", "program.entry_pc"},
      {"text_size = \"0x80000\"", "text_size = \"0x100000000\"", "program.text_size"},
      {"ram_addr = \"0xA0\"\nindex_reg", "ram_addr = \"A0h\"\nindex_reg", "bios_vectors.ram_addr"},
      {"table_rom_addr = \"0xBFC10000\"", "table_rom_addr = \"\"", "bios_vectors.table_rom_addr"},
      {"table_ram_addr = \"0x200\"", "table_ram_addr = \"0x2 0\"", "bios_vectors.table_ram_addr"},
      {"ram_addr = \"0x80001000\"", "ram_addr = \"g\"", "bios_aliases.ram_addr"},
      {"target_key = \"0xBFC02000\"", "target_key = \"x\"", "bios_aliases.target_key"},
      {"normalize_mask = \"0x1fffffff\"", "normalize_mask = \"mask\"", "address_model.normalize_mask"},
      {"rom_lo = \"0xBFC18000\"", "rom_lo = \"q\"", "address_model.copy.rom_lo"},
      {"rom_hi = \"0xBFC40000\"", "rom_hi = \"q\"", "address_model.copy.rom_hi"},
      {"ram_lo = \"0x30000\"", "ram_lo = \"q\"", "address_model.copy.ram_lo"},
      {"runtime_base = \"0x80030000\"", "runtime_base = \"q\"", "address_model.copy.runtime_base"},
      {"ram_addr = \"0x90\"", "ram_addr = \"q\"", "install_slots.ram_addr"},
      {"len = \"0x10\"", "len = \"q\"", "install_slots.len"},
      {"shell_entry_phys = \"0x30000\"", "shell_entry_phys = \"q\"", "runtime_exports.shell_entry_phys"},
      {"deliver_event_ret = \"0x80001234\"", "deliver_event_ret = \"q\"", "runtime_exports.deliver_event_ret"},
  };
  // Every row starts again from the full profile, so the replaced field is its only fault and the
  // error cannot come from an earlier row.
  for (const Case& c : cases) {
    std::string e = p.error(with(c.from, c.to));
    // Stops at the opening quote: the refused text and the reason after it are not compared here.
    std::string head = abs + ": config field '" + c.context + "': expected hex string, got '";
    EXPECT_EQ(e.rfind(head, 0), 0u) << c.context << ": " << e;
  }
}

TEST(ProgramProfileErrors, MissingKeysAndWrongTypesNameTableAndKey) {
  Project p;
  const std::string abs = p.profile.string();
  // An empty replacement removes the key, any other gives it the wrong type. Both must be reported
  // with the same "[table] key: " start. The piece removed includes the line break, so no blank
  // line stays behind.
  struct Case {
    const char* from;
    const char* to;
    const char* head;  // after "<abs>: "
  } cases[] = {
      {"name = \"Test BIOS\"\n", "", "[program] name: "},
      {"load_address = \"0xBFC00000\"\n", "", "[program] load_address: "},
      {"text_size = \"0x80000\"\n", "", "[program] text_size: "},
      // Hexadecimal fields are text: a TOML integer is refused, not converted.
      {"load_address = \"0xBFC00000\"", "load_address = 0xBFC00000", "[program] load_address: "},
      {"name = \"Test BIOS\"", "name = 7", "[program] name: "},
      {"redistributable = true", "redistributable = 1", "[program.image] redistributable: "},
      {"strict = false", "strict = \"no\"", "[recompiler] strict: "},
      {"seeds = \"seeds/bios.txt\"", "seeds = [\"a\"]", "[recompiler] seeds: "},
      {"index_reg = 9", "index_reg = \"9\"", "[recompiler.bios_vectors] index_reg: "},
      {"table_count = 94\n", "", "[recompiler.bios_vectors] table_count: "},
      {"target_key = \"0xBFC02000\"\n", "", "[recompiler.bios_aliases] target_key: "},
      {"dispatch_key = \"rom\"\n", "", "[recompiler.address_model.copy] dispatch_key: "},
      {"kernel_bless = true", "kernel_bless = \"yes\"", "[recompiler.address_model.copy] kernel_bless: "},
      {"resume = \"none\"", "resume = false", "[recompiler.install_slots] resume: "},
  };
  for (const Case& c : cases) {
    std::string e = p.error(with(c.from, c.to));
    std::string head = abs + ": " + c.head;
    // Compares the start only; what follows the key is left open.
    EXPECT_EQ(e.rfind(head, 0), 0u) << c.from << " -> " << c.to << ": " << e;
  }
}

// The integer fields of a vector are unsigned 32-bit: a value outside that range is refused rather
// than wrapped (4294967297 must not quietly become 1).
TEST(ProgramProfileErrors, VectorIntegersOutsideUnsigned32AreRefused) {
  Project p;
  const std::string abs = p.profile.string();
  // One row below the range and one above it. The message repeats the number as written, so -1
  // must be checked before it is converted to unsigned, where it would become 4294967295.
  struct Case {
    const char* from;
    const char* to;
    std::string expect;
  } cases[] = {
      {"index_reg = 9", "index_reg = -1",
       abs + ": [recompiler.bios_vectors] index_reg out of range (0..4294967295): -1"},
      {"table_count = 192", "table_count = 4294967297",
       abs + ": [recompiler.bios_vectors] table_count out of range (0..4294967295): 4294967297"},
  };
  for (const Case& c : cases) EXPECT_EQ(p.error(with(c.from, c.to)), c.expect) << c.to;
  // The largest allowed value, 2^32 - 1, has to pass, which fixes the upper limit as inclusive.
  ProgramProfile pp = p.read(with("table_count = 192", "table_count = 4294967295"));
  EXPECT_EQ(pp.bios_vectors[0].table_count, 0xFFFFFFFFu);
}

// ---------------------------------------------------------------------------------------------
// ALU-source register test

namespace {
// Builds a MIPS I-type word: op in bits 26 to 31, rs from bit 21, rt from bit 16. Only the
// immediate is masked, so the other arguments must already fit their fields. itype(8, 4, 9, 1) is
// 0x20890001, addi r9, r4, 1.
constexpr uint32_t itype(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
  return op << 26 | rs << 21 | rt << 16 | (imm & 0xFFFF);
}
// Builds an R-type word, whose opcode bits stay 0, so that funct alone selects the operation.
// rtype(5, 9, 8, 0, 32) is 0x00A94020, add r8, r5, r9. Arguments are not masked: a register above
// 31 would spill into the next field.
constexpr uint32_t rtype(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa, uint32_t funct) {
  return rs << 21 | rt << 16 | rd << 11 | sa << 6 | funct;
}
}  // namespace

TEST(InstructionReadsRegister, AluSourcesOnly) {
  // reads is true only where an ALU instruction takes the register as an input. A plain "does it
  // read this register" would be too wide: lw reads its base and jr its target, yet both rows
  // expect false.
  struct Case {
    const char* what;
    uint32_t word;
    // Signed and wider than a register field, so that numbers outside the range can be passed. 36
    // is chosen because its low five bits are 4, the real rs of that word: masking the number
    // instead of checking its range would wrongly give true.
    int reg;
    bool reads;
  } cases[] = {
      // Immediate ALU (ADDI..XORI): rs is the source, rt the destination.
      {"addi rs", itype(8, 4, 9, 1), 4, true},
      {"addiu rt is written", itype(9, 4, 9, 1), 9, false},
      {"xori rs", itype(14, 31, 2, 0xFF), 31, true},
      {"lui is outside the range", itype(15, 4, 9, 1), 4, false},
      {"bgtz is not ALU", itype(7, 4, 0, 1), 4, false},
      {"lw base is not ALU", itype(35, 4, 9, 0), 4, false},
      // Constant shifts read rt only; the rs field is ignored.
      {"sll rt", rtype(0, 9, 8, 2, 0), 9, true},
      {"sll rs field", rtype(5, 9, 8, 2, 0), 5, false},
      {"sra rt", rtype(0, 9, 8, 2, 3), 9, true},
      {"sll rd is written", rtype(0, 9, 8, 2, 0), 8, false},
      // Variable shifts read both.
      {"sllv rs", rtype(5, 9, 8, 0, 4), 5, true},
      {"srav rt", rtype(5, 9, 8, 0, 7), 9, true},
      {"funct 5 is no shift", rtype(5, 9, 8, 0, 5), 5, false},
      {"funct 1 is no shift", rtype(5, 9, 8, 0, 1), 9, false},
      // Register ALU 32..43, except 40 and 41.
      {"add rs", rtype(5, 9, 8, 0, 32), 5, true},
      {"sltu rt", rtype(5, 9, 8, 0, 43), 9, true},
      {"nor rt", rtype(5, 9, 8, 0, 39), 9, true},
      {"funct 40", rtype(5, 9, 8, 0, 40), 5, false},
      {"funct 41", rtype(5, 9, 8, 0, 41), 9, false},
      {"funct 44", rtype(5, 9, 8, 0, 44), 5, false},
      {"jr is not ALU", rtype(5, 0, 0, 0, 8), 5, false},
      {"mult is not ALU", rtype(5, 9, 0, 0, 24), 5, false},
      // Register numbers outside 1..31.
      {"r0 never", rtype(0, 0, 8, 0, 32), 0, false},
      {"r0 in addi", itype(8, 0, 9, 1), 0, false},
      {"36 is no register", itype(8, 4, 9, 1), 36, false},
      {"negative", itype(8, 4, 9, 1), -1, false},
  };
  // The label in what is printed on failure, since the raw word alone does not tell which row went
  // wrong.
  for (const Case& c : cases) EXPECT_EQ(instruction_reads_register(c.word, c.reg), c.reads) << c.what;
}
