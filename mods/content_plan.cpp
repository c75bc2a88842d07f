// The content plan's canonical text, the patch value encoder, the byte helpers of the patch checks
// and the built-in resolver registry.
#include "mods/content_plan.h"

#include "mods/package_files.h"

namespace CorvaelV4 {

namespace {

// Writes a content plan as line-based text that follows its inputs and their order, and supplies
// the value encoding and byte-range checks used on patches. The range checks report through
// reference flags that they never clear, so one flag can be carried over many patches and the
// first hit is kept. The resolver map is separate, process-wide state. This empty selection is
// what options are read against when a package has no entry.
const ModSelection kNoSelection;

// Digits come out lowest first and each goes in front, so 0x1F builds f, then 1f. Zero needs its
// own case because the loop would leave the string empty.
std::string hex_number(uint64_t v) {
  static const char kDigits[] = "0123456789abcdef";
  if (v == 0) return "0";
  std::string s;
  for (; v; v >>= 4) s.insert(s.begin(), kDigits[v & 15]);
  return s;
}

// The text's own state rule: the legacy feature follows the package switch, any other the
// stored state, else its default; a package without a selection writes every default.
bool plan_feature_state(const ModSelection* entry, const ModFeature& f) {
  if (!entry) return f.default_enabled;
  return feature_is_on(*entry, f);
}

}  // namespace

BuiltinResolverRegistry& builtin_resolver_registry() {
  static BuiltinResolverRegistry registry;
  return registry;
}

// emplace keeps an existing resolver and reports false, so a repeated id is refused.
bool register_builtin_resolver(const std::string& id, BuiltinResolverFn fn) {
  if (!is_valid_package_id(id) || !fn) return false;
  return builtin_resolver_registry().emplace(id, std::move(fn)).second;
}

void clear_builtin_resolvers() { builtin_resolver_registry().clear(); }

const char* patch_target_name(int32_t target) {
  return target == kModTargetMainExe ? "main_exe" : target == kModTargetDiscRaw ? "disc_raw" : "disc_user";
}

// The end is exclusive and the range is one byte: 0x1F in the main executable gives
// main_exe:0x1f-0x20.
std::string patch_location_text(int32_t target, uint64_t address) {
  return std::string(patch_target_name(target)) + ":0x" + hex_number(address) + "-0x" + hex_number(address + 1);
}

// Bytes go out lowest first: 0x1234 as U16le gives 34 12, while 256 as U8 is refused. A negative
// or too large value, or the LUI/ORI encoding, leaves out untouched. An encoding not listed here
// clears it and accepts only zero, so success can come with no bytes.
bool encode_patch_value(int32_t encoding, int64_t value, std::vector<uint8_t>& out) {
  if (value < 0) return false;
  size_t width = 0;
  uint64_t limit = 0;
  switch (encoding) {
    case kModEncodingU8: width = 1, limit = 0xFF; break;
    case kModEncodingU16le: width = 2, limit = 0xFFFF; break;
    case kModEncodingU32le: width = 4, limit = 0xFFFFFFFF; break;
    case kModEncodingMipsLuiOri: return false;
    default:
      out.clear();
      return value == 0;
  }
  const uint64_t v = static_cast<uint64_t>(value);
  if (v > limit) return false;
  out.resize(width);
  for (size_t i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  return true;
}

// Ranges exclude their end, so bytes 0x100 to 0x103 do not meet a range starting at 0x104. A
// non-empty replacement is one solid write; otherwise owned writes are tested one by one, and the
// gaps between them do not count.
void writes_overlap_range(const ModPlanPatch& p, uint64_t start, uint64_t length, bool& flag) {
  if (flag || length == 0) return;
  const uint64_t end = start + length;
  auto meets = [&](uint64_t b, uint64_t e) { return b < end && start < e; };
  if (!p.replacement.empty()) {
    flag = meets(p.address, p.address + p.replacement.size());
    return;
  }
  for (const ModOwnedWrite& w : p.owned) {
    const uint64_t b = p.address + w.offset;
    if (meets(b, b + w.bytes.size())) {
      flag = true;
      return;
    }
  }
}

// Checks only bytes this patch writes inside the range; guard and written byte must both agree.
// The other two arrays begin at start, and the guard must cover every written offset. With a patch
// at 0x100, four owned bytes at offset 4 and a range from 0x106, the first step compares guard[6]
// and bytes[2] with index 0 of the others.
void first_write_mismatch(const ModPlanPatch& p, uint64_t start, uint64_t length, const uint8_t* other_guard,
                          const uint8_t* other_written, bool& found, uint64_t& address) {
  if (found) return;
  const uint64_t end = start + length;
  // One run of written bytes beginning at guard offset `rel`.
  auto scan = [&](uint64_t rel, const uint8_t* bytes, uint64_t n) {
    const uint64_t b = p.address + rel;
    const uint64_t from = b > start ? b : start;
    const uint64_t to = b + n < end ? b + n : end;
    for (uint64_t a = from; a < to; ++a) {
      const uint64_t k = a - start;
      if (p.guard[a - p.address] != other_guard[k] || bytes[a - b] != other_written[k]) {
        found = true;
        address = a;
        return true;
      }
    }
    return false;
  };
  if (!p.replacement.empty()) {
    scan(0, p.replacement.data(), p.replacement.size());
    return;
  }
  // Stops at the first run that differs, so the reported address follows the order of the owned
  // writes.
  for (const ModOwnedWrite& w : p.owned)
    if (scan(w.offset, w.bytes.data(), w.bytes.size())) return;
}

std::string write_plan_text(const std::vector<const ModPackage*>& packages, const ModEffectiveSelection& effective,
                            const std::vector<ModPlanPatch>& patches, const std::vector<ModPlanOverlay>& overlays,
                            const std::vector<ModPlanDerivedDisc>& derived_discs,
                            const std::vector<ModPlanPlugin>& plugins, const std::vector<ModPlanResource>& resources,
                            const std::string& source_disc) {
  std::string t = "source_disc=" + source_disc + "\n";
  for (const ModPackage* p : packages) {
    const auto found = effective.find(p->id);
    // With a null entry, features take their defaults and options are read against kNoSelection.
    const ModSelection* entry = found == effective.end() ? nullptr : &found->second;
    t += p->id + "@" + p->version + "\n";
    for (const ModFeature& f : p->features) {
      t += "feature:" + f.id + "=" + (plan_feature_state(entry, f) ? "enabled" : "disabled") + "\n";
      for (const ModOption& o : p->options) {
        if (o.feature != f.id) continue;
        t += "feature:" + f.id + ":" + o.id + "=" + option_value_in(*p, entry ? *entry : kNoSelection, f.id, o.id) +
             "\n";
      }
    }
  }
  // Nothing is sorted here, so swapping two patches changes the text.
  for (const ModPlanPatch& x : patches) {
    const std::string where = std::string(patch_target_name(x.target)) + "@" + hex_number(x.address);
    if (x.owned.empty()) {
      t += where + ":" + bytes_to_hex(x.guard) + ">" + bytes_to_hex(x.replacement);
    } else {
      t += "sparse_" + where + ":guard=" + bytes_to_hex(x.guard) + ":owned=";
      // Each owned write ends in a comma, the last included: byte ff at offset 4 gives 4=ff,
      // before the package.
      for (const ModOwnedWrite& w : x.owned) t += hex_number(w.offset) + "=" + bytes_to_hex(w.bytes) + ",";
    }
    t += ":" + x.package + ":" + x.feature + "\n";
  }
  for (const ModPlanOverlay& o : overlays)
    t += std::string(o.target == kModTargetDiscRaw ? "disc_raw_overlay" : "disc_user_overlay") + "@" +
         hex_number(o.offset) + ":" + o.sha256 + ":" + o.expected_sha256 + ":" + o.package + ":" + o.feature + "\n";
  for (const ModPlanDerivedDisc& d : derived_discs)
    t += "derived_disc:" + d.kind + ":" + d.patch_sha256 + ":" + std::to_string(d.output_size) + ":" +
         d.output_sha256 + ":" + d.package + "\n";
  for (const ModPlanPlugin& g : plugins) t += "plugin:" + g.id + ":" + g.package + ":" + g.feature + "\n";
  for (const ModPlanResource& r : resources) {
    t += "resource:" + r.package + ":" + r.feature + ":" + r.resource + "=";
    // Tests whether data is present, not whether it has bytes. Data held in memory is identified
    // by format, size and hash, otherwise the path is written.
    if (r.data)
      t += r.format + ":" + std::to_string(r.data->size()) + ":" + r.sha256;
    else
      t += r.path.string();
    t += "\n";
  }
  return t;
}

// An unselected package gives an empty string. Choices are read from the plan's effective
// selection, not from the manager's own.
std::string get_option_value_for(const ModPackageManager& m, const ModContentPlan& plan, const std::string& package,
                                 const std::string& feature, const std::string& option) {
  const ModPackage* p = m.find_selected_package(package);
  if (!p) return {};
  const auto it = plan.effective_selection.find(package);
  return option_value_in(*p, it == plan.effective_selection.end() ? kNoSelection : it->second, feature, option);
}

}  // namespace CorvaelV4
