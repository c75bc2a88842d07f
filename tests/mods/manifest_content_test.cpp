// The manifest sections after the options: resources, constraints, requirements, patches,
// overlays, plug-ins and derived discs.
#include "manifest_fixture.h"
#include "mods/package_files.h"

using namespace CorvaelV4;
using namespace mods_test;

namespace {

// Sixty-four lower-case hex digits pass the format check for a SHA-256, but no file here hashes to
// them, so this serves only where the content is not compared. The parentheses matter: in braces,
// 64 and 'a' would be read as two characters.
const std::string kSha(64, 'a');

// The extra text is pasted in as raw TOML behind the fixed keys, so its lines must end with a
// newline and may not repeat feature, id or label, as TOML refuses a key given twice.
std::string resource(const std::string& id, const std::string& extra, const std::string& feature = "f") {
  return "[[resource]]\nfeature = \"" + feature + "\"\nid = \"" + id + "\"\nlabel = \"R\"\n" + extra;
}
std::string verified(int64_t size) { return "size = " + std::to_string(size) + "\nsha256 = \"" + kSha + "\"\n"; }

// A main_exe patch of the legacy feature, with its guard and what replaces it.
std::string exe_patch(const std::string& address, const std::string& expected, const std::string& tail = "") {
  // The address goes in unquoted, so hex, values above 32 bits and -4 all reach the reader as TOML
  // integers. Without a tail the patch replaces the guard with itself, which keeps both lengths
  // equal. A tail takes the place of that replace line instead of following it, so a case can
  // leave replace out by passing something else.
  return "[[patch]]\ntarget = \"main_exe\"\naddress = " + address + "\nexpected = \"" + expected + "\"\n" +
         (tail.empty() ? "replace = \"" + expected + "\"\n" : tail);
}
std::string disc_patch(const std::string& target, int64_t offset, const std::string& expected) {
  return "[[patch]]\ntarget = \"" + target + "\"\noffset = " + std::to_string(offset) + "\nexpected = \"" + expected +
         "\"\nreplace = \"" + expected + "\"\n";
}
std::string replace_from(const std::string& table) { return "replace_from = {" + table + "}\n"; }

// LUI $8, 0x0012 then ORI $8, $8, 0x3456, little-endian.
const char* kLuiOri = "1200083C 56340835";
// LUI into $0: not a pair that carries a value.
const char* kLuiZero = "1200003C 56340034";

// A feature-style package whose target names its disc exactly, as overlays need.
std::string disc_package(int format_version, const std::string& body, const std::string& disc = kSha) {
  return head(format_version) + "[[target]]\ngame_id = \"tollivant\"\ndisc_sha256 = \"" + disc + "\"\n" +
         "[[feature]]\nid = \"f\"\nname = \"F\"\n" + body;
}
std::string file_overlay(const std::string& file, const std::string& sha, const std::string& extra = "") {
  return "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 4096\nfile = \"" + file + "\"\nsha256 = \"" +
         sha + "\"\n" + extra;
}

}  // namespace

// The version gates come in three steps: 5 for the section itself, 8 for size and sha256, 9 for
// hidden, input_only and shared_source. A gate is checked before the keys it guards: size = 10
// without a hash at format 7, or a plain shared_source at format 8, gets the version message and
// not the one for its contents.
TEST(ManifestSections, Resources) {
  ManifestDir dir;
  // In TOML a key after a table header belongs to that table. This line therefore goes between
  // head() and kTarget, which is why the two cases that use it build their manifest by hand and
  // not through featured().
  const std::string prep = "prepare = \"maker\"\n";
  // The third string is the expected error and is empty where the manifest is accepted. The
  // largest verified size is 512 * 1024 * 1024 = 536870912 bytes; one byte more fails, and so does
  // 0. An id has to be unique within its feature only: r under both f and g is fine, r twice under
  // f is not. shared_source needs input_only; hidden is no substitute. A legacy manifest may carry
  // a feature key that names nothing, while a feature-style one is refused for it.
  run_cases(dir, {
      {"plain resource", featured(5, resource("r", "")), ""},
      {"below format 5", featured(4, resource("r", "")), "resources require format_version 5"},
      {"size below format 8", featured(7, resource("r", "size = 10\n")), "verified media requires format_version 8"},
      {"console image without size", featured(8, resource("r", "format = \"psx-disc\"\nsha256 = \"" + kSha + "\"\n")), "*"},
      {"512 MiB", featured(8, resource("r", verified(536870912))), ""},
      {"512 MiB and a byte", featured(8, resource("r", verified(536870913))), "invalid verified media identity or format"},
      {"size 0", featured(8, resource("r", verified(0))), "invalid verified media identity or format"},
      {"upper-case sha256", featured(8, resource("r", "size = 1\nsha256 = \"" + std::string(64, 'A') + "\"\n")),
       "invalid verified media identity or format"},
      {"verified folder", featured(8, resource("r", verified(1) + "format = \"folder\"\n")),
       "invalid verified media identity or format"},
      {"default folder", featured(5, resource("r", "format = \"directory\"\ndefault = \"media/dir\"\n")), ""},
      {"default disc image", featured(8, resource("r", verified(1) + "format = \"psx-disc\"\ndefault = \"a.bin\"\n")),
       "resource default must be a safe package-relative file or folder"},
      {"default escapes", featured(5, resource("r", "default = \"../a\"\n")),
       "resource default must be a safe package-relative file or folder"},
      {"hidden default below 9", featured(8, resource("r", "default = \"a\"\nhidden = true\n")),
       "source bindings require format_version 9"},
      {"input without preparer", featured(9, resource("r", "input_only = true\n")),
       "source inputs require a trusted preparer"},
      {"input below 9", featured(8, resource("r", "input_only = true\n")), "source bindings require format_version 9"},
      {"input with preparer and shared source",
       head(9) + prep + kTarget + "[[feature]]\nid = \"f\"\nname = \"F\"\n" +
           resource("r", "input_only = true\nshared_source = \"donor\"\n"),
       ""},
      {"input with bad shared source",
       head(9) + prep + kTarget + "[[feature]]\nid = \"f\"\nname = \"F\"\n" +
           resource("r", "input_only = true\nshared_source = \"Donor\"\n"),
       "shared_source requires an input resource and valid id"},
      {"hidden shared source", featured(9, resource("r", "hidden = true\nshared_source = \"donor\"\n")),
       "shared_source requires an input resource and valid id"},
      {"plain shared source", featured(9, resource("r", "shared_source = \"donor\"\n")),
       "shared_source requires an input resource and valid id"},
      {"plain shared source below 9", featured(8, resource("r", "shared_source = \"donor\"\n")),
       "source bindings require format_version 9"},
      {"unknown feature", featured(5, resource("r", "", "zz")), "resource references unknown feature"},
      {"same id, two features", featured(5, resource("r", "") + resource("r", "", "g")), ""},
      {"same id, one feature", featured(5, resource("r", "") + resource("r", "")), "invalid or duplicate resource id"},
      {"empty label", featured(5, "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"\"\n"), "resource label is empty"},
      {"unknown format", featured(5, resource("r", "format = \"zip\"\n")), "unsupported resource format"},
      {"legacy resource", legacy(5, "[[resource]]\nid = \"r\"\nlabel = \"R\"\nfeature = \"ignored\"\n"), ""},
  });
}

