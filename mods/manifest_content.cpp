// manifest.toml: patches, overlays, plug-ins and derived discs.
#include <cstring>
#include <limits>
#include <system_error>

#include "mods/manifest_internal.h"
#include "mods/package_files.h"

namespace CorvaelV4 {

namespace {

// Reads the patch, overlay, plugin and derived_disc tables of a manifest into the package and
// checks them while loading. The four read_manifest functions at the end are the entry points;
// each returns at once when its table is absent and otherwise reads entry by entry through the
// helpers above. They rely on the package's format version, options, features, targets and
// resources being filled already. A broken rule ends the read through manifest_fail, so a later
// check may build on the earlier ones.
struct EncodingInfo {
  const char* name;
  int64_t width;    // bytes of the expected guard it covers
  int64_t largest;  // largest value it holds
};

// The index is the encoding code that parse_encoding returns and range_fits_encoding accepts, so
// the order must keep matching the kModEncoding constants. The MIPS pair covers 8 guard bytes but
// holds a 32-bit value.
constexpr EncodingInfo kEncodings[] = {
    {"u8", 1, 255},
    {"u16le", 2, 65535},
    {"u32le", 4, 4294967295},
    {"mips_lui_ori_u32", 8, 4294967295},
};

// Leaves `out` unchanged for an unknown name.
bool parse_encoding(const std::string& name, int32_t& out) {
  for (int32_t i = 0; i < 4; ++i)
    if (name == kEncodings[i].name) return out = i, true;
  return false;
}

// The index is stored as when_integer_op, so the order must match the kModOp constants.
constexpr const char* kIntegerOps[] = {"eq", "ne", "lt", "le", "gt", "ge"};

// Does no bounds check: the caller makes sure that four bytes follow `at`. Each byte is widened
// before the shift, so a high top byte does not land in a sign bit.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// A LUI of a non-zero register followed by an ORI that reads and writes that same register.
bool is_linked_lui_ori(const std::vector<uint8_t>& b, size_t at) {
  const uint32_t w0 = le32(b, at), w1 = le32(b, at + 4);
  const uint32_t rt = (w0 >> 16) & 31;
  // Opcode 15 is LUI and 13 is ORI. The bytes 01 80 02 3C 34 12 42 34 are the words 0x3C028001 and
  // 0x34421234: both use register 2, so the pair passes and loads 0x80011234. Register 0 is
  // refused because it ignores writes.
  return (w0 >> 26) == 15 && ((w0 >> 21) & 31) == 0 && rt != 0 && (w1 >> 26) == 13 && ((w1 >> 21) & 31) == rt &&
         ((w1 >> 16) & 31) == rt;
}

// Guest RAM (2 MiB, mirrored up to 8 MiB) as KUSEG, KSEG0 and KSEG1 see it. A patch anywhere
// else would write scratchpad, I/O registers or the BIOS.
bool inside_guest_ram(int64_t address, int64_t length) {
  constexpr int64_t kWindow = 8 << 20;
  // The length is taken from the window rather than added to the address, so nothing overflows.
  // Four bytes at 0x807FFFFC end exactly at the KSEG0 window's end and pass; at 0x807FFFFD they do
  // not.
  for (int64_t base : {int64_t(0x00000000), int64_t(0x80000000), int64_t(0xA0000000)})
    if (address >= base && address - base <= kWindow - length) return true;
  return false;
}

// Whether [offset, offset + width) lies inside a guard of `size` bytes, without overflow.
bool within(int64_t offset, int64_t width, size_t size) {
  // The width is compared first so that the last subtraction stays at zero or above. In a guard of
  // 8 bytes a width of 4 allows offsets 0 to 4.
  return offset >= 0 && width <= static_cast<int64_t>(size) && offset <= static_cast<int64_t>(size) - width;
}

// A half-open byte range [begin, end), counted from the start of the guard.
struct Span {
  int64_t begin, end;
};

const ModOption& same_feature_integer(const ManifestRead& r, const std::string& feature, const std::string& id,
                                      const char* message) {
  const ModOption* o = r.find_integer_option(feature, id);
  // Relies on manifest_fail not returning, since the pointer is dereferenced right after.
  if (!o) manifest_fail(message);
  return *o;
}

// Needs the patch's feature, target, offset and expected bytes filled in, because the checks below
// compare against them; read_patch sets them first.
void read_replace_from(const ManifestRead& r, const toml::value& e, ModPatch& p) {
  if (r.pkg.format_version < 2) manifest_fail("replace_from requires format_version 2");
  const toml::value& t = toml::find(e, "replace_from");
  refuse_unknown_keys(t, {"option", "encoding", "offset", "addend", "omit_when_default"}, "replace_from has unknown field: ");
  p.replace_from = required_string(t, "option");
  const std::string encoding = required_string(t, "encoding");
  p.replace_from_offset = lenient_integer(t, "offset", 0);
  p.addend = lenient_integer(t, "addend", 0);
  p.omit_when_default = lenient_boolean(t, "omit_when_default", false);
  if (p.replace_from_offset < 0) manifest_fail("replace_from offset must not be negative");
  if (!parse_encoding(encoding, p.encoding)) manifest_fail("replace_from encoding is unsupported");
  const bool mips = p.encoding == kModEncodingMipsLuiOri;
  if ((mips || p.omit_when_default) && r.pkg.format_version < 3)
    manifest_fail("typed MIPS encodings and omit_when_default require format_version 3");
  const ModOption& o =
      same_feature_integer(r, p.feature, p.replace_from, "replace_from must reference a same-feature integer option");
  if (!within(p.replace_from_offset, kEncodings[p.encoding].width, p.expected.size()))
    manifest_fail("replace_from value exceeds expected byte range");
  // Both ends of the option's range are tested at load time, so no value within it can overflow
  // the encoding later. For u8, a range of 0 to 250 with addend 10 reaches 260 and is refused.
  if (!range_fits_encoding(o.min, o.max, p.encoding, p.addend))
    manifest_fail("replace_from option range/addend does not fit encoding");
  if (mips) {
    // The whole guard must be the instruction pair. The exact size of 8 also makes the word reads
    // in is_linked_lui_ori below stay in bounds.
    if (p.target != kModTargetMainExe || p.expected.size() != 8 || p.addend != 0 || p.offset % 4 != 0 ||
        p.replace_from_offset != 0)
      manifest_fail(
          "typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset zero without "
          "an addend");
    if (!is_linked_lui_ori(p.expected, 0)) manifest_fail("typed MIPS encoding guard is not a linked LUI/ORI register pair");
  }
}

// `written` holds the ranges of the patch's earlier fields; this field's ranges are tested against
// them and then added.
ModPatchField read_field(const ManifestRead& r, const toml::value& f, const ModPatch& p, std::vector<Span>& written) {
  refuse_unknown_keys(f, {"offset", "replace", "option", "encoding", "addend"}, "sparse patch field has unknown field: ");
  ModPatchField field;
  field.offset = lenient_integer(f, "offset", 0);
  if (field.offset < 0) manifest_fail("sparse patch field offset must not be negative");
  const bool has_replace = manifest_has(f, "replace"), has_option = manifest_has(f, "option"),
             has_encoding = manifest_has(f, "encoding"), has_addend = manifest_has(f, "addend");
  // A literal excludes all three dynamic keys, addend included, and a field with none of the four
  // keys is refused. What passes here is either a pure literal or a dynamic field that may still
  // lack a key, which the next check catches.
  if ((has_replace && (has_option || has_encoding || has_addend)) ||
      !(has_replace || has_option || has_encoding || has_addend))
    manifest_fail("sparse patch field requires exactly one of literal replace or option encoding");
  if (!has_replace && !(has_option && has_encoding)) manifest_fail("sparse dynamic field requires option and encoding");
  int64_t width = 0;
  if (has_replace) {
    if (!parse_hex_bytes(required_string(f, "replace"), field.replace) || field.replace.empty())
      manifest_fail("sparse patch literal field must be non-empty hex");
    width = static_cast<int64_t>(field.replace.size());
  } else {
    field.option = required_string(f, "option");
    const std::string encoding = required_string(f, "encoding");
    field.addend = lenient_integer(f, "addend", 0);
    if (!parse_encoding(encoding, field.encoding)) manifest_fail("sparse dynamic field encoding is unsupported");
    const ModOption& o =
        same_feature_integer(r, p.feature, field.option, "sparse dynamic field must reference a same-feature integer option");
    if (!range_fits_encoding(o.min, o.max, field.encoding, field.addend))
      manifest_fail("sparse dynamic field option range/addend does not fit encoding");
    // Alignment is judged on the guest address, patch offset plus field offset, so a patch at an
    // unaligned address may still hold an aligned pair. The range test has to come before
    // is_linked_lui_ori, which reads 8 bytes without checking.
    if (field.encoding == kModEncodingMipsLuiOri &&
        (p.target != kModTargetMainExe || field.addend != 0 || (p.offset + field.offset) % 4 != 0 ||
         !within(field.offset, 8, p.expected.size()) || !is_linked_lui_ori(p.expected, size_t(field.offset))))
      manifest_fail("sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend");
    width = kEncodings[field.encoding].width;
  }
  // Covers literals and the plain encodings too, so a field that is returned lies wholly inside
  // the guard.
  if (!within(field.offset, width, p.expected.size())) manifest_fail("sparse patch field exceeds expected guard");
  // A LUI/ORI field writes only the two immediates; the opcode halves stay free for other fields.
  std::vector<Span> spans;
  // A pair at offset 8 claims [8, 10) and [12, 14), which leaves a two-byte literal at offset 10
  // free to change the LUI opcode half. has_replace is asked as well because a literal field keeps
  // the default encoding code.
  if (field.encoding == kModEncodingMipsLuiOri && !has_replace)
    spans = {{field.offset, field.offset + 2}, {field.offset + 4, field.offset + 6}};
  else
    spans = {{field.offset, field.offset + width}};
  // Each pair is compared, so the manifest may list fields in any order. Ranges that only touch,
  // such as [0, 2) and [2, 4), do not overlap.
  for (const Span& s : spans)
    for (const Span& w : written)
      if (s.begin < w.end && w.begin < s.end) manifest_fail("sparse patch fields overlap");
  written.insert(written.end(), spans.begin(), spans.end());
  return field;
}

void read_fields(const ManifestRead& r, const toml::value& e, ModPatch& p) {
  if (r.pkg.format_version < 4) manifest_fail("sparse patch fields require format_version 4");
  const toml::value& v = toml::find(e, "fields");
  if (!v.is_array() || v.as_array().empty()) manifest_fail("sparse patch fields must not be empty");
  std::vector<Span> written;
  for (const toml::value& f : v.as_array()) {
    if (!f.is_table()) manifest_fail("sparse patch fields must not be empty");
    p.fields.push_back(read_field(r, f, p, written));
  }
}

// Measures the expected bytes, which bound the write as well: a replacement has the same length,
// and fields and option values lie inside the guard. The offset must already be known to be
// non-negative.
void check_patch_range(const ModPatch& p) {
  const int64_t len = static_cast<int64_t>(p.expected.size());
  if (p.target == kModTargetMainExe) {
    constexpr int64_t kSpace = int64_t(1) << 32;
    // Tests the offset first and then the room left behind it, so the sum is never formed.
    if (p.offset >= kSpace || len > kSpace - p.offset) manifest_fail("main_exe patch exceeds 32-bit guest address space");
    if (!inside_guest_ram(p.offset, len)) manifest_fail("main_exe patch is outside guest RAM");
    return;
  }
  const int64_t sector = p.target == kModTargetDiscUser ? 2048 : 2352;
  // The room left in the sector decides: on a raw disc a patch at offset 2350 may hold 2 bytes,
  // while 3 would run into the next sector.
  if (len > sector - p.offset % sector) manifest_fail("disc patch may not cross a sector boundary");
  // The sector number has to fit in 32 bits.
  if (p.offset / sector >= (int64_t(1) << 32)) manifest_fail("disc patch LBA exceeds runtime index range");
}

void read_when_integer(const ManifestRead& r, const toml::value& e, ModPatch& p) {
  if (r.pkg.format_version < 4) manifest_fail("when_integer requires format_version 4");
  const toml::value& t = toml::find(e, "when_integer");
  refuse_unknown_keys(t, {"option", "op", "value"}, "when_integer has unknown field: ");
  p.when_integer_option = required_string(t, "option");
  const std::string op = required_string(t, "op");
  p.when_integer_value = required_integer(t, "value");
  int32_t found = -1;
  for (int32_t i = 0; i < 6; ++i)
    if (op == kIntegerOps[i]) found = i;
  if (found < 0) manifest_fail("when_integer op must be eq, ne, lt, le, gt, or ge");
  p.when_integer_op = found;
  const ModOption& o =
      same_feature_integer(r, p.feature, p.when_integer_option, "when_integer must reference a same-feature integer option");
  if (p.when_integer_value < o.min || p.when_integer_value > o.max) manifest_fail("when_integer value is outside option bounds");
  // An equality test needs a value that the option can take. With minimum 0 and step 5, eq 7 is
  // refused, while lt 7 needs only the bounds and is accepted.
  if ((found == kModOpEq || found == kModOpNe) && (o.step < 1 || !on_step(o.min, p.when_integer_value, o.step)))
    manifest_fail("when_integer equality value is not selectable");
  p.has_when_integer = true;
}

// Copies just the first condition into the single option/value pair; the outputs stay as they were
// when there is none. The full set remains in the conditions.
void store_first_condition(const ModConditions& c, std::string& option, std::string& value) {
  if (c.empty()) return;
  option = c.begin()->first;
  value = c.begin()->second;
}

// The order of steps matters: feature, target, offset and expected bytes come first because the
// value readers check against them. `n` is the entry's position in the manifest.
ModPatch read_patch(const ManifestRead& r, const toml::value& e, int64_t n) {
  ModPatch p;
  p.feature = r.entry_feature(e);
  if (!r.has_feature(p.feature)) manifest_fail("patch references unknown feature");
  const std::string target = required_string(e, "target");
  if (target == "main_exe") {
    p.target = kModTargetMainExe;
    p.offset = required_integer(e, "address");
    if (p.offset < 0) manifest_fail("patch address is negative");
  } else if (target == "disc_raw" || target == "disc" || target == "disc_user") {
    // "disc" is accepted as a second spelling of disc_raw.
    p.target = target == "disc_user" ? kModTargetDiscUser : kModTargetDiscRaw;
    p.offset = required_integer(e, "offset");
    if (p.offset < 0) manifest_fail("patch offset is negative");
  } else {
    manifest_fail("patch target must be main_exe, disc_raw, or disc_user");
  }
  if (!parse_hex_bytes(required_string(e, "expected"), p.expected) || p.expected.empty())
    manifest_fail("patch expected must be non-empty hex");
  // Adds up the three presence flags, so both a patch with no content and one with two kinds are
  // refused.
  const int kinds = manifest_has(e, "replace") + manifest_has(e, "replace_from") + manifest_has(e, "fields");
  if (kinds != 1) manifest_fail("patch requires exactly one of replace, replace_from, or fields");
  if (manifest_has(e, "replace")) {
    if (!parse_hex_bytes(required_string(e, "replace"), p.replace) || p.replace.size() != p.expected.size())
      manifest_fail("patch expected/replace must be equal-length non-empty hex");
  } else if (manifest_has(e, "replace_from")) {
    read_replace_from(r, e, p);
  } else {
    read_fields(r, e, p);
  }
  check_patch_range(p);
  // Without an explicit order the patch takes its position in the manifest, counted from 0.
  p.order = lenient_integer(e, "order", n);
  evaluate_condition(e, r.pkg.options, p.feature, p.conditions, "patch");
  store_first_condition(p.conditions, p.when_option, p.when_value);
  if (manifest_has(e, "when_integer")) read_when_integer(r, e, p);
  return p;
}

void read_overlay_source(const ManifestRead& r, const toml::value& e, ModOverlay& o) {
  if (manifest_has(e, "resource")) {
    if (r.pkg.format_version < 10) manifest_fail("resource overlays require format_version 10");
    o.resource = required_string(e, "resource");
    const ModResource* res = nullptr;
    for (const ModResource& x : r.pkg.resources)
      if (x.feature == o.feature && x.id == o.resource) res = &x;
    // The resource has to be a plain file with a declared size and digest: the slice bounds below
    // are computed from that declared size, without opening the file.
    if (!res || res->input_only || res->format != "file" || res->size <= 0 || !is_sha256_hex(res->sha256))
      manifest_fail("overlay requires a verified same-feature file resource");
    o.resource_offset = lenient_integer(e, "resource_offset", 0);
    const int64_t size = required_integer(e, "size");
    // The offset is known to be non-negative before it is subtracted. For a resource of 100 bytes
    // with offset 60, a size of 40 passes and 41 is refused.
    if (o.resource_offset < 0 || size < 1 || size > res->size - o.resource_offset)
      manifest_fail("overlay resource slice is out of bounds");
    o.length = size;
  } else {
    const std::string file = required_string(e, "file");
    // Tested before the join, so a path that would leave the package folder never reaches
    // file_path.
    if (!is_safe_relative_path(file)) manifest_fail("overlay file path is unsafe");
    o.file_path = r.pkg.directory / file;
  }
}

// Reads the packaged file once to prove it is there, non-empty and matches its digest. The bytes
// are then dropped; only the length is kept in the overlay.
void check_overlay_payload(ModOverlay& o) {
  std::vector<uint8_t> payload;
  std::string why;
  if (!read_archive_file(o.file_path, payload, &why)) manifest_fail(why);
  if (payload.empty()) manifest_fail("overlay payload is empty");
  if (sha256_hex(payload.data(), payload.size()) != o.sha256) manifest_fail("overlay payload checksum failed");
  o.length = static_cast<int64_t>(payload.size());
}

void read_when_feature(const ManifestRead& r, const toml::value& e, ModOverlay& o) {
  if (r.pkg.format_version < 4) manifest_fail("overlay when_feature requires format_version 4");
  const toml::value& t = toml::find(e, "when_feature");
  refuse_unknown_keys(t, {"package", "feature", "enabled"}, "overlay when_feature has unknown field: ");
  o.when_feature_package = required_string(t, "package");
  o.when_feature_feature = required_string(t, "feature");
  o.when_feature_enabled = required_boolean(t, "enabled");
  // Only the form of the two ids is checked. Whether such a package or feature exists is not asked
  // here.
  if (!is_valid_package_id(o.when_feature_package) || !is_valid_package_id(o.when_feature_feature))
    manifest_fail("overlay when_feature references an invalid id");
  o.has_when_feature = true;
}

ModOverlay read_overlay(const ManifestRead& r, const toml::value& e, int64_t n) {
  ModOverlay o;
  o.feature = required_string(e, "feature");
  if (!r.has_feature(o.feature)) manifest_fail("overlay references unknown feature");
  const std::string target = required_string(e, "target");
  if (target == "disc_raw") o.target = kModTargetDiscRaw;
  else if (target == "disc_user") o.target = kModTargetDiscUser;
  else manifest_fail("overlay target must be disc_raw or disc_user");
  o.offset = required_integer(e, "offset");
  if (o.offset < 0) manifest_fail("overlay offset is negative");
  // The two flags are equal when both keys are present or both are missing, and either case is
  // refused.
  if (manifest_has(e, "file") == manifest_has(e, "resource")) manifest_fail("overlay requires exactly one file or resource");
  read_overlay_source(r, e, o);
  o.sha256 = required_string(e, "sha256");
  o.expected_sha256 = optional_string(e, "expected_sha256");
  if (!is_sha256_hex(o.sha256) || (!o.expected_sha256.empty() && !is_sha256_hex(o.expected_sha256)))
    manifest_fail("overlay hashes must be lowercase SHA-256");
  // For a resource overlay the digest of the bytes to be replaced is mandatory; for a packaged
  // file it may be left out.
  if (!o.resource.empty() && o.expected_sha256.empty()) manifest_fail("resource overlay requires expected_sha256");
  // Only a packaged file is read now. The bytes of a resource overlay are not opened at this
  // stage, so its sha256 is checked for form alone.
  if (o.resource.empty()) check_overlay_payload(o);
  o.order = lenient_integer(e, "order", n);
  evaluate_condition(e, r.pkg.options, o.feature, o.conditions, "overlay");
  if (manifest_has(e, "when_feature")) read_when_feature(r, e, o);
  return o;
}

}  // namespace

// Tells whether each value from min to max, with the addend applied, fits the encoding. An unknown
// encoding code gives false and is sorted out before the table is indexed.
bool range_fits_encoding(int64_t min, int64_t max, int32_t encoding, int64_t addend) {
  if (encoding < 0 || encoding > 3) return false;
  constexpr int64_t kTop = std::numeric_limits<int64_t>::max(), kBottom = std::numeric_limits<int64_t>::min();
  // The limits are moved by the addend instead of adding first, because signed overflow is
  // undefined. After these two tests both sums below are representable.
  if (addend > 0 && (min > kTop - addend || max > kTop - addend)) return false;
  if (addend < 0 && (min < kBottom - addend || max < kBottom - addend)) return false;
  // For u8, a range of -5 to 250 with addend 5 becomes 0 to 255 and just fits.
  return min + addend >= 0 && max + addend <= kEncodings[encoding].largest;
}

void read_manifest_patches(ManifestRead& r) {
  if (!manifest_has(r.root, "patch")) return;
  int64_t n = 0;
  // The position advances for each entry, also for those that give their own order.
  for (const toml::value& e : entry_array(r.root, "patch")) r.pkg.patches.push_back(read_patch(r, e, n++));
}

void read_manifest_overlays(ManifestRead& r) {
  ModPackage& p = r.pkg;
  if (!manifest_has(r.root, "overlay")) return;
  // An overlay has to belong to a declared feature, so packages in the older style without
  // [[feature]] cannot carry one.
  if (!r.feature_style) manifest_fail("disc overlays require explicit [[feature]] ownership");
  int64_t n = 0;
  for (const toml::value& e : entry_array(r.root, "overlay")) p.overlays.push_back(read_overlay(r, e, n++));
  // An empty overlay list puts no demand on the targets.
  if (p.overlays.empty()) return;
  // Overlays address the disc by byte offset, which holds for one exact image, so a single target
  // without a digest refuses the package.
  for (const ModTarget& t : p.targets)
    if (!is_sha256_hex(t.disc_sha256)) manifest_fail("feature disc overlays require an exact disc_sha256 on every [[target]]");
}

void read_manifest_plugins(ManifestRead& r) {
  ModPackage& p = r.pkg;
  if (!manifest_has(r.root, "plugin")) return;
  if (!r.feature_style) manifest_fail("plugins require explicit [[feature]] ownership");
  if (p.format_version < 5) manifest_fail("plugins require format_version 5");
  int64_t n = 0;
  for (const toml::value& e : entry_array(r.root, "plugin")) {
    ModPlugin g;
    g.feature = required_string(e, "feature");
    if (!r.has_feature(g.feature)) manifest_fail("plugin references unknown feature");
    g.id = required_string(e, "id");
    if (!is_valid_package_id(g.id)) manifest_fail("invalid plugin id");
    // The counter moves on even when the entry names its own order: if the first plugin sets 10,
    // the second still defaults to 1.
    g.order = lenient_integer(e, "order", n++);
    const std::string role = lenient_string(e, "netplay");
    // At most one of the three flags gets set; without a netplay key all of them keep their
    // default of false.
    if (role == "local_view") g.netplay_local_view = true;
    else if (role == "input") g.netplay_input = true;
    else if (role == "host_output") g.netplay_host_output = true;
    else if (!role.empty()) manifest_fail("plugin netplay must be \"local_view\", \"input\" or \"host_output\"");
    evaluate_condition(e, p.options, g.feature, g.conditions, "plugin");
    p.plugins.push_back(std::move(g));
  }
}

void read_manifest_derived_discs(ManifestRead& r) {
  ModPackage& p = r.pkg;
  if (!manifest_has(r.root, "derived_disc")) return;
  // The opposite of overlays and plugins: a derived disc is refused as soon as the package
  // declares features.
  if (r.feature_style)
    manifest_fail("derived_disc is a legacy conversion artifact and may not be used by feature-style packages");
  for (const toml::value& e : entry_array(r.root, "derived_disc")) {
    ModDerivedDisc d;
    d.kind = lenient_string(e, "kind", "vcdiff");
    const std::string patch = required_string(e, "patch");
    d.patch_sha256 = required_string(e, "patch_sha256");
    d.output_sha256 = required_string(e, "output_sha256");
    d.output_size = required_integer(e, "output_size");
    if (d.kind != "vcdiff") manifest_fail("derived_disc kind must be vcdiff");
    if (!is_safe_relative_path(patch)) manifest_fail("derived_disc patch path is unsafe");
    if (!is_sha256_hex(d.patch_sha256) || !is_sha256_hex(d.output_sha256))
      manifest_fail("derived_disc hashes must be lowercase SHA-256");
    if (d.output_size < 1) manifest_fail("derived_disc output_size must be positive");
    // With no owning feature, the conditions are evaluated under the fixed feature id "legacy".
    evaluate_condition(e, p.options, "legacy", d.conditions, "derived_disc");
    store_first_condition(d.conditions, d.when_option, d.when_value);
    d.patch_path = p.directory / patch;
    std::error_code ec;
    // The error_code overload makes a file system error count as a missing file instead of
    // throwing its own exception. The file's content is not compared with patch_sha256 here.
    if (!std::filesystem::is_regular_file(d.patch_path, ec)) manifest_fail("derived_disc patch asset is missing: " + patch);
    p.derived_discs.push_back(std::move(d));
  }
}

}  // namespace CorvaelV4
