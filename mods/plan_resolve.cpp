// Resolving the catalog and the user's selection into one checked content plan. Every problem
// becomes a text in the plan's error list; only a failure of the package checks stops before the
// content is built.
#include <algorithm>

#include "mods/builtin_registry.h"
#include "mods/content_plan.h"
#include "mods/package_files.h"

namespace CorvaelV4 {

namespace {

// Lives as long as the program, so selection_of can return a reference that stays valid for a
// package with no entry.
const ModSelection kEmptySelection;

using ActiveMap = std::map<std::string, const ModPackage*>;

std::string owner_of(const std::string& package, const std::string& feature) { return package + "/" + feature; }

const ModSelection& selection_of(const ModEffectiveSelection& effective, const std::string& id) {
  const auto it = effective.find(id);
  return it == effective.end() ? kEmptySelection : it->second;
}

// The feature state rule of one item: false for an item whose feature does not exist.
bool item_feature_on(const ModPackage& p, const ModSelection& s, const std::string& feature) {
  const ModFeature* f = find_feature(p, feature);
  if (!f) return false;
  // A legacy feature follows the package's own enabled flag; any other has its state worked out by
  // feature_enabled_in.
  return f->legacy ? s.enabled : feature_enabled_in(p, s, *f);
}

// An operator outside the listed ones never holds, so a patch with such a condition is left out.
bool integer_holds(int64_t left, int32_t op, int64_t right) {
  switch (op) {
    case kModOpEq: return left == right;
    case kModOpNe: return left != right;
    case kModOpLt: return left < right;
    case kModOpLe: return left <= right;
    case kModOpGt: return left > right;
    case kModOpGe: return left >= right;
    default: return false;
  }
}

// The option's effective value plus the addend, without wrapping.
bool option_sum(const ModPackage& p, const ModSelection& s, const std::string& feature, const std::string& option,
                int64_t addend, int64_t& out) {
  int64_t v = 0;
  // A text that is not a canonical integer gives the same false as an overflow, so callers report
  // both in one way.
  if (!parse_integer_text(option_value_in(p, s, feature, option), v)) return false;
  return !__builtin_add_overflow(v, addend, &out);
}

// Replaces the content of `out` with the low 16 bits of `v`, low byte first: 0x8012 becomes 12 80.
void put_le16(std::vector<uint8_t>& out, uint32_t v) {
  out = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}

template <typename T>
void sort_by_order(std::vector<const T*>& items) {
  // Stable, so items with the same order number keep the order in which the package lists them.
  std::stable_sort(items.begin(), items.end(), [](const T* a, const T* b) { return a->order < b->order; });
}

// Builds one plan in stages that hand over through members: pick_active fills active_, the package
// checks and the dependency order read it, the build steps append to plan_, and the checks between
// items then prune those lists. Problems are collected in plan_.errors, so one run can report
// several. The object keeps references to the manager and the texts, which must outlive it, and
// run moves the plan out, so an object serves for a single run.
class Resolver {
 public:
  Resolver(const ModPackageManager& m, const std::string& game_id, const std::string& exe_sha256,
           const std::string& disc_sha256, bool before_preparation)
      : m_(m), game_(game_id), exe_(exe_sha256), disc_(disc_sha256), before_(before_preparation) {}

