// The launcher's mod operations table over the runtime's package manager and launcher plan.
#include "modrt/launcher_ops.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "mods/content_plan.h"
#include "mods/feature_resources.h"
#include "mods/package.h"
#include "mods/package_archive.h"
#include "mods/selection_rules.h"
#include "modrt/frame_services.h"
#include "modrt/mod_runtime.h"
#include "modrt/mod_neighbours.h"
#include "modrt/netplay_mods.h"
#include "netplay/netplay_profile.h"
#include "setup/content_check.h"

using namespace CorvaelV4;
namespace fs = std::filesystem;

// ---- The owning thread ----

namespace {

// Function-local static, so the value exists at its first use even when another static initialiser
// gets here before g_owner_taken. The first caller's thread becomes the owner until
// claim_mod_table_thread replaces it.
std::atomic<std::thread::id>& owner() {
  static std::atomic<std::thread::id> id{std::this_thread::get_id()};
  return id;
}
// Taken while the static initialisers run, on the thread that starts the program.
[[maybe_unused]] const bool g_owner_taken = (owner(), true);

}  // namespace

// Takes ownership unconditionally, without asking the previous owner. From then on a check on the
// old thread aborts, so the hand-over must come when that thread has finished with the table.
void claim_mod_table_thread() { owner().store(std::this_thread::get_id()); }

// Query form of the check: it answers false where check_mod_table_thread would stop the program,
// so a caller can choose another route.
bool on_mod_table_thread() { return owner().load() == std::this_thread::get_id(); }

// Aborts instead of returning an error, because a caller that went on would read or write the
// unlocked runtime record alongside its owner.
void check_mod_table_thread(const char* file, int line) {
  if (on_mod_table_thread()) return;
  std::fprintf(stderr, "corvael: %s:%d: mod runtime used off its owning thread (the table has no lock)\n", file, line);
  std::abort();
}