TEST(ManifestSections, Constraints) {
  ManifestDir dir;
  // The third number is the default, so a starts at 5 and b at 3. The reader tests a constraint
  // against the defaults: nonincreasing holds as 5 >= 3, nondecreasing fails as 5 <= 3 is false.
  const std::string ints = int_option("a", 0, 10, 5) + int_option("b", 0, 10, 3);
  const auto ordered = [](const std::string& direction, const std::string& options) {
    return "[[constraint]]\nfeature = \"f\"\nkind = \"ordered_integer\"\ndirection = \"" + direction +
           "\"\noptions = [" + options + "]\n";
  };
  // This option belongs to g, the required feature, and not to f, which owns the constraint:
  // requires_option is looked up in the feature being required.
  const std::string bool_opt = "[[option]]\nfeature = \"g\"\nid = \"on\"\nlabel = \"On\"\ntype = \"boolean\"\n";
  const auto requires_feature = [](const std::string& extra) {
    // requires_option and requires_value form a pair. Giving only the first is an error, and the
    // value must be one the option takes: for a boolean "true" passes and "1" does not.
    return "[[constraint]]\nfeature = \"f\"\nkind = \"requires_feature\"\nrequires_feature = \"g\"\n" + extra;
  };
  // The unknown-feature case gives neither direction nor options and still gets the feature
  // message, so the owner is looked up before those keys are judged. The list rules go further
  // than the count: a, b, a has three entries but is refused for the repeat, and a, c is refused
  // because c belongs to g.
  run_cases(dir, {
      {"below format 3", featured(2, ints + ordered("nonincreasing", "\"a\", \"b\"")), "constraints require format_version 3"},
      {"nonincreasing holds", featured(3, ints + ordered("nonincreasing", "\"a\", \"b\"")), ""},
      {"nondecreasing defaults broken", featured(3, ints + ordered("nondecreasing", "\"a\", \"b\"")),
       "constraint defaults are invalid: a label must be less than or equal to b label"},
      {"bad direction", featured(3, ints + ordered("up", "\"a\", \"b\"")),
       "ordered_integer direction must be nondecreasing or nonincreasing"},
      {"one option", featured(3, ints + ordered("nondecreasing", "\"a\"")), "ordered_integer requires at least two options"},
      {"duplicate option", featured(3, ints + ordered("nonincreasing", "\"a\", \"b\", \"a\"")),
       "ordered_integer contains a duplicate option"},
      {"other feature's option", featured(3, ints + int_option("c", 0, 1, 0, 1, "g") + ordered("nonincreasing", "\"a\", \"c\"")),
       "ordered_integer must reference same-feature integer options"},
      {"unknown feature", featured(3, "[[constraint]]\nfeature = \"zz\"\nkind = \"ordered_integer\"\n"),
       "constraint references unknown feature"},
      {"unknown kind", featured(4, "[[constraint]]\nfeature = \"f\"\nkind = \"excludes\"\n"), "unknown constraint kind"},
      {"requires_feature below 4", featured(3, requires_feature("")), "requires_feature constraints require format_version 4"},
      {"requires_feature", featured(4, bool_opt + requires_feature("requires_option = \"on\"\nrequires_value = \"true\"\n")), ""},
      {"requires_feature half pair", featured(4, bool_opt + requires_feature("requires_option = \"on\"\n")),
       "requires_feature option constraint requires both requires_option and requires_value"},
      {"requires unknown feature",
       featured(4, "[[constraint]]\nfeature = \"f\"\nkind = \"requires_feature\"\nrequires_feature = \"zz\"\n"),
       "requires_feature references unknown feature"},
      {"requires unknown option", featured(4, requires_feature("requires_option = \"on\"\nrequires_value = \"true\"\n")),
       "requires_feature references unknown option"},
      {"requires invalid value", featured(4, bool_opt + requires_feature("requires_option = \"on\"\nrequires_value = \"1\"\n")),
       "requires_feature references invalid option value"},
  });
}