  ModContentPlan run() {
    effective_ = validate_selection(m_, &plan_.activations, &plan_.problems, &plan_.errors);
    pick_active();
    // pick_active must be finished before this loop: dependencies and conflicts are looked up in
    // active_, and a package later in the catalog would otherwise seem absent.
    for (const auto& [id, p] : active_) check_package(*p);
    order_packages();
    // This also catches errors from validate_selection. The early return keeps activations,
    // problems and errors for the caller.
    if (!plan_.errors.empty()) {
      plan_.packages.clear();
      return std::move(plan_);
    }
    for (const ModPackage* p : plan_.packages) build_content(*p);
    if (plan_.derived_discs.size() > 1) {
      std::string ids;
      for (const ModPlanDerivedDisc& d : plan_.derived_discs) ids += (ids.empty() ? "" : ", ") + d.package;
      plan_.errors.push_back("more than one derived-disc provider is active: " + ids);
    }
    // Patches are checked before overlays because check_overlays compares against the patches that
    // check_patches has accepted and found well formed.
    check_plugins();
    check_patches();
    check_overlays();
    if (plan_.errors.empty()) {
      // The fingerprint covers the final lists, so it is taken after duplicates are dropped, and
      // before effective_ is moved away two lines further down.
      const std::string text = write_plan_text(plan_.packages, effective_, plan_.patches, plan_.overlays,
                                               plan_.derived_discs, plan_.plugins, plan_.resources, disc_);
      plan_.fingerprint = sha256_hex(text.data(), text.size());
      plan_.effective_selection = std::move(effective_);
      plan_.ok = true;
    } else {
      // A failed plan hands out its messages but no content that could be applied by mistake.
      plan_.packages.clear();
      plan_.patches.clear();
      plan_.overlays.clear();
      plan_.derived_discs.clear();
      plan_.plugins.clear();
      plan_.resources.clear();
    }
    return std::move(plan_);
  }

 private:
  void error(std::string text) { plan_.errors.push_back(std::move(text)); }

  const ModSelection& sel(const std::string& id) const { return selection_of(effective_, id); }

  // One pass over the catalog decides which packages take part. A package needs an installed
  // version for its selection, an enabled feature and a matching target; one with no enabled
  // feature is passed over without an error.
  void pick_active() {
    for (const auto& [id, versions] : m_.catalog) {
      const ModSelection& s = sel(id);
      const ModPackage* p = m_.find_package_version(id, s.version);
      if (!p) {
        // An id without an entry in the effective selection was not asked for, so its missing
        // version is no error.
        if (effective_.count(id)) error("selected package/version is not installed: " + id);
        continue;
      }
      if (!any_feature_enabled(*p, s)) continue;
      bool matched = false;
      for (const ModTarget& t : p->targets) {
        // "*" matches any game and an empty hash any image, but the three tests must hold for the
        // same target. A target with game "*" and only a disc hash depends on the disc alone.
        if ((t.game_id == "*" || t.game_id == game_) && (t.exe_sha256.empty() || t.exe_sha256 == exe_) &&
            (t.disc_sha256.empty() || t.disc_sha256 == disc_)) {
          matched = true;
          break;
        }
      }
      if (matched)
        active_[id] = p;
      else
        error("package does not target this game/image: " + id);
    }
  }

  // Reports without stopping, so a package with a missing dependency and a bad option value gets
  // both messages. Only active packages count: a dependency that is installed but switched off is
  // reported as missing.
  void check_package(const ModPackage& p) {
    const ModSelection& s = sel(p.id);
    for (const ModDependency& d : p.dependencies) {
      const auto dep = active_.find(d.id);
      if (dep == active_.end())
        error(p.id + " requires enabled package " + d.id);
      else if (!version_satisfies_range(dep->second->version, d.version))
        error(p.id + " requires " + d.id + " " + d.version);
    }
    for (const std::string& c : p.conflicts)
      if (active_.count(c)) error(p.id + " conflicts with " + c);
    std::string failing, why;
    if (!check_package_constraints(p, s, failing, why)) error(owner_of(p.id, failing) + ": " + why);
    // Only values stored in the selection are checked, and only for features that are on, so an
    // old value under a disabled feature does not block the plan.
    if (effective_.count(p.id)) {
      for (const ModOption& o : p.options) {
        const ModFeature* f = find_feature(p, o.feature);
        if (!f) continue;
        const std::map<std::string, std::string>* values = nullptr;
        // Legacy features keep their values at the package level of the selection, other features
        // under their own id.
        if (f->legacy) {
          if (s.enabled) values = &s.values;
        } else if (feature_enabled_in(p, s, *f)) {
          const auto fe = s.features.find(f->id);
          if (fe != s.features.end()) values = &fe->second.values;
        }
        if (!values) continue;
        const auto v = values->find(o.id);
        if (v != values->end() && !option_accepts_value(o, v->second))
          error(owner_of(p.id, o.feature) + ": invalid value for " + o.id);
      }
    }
    if (p.resolver.starts_with("builtin:")) {
      // 8 is the length of "builtin:", so "builtin:abc" looks up "abc". A missing resolver
      // reported here ends the run before build_content would call it.
      const std::string rid = p.resolver.substr(8);
      if (!builtin_resolver_registry().count(rid)) error(p.id + ": built-in resolver is unavailable: " + rid);
    }
  }