namespace {

// ---- Copies into caller records ----

template <size_t N>
void put(char (&field)[N], const std::string& text) {
  // Counts bytes and keeps one for the terminator: with N = 32, a 40-byte text gives n = 31 and
  // the zero goes to field[31]; a 5-byte text puts it at field[5].
  const size_t n = text.size() < N - 1 ? text.size() : N - 1;
  std::memcpy(field, text.data(), n);
  field[n] = 0;
}

// Zeroes padding as well as fields, so whatever a filler does not set afterwards (image_mismatch,
// reserved, unused link entries) reads as 0 or an empty text. The record must stay a plain struct
// without constructors or owning members.
template <typename T>
void clear(T* record) {
  std::memset(static_cast<void*>(record), 0, sizeof *record);
}

// Checked way into the runtime record. The macro expands here, so a failure reports this
// function's line, not the operation that was called. Helpers that use mod_runtime_state()
// directly rely on their caller having passed through here first.
ModRuntimeState& state() {
  MOD_TABLE_THREAD_CHECK();
  return mod_runtime_state();
}

// A null id gives null before the thread check runs; otherwise the result points into the
// manager's own data and is not the caller's to keep across a selection change.
const ModPackage* selected(const char* id) { return id ? state().manager.find_selected_package(id) : nullptr; }

// A package without a selection entry gets one shared empty record, so callers can search `values`
// without a separate test, and the lookup never adds an entry to the map.
const ModSelection& selection_of(const std::string& id) {
  static const ModSelection none;
  const ModPackageManager& m = mod_runtime_state().manager;
  const auto it = m.selection.find(id);
  return it == m.selection.end() ? none : it->second;
}

// One explicitly enabled feature is enough; a package that declares no features is therefore never
// reported as enabled.
bool package_enabled(const ModPackage& p) {
  const ModPackageManager& m = mod_runtime_state().manager;
  for (const ModFeature& f : p.features)
    if (m.is_feature_enabled(p.id, f.id)) return true;
  return false;
}

// Wider than package_enabled: a feature that is active without having been switched on counts too.
// The removable flags use this one, so a package still in use that way is not offered for removal.
bool package_active(const ModPackage& p) {
  const ModPackageManager& m = mod_runtime_state().manager;
  for (const ModFeature& f : p.features)
    if (m.is_feature_enabled(p.id, f.id) || is_feature_implicitly_active(m, p.id, f.id)) return true;
  return false;
}

// `count` ends as the number copied, not the number declared: a package with ten links yields the
// first eight and count 8.
void put_links(TamselLauncherCModAuthorLink (&links)[8], int32_t& count, const ModPackage& p) {
  count = 0;
  for (const ModAuthorLink& l : p.author_links) {
    if (count == 8) break;
    put(links[count].name, l.name);
    put(links[count].url, l.url);
    ++count;
  }
}

// The value of an option: package-level for the package listing, feature-aware otherwise.
std::string option_value(const ModPackage& p, const ModOption& o, bool package_level) {
  // The package-level route below looks up the option id alone in the selection and falls back to
  // the declared default; this route also passes the feature, leaving the choice of value to the
  // manager.
  if (!package_level) return mod_runtime_state().manager.get_option_value(p.id, o.feature, o.id);
  const ModSelection& entry = selection_of(p.id);
  const auto it = entry.values.find(o.id);
  return it == entry.values.end() ? o.default_value : it->second;
}

// Shared by both option listings; `package_level` must be passed on to the controlling option as
// well, so that the value shown and the disabled state are read from the same place.
void fill_option(TamselLauncherCModOption* out, const ModPackage& p, const ModOption& o, bool package_level) {
  clear(out);
  put(out->id, o.id);
  put(out->label, o.label);
  put(out->description, o.description);
  put(out->group, o.group);
  put(out->value, option_value(p, o, package_level));
  put(out->default_value, o.default_value);
  out->type = o.type;
  out->min = o.min;
  out->max = o.max;
  out->step = o.step;
  out->choice_count = int32_t(o.choices.size());
  // The controlling option is searched within the same feature, and only the exact text "true"
  // disables this one. An id that finds no option leaves `disabled` at the 0 set by clear.
  if (!o.disabled_by.empty())
    if (const ModOption* by = find_option(p, o.feature, o.disabled_by))
      out->disabled = option_value(p, *by, package_level) == "true" ? 1 : 0;
}

// Accepts a null option so that the result of nth can be passed straight in. On a null option or
// an index past the end it returns 0 and leaves the caller's record untouched.
int fill_choice(TamselLauncherCModChoice* out, const ModOption* o, int index) {
  if (!o || size_t(index) >= o->choices.size()) return 0;
  clear(out);
  put(out->value, o->choices[size_t(index)].value);
  put(out->label, o->choices[size_t(index)].label);
  return 1;
}

// The index-th entry of a filtered list, or null.
template <typename T, typename Keep>
const T* nth(const std::vector<T>& list, int index, Keep keep) {
  // The index drops only for items that pass `keep`, since && skips the decrement otherwise. With
  // index 1 over items kept, dropped, kept, the first lowers it to 0, the second leaves it, and
  // the third is returned.
  for (const T& item : list)
    if (keep(item) && index-- == 0) return &item;
  return nullptr;
}

// Findings of the launcher plan that name (package, feature) as either party.
bool names(const ModRequirementProblem& f, const std::string& package, const std::string& feature) {
  // Matching either side makes one finding appear under both features it concerns. Package and
  // feature must match on the same side; a mix of the two sides does not count.
  return (f.package == package && f.feature == feature) ||
         (f.required_package == package && f.required_feature == feature);
}

// Common end of every selection change: the launcher plan follows the new selection.
int finish_change(bool ok, const std::string& error) {
  ModRuntimeState& s = mod_runtime_state();
  // A refused change keeps the previous launcher plan and only records the reason for last_error
  // to return.
  if (!ok) {
    s.last_error = error;
    return 0;
  }
  // With no fingerprinted disc the plan stays empty and still replaces the old one, so findings
  // computed for an earlier selection do not linger in the feature pages.
  ModContentPlan plan;
  if (!s.fingerprinted_path.empty()) plan = s.manager.resolve(s.game_id, s.exe_sha256, s.disc_sha256, true);
  plan_move_assign(s.launcher_plan, plan);
  s.last_error.clear();
  return 1;
}

// ---- Queries ----

int package_count(void*) { return int(state().manager.catalog.size()); }

// The index is a position in the catalog's iteration order, so it holds only until the catalog
// changes. The returned pointer refers to the catalog's own key.
const std::string* nth_package_id(int index) {
  const ModPackageManager& m = state().manager;
  if (index < 0 || size_t(index) >= m.catalog.size()) return nullptr;
  auto it = m.catalog.begin();
  std::advance(it, index);
  return &it->first;
}

// package_count counts catalog entries, while this needs a selected version: an entry without one
// returns 0 in the middle of the range, so a listing should skip that index instead of stopping
// there.
int package_info(void*, int index, TamselLauncherCModPackage* out) {
  const std::string* id = out ? nth_package_id(index) : nullptr;
  const ModPackage* p = id ? selected(id->c_str()) : nullptr;
  if (!p) return 0;
  clear(out);
  put(out->id, p->id);
  put(out->version, p->version);
  put(out->name, p->name);
  put(out->author, p->author);
  put_links(out->author_links, out->author_link_count, *p);
  put(out->description, p->description);
  put(out->license, p->license);
  put(out->source_name, p->source_name);
  put(out->source_url, p->source_url);
  out->enabled = package_enabled(*p) ? 1 : 0;
  out->option_count = int32_t(p->options.size());
  // Both conditions must hold: the selected version was installed, and none of its features is
  // active, explicitly or implicitly.
  out->removable = p->origin == kModOriginInstalled && !package_active(*p) ? 1 : 0;
  return 1;
}

// The index runs over the options of every feature in the package, in declaration order, matching
// option_count in package_info.
int package_option(void*, const char* package, int index, TamselLauncherCModOption* out) {
  if (!out || index < 0) return 0;
  const ModPackage* p = selected(package);
  if (!p || size_t(index) >= p->options.size()) return 0;
  fill_option(out, *p, p->options[size_t(index)], true);
  return 1;
}

// The 0 passed to nth picks the first option with this id in any feature, while `index` picks the
// choice inside it. If two features share an option id, the later one is reachable only through
// feature_option_choice.
int package_option_choice(void*, const char* package, const char* option, int index, TamselLauncherCModChoice* out) {
  if (!out || !option || index < 0) return 0;
  const ModPackage* p = selected(package);
  if (!p) return 0;
  return fill_choice(out, nth(p->options, 0, [&](const ModOption& o) { return o.id == option; }), index);
}

int version_count(void*, const char* package) {
  if (!package) return 0;
  const ModPackageManager& m = state().manager;
  const auto it = m.catalog.find(package);
  return it == m.catalog.end() ? 0 : int(it->second.size());
}

// Lists every catalogued version, selected or not; `index` follows the order of the version map,
// the same entries that version_count counts.
int version_info(void*, const char* package, int index, TamselLauncherCModVersion* out) {
  if (!package || !out || index < 0) return 0;
  const ModPackageManager& m = state().manager;
  const auto it = m.catalog.find(package);
  if (it == m.catalog.end() || size_t(index) >= it->second.size()) return 0;
  auto v = it->second.begin();
  std::advance(v, index);
  const ModPackage& version = v->second;
  const ModPackage* chosen = m.find_selected_package(package);
  clear(out);
  put(out->version, version.version);
  out->selected = chosen && chosen->version == version.version ? 1 : 0;
  // Activity is asked by package and feature id without a version, so it says something only about
  // the selected version. With 1.1 selected and active and 1.0 installed beside it, 1.1 gets 0 and
  // 1.0 gets 1.
  out->removable = (out->selected && package_active(version)) ? 0 : (version.origin == kModOriginInstalled ? 1 : 0);
  return 1;
}

// Returns the runtime's own string, not a copy: the next change or commit may rewrite it, so a
// caller that needs the text longer must copy it first.
const char* last_error(void*) { return state().last_error.c_str(); }

// The features of every selected version, catalog ids ascending, declaration order.
template <typename Visit>
void walk_features(Visit visit) {
  // Sole source of feature order: feature_count and feature_info both use it, which keeps their
  // indexes in step. Packages without a selected version are passed over, and a visitor returning
  // false ends the whole walk, not just the current package.
  const ModPackageManager& m = state().manager;
  for (const auto& [id, versions] : m.catalog) {
    const ModPackage* p = m.find_selected_package(id);
    if (!p) continue;
    for (const ModFeature& f : p->features)
      if (!visit(*p, f)) return;
  }
}

int feature_count(void*) {
  int n = 0;
  // The comma expression counts the feature and then yields true, so the walk runs to its end.
  walk_features([&](const ModPackage&, const ModFeature&) { return ++n, true; });
  return n;
}

int feature_info(void*, int index, TamselLauncherCModFeature* out) {
  if (!out || index < 0) return 0;
  const ModPackage* package = nullptr;
  const ModFeature* feature = nullptr;
  walk_features([&](const ModPackage& p, const ModFeature& f) {
    // With index 2 the first two features see 2 and 1 and let the walk go on; the third sees 0, is
    // recorded and stops it. An index past the last feature leaves `feature` null.
    if (index-- > 0) return true;
    package = &p;
    feature = &f;
    return false;
  });
  if (!feature) return 0;
  const ModPackage& p = *package;
  const ModFeature& f = *feature;
  clear(out);
  put(out->id, f.id);
  put(out->package_id, p.id);
  put(out->version, p.version);
  put(out->package_name, p.name);
  put(out->name, f.name);
  put(out->author, f.author.empty() ? p.author : f.author);
  put_links(out->author_links, out->author_link_count, p);
  put(out->description, f.description);
  put(out->source_name, p.source_name);
  put(out->source_url, p.source_url);
  put(out->group, f.group);
  // Carries only the first finding that names this feature, as a summary; feature_issue_count and
  // feature_issue give the full list, with a longer message field.
  for (const ModRequirementProblem& finding : mod_runtime_state().launcher_plan.problems) {
    if (!names(finding, p.id, f.id)) continue;
    put(out->issue_text, finding.message);
    out->has_issue = 1;
    break;
  }
  // Reports the explicit switch only. A feature that is active implicitly shows 0 here even though
  // it can block removal of its package.
  out->enabled = mod_runtime_state().manager.is_feature_enabled(p.id, f.id) ? 1 : 0;
  out->option_count = 0;
  // Uses the same feature test as feature_option, so indexes 0 to option_count - 1 are exactly the
  // ones that function accepts.
  for (const ModOption& o : p.options) out->option_count += o.feature == f.id ? 1 : 0;
  out->hidden = f.hidden ? 1 : 0;
  out->channel = f.channel;
  return 1;
}

// The index counts this feature's options only: if a package declares options for features A, B,
// A, then index 1 for A gives the third one.
int feature_option(void*, const char* package, const char* feature, int index, TamselLauncherCModOption* out) {
  if (!out || !feature || index < 0) return 0;
  const ModPackage* p = selected(package);
  const ModOption* o = p ? nth(p->options, index, [&](const ModOption& x) { return x.feature == feature; }) : nullptr;
  if (!o) return 0;
  fill_option(out, *p, *o, false);
  return 1;
}

int feature_option_choice(void*, const char* package, const char* feature, const char* option, int index,
                          TamselLauncherCModChoice* out) {
  if (!out || !feature || !option || index < 0) return 0;
  const ModPackage* p = selected(package);
  if (!p) return 0;
  return fill_choice(out, nth(p->options, 0, [&](const ModOption& o) { return o.feature == feature && o.id == option; }),
                     index);
}

int feature_issue_count(void*, const char* package, const char* feature) {
  if (!package || !feature) return 0;
  int n = 0;
  for (const ModRequirementProblem& f : state().launcher_plan.problems) n += names(f, package, feature) ? 1 : 0;
  return n;
}

// Reads the plan left by the last finish_change or commit step, so a selection change can renumber
// the findings; fetch the count again afterwards.
int feature_issue(void*, const char* package, const char* feature, int index, TamselLauncherCModIssue* out) {
  if (!package || !feature || !out || index < 0) return 0;
  const ModRequirementProblem* f =
      nth(state().launcher_plan.problems, index, [&](const ModRequirementProblem& x) { return names(x, package, feature); });
  if (!f) return 0;
  clear(out);
  // Fixed value: the findings carry no grade of their own into this record, so each is reported
  // with the same severity.
  out->severity = 2;
  put(out->subject, f->code);
  put(out->message, f->message);
  // The record names the other party. If the asked feature is the one with the requirement, the
  // required side is copied; otherwise the side that requires it. A finding with the same feature
  // on both sides takes the first route.
  const bool first = f->package == package && f->feature == feature;
  put(out->package_id, first ? f->required_package : f->package);
  put(out->feature_id, first ? f->required_feature : f->feature);
  return 1;
}

// Shared by the count and the lookup, so hidden resources take up no index in either.
bool listed_resource(const ModResource& r, const char* feature) { return r.feature == feature && !r.hidden; }

int feature_resource_count(void*, const char* package, const char* feature) {
  if (!feature) return 0;
  const ModPackage* p = selected(package);
  if (!p) return 0;
  int n = 0;
  for (const ModResource& r : p->resources) n += listed_resource(r, feature) ? 1 : 0;
  return n;
}

int feature_resource(void*, const char* package, const char* feature, int index, TamselLauncherCModResource* out) {
  if (!out || !feature || index < 0) return 0;
  const ModPackage* p = selected(package);
  const ModResource* r = p ? nth(p->resources, index, [&](const ModResource& x) { return listed_resource(x, feature); })
                           : nullptr;
  if (!r) return 0;
  const fs::path path = resolve_feature_resource_path(mod_runtime_state().manager, p->id, feature, r->id);
  std::error_code ec;
  // The error_code overload keeps a missing or unreadable path from throwing through the plain C
  // function pointer; such a path simply ends up as not valid.
  const fs::file_status st = fs::status(path, ec);
  const bool folder = r->format == "directory" || r->format == "folder";
  // The kind must match the format: a file chosen for a "directory" resource is invalid, and so is
  // a folder chosen for any other format.
  const bool valid = !path.empty() && !ec && (folder ? fs::is_directory(st) : fs::is_regular_file(st));
  clear(out);
  put(out->id, r->id);
  put(out->label, r->label);
  put(out->description, r->description);
  put(out->path, path.string());
  // An empty path means no choice was made. A chosen path that fails the test is still copied out
  // above, so that the page can show which one it was.
  put(out->status, path.empty() ? "Not selected" : valid ? "Selected" : "Selected path is missing");
  put(out->file_patterns, r->file_patterns);
  put(out->file_description, r->file_description);
  out->required = r->required ? 1 : 0;
  out->path_valid = valid ? 1 : 0;
  put(out->format, r->format);
  return 1;
}

// ---- Changes ----

int install_package(void*, const char* archive) {
  if (!archive) return 0;
  ModPackageManager& m = state().manager;
  std::string id, version, error;
  // The order matters: the archive step supplies id and version, the reload brings the new version
  // into the catalog, and only then can it be selected. && stops at the first failure, so `error`
  // keeps that step's reason.
  const bool ok = install_package_archive(m, archive, &id, &version, &error) && m.reload_catalog(&error) &&
                  m.select_package_version(id, version, &error);
  return finish_change(ok, error);
}

// Does not look at the `removable` flag that version_info reported; the manager decides, and its
// refusal reaches the caller through last_error.
int remove_version(void*, const char* package, const char* version) {
  if (!package || !version) return 0;
  std::string error;
  // finish_change takes `error` by reference, so it reads the text the manager wrote whichever
  // argument is evaluated first. Passing it by value would make that order matter. The other
  // changes rely on this too.
  return finish_change(state().manager.remove_package_version(package, version, &error), error);
}

int enable_package(void*, const char* package, int enabled) {
  if (!package) return 0;
  std::string error;
  return finish_change(state().manager.set_package_enabled(package, enabled != 0, &error), error);
}

int select_version(void*, const char* package, const char* version) {
  if (!package || !version) return 0;
  std::string error;
  return finish_change(state().manager.select_package_version(package, version, &error), error);
}

// Null arguments return 0 without reaching finish_change, here as in the other changes, so
// last_error then still holds the text of an earlier call.
int set_package_option(void*, const char* package, const char* option, const char* value) {
  if (!package || !option || !value) return 0;
  std::string error;
  return finish_change(state().manager.set_package_option(package, option, value, &error), error);
}

// An unknown feature answers false, so the caller takes the feature-level route and the manager
// reports the problem there.
bool legacy_feature(const char* package, const char* feature) {
  const ModFeature* f = state().manager.find_package_feature(package, feature);
  return f && f->legacy;
}

// Forwards to the public function, so the launcher table and the in-game menu share one path,
// including its null checks and the legacy case.
int enable_feature(void*, const char* package, const char* feature, int enabled) {
  return enable_mod_feature(package, feature, enabled);
}

int set_feature_option(void*, const char* package, const char* feature, const char* option, const char* value) {
  return set_mod_feature_option(package, feature, option, value);
}

// A successful pick rebuilds the launcher plan like any other change, so findings that depend on
// the resource are refreshed.
int pick_resource(void*, const char* package, const char* feature, const char* resource, const char* path) {
  if (!package || !feature || !resource || !path) return 0;
  std::string error;
  return finish_change(state().manager.select_feature_resource(package, feature, resource, path, &error), error);
}

// ---- Commits ----

// Content preparation checks the disc, prepares the content and installs the plan; it keeps the
// reason of a refusal in the last error.
int commit(void* user, const char* disc_path) {
  ModTimingSpan span(kStageProviderCommit);
  // Called only for its thread check; the result is not needed. It stops a commit from the wrong
  // thread before any content work starts.
  state();
  const int ok = mod_api_commit(user, disc_path);
  // Only a successful commit marks the span; a refused one leaves it unmarked.
  if (ok) span.mark();
  return ok;
}

int netplay_commit(void*, const char* disc_path) {
  ModTimingSpan span(kStageProviderNetplayCommit);
  ModRuntimeState& s = state();
  // A null path becomes an empty string, since building a std::string from null is undefined.
  const std::string disc = disc_path ? disc_path : "";
  std::string error;
  // Exactly one route runs, and the order decides: a current netplay profile comes before the
  // launcher flag, and clearing the mods is left for when neither applies.
  bool ok;
  if (netplay_profile_current())
    ok = netplay_settings_accept(disc, &error);
  else if (get_mod_launcher_flag())
    ok = netplay_mod_plan_check(disc, &error);
  else
    ok = clear_mods_for_netplay(&error) != 0;
  if (!ok) {
    s.last_error = error;
    return 0;
  }
  s.last_error.clear();
  // Set only after the chosen route has accepted; a refusal returns above without touching it.
  s.netplay_content_committed = true;
  span.mark();
  return 1;
}

// Not const, because set_mod_launcher_word writes to it. A null function slot marks an operation
// that is not offered, so callers must test those before calling. The designated initialisers must
// keep the declaration order of ModLauncherOps.
ModLauncherOps g_ops = {
    .user_data = nullptr,
    // Packages and versions
    .mod_api_package_count = package_count,
    .mod_api_package_info = package_info,
    .mod_api_package_option = package_option,
    .mod_api_package_option_choice = package_option_choice,
    .mod_api_version_count = version_count,
    .mod_api_version_info = version_info,
    // Package changes
    .install_mod_package = install_package,
    .remove_mod_package_version = remove_version,
    .enable_mod_package = enable_package,
    .select_mod_package_version = select_version,
    .set_mod_package_option = set_package_option,
    .mod_api_commit = commit,
    .mod_api_last_error = last_error,
    // Features
    .mod_api_feature_count = feature_count,
    .mod_api_feature_info = feature_info,
    .mod_api_feature_option = feature_option,
    .mod_api_feature_option_choice = feature_option_choice,
    .enable_mod_feature = enable_feature,
    .set_mod_feature_option = set_feature_option,
    .mod_api_feature_issue_count = feature_issue_count,
    .mod_api_feature_issue = feature_issue,
    .package_file_extension = nullptr,
    .package_file_description = nullptr,
    .mod_api_netplay_commit = netplay_commit,
    // Resources
    .mod_api_feature_resource_count = feature_resource_count,
    .mod_api_feature_resource = feature_resource,
    .pick_mod_feature_resource_path = pick_resource,
    // Not offered
    .mod_api_invalid_package_count = nullptr,
    .mod_api_invalid_package = nullptr,
    .suppress_hidden_features = 0,
    .commit_in_background = 0,
    .check_background_commit = nullptr,
    .background_commit_name = nullptr,
};

}  // namespace