TEST(ManifestSections, Requirements) {
  ManifestDir dir;
  const auto requirement = [](const std::string& body) { return "[[requirement]]\nfeature = \"f\"\n" + body; };
  // This test sets up no package called base, yet the plain case is accepted: reading checks the
  // form of the ids, not whether that package exists.
  const std::string good = "package = \"base\"\nrequires_feature = \"core\"\n";
  // The legacy case is at format 7, so it passes the version gate and is refused for ownership
  // alone. The bad-id and own-package cases write the body out in full, because adding a second
  // package key to good would be a TOML error. In the condition case n runs from 0 to 3, so "4" is
  // one past its range.
  run_cases(dir, {
      {"legacy package", legacy(7, requirement(good)), "requirements require explicit [[feature]] ownership"},
      {"below format 7", featured(6, requirement(good)), "requirements require format_version 7"},
      {"plain", featured(7, requirement(good)), ""},
      {"unknown key", featured(7, requirement(good + "optional = true\n")), "requirement has unknown field: optional"},
      {"unknown feature", featured(7, "[[requirement]]\nfeature = \"zz\"\n" + good), "requirement references unknown feature"},
      {"bad id", featured(7, requirement("package = \"Base\"\nrequires_feature = \"core\"\n")),
       "requirement references an invalid id"},
      {"own package", featured(7, requirement("package = \"demo\"\nrequires_feature = \"g\"\n")),
       "requirement names its own package; use a requires_feature [[constraint]] instead"},
      {"empty version", featured(7, requirement(good + "version = \"\"\n")), "requirement version is empty"},
      {"condition", featured(7, int_option("n", 0, 3, 0) + requirement(good + "when = {n = \"4\"}\n")),
       "requirement condition has invalid option value"},
  });
  // A version that is not a string falls back to "*" and the manifest is still accepted, while the
  // empty string in the table above is an error. The condition value stays text although n is an
  // integer option.
  const Read r = dir.read(featured(7, int_option("n", 0, 3, 0) + requirement(good + "version = 5\nwhen = {n = \"2\"}\n")));
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.pkg.requirements.size(), 1u);
  EXPECT_EQ(r.pkg.requirements[0].version, "*");  // lenient: not a string
  EXPECT_EQ(r.pkg.requirements[0].conditions, (ModConditions{{"n", "2"}}));
}

// A RAM patch is measured by its end. At 0x807FFFFC four bytes end at 0x80800000, the end of the 8
// MiB mirror, and pass; two bytes higher they run past it. 0xFFFFFFFC plus 4 is exactly 2^32, so
// that patch is still inside the address space and fails only as not RAM, while five bytes there
// get the address-space message.
TEST(ManifestContent, PatchTargetsAndRanges) {
  ManifestDir dir;
  // A disc patch must stay in one sector: 2048 bytes for disc_user, 2352 for disc_raw and its
  // alias disc. Two bytes at 2046 end at 2048 and pass, at 2047 they cross; on disc_raw 2047 is
  // fine and 2351 is the last byte. Offset 2352 * 2^32 gives sector 4294967296, one above the
  // largest 32-bit index; the int64_t cast is needed because shifting a 32-bit int by 32 is
  // undefined. The no-replacement case passes an order line as tail to suppress the default
  // replace.
  run_cases(dir, {
      {"KSEG0 RAM", legacy(1, exe_patch("0x80010000", "00000000")), ""},
      {"KUSEG RAM", legacy(1, exe_patch("0x00001000", "00")), ""},
      {"KSEG1 RAM", legacy(1, exe_patch("0xA0000000", "00")), ""},
      {"last word of the 8 MiB mirror", legacy(1, exe_patch("0x807FFFFC", "00000000")), ""},
      {"across the mirror's end", legacy(1, exe_patch("0x807FFFFE", "00000000")), "main_exe patch is outside guest RAM"},
      {"I/O register", legacy(1, exe_patch("0x1F801070", "00000000")), "main_exe patch is outside guest RAM"},
      {"past 8 MiB", legacy(1, exe_patch("0x00800000", "00")), "main_exe patch is outside guest RAM"},
      {"top word of the address space", legacy(1, exe_patch("0xFFFFFFFC", "00000000")), "main_exe patch is outside guest RAM"},
      {"past the address space", legacy(1, exe_patch("0xFFFFFFFC", "0000000000")),
       "main_exe patch exceeds 32-bit guest address space"},
      {"above 32 bits", legacy(1, exe_patch("0x100000000", "00")), "main_exe patch exceeds 32-bit guest address space"},
      {"negative address", legacy(1, exe_patch("-4", "00")), "patch address is negative"},
      {"disc_user across a sector", legacy(1, disc_patch("disc_user", 2047, "0000")), "disc patch may not cross a sector boundary"},
      {"disc_user at the sector end", legacy(1, disc_patch("disc_user", 2046, "0000")), ""},
      {"disc_raw at 2047", legacy(1, disc_patch("disc_raw", 2047, "0000")), ""},
      {"disc alias", legacy(1, disc_patch("disc", 2351, "00")), ""},
      {"disc_raw across a sector", legacy(1, disc_patch("disc", 2351, "0000")), "disc patch may not cross a sector boundary"},
      {"LBA past 32 bits", legacy(1, disc_patch("disc_raw", 2352 * (int64_t(1) << 32), "00")),
       "disc patch LBA exceeds runtime index range"},
      {"negative offset", legacy(1, disc_patch("disc_user", -1, "00")), "patch offset is negative"},
      {"unknown target", legacy(1, disc_patch("ram", 0, "00")), "patch target must be main_exe, disc_raw, or disc_user"},
      {"unknown feature", featured(1, "[[patch]]\nfeature = \"zz\"\n"), "patch references unknown feature"},
      {"empty guard", legacy(1, exe_patch("0x80010000", " _ ")), "patch expected must be non-empty hex"},
      {"guard not hex", legacy(1, exe_patch("0x80010000", "0g")), "patch expected must be non-empty hex"},
      {"replace shorter", legacy(1, exe_patch("0x80010000", "0000", "replace = \"00\"\n")),
       "patch expected/replace must be equal-length non-empty hex"},
      {"no replacement", legacy(1, exe_patch("0x80010000", "00", "order = 1\n")),
       "patch requires exactly one of replace, replace_from, or fields"},
      {"replace and fields", legacy(4, exe_patch("0x80010000", "00", "replace = \"01\"\nfields = [{replace = \"01\"}]\n")),
       "patch requires exactly one of replace, replace_from, or fields"},
  });
}