  // kInProgress marks the packages on the current path of visit; meeting one of them again is what
  // reveals a cycle.
  enum class Visit : uint8_t { kUnvisited, kInProgress, kDone };

  // Depth-first walk that appends a package after its dependencies. With A needing B, visit(A)
  // goes to B first and plan_.packages becomes B, A. If B also needs A, the inner visit(A) finds
  // kInProgress, reports the cycle and returns, which ends the recursion.
  void visit(const std::string& id) {
    Visit& state = visits_[id];
    if (state == Visit::kDone) return;
    if (state == Visit::kInProgress) {
      error("dependency cycle includes " + id);
      return;
    }
    state = Visit::kInProgress;
    const ModPackage* p = active_.at(id);
    std::vector<std::string> deps;
    // Inactive dependencies were already reported by check_package and must be left out, because
    // active_.at would throw for them.
    for (const ModDependency& d : p->dependencies)
      if (active_.count(d.id)) deps.push_back(d.id);
    // Sorted by id, so the resulting order does not depend on how the package lists its
    // dependencies.
    std::sort(deps.begin(), deps.end());
    for (const std::string& d : deps) visit(d);
    visits_[id] = Visit::kDone;
    plan_.packages.push_back(p);
  }

  void order_packages() {
    for (const auto& [id, p] : active_) visit(id);
  }

  // ---- Content ----

  void build_content(const ModPackage& p) {
    const ModSelection& s = sel(p.id);
    cache_.clear();
    if (p.resolver.starts_with("builtin:")) {
      const auto fn = builtin_resolver_registry().find(p.resolver.substr(8));
      ResolveContext context{&active_, &effective_, &cache_, &p, &s};
      // The general message is added only while the error list is empty, so a resolver that gave
      // its own reason is not reported twice.
      if (fn != builtin_resolver_registry().end() && !fn->second(p, s, context, plan_.patches, plan_.errors) &&
          plan_.errors.empty())
        error(p.id + ": built-in resolver failed");
    } else {
      build_derived_discs(p, s);
      build_patches(p, s);
    }
    build_overlays(p, s);
    build_plugins(p, s);
    build_resources(p, s);
  }

  void build_derived_discs(const ModPackage& p, const ModSelection& s) {
    // Derived discs need a package whose first feature is legacy and which is switched on; their
    // conditions are therefore read under the feature "legacy".
    if (p.features.empty() || !p.features[0].legacy || !s.enabled) return;
    for (const ModDerivedDisc& d : p.derived_discs) {
      if (!option_conditions_hold(p, s, "legacy", d.conditions)) continue;
      plan_.derived_discs.push_back(
          {d.kind, d.patch_path, d.patch_sha256, static_cast<uint64_t>(d.output_size), d.output_sha256, p.id});
    }
  }

  // A patch needs its feature on, its option conditions met and, when it has one, its integer
  // comparison true. A value that is not an integer leaves the patch out without an error.
  bool patch_taken(const ModPackage& p, const ModSelection& s, const ModPatch& x) const {
    if (!item_feature_on(p, s, x.feature) || !option_conditions_hold(p, s, x.feature, x.conditions)) return false;
    if (!x.has_when_integer) return true;
    int64_t v = 0;
    if (!parse_integer_text(option_value_in(p, s, x.feature, x.when_integer_option), v)) return false;
    return integer_holds(v, x.when_integer_op, x.when_integer_value);
  }