// Hands out the same address on each call; the table has static storage, so the caller must not
// free it.
ModLauncherOps* get_mod_launcher_ops() { return &g_ops; }

// Keeps the low byte only: 0x101 stores 1 and 0x100 stores 0. There is no thread check here, so
// call it at start-up before others read the table.
void set_mod_launcher_word(uint32_t word) { g_ops.suppress_hidden_features = int32_t(word & 0xFF); }

int enable_mod_feature(const char* package, const char* feature, int enabled) {
  if (!package || !feature) return 0;
  ModPackageManager& m = state().manager;
  std::string error;
  // A legacy feature has no switch of its own here: turning it on or off goes to the whole
  // package, and so affects the package's other features as well.
  const bool ok = legacy_feature(package, feature) ? m.set_package_enabled(package, enabled != 0, &error)
                                                   : m.set_feature_enabled(package, feature, enabled != 0, &error);
  return finish_change(ok, error);
}

int set_mod_feature_option(const char* package, const char* feature, const char* option, const char* value) {
  if (!package || !feature || !option || !value) return 0;
  ModPackageManager& m = state().manager;
  std::string error;
  // Follows the same split as enable_mod_feature: for a legacy feature the value is set by package
  // and option id, without the feature.
  const bool ok = legacy_feature(package, feature) ? m.set_package_option(package, option, value, &error)
                                                   : m.set_feature_option(package, feature, option, value, &error);
  return finish_change(ok, error);
}