TEST(ManifestContent, OptionDrivenPatches) {
  ManifestDir dir;
  // The range 0 to 250 puts the u8 cases right at the limits: 250 + 5 = 255 just fits, 250 + 6 =
  // 256 does not, and 0 - 1 falls below zero.
  const std::string n250 = int_option("n", 0, 250, 0);
  const auto rf = [&](int fv, const std::string& expected, const std::string& table, const std::string& address = "0x80010000") {
    return legacy(fv, n250 + exe_patch(address, expected, replace_from(table)));
  };
  // The fit is tested over the option's whole range, so addend 6 fails although the default 0
  // would give 6. The encoded bytes must lie inside the guard: a u16le at 2 of 4 ends at 4, at 3
  // it ends at 5. With the largest 64-bit offset a plain offset plus width would overflow, so the
  // bounds test must hold without that sum. A LUI/ORI patch needs an address divisible by 4, which
  // 0x80010002 is not, and a register other than 0, which on MIPS reads as zero whatever is
  // loaded.
  run_cases(dir, {
      {"below format 2", rf(1, "00", "option = \"n\", encoding = \"u8\""), "replace_from requires format_version 2"},
      {"u8 with addend 5", rf(2, "00", "option = \"n\", encoding = \"u8\", addend = 5"), ""},
      {"u8 with addend 6", rf(2, "00", "option = \"n\", encoding = \"u8\", addend = 6"),
       "replace_from option range/addend does not fit encoding"},
      {"u8 with addend -1", rf(2, "00", "option = \"n\", encoding = \"u8\", addend = -1"),
       "replace_from option range/addend does not fit encoding"},
      {"u16le at 2 of 4", rf(2, "00000000", "option = \"n\", encoding = \"u16le\", offset = 2"), ""},
      {"u16le at 3 of 4", rf(2, "00000000", "option = \"n\", encoding = \"u16le\", offset = 3"),
       "replace_from value exceeds expected byte range"},
      {"huge offset", rf(2, "00000000", "option = \"n\", encoding = \"u8\", offset = 9223372036854775807"),
       "replace_from value exceeds expected byte range"},
      {"negative offset", rf(2, "00", "option = \"n\", encoding = \"u8\", offset = -1"),
       "replace_from offset must not be negative"},
      {"unknown key", rf(2, "00", "option = \"n\", encoding = \"u8\", scale = 2"), "replace_from has unknown field: scale"},
      {"unknown encoding", rf(2, "00", "option = \"n\", encoding = \"u24le\""), "replace_from encoding is unsupported"},
      {"omit_when_default below 3", rf(2, "00", "option = \"n\", encoding = \"u8\", omit_when_default = true"),
       "typed MIPS encodings and omit_when_default require format_version 3"},
      {"unknown option", rf(2, "00", "option = \"m\", encoding = \"u8\""),
       "replace_from must reference a same-feature integer option"},
      {"linked LUI/ORI", rf(3, kLuiOri, "option = \"n\", encoding = \"mips_lui_ori_u32\""), ""},
      {"LUI/ORI below 3", rf(2, kLuiOri, "option = \"n\", encoding = \"mips_lui_ori_u32\""),
       "typed MIPS encodings and omit_when_default require format_version 3"},
      {"LUI into register 0", rf(3, kLuiZero, "option = \"n\", encoding = \"mips_lui_ori_u32\""),
       "typed MIPS encoding guard is not a linked LUI/ORI register pair"},
      {"LUI/ORI misaligned", rf(3, kLuiOri, "option = \"n\", encoding = \"mips_lui_ori_u32\"", "0x80010002"),
       "typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset zero without an addend"},
      {"LUI/ORI on disc", legacy(3, n250 + "[[patch]]\ntarget = \"disc_user\"\noffset = 0\nexpected = \"" + kLuiOri + "\"\n" +
                                        replace_from("option = \"n\", encoding = \"mips_lui_ori_u32\"")),
       "typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset zero without an addend"},
  });
  const Read r = dir.read(rf(3, kLuiOri, "option = \"n\", encoding = \"mips_lui_ori_u32\", omit_when_default = true"));
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.pkg.patches.size(), 1u);
  const ModPatch& p = r.pkg.patches[0];
  EXPECT_EQ(p.replace_from, "n");
  EXPECT_EQ(p.encoding, kModEncodingMipsLuiOri);
  EXPECT_TRUE(p.omit_when_default);
  // For a main_exe patch offset holds the guest address as written, with the KSEG0 base still in
  // it; it is not reduced to a RAM offset.
  EXPECT_EQ(p.offset, 0x80010000);
  // Sixteen hex digits make 8 bytes; the space between the two words in the guard text is not
  // counted.
  EXPECT_EQ(p.expected.size(), 8u);
}