  // Turns the chosen patches into plan patches. One with fields becomes a list of small owned
  // writes; the others carry a whole replacement. When a helper returns false it has either
  // reported an error or found nothing to write, and the patch is dropped.
  void build_patches(const ModPackage& p, const ModSelection& s) {
    std::vector<const ModPatch*> taken;
    for (const ModPatch& x : p.patches)
      if (patch_taken(p, s, x)) taken.push_back(&x);
    sort_by_order(taken);
    for (const ModPatch* x : taken) {
      ModPlanPatch out;
      out.target = x->target;
      out.address = static_cast<uint64_t>(x->offset);
      out.guard = x->expected;
      out.package = p.id;
      out.feature = x->feature;
      bool keep = true;
      if (!x->fields.empty())
        keep = build_sparse(p, s, *x, out);
      else if (!x->replace_from.empty())
        keep = build_replace_from(p, s, *x, out);
      else
        out.replacement = x->replace;
      if (keep) plan_.patches.push_back(std::move(out));
    }
  }

  // Gathers all field writes first, then keeps those that differ from the guard. A write equal to
  // the expected bytes changes nothing, and claiming it could cause a needless clash with another
  // patch.
  bool build_sparse(const ModPackage& p, const ModSelection& s, const ModPatch& x, ModPlanPatch& out) {
    std::vector<ModOwnedWrite> writes;
    for (const ModPatchField& f : x.fields) {
      const uint64_t at = static_cast<uint64_t>(f.offset);
      if (f.option.empty()) {
        writes.push_back({at, f.replace});
        continue;
      }
      int64_t v = 0;
      bool ok = option_sum(p, s, x.feature, f.option, f.addend, v);
      if (ok && f.encoding == kModEncodingMipsLuiOri) {
        // The 32-bit value is split over two instructions four bytes apart, upper half first:
        // 0x80123456 puts 12 80 at `at` and 56 34 at at + 4. No carry into the upper half is
        // needed, because ori zero-extends its immediate.
        ok = v >= 0 && v <= 0xFFFFFFFF;
        if (ok) {
          ModOwnedWrite hi{at, {}}, lo{at + 4, {}};
          put_le16(hi.bytes, static_cast<uint32_t>(v) >> 16);
          put_le16(lo.bytes, static_cast<uint32_t>(v) & 0xFFFF);
          writes.push_back(std::move(hi));
          writes.push_back(std::move(lo));
        }
      } else if (ok) {
        ModOwnedWrite w{at, {}};
        ok = encode_patch_value(f.encoding, v, w.bytes);
        if (ok) writes.push_back(std::move(w));
      }
      if (!ok) {
        error(owner_of(p.id, x.feature) + ": could not encode sparse field option " + f.option);
        return false;
      }
    }
    for (ModOwnedWrite& w : writes) {
      // The reader keeps every field inside the guard; an empty encoding writes nothing.
      if (w.bytes.empty() || w.offset + w.bytes.size() > out.guard.size()) continue;
      // A write is compared and kept as a whole: one changed byte keeps its unchanged neighbours
      // too.
      if (!std::equal(w.bytes.begin(), w.bytes.end(), out.guard.begin() + static_cast<ptrdiff_t>(w.offset)))
        out.owned.push_back(std::move(w));
    }
    // well_formed accepts owned writes only in ascending order, whatever the order of the fields.
    std::stable_sort(out.owned.begin(), out.owned.end(),
                     [](const ModOwnedWrite& a, const ModOwnedWrite& b) { return a.offset < b.offset; });
    return !out.owned.empty();
  }

  // Copies the guard and lays the encoded option value over it, so bytes outside the value keep
  // their expected content and the replacement stays as long as the guard, which well_formed
  // demands.
  bool build_replace_from(const ModPackage& p, const ModSelection& s, const ModPatch& x, ModPlanPatch& out) {
    const std::string text = option_value_in(p, s, x.feature, x.replace_from);
    const ModOption* o = find_option(p, x.feature, x.replace_from);
    // Compared as text before parsing, so a default value leaves the patch out even if it is not
    // an integer.
    if (x.omit_when_default && o && text == o->default_value) return false;
    auto refuse = [&] {
      error(owner_of(p.id, x.feature) + ": could not encode replace_from option " + x.replace_from);
      return false;
    };
    int64_t v = 0, base = 0;
    if (!parse_integer_text(text, base) || __builtin_add_overflow(base, x.addend, &v)) return refuse();
    out.replacement = out.guard;
    if (x.encoding == kModEncodingMipsLuiOri) {
      // The last byte written below has index 5, hence the 6 bytes. Bytes 2 and 3 keep what the
      // guard has there: 0x80123456 sets bytes 0 and 1 to 12 80 and bytes 4 and 5 to 56 34.
      if (v < 0 || v > 0xFFFFFFFF || out.replacement.size() < 6) return refuse();
      const uint32_t u = static_cast<uint32_t>(v);
      out.replacement[0] = static_cast<uint8_t>(u >> 16);
      out.replacement[1] = static_cast<uint8_t>(u >> 24);
      out.replacement[4] = static_cast<uint8_t>(u);
      out.replacement[5] = static_cast<uint8_t>(u >> 8);
    } else {
      std::vector<uint8_t> bytes;
      if (!encode_patch_value(x.encoding, v, bytes)) return refuse();
      const uint64_t at = static_cast<uint64_t>(x.replace_from_offset);
      if (at + bytes.size() > out.replacement.size()) return refuse();
      std::copy(bytes.begin(), bytes.end(), out.replacement.begin() + static_cast<ptrdiff_t>(at));
    }
    // With omit_when_default the default has already returned above, so any other value is kept
    // even if its bytes equal the guard.
    return out.replacement != out.guard || x.omit_when_default;
  }

  // The state of another active package's feature, by its own selection; missing counts as off.
  bool when_feature_state(const ModOverlay& o) const {
    const auto it = active_.find(o.when_feature_package);
    if (it == active_.end()) return false;
    return item_feature_on(*it->second, sel(it->first), o.when_feature_feature);
  }

  void build_overlays(const ModPackage& p, const ModSelection& s) {
    // Before preparation, a package with prepare steps gets no overlays from resources, while
    // those read from files still go in.
    const bool skip_resources = before_ && !p.prepare.empty();
    std::vector<const ModOverlay*> taken;
    for (const ModOverlay& o : p.overlays) {
      if (skip_resources && !o.resource.empty()) continue;
      if (!item_feature_on(p, s, o.feature) || !option_conditions_hold(p, s, o.feature, o.conditions)) continue;
      // An overlay that asks for the other feature to be off is therefore kept when that package
      // is not active.
      if (o.has_when_feature && when_feature_state(o) != o.when_feature_enabled) continue;
      taken.push_back(&o);
    }
    sort_by_order(taken);
    for (const ModOverlay* o : taken) {
      const std::string owner = owner_of(p.id, o->feature);
      std::vector<uint8_t> payload;
      const uint64_t length = static_cast<uint64_t>(o->length);
      if (!o->resource.empty()) {
        const ModResource* r = find_resource(p, o->feature, o->resource);
        ModResourceBuffer data;
        std::string why;
        const uint64_t from = static_cast<uint64_t>(o->resource_offset);
        // The start is tested before the subtraction, which would otherwise wrap in unsigned
        // arithmetic. With 100 bytes, offset 90 and length 20, only 10 bytes are left and the
        // overlay is refused.
        if (!r || !load_verified_resource(cache_, p, s, *r, data, &why) || !data || data->size() < from ||
            data->size() - from < length) {
          error(owner + ": " + (why.empty() ? "overlay resource is unavailable or out of bounds" : why));
          continue;
        }
        payload.assign(data->begin() + static_cast<ptrdiff_t>(from),
                       data->begin() + static_cast<ptrdiff_t>(from + length));
      } else {
        std::string why;
        if (!read_archive_file(o->file_path, payload, &why)) {
          error(owner + ": " + why);
          continue;
        }
      }
      // File payloads and resource slices both pass through here, so the hash is taken over
      // exactly the bytes that go into the plan.
      if (payload.size() != length || sha256_hex(payload.data(), payload.size()) != o->sha256) {
        error(owner + ": overlay payload changed after installation");
        continue;
      }
      plan_.overlays.push_back({o->target, static_cast<uint64_t>(o->offset), std::move(payload), o->sha256,
                                o->expected_sha256, p.id, o->feature});
    }
  }