TEST(ManifestContent, SparseFieldsAndIntegerConditions) {
  ManifestDir dir;
  const std::string opts = int_option("n", 0, 250, 0) + int_option("s", 0, 10, 0, 5);
  // The default guard is 8 bytes long, which sets the limit for the fields: a two-byte literal or
  // u16le at offset 7 would end at 9 and is refused.
  const auto fields = [&](int fv, const std::string& list, const std::string& expected = "00000000 00000000") {
    return legacy(fv, opts + exe_patch("0x80010000", expected, "fields = [" + list + "]\n"));
  };
  // The offset is left out and counts as 0. The pair takes 8 bytes, so this field fits kLuiOri
  // exactly, while the case that moves it to offset 4 has only 4 bytes left.
  const std::string lui = "{option = \"n\", encoding = \"mips_lui_ori_u32\"}";
  const auto when = [&](const std::string& table) {
    // s runs from 0 to 10 in steps of 5. Equality has to be reachable: eq 3 is refused because 3
    // is not on a step, and ne 5 passes because 5 is. An ordering test such as lt 3 is allowed
    // between steps, since it still splits 0 from 5 and 10, but 11 is outside the bounds for gt
    // too.
    return legacy(4, opts + exe_patch("0x80010000", "00", "replace = \"01\"\nwhen_integer = {" + table + "}\n"));
  };
  // A LUI/ORI field owns only the two immediates, bytes 0-1 and 4-5 of the little-endian pair. A
  // u8 at offset 2 therefore does not overlap it, a literal at 5 does. Plain literals clash by
  // their full length: two bytes at 0 cover 0 and 1, and the next starts at 1. An addend or option
  // key alone makes a field dynamic and brings the message about option and encoding, while a lone
  // offset counts as no content.
  run_cases(dir, {
      {"below format 4", fields(3, "{replace = \"01\"}"), "sparse patch fields require format_version 4"},
      {"empty list", fields(4, ""), "sparse patch fields must not be empty"},
      {"literal and option", fields(4, "{offset = 1, replace = \"01\", option = \"n\"}"),
       "sparse patch field requires exactly one of literal replace or option encoding"},
      {"no content", fields(4, "{offset = 1}"), "sparse patch field requires exactly one of literal replace or option encoding"},
      {"only an addend", fields(4, "{addend = 1}"), "sparse dynamic field requires option and encoding"},
      {"only an option", fields(4, "{option = \"n\"}"), "sparse dynamic field requires option and encoding"},
      {"unknown key", fields(4, "{replace = \"01\", mask = \"ff\"}"), "sparse patch field has unknown field: mask"},
      {"negative offset", fields(4, "{offset = -1, replace = \"01\"}"), "sparse patch field offset must not be negative"},
      {"empty literal", fields(4, "{replace = \"\"}"), "sparse patch literal field must be non-empty hex"},
      {"literal past the guard", fields(4, "{offset = 7, replace = \"0102\"}"), "sparse patch field exceeds expected guard"},
      {"u16 past the guard", fields(4, "{offset = 7, option = \"n\", encoding = \"u16le\"}"),
       "sparse patch field exceeds expected guard"},
      {"unknown encoding", fields(4, "{option = \"n\", encoding = \"s8\"}"), "sparse dynamic field encoding is unsupported"},
      {"boolean-free option", fields(4, "{option = \"zz\", encoding = \"u8\"}"),
       "sparse dynamic field must reference a same-feature integer option"},
      {"does not fit", fields(4, "{option = \"n\", encoding = \"u8\", addend = 6}"),
       "sparse dynamic field option range/addend does not fit encoding"},
      {"overlapping literals", fields(4, "{offset = 0, replace = \"0102\"}, {offset = 1, replace = \"03\"}"),
       "sparse patch fields overlap"},
      {"two LUI/ORI fields at one offset", fields(4, lui + ", " + lui, std::string(kLuiOri)), "sparse patch fields overlap"},
      {"u8 in the LUI's opcode half", fields(4, lui + ", {offset = 2, option = \"n\", encoding = \"u8\"}", kLuiOri), ""},
      {"u8 in the ORI's immediate", fields(4, lui + ", {offset = 5, replace = \"00\"}", kLuiOri), "sparse patch fields overlap"},
      {"LUI/ORI field on register 0", fields(4, lui, kLuiZero),
       "sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend"},
      {"LUI/ORI field too short", fields(4, "{offset = 4, option = \"n\", encoding = \"mips_lui_ori_u32\"}", kLuiOri),
       "sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend"},
      {"when_integer below 4", legacy(3, opts + exe_patch("0x80010000", "00", "replace = \"01\"\nwhen_integer = {}\n")),
       "when_integer requires format_version 4"},
      {"eq between steps", when("option = \"s\", op = \"eq\", value = 3"), "when_integer equality value is not selectable"},
      {"lt between steps", when("option = \"s\", op = \"lt\", value = 3"), ""},
      {"eq on a step", when("option = \"s\", op = \"ne\", value = 5"), ""},
      {"outside bounds", when("option = \"s\", op = \"gt\", value = 11"), "when_integer value is outside option bounds"},
      {"bad op", when("option = \"s\", op = \"==\", value = 5"), "when_integer op must be eq, ne, lt, le, gt, or ge"},
      {"unknown key", when("option = \"s\", op = \"eq\", value = 5, step = 1"), "when_integer has unknown field: step"},
      {"unknown option", when("option = \"t\", op = \"eq\", value = 5"),
       "when_integer must reference a same-feature integer option"},
  });
  // The literal at offset 6 covers bytes 6 and 7, behind the ORI immediate at 4-5, so it can share
  // the guard with the LUI/ORI field. The second patch carries both kinds of condition at once,
  // when and when_integer, and a negative order.
  const Read r = dir.read(legacy(4, opts + exe_patch("0x80010000", kLuiOri, "fields = [" + lui + ", {offset = 6, replace = \"0835\"}]\n") +
                                        exe_patch("0x80020000", "00", "replace = \"01\"\norder = -3\nwhen = {s = \"5\", n = \"7\"}\n"
                                                                     "when_integer = {option = \"s\", op = \"le\", value = 10}\n")));
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.pkg.patches.size(), 2u);
  const ModPatch& a = r.pkg.patches[0];
  const ModPatch& b = r.pkg.patches[1];
  ASSERT_EQ(a.fields.size(), 2u);
  EXPECT_EQ(a.fields[0].encoding, kModEncodingMipsLuiOri);
  EXPECT_EQ(a.fields[1].replace, (std::vector<uint8_t>{0x08, 0x35}));
  EXPECT_EQ(a.order, 0);
  EXPECT_EQ(b.order, -3);
  EXPECT_EQ(b.when_option, "n");  // first in key order
  // The manifest lists s before n, yet n with its 7 is the pair stored here, so code that reads
  // these two fields must not count on the order of the text.
  EXPECT_EQ(b.when_value, "7");
  EXPECT_TRUE(b.has_when_integer);
  EXPECT_EQ(b.when_integer_op, kModOpLe);
  EXPECT_EQ(b.when_integer_value, 10);
}