  void build_plugins(const ModPackage& p, const ModSelection& s) {
    std::vector<const ModPlugin*> taken;
    for (const ModPlugin& g : p.plugins)
      if (item_feature_on(p, s, g.feature) && option_conditions_hold(p, s, g.feature, g.conditions))
        taken.push_back(&g);
    sort_by_order(taken);
    for (const ModPlugin* g : taken) {
      // An enabled plugin that has_builtin_feature does not accept fails the plan instead of being
      // skipped quietly.
      if (!has_builtin_feature(g->id)) {
        error(owner_of(p.id, g->feature) + ": trusted plugin is unavailable: " + g->id);
        continue;
      }
      plan_.plugins.push_back(
          {g->id, p.id, g->feature, g->netplay_local_view, g->netplay_input, g->netplay_host_output});
    }
  }

  void build_resources(const ModPackage& p, const ModSelection& s) {
    if (before_ && !p.prepare.empty()) return;
    for (const ModResource& r : p.resources) {
      if (r.input_only || !item_feature_on(p, s, r.feature)) continue;
      const std::string owner = owner_of(p.id, r.feature);
      const std::filesystem::path path =
          feature_resource_path_in(p, s, r.feature, r.id, find_generated_resource_default(m_, p.id, r.feature, r.id));
      if (path.empty()) {
        if (r.required) error(owner + ": required resource not selected: " + r.id);
        continue;
      }
      ModPlanResource out{p.id, r.feature, r.id, path, r.format, r.sha256, nullptr};
      // A resource without a declared hash goes in with its path and null data; one with a hash
      // must first get through load_verified_resource.
      if (!r.sha256.empty()) {
        std::string why;
        if (!load_verified_resource(cache_, p, s, r, out.data, &why)) {
          error(owner + ": " + r.id + ": " + why);
          continue;
        }
      }
      plan_.resources.push_back(std::move(out));
    }
  }

  // ---- Checks between items ----

  void add_problem(const std::string& package, const std::string& feature, const std::string& code,
                   const std::string& other_package, const std::string& other_feature, bool guard) {
    // The clash is recorded twice: as text in errors, which makes the plan fail, and as a
    // structured record in problems that names both sides. The text is copied before `x` is moved.
    ModRequirementProblem x;
    x.message = owner_of(package, feature) + (guard ? " has an incompatible guard at " : " collides at ") + code +
                " with " + owner_of(other_package, other_feature);
    x.code = code;
    x.package = package;
    x.feature = feature;
    x.required_package = other_package;
    x.required_feature = other_feature;
    plan_.errors.push_back(x.message);
    plan_.problems.push_back(std::move(x));
  }

  void check_plugins() {
    std::vector<ModPlanPlugin> accepted;
    for (ModPlanPlugin& g : plan_.plugins) {
      const auto same = std::find_if(accepted.begin(), accepted.end(), [&](const ModPlanPlugin& a) { return a.id == g.id; });
      // The first entry for an id wins. The same feature naming it again is dropped quietly, while
      // another feature or package counts as a clash.
      if (same == accepted.end()) {
        accepted.push_back(std::move(g));
      } else if (same->package != g.package || same->feature != g.feature) {
        add_problem(g.package, g.feature, "plugin:" + g.id, same->package, same->feature, false);
      }
    }
    plan_.plugins = std::move(accepted);
  }

  // The later checks index into the guard without testing, so a patch must first have the right
  // shape: a guard, and either a replacement of the guard's length or owned writes, not both.
  // Built-in resolvers append straight to plan_.patches, so their output is held to this as well.
  static bool well_formed(const ModPlanPatch& x) {
    if (x.guard.empty()) return false;
    if (x.owned.empty()) return x.replacement.size() == x.guard.size();
    if (!x.replacement.empty()) return false;
    uint64_t end = 0;
    for (const ModOwnedWrite& w : x.owned) {
      // `end` is where the previous write stopped, so writes can touch but not overlap. With a
      // 16-byte guard, 4 bytes at offset 12 fit and 4 bytes at 13 do not; testing the offset first
      // keeps the subtraction from wrapping.
      if (w.bytes.empty() || w.offset < end || w.offset > x.guard.size() || w.bytes.size() > x.guard.size() - w.offset)
        return false;
      end = w.offset + w.bytes.size();
    }
    return true;
  }

  // The bytes `x` writes over [start, start + n) as a full range: its new byte where it writes,
  // its guard byte elsewhere.
  static std::vector<uint8_t> written_over(const ModPlanPatch& x, uint64_t start, uint64_t n) {
    // The range must lie inside the guard of `x`, since these iterators are not checked.
    std::vector<uint8_t> out(x.guard.begin() + static_cast<ptrdiff_t>(start - x.address),
                             x.guard.begin() + static_cast<ptrdiff_t>(start - x.address + n));
    auto lay = [&](uint64_t rel, const std::vector<uint8_t>& bytes) {
      for (size_t i = 0; i < bytes.size(); ++i) {
        // A write may begin before the range or run past it, so each byte is tested by its
        // address.
        const uint64_t a = x.address + rel + i;
        if (a >= start && a < start + n) out[a - start] = bytes[i];
      }
    };
    if (!x.replacement.empty())
      lay(0, x.replacement);
    else
      for (const ModOwnedWrite& w : x.owned) lay(w.offset, w.bytes);
    return out;
  }

  // A problem between the new patch and one accepted earlier; false when none.
  bool patch_conflict(const ModPlanPatch& x, const ModPlanPatch& a) {
    // Guards must agree on the addresses they share, since two different expectations for one byte
    // cannot both match. After that only written bytes matter: patches whose guards overlap but
    // whose writes do not are compatible.
    const uint64_t xb = x.address, xe = x.address + x.guard.size();
    const uint64_t ab = a.address, ae = a.address + a.guard.size();
    // Guards of 8 bytes at 0x100 and 0x104 share the addresses 0x104 to 0x107; `to` is the first
    // address past them.
    const uint64_t from = std::max(xb, ab), to = std::min(xe, ae);
    if (from >= to) return false;
    for (uint64_t i = from; i < to; ++i) {
      if (x.guard[i - xb] != a.guard[i - ab]) {
        add_problem(x.package, x.feature, patch_location_text(x.target, i), a.package, a.feature, true);
        return true;
      }
    }
    // The ranges the accepted patch writes, each compared where the new one writes inside it.
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    if (!a.replacement.empty())
      ranges.emplace_back(a.address, a.replacement.size());
    else
      for (const ModOwnedWrite& w : a.owned) ranges.emplace_back(a.address + w.offset, w.bytes.size());
    bool overlap = false;
    for (const auto& [start, n] : ranges) writes_overlap_range(x, start, n, overlap);
    if (!overlap) return false;
    bool found = false;
    uint64_t at = 0;
    for (const auto& [start, n] : ranges) {
      // Both buffers are cut to the same range, so index 0 of either stands for the address
      // `start`.
      const std::vector<uint8_t> other_guard(a.guard.begin() + static_cast<ptrdiff_t>(start - ab),
                                             a.guard.begin() + static_cast<ptrdiff_t>(start - ab + n));
      const std::vector<uint8_t> other_written = written_over(a, start, n);
      first_write_mismatch(x, start, n, other_guard.data(), other_written.data(), found, at);
      if (found) break;
    }
    if (!found) return false;
    add_problem(x.package, x.feature, patch_location_text(x.target, at), a.package, a.feature, false);
    return true;
  }