// Both ends of the range, after adding the addend, must lie between 0 and the largest value of the
// encoding: 255, 65535, or 4294967295 for u32le and the LUI/ORI pair.
TEST(ManifestContent, RangeFitsEncoding) {
  EXPECT_TRUE(range_fits_encoding(0, 255, kModEncodingU8, 0));
  EXPECT_FALSE(range_fits_encoding(0, 256, kModEncodingU8, 0));
  // The addend is applied before the limits are tested: 1 - 1 = 0 and 65536 - 1 = 65535 are both
  // just inside, though 65536 alone would not fit.
  EXPECT_TRUE(range_fits_encoding(1, 65536, kModEncodingU16le, -1));
  EXPECT_TRUE(range_fits_encoding(0, 4294967295, kModEncodingU32le, 0));
  EXPECT_FALSE(range_fits_encoding(0, 4294967295, kModEncodingMipsLuiOri, 1));
  EXPECT_FALSE(range_fits_encoding(0, INT64_MAX, kModEncodingU32le, 1));  // would overflow
  // The low end can overflow as well: INT64_MIN - 1 has no 64-bit value, and the answer must be
  // false and not rest on a wrapped number.
  EXPECT_FALSE(range_fits_encoding(INT64_MIN, 0, kModEncodingU32le, -1));
  // The range 0 to 1 fits in one byte, so the refusal comes from the encoding value 4 itself.
  EXPECT_FALSE(range_fits_encoding(0, 1, 4, 0));
}

TEST(ManifestContent, FileOverlays) {
  ManifestDir dir;
  const std::string payload = "replacement sector bytes";
  dir.put("payload.bin", payload);
  dir.put("empty.bin", "");
  const std::string sha = sha256_hex(payload.data(), payload.size());
  std::string off_by_one = sha;
  // One digit is swapped for another valid lower-case one, so the hash keeps its form and only the
  // comparison with the content fails. A 0 becomes 1 and anything else becomes 0, so the digit is
  // sure to change.
  off_by_one[10] = off_by_one[10] == '0' ? '1' : '0';
  // Reading an overlay also reads its file: an empty payload is refused as empty, before the
  // mismatch of its hash is reported. The alias disc, accepted for patches, is refused here. Cases
  // that stop early leave out later keys: the unknown-feature one has no target, and the alias one
  // has no offset or file. A when_feature table must state enabled; there is no default inside the
  // table.
  run_cases(dir, {
      {"matching payload", disc_package(1, file_overlay("payload.bin", sha)), ""},
      {"one digit off", disc_package(1, file_overlay("payload.bin", off_by_one)), "overlay payload checksum failed"},
      {"empty payload", disc_package(1, file_overlay("empty.bin", kSha)), "overlay payload is empty"},
      {"missing payload", disc_package(1, file_overlay("absent.bin", kSha)), "cannot open " + dir.file("absent.bin")},
      {"unsafe path", disc_package(1, file_overlay("../payload.bin", sha)), "overlay file path is unsafe"},
      {"upper-case hash", disc_package(1, file_overlay("payload.bin", std::string(64, 'A'))),
       "overlay hashes must be lowercase SHA-256"},
      {"bad expected hash", disc_package(1, file_overlay("payload.bin", sha, "expected_sha256 = \"x\"\n")),
       "overlay hashes must be lowercase SHA-256"},
      {"target without disc hash", disc_package(1, file_overlay("payload.bin", sha), ""),
       "feature disc overlays require an exact disc_sha256 on every [[target]]"},
      {"legacy package", legacy(1, "[[overlay]]\nfeature = \"legacy\"\n"), "disc overlays require explicit [[feature]] ownership"},
      {"disc alias", disc_package(1, "[[overlay]]\nfeature = \"f\"\ntarget = \"disc\"\n"),
       "overlay target must be disc_raw or disc_user"},
      {"unknown feature", disc_package(1, "[[overlay]]\nfeature = \"zz\"\n"), "overlay references unknown feature"},
      {"negative offset", disc_package(1, "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = -1\n"),
       "overlay offset is negative"},
      {"file and resource", disc_package(1, file_overlay("payload.bin", sha, "resource = \"r\"\n")),
       "overlay requires exactly one file or resource"},
      {"when_feature below 4", disc_package(3, file_overlay("payload.bin", sha, "when_feature = {}\n")),
       "overlay when_feature requires format_version 4"},
      {"when_feature unknown key",
       disc_package(4, file_overlay("payload.bin", sha, "when_feature = {package = \"a\", feature = \"b\", enabled = true, x = 1}\n")),
       "overlay when_feature has unknown field: x"},
      {"when_feature bad id",
       disc_package(4, file_overlay("payload.bin", sha, "when_feature = {package = \"A\", feature = \"b\", enabled = true}\n")),
       "overlay when_feature references an invalid id"},
      {"when_feature without enabled",
       disc_package(4, file_overlay("payload.bin", sha, "when_feature = {package = \"a\", feature = \"b\"}\n")), "*"},
  });
  // The two overlays cover the same bytes at offset 4096 and the manifest is still accepted:
  // reading refuses overlap between the fields of one patch, not between overlays.
  const Read r = dir.read(disc_package(
      4, file_overlay("payload.bin", sha, "when_feature = {package = \"base\", feature = \"core\", enabled = false}\n") +
             file_overlay("payload.bin", sha, "order = 9\n")));
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.pkg.overlays.size(), 2u);
  const ModOverlay& o = r.pkg.overlays[0];
  EXPECT_EQ(o.file_path, std::filesystem::path(dir.file("payload.bin")));
  // No length is given in the manifest, so it comes from the size of the file.
  EXPECT_EQ(o.length, int64_t(payload.size()));
  EXPECT_EQ(o.target, kModTargetDiscUser);
  EXPECT_TRUE(o.has_when_feature);
  EXPECT_FALSE(o.when_feature_enabled);
  EXPECT_EQ(o.order, 0);
  // Without a when_feature table the flag is true, so the flag alone does not show that a
  // condition was given.
  EXPECT_TRUE(r.pkg.overlays[1].when_feature_enabled);
  EXPECT_EQ(r.pkg.overlays[1].order, 9);
}

TEST(ManifestContent, ResourceOverlays) {
  ManifestDir dir;
  // The donor declares 1000 bytes and this test writes no donor file, so slices are checked
  // against the declared size alone.
  const std::string donor = resource("donor", verified(1000));
  const auto slice = [&](int fv, const std::string& res, const std::string& extra) {
    return disc_package(fv, res + "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = 0\nresource = \"donor\"\n"
                                  "sha256 = \"" + kSha + "\"\n" + extra);
  };
  const std::string expect = "expected_sha256 = \"" + kSha + "\"\n";
  // 400 + 600 = 1000 ends at the last donor byte and passes; 401 + 600 = 1001 does not. With
  // offset 9223372036854775807 and size 1 a plain sum would overflow, so the bounds test must hold
  // without it. A size of 0 is out of bounds too. A donor without size and hash gets the same
  // message as no donor at all, and expected_sha256, optional for a file overlay, is required
  // here.
  run_cases(dir, {
      {"slice", slice(10, donor, "resource_offset = 400\nsize = 600\n" + expect), ""},
      {"below format 10", slice(9, donor, "size = 600\n" + expect), "resource overlays require format_version 10"},
      {"slice past the end", slice(10, donor, "resource_offset = 401\nsize = 600\n" + expect),
       "overlay resource slice is out of bounds"},
      {"slice at a huge offset", slice(10, donor, "resource_offset = 9223372036854775807\nsize = 1\n" + expect),
       "overlay resource slice is out of bounds"},
      {"empty slice", slice(10, donor, "size = 0\n" + expect), "overlay resource slice is out of bounds"},
      {"unverified resource", slice(10, resource("donor", ""), "size = 1\n" + expect),
       "overlay requires a verified same-feature file resource"},
      {"no such resource", slice(10, "", "size = 1\n" + expect), "overlay requires a verified same-feature file resource"},
      {"without expected hash", slice(10, donor, "size = 1\n"), "resource overlay requires expected_sha256"},
  });
  const Read r = dir.read(slice(10, donor, "resource_offset = 400\nsize = 600\n" + expect));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.pkg.overlays[0].length, 600);
  EXPECT_EQ(r.pkg.overlays[0].resource_offset, 400);
  // file_path is empty for an overlay fed by a resource, so code that loads the bytes has to tell
  // the two kinds apart before it opens a file.
  EXPECT_TRUE(r.pkg.overlays[0].file_path.empty());
}