  void check_patches() {
    std::vector<ModPlanPatch> accepted;
    // Each patch is compared with those accepted before it, so the later of two clashing patches
    // is the one reported and dropped.
    for (ModPlanPatch& x : plan_.patches) {
      if (!well_formed(x)) {
        error(owner_of(x.package, x.feature) + ": resolver emitted invalid write");
        continue;
      }
      bool drop = false;
      for (const ModPlanPatch& a : accepted) {
        if (a.target != x.target) continue;
        // An exact repeat is dropped quietly even when another package supplies it; the plan then
        // names the first owner only.
        if (a.address == x.address && a.guard == x.guard && a.replacement == x.replacement && a.owned == x.owned) {
          drop = true;
          break;
        }
        if (patch_conflict(x, a)) {
          drop = true;
          break;
        }
      }
      if (!drop) accepted.push_back(std::move(x));
    }
    plan_.patches = std::move(accepted);
  }

  // An overlay may overlap a patch or another overlay as long as the bytes agree. At the first
  // address where they differ it is reported and dropped.
  void check_overlays() {
    std::vector<ModPlanOverlay> accepted;
    for (ModPlanOverlay& o : plan_.overlays) {
      const uint64_t ob = o.offset, oe = o.offset + o.payload.size();
      bool drop = false;
      for (const ModPlanPatch& x : plan_.patches) {
        if (x.target != o.target) continue;
        const uint64_t xb = x.address, xe = x.address + x.guard.size();
        // The guard range serves as a quick test. The bytes the patch writes decide, so an overlay
        // over guard bytes that the patch leaves alone does not clash.
        if (std::max(ob, xb) >= std::min(oe, xe)) continue;
        // Ascending over what the patch writes: the replacement range, or each owned write.
        auto compare = [&](uint64_t rel, const std::vector<uint8_t>& bytes) {
          for (size_t i = 0; i < bytes.size(); ++i) {
            const uint64_t a = xb + rel + i;
            if (a < ob || a >= oe) continue;
            if (o.payload[a - ob] != bytes[i]) {
              add_problem(o.package, o.feature, patch_location_text(o.target, a), x.package, x.feature, false);
              return true;
            }
          }
          return false;
        };
        if (!x.replacement.empty()) {
          drop = compare(0, x.replacement);
        } else {
          for (const ModOwnedWrite& w : x.owned)
            if ((drop = compare(w.offset, w.bytes))) break;
        }
        if (drop) break;
      }
      // Skipped once a patch has caused a drop, so one overlay gives at most one problem.
      for (size_t k = 0; !drop && k < accepted.size(); ++k) {
        const ModPlanOverlay& a = accepted[k];
        if (a.target != o.target) continue;
        const uint64_t ab = a.offset, ae = a.offset + a.payload.size();
        const uint64_t from = std::max(ob, ab), to = std::min(oe, ae);
        if (from >= to) continue;
        // A repeat must agree on expected_sha256 too; if that differs, or the two only partly
        // overlap with equal bytes, both are kept.
        if (ab == ob && a.payload == o.payload && a.expected_sha256 == o.expected_sha256) {
          drop = true;
          break;
        }
        for (uint64_t i = from; i < to; ++i) {
          if (o.payload[i - ob] != a.payload[i - ab]) {
            add_problem(o.package, o.feature, patch_location_text(o.target, i), a.package, a.feature, false);
            drop = true;
            break;
          }
        }
      }
      if (!drop) accepted.push_back(std::move(o));
    }
    plan_.overlays = std::move(accepted);
  }

  const ModPackageManager& m_;
  const std::string& game_;
  const std::string& exe_;
  const std::string& disc_;
  const bool before_;
  ModContentPlan plan_;
  // sel returns references into this map, so it must not change while packages are checked and
  // built.
  ModEffectiveSelection effective_;
  // Ordered by id, which makes the order of checks and visits repeatable.
  ActiveMap active_;
  std::map<std::string, Visit> visits_;
  ModVerifiedResourceCache cache_;
};

}  // namespace

ModContentPlan ModPackageManager::resolve(const std::string& game_id, const std::string& exe_sha256,
                                          const std::string& disc_sha256, bool before_preparation) const {
  // The temporary lives until the end of this statement, so its reference members stay valid
  // throughout run.
  return Resolver(*this, game_id, exe_sha256, disc_sha256, before_preparation).run();
}

}  // namespace CorvaelV4