TEST(ManifestContent, Plugins) {
  ManifestDir dir;
  const auto plugin = [](int fv, const std::string& body) { return featured(fv, "[[plugin]]\nfeature = \"f\"\n" + body); };
  // The legacy case is at format 5, so it passes the version gate and is refused for ownership
  // alone. A role that is a string must be one of the three named in the message; a value of
  // another type is treated differently, as the read below shows.
  run_cases(dir, {
      {"below format 5", plugin(4, "id = \"p\"\n"), "plugins require format_version 5"},
      {"legacy package", legacy(5, "[[plugin]]\nid = \"p\"\n"), "plugins require explicit [[feature]] ownership"},
      {"bad id", plugin(5, "id = \"P\"\n"), "invalid plugin id"},
      {"unknown feature", featured(5, "[[plugin]]\nfeature = \"zz\"\nid = \"p\"\n"), "plugin references unknown feature"},
      {"bad role", plugin(5, "id = \"p\"\nnetplay = \"spectator\"\n"),
       "plugin netplay must be \"local_view\", \"input\" or \"host_output\""},
  });
  // netplay = 1 is not a string and is ignored: the second plug-in is read without the input role.
  // The two share the id p under different features, f and g.
  const Read r = dir.read(plugin(5, "id = \"p\"\nnetplay = \"input\"\n[[plugin]]\nfeature = \"g\"\nid = \"p\"\nnetplay = 1\n"));
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.pkg.plugins.size(), 2u);  // ids may repeat
  EXPECT_TRUE(r.pkg.plugins[0].netplay_input);
  EXPECT_FALSE(r.pkg.plugins[0].netplay_local_view);
  EXPECT_FALSE(r.pkg.plugins[1].netplay_input);
  // No order key is given, and the second plug-in gets 1, its place counted from 0.
  EXPECT_EQ(r.pkg.plugins[1].order, 1);
}

TEST(ManifestContent, DerivedDiscs) {
  ManifestDir dir;
  std::filesystem::create_directory(dir.file("patches"));
  // These three bytes do not have the hash kSha, yet the present-asset case is accepted: reading
  // checks that the patch file exists and that the hashes are well formed, and does not compare
  // the content. An overlay payload, by contrast, is hashed while the manifest is read.
  dir.put("patches/d.vcdiff", "VCD");
  const auto disc = [](const std::string& patch, const std::string& extra = "") {
    return "[[derived_disc]]\npatch = \"" + patch + "\"\npatch_sha256 = \"" + kSha + "\"\noutput_sha256 = \"" + kSha +
           "\"\noutput_size = 100\n" + extra;
  };
  // A folder at the path counts as missing, and the message gives the path as the manifest writes
  // it. The size-0 case edits the finished text; find("100") hits output_size because neither the
  // path nor the hashes, which are all the letter a, contain those digits. output_size has no
  // default, so leaving it out is refused.
  run_cases(dir, {
      {"present asset", legacy(1, disc("patches/d.vcdiff")), ""},
      {"missing asset", legacy(1, disc("patches/e.vcdiff")), "derived_disc patch asset is missing: patches/e.vcdiff"},
      {"asset is a folder", legacy(1, disc("patches")), "derived_disc patch asset is missing: patches"},
      {"feature-style package", featured(1, disc("patches/d.vcdiff")),
       "derived_disc is a legacy conversion artifact and may not be used by feature-style packages"},
      {"other kind", legacy(1, disc("patches/d.vcdiff", "kind = \"bsdiff\"\n")), "derived_disc kind must be vcdiff"},
      {"unsafe path", legacy(1, disc("../d.vcdiff")), "derived_disc patch path is unsafe"},
      {"bad hash", legacy(1, "[[derived_disc]]\npatch = \"patches/d.vcdiff\"\npatch_sha256 = \"x\"\noutput_sha256 = \"" +
                                 kSha + "\"\noutput_size = 1\n"),
       "derived_disc hashes must be lowercase SHA-256"},
      {"size 0", legacy(1, disc("patches/d.vcdiff").replace(disc("patches/d.vcdiff").find("100"), 3, "0")),
       "derived_disc output_size must be positive"},
      {"missing output_size", legacy(1, "[[derived_disc]]\npatch = \"a\"\npatch_sha256 = \"\"\noutput_sha256 = \"\"\n"), "*"},
  });
  // A derived disc can depend on an option's value. The default en differs from the fr of the
  // condition and the manifest is accepted, so a disc need not apply under the defaults.
  const Read r = dir.read(legacy(1, "[[option]]\nid = \"lang\"\nlabel = \"L\"\ntype = \"choice\"\ndefault = \"en\"\n"
                                    "choice = [{value = \"en\", label = \"English\"}, {value = \"fr\", label = \"French\"}]\n" +
                                        disc("patches/d.vcdiff", "when_option = \"lang\"\nwhen_value = \"fr\"\n")));
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.pkg.derived_discs.size(), 1u);
  // The stored path is joined with the manifest's folder, unlike the relative one in the error
  // messages.
  EXPECT_EQ(r.pkg.derived_discs[0].patch_path, std::filesystem::path(dir.file("patches/d.vcdiff")));
  EXPECT_EQ(r.pkg.derived_discs[0].when_option, "lang");
  EXPECT_EQ(r.pkg.derived_discs[0].when_value, "fr");
  EXPECT_EQ(r.pkg.derived_discs[0].output_size, 100);
}
