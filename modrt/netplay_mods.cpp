// Netplay content agreement: the title settings package of a title netplay profile and its
// settings fingerprint, the online lobby host's mod offer, and the LAN lobby's plan.
#include "modrt/netplay_mods.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/hash.h"
#include "lobby/lobby_client.h"
#include "mods/builtin_registry.h"
#include "modrt/mod_runtime.h"
#include "netplay/netplay_profile.h"
#include "setup/content_check.h"

using namespace CorvaelV4;

namespace {

// Every machine of a match hashes the same tag in front of its settings.
constexpr char kSettingsDigestTag[] = "corvael-netset-digest-1";
// sizeof counts the closing null, hence the minus one. The tag is part of the hashed text, so
// changing it changes every settings fingerprint, and machines with different tags could not
// agree.
static_assert(sizeof kSettingsDigestTag - 1 == 23, "the settings digest tag is 23 characters");

bool fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

// The catalog was read (the boot-time selection load succeeded).
bool catalog_ready() { return mod_runtime_state().mods_active; }

// Optional profile fields may be null, and building a std::string from a null pointer is
// undefined.
std::string text_or_empty(const char* s) { return s ? s : ""; }

// The feature ids of an offer's feature text: the part of each comma item before its "=".
std::vector<std::string> offered_features(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  // For "hud=a~1,fx" the first comma is at 7, so the items are "hud=a~1" and then, from 8, "fx".
  // With no further comma the end is the text's length 10, at becomes 11 and the loop stops. Empty
  // text yields no items.
  while (at <= text.size() && !text.empty()) {
    const size_t comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    std::string key, value;
    split_key_value(item, key, value);
    if (!key.empty()) out.push_back(key);
    at = comma + 1;
  }
  return out;
}

// The options of one feature of a package, in ascending key order.
std::vector<const ModOption*> feature_options(const ModPackage& package, const std::string& feature) {
  // The pointers refer into the package's own option list, so they are valid only while that
  // package stays in place.
  std::vector<const ModOption*> out;
  for (const ModOption& o : package.options)
    if (o.feature == feature) out.push_back(&o);
  std::sort(out.begin(), out.end(), [](const ModOption* a, const ModOption* b) { return a->id < b->id; });
  return out;
}

// The first time a netplay plan replaces the player's selection in this process, the selection it
// replaced is kept; the runtime puts it back after the match.
void keep_pre_match_selection(const ModPackageManager& before) {
  // Only the first call stores anything. Callers pass a copy made before they touched the
  // selection; a second match must not overwrite the player's own selection with the one from the
  // first.
  ModRuntimeState& s = mod_runtime_state();
  if (!s.saved_manager) s.saved_manager = std::make_unique<ModPackageManager>(before);
}

bool vanilla_clear(std::string* error) { return clear_mods_for_netplay(error) != 0; }

// Switches a selected package off: the package switch of a legacy package, else each feature.
bool disable_package(ModPackageManager& m, const std::string& id, std::string* error) {
  const ModPackage* package = m.find_selected_package(id);
  if (!package) return true;  // nothing of it is installed, so nothing of it runs
  if (is_legacy_package(*package)) return m.set_package_enabled(id, false, error);
  for (const ModFeature& f : package->features)
    if (m.is_feature_enabled(id, f.id) && !m.set_feature_enabled(id, f.id, false, error)) return false;
  return true;
}

}  // namespace

// Copies the lobby view into strings of its own, so the result does not change when the view does.
// Without a view the offer comes back with present false, which callers treat differently from a
// present offer with no packages.
NetplayModOffer netplay_lobby_offer() {
  NetplayModOffer offer;
  const LobbyMatchCaps& view = lobby_view();
  if (!view.present) return offer;
  offer.present = true;
  offer.fingerprint = view.mod_plan_fp;
  // Keeps the loop inside the mods array whatever count the view holds: -1 gives 0, and a count
  // that is too large gives kLobbyMaxMods.
  const int n = std::clamp(int(view.mod_count), 0, kLobbyMaxMods);
  for (int i = 0; i < n; ++i) {
    const LobbyModEntry& e = view.mods[i];
    offer.packages.push_back({e.id, e.ver, e.name, e.feats});
  }
  return offer;
}

// Despite its name, get_mod_error_text holds the plan fingerprint expected in the current session,
// not an error message.
const std::string& netplay_agreed_fingerprint() { return get_mod_error_text(); }
void set_netplay_agreed_fingerprint(const std::string& text) { set_mod_error_text(text); }

std::string netplay_settings_fingerprint(const std::string& package, const std::string& version,
                                         const std::string& feature,
                                         const std::vector<std::pair<std::string, std::string>>& options) {
  // One line each for tag, package, version and feature, then one line per option. Sorting makes
  // the caller's order irrelevant: b=2 and a=1 are hashed as "a=1" and then "b=2".
  std::string text = std::string(kSettingsDigestTag) + "\n" + package + "\n" + version + "\n" + feature + "\n";
  std::vector<std::pair<std::string, std::string>> sorted = options;
  std::sort(sorted.begin(), sorted.end());
  for (const auto& [key, value] : sorted) text += key + "=" + value + "\n";
  uint8_t digest[32];
  sha256_digest(text.data(), text.size(), digest);
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return std::string(hex, 64);
}

// Enables the settings feature, fills its options from the offer or from the player's own values,
// and hashes the result. On success the changed selection stays in force; on failure it is
// restored.
bool netplay_title_settings(const TitleNetplayProfile* profile, const NetplayModOffer* offer,
                            std::string* fingerprint, std::string* error) {
  if (fingerprint) fingerprint->clear();
  if (!catalog_ready()) return fail(error, "Title netplay settings catalog is not initialized");
  // A profile without a settings package succeeds with an empty fingerprint, which
  // netplay_settings_accept_offer relies on to tell the two kinds of profile apart.
  if (!profile || !profile->settings_package) return true;
  ModRuntimeState& s = mod_runtime_state();
  ModPackageManager& m = s.manager;
  const std::string id = profile->settings_package, feature = text_or_empty(profile->settings_feature);
  const ModPackage* package = m.find_selected_package(id);
  if (!package || !find_feature(*package, feature)) return fail(error, "Title netplay settings feature is not installed");

  // The work happens on the selection itself; whatever fails puts it back as it was.
  const auto saved = m.selection;
  auto refuse = [&](const std::string& text) {
    m.selection = saved;
    return fail(error, text);
  };
  std::string why;
  if (!m.set_feature_enabled(id, feature, true, &why)) return refuse(why);
  const std::vector<const ModOption*> options = feature_options(*package, feature);
  // An offer without packages counts as no offer, so the player's own values are used.
  const bool offered = offer && !offer->packages.empty();
  if (!offered) {
    // Each current value is passed back through set_feature_option, so one that it rejects stops
    // the match setup here, before anything is hashed.
    for (const ModOption* o : options) {
      const std::string value = m.get_option_value(id, feature, o->id);
      if (!m.set_feature_option(id, feature, o->id, value, &why)) return refuse(why);
    }
  } else {
    const NetplayModOffer::Package& p = offer->packages.front();
    if (offer->packages.size() != 1 || p.id != id || p.version != package->version)
      return refuse("Title netplay profile accepts only its declared settings package");
    const std::vector<std::string> listed = offered_features(p.features);
    // A comma alone is enough to refuse, so "net=a~1," fails even though it names only one
    // feature.
    if (p.features.find(',') != std::string::npos || listed.size() != 1 || listed.front() != feature)
      return refuse("Title netplay profile accepts only its declared settings feature");
    // Defaults go in before the offered values. Otherwise an option that the offer does not
    // mention would keep this player's own value, and the two machines would hash different
    // settings.
    for (const ModOption* o : options)
      if (!m.set_feature_option(id, feature, o->id, o->default_value, &why)) return refuse(why);
    if (!parse_netplay_mod_options(m, id, feature, p.features.c_str(), &why)) return refuse(why);
  }
  std::vector<std::pair<std::string, std::string>> values;
  // The values are read back from the manager, so the hash covers every option of the feature as
  // it is now held, not the text of the offer.
  for (const ModOption* o : options) values.emplace_back(o->id, m.get_option_value(id, feature, o->id));
  const std::string fp = netplay_settings_fingerprint(id, package->version, feature, values);
  if (fingerprint) *fingerprint = fp;
  return true;
}

// On success this also leaves the offered settings in the selection; it does more than compute a
// fingerprint.
bool netplay_settings_offer(const NetplayModOffer& offer, std::string* fingerprint, std::string* error) {
  const TitleNetplayProfile* profile = netplay_profile_current();
  if (fingerprint) fingerprint->clear();
  if (!profile || !profile->settings_package || offer.packages.size() != 1)
    return fail(error, "Title netplay settings offer is missing");
  return netplay_title_settings(profile, &offer, fingerprint, error);
}

bool netplay_settings_accept(const std::string& content, std::string* error) {
  const NetplayModOffer offer = netplay_lobby_offer();
  // With no lobby view the null offer makes this machine use its own settings.
  return netplay_settings_accept_offer(content, offer.present ? &offer : nullptr, error);
}

// Builds the plan by hand, from the profile's simulation plug-in and perhaps its renderer, instead
// of resolving the selection. The new plan is installed only after all checks have passed.
bool netplay_settings_accept_offer(const std::string& content, const NetplayModOffer* offer, std::string* error) {
  const bool cleared = vanilla_clear(error);
  const TitleNetplayProfile* profile = netplay_profile_current();
  // Without a profile, clearing the mods was the whole job, and its result is the answer.
  if (!cleared || !profile) return cleared;
  const std::string simulation = profile->simulation_plugin;
  if (!has_builtin_feature(simulation) || !catalog_ready())
    return fail(error, "Title netplay simulation plugin is not registered");
  std::string fp;
  if (!netplay_title_settings(profile, offer, &fp, error)) return false;
  const bool offered = offer && offer->present && !offer->packages.empty();
  // Compared only when the host offered something. The member has applied the host's values by
  // now, so a difference means that the two machines would not run the same settings.
  if (profile->settings_package && offered && offer->fingerprint != fp)
    return fail(error, "Title netplay settings fingerprint does not match the host offer");
  ModRuntimeState& s = mod_runtime_state();
  bool renderer = false;
  if (profile->renderer_plugin) {
    // Two things can ask for the renderer: a nonzero profile mode, or the settings option holding
    // the value that the profile names. The option is read after netplay_title_settings, so it
    // already has the offered value.
    bool wanted = netplay_profile_mode() != 0;
    if (profile->renderer_option && profile->settings_package) {
      const std::string value = s.manager.get_option_value(profile->settings_package,
                                                           text_or_empty(profile->settings_feature),
                                                           profile->renderer_option);
      wanted = wanted || value == text_or_empty(profile->renderer_option_value);
    }
    if (wanted && !has_builtin_feature(profile->renderer_plugin))
      return fail(error, "Title netplay renderer plugin is not registered");
    renderer = wanted;
  }
  if (!profile->settings_package && offered) return fail(error, "Title netplay profile does not accept package mod plans");
  if (!netplay_profile_set_fingerprint(fp.c_str())) return fail(error, "Title netplay settings identity is invalid");

  ModContentPlan plan;
  plan.ok = true;
  // No settings package means no settings hash, so the profile's name identifies the plan instead
  // of a digest.
  if (fp.empty()) {
    plan.fingerprint = profile->name;
  } else {
    char digest[65] = {};
    netplay_profile_digest("", digest);
    plan.fingerprint = digest;
  }
  ModPlanPlugin sim;
  sim.id = simulation;
  sim.package = text_or_empty(profile->settings_package);
  sim.feature = text_or_empty(profile->settings_feature);
  plan.plugins.push_back(sim);
  if (renderer) {
    ModPlanPlugin r;
    r.id = profile->renderer_plugin;
    // The renderer gets the same package and feature as the simulation plug-in, so both entries
    // have one owner.
    r.package = sim.package;
    r.feature = sim.feature;
    plan.plugins.push_back(r);
  }
  // The disc is fingerprinted again only when the path differs from the last one.
  if (s.fingerprinted_path != content) {
    std::string disc_fp, why;
    if (fingerprint_disc_image(content, disc_fp, why)) s.disc_sha256 = disc_fp;
    s.fingerprinted_path = content;
  }
  s.active_plan = std::move(plan);
  s.plan_installed = true;
  clear_option_overrides();
  netplay_profile_set_active(1);
  std::printf("corvael: title netplay profile %s (%s)\n", profile->name, profile->simulation_plugin);
  std::fflush(stdout);
  return true;
}

// The LAN path has no offer to follow: this machine checks its own selection, takes the
// fingerprint of that plan and makes it the agreed one.
bool netplay_lan_mod_fingerprint(const std::string& content, std::string* error) {
  if (netplay_profile_current()) return netplay_settings_accept(content, error);
  // Without a catalog there is nothing to agree on, so the agreed fingerprint is emptied and the
  // call succeeds.
  if (!catalog_ready()) {
    set_netplay_agreed_fingerprint("");
    return true;
  }
  ModRuntimeState& s = mod_runtime_state();
  // A full copy of the manager, because keep_pre_match_selection stores a whole one; putting back
  // after a failure needs only its selection.
  const ModPackageManager before = s.manager;
  const std::string agreed = netplay_agreed_fingerprint();
  auto put_back = [&] {
    s.manager.selection = before.selection;
    set_netplay_agreed_fingerprint(agreed);
  };
  // No fingerprint is expected while this machine works out its own; put_back returns the earlier
  // one if that fails.
  set_netplay_agreed_fingerprint("");
  std::string why;
  if (!check_selected_content(content, &why, false)) {
    put_back();
    return fail(error, why);
  }
  const std::string fp = get_verified_plan_fingerprint();
  if (fp.size() != 64) {
    put_back();
    return fail(error, "LAN mods did not produce a verified content fingerprint.");
  }
  set_netplay_agreed_fingerprint(fp);
  keep_pre_match_selection(before);
  if (error) error->clear();
  return true;
}

bool netplay_mod_plan_check(const std::string& content, std::string* error) {
  return netplay_mod_plan_check_offer(content, netplay_lobby_offer(), error);
}

// Chooses among four cases in order: a title profile, no offer (the LAN path), an offer without
// packages (a vanilla match), and a package list that this machine's selection is changed to
// match.
bool netplay_mod_plan_check_offer(const std::string& content, const NetplayModOffer& offer, std::string* error) {
  if (netplay_profile_current()) return netplay_settings_accept_offer(content, offer.present ? &offer : nullptr, error);
  if (!offer.present) return netplay_lan_mod_fingerprint(content, error);
  if (offer.packages.empty()) {
    set_netplay_agreed_fingerprint("");
    return vanilla_clear(error);
  }
  // Nothing has been changed yet, so this is a plain fail; later failures go through refuse, which
  // restores the selection and the agreed fingerprint.
  if (offer.fingerprint.empty()) return fail(error, "Netplay mod plan is missing its fingerprint.");
  ModRuntimeState& s = mod_runtime_state();
  const ModPackageManager before = s.manager;
  const std::string agreed = netplay_agreed_fingerprint();
  auto refuse = [&](const std::string& text) {
    s.manager.selection = before.selection;
    set_netplay_agreed_fingerprint(agreed);
    return fail(error, text);
  };
  set_netplay_agreed_fingerprint(offer.fingerprint);
  if (catalog_ready()) {
    ModPackageManager& m = s.manager;
    std::string why;
    // First pass: each offered package must be present and switch to the offered version before
    // any feature is touched.
    for (const NetplayModOffer::Package& p : offer.packages) {
      if (!m.catalog.count(p.id)) return refuse((p.name.empty() ? p.id : p.name) + " is not installed");
      if (!m.select_package_version(p.id, p.version, &why))
        return refuse(why.empty() ? p.id + " " + p.version + " is not installed" : why);
    }
    // The ids are copied out because disable_package works on the manager and may change the
    // selection, which must not happen while it is being walked.
    std::vector<std::string> ids;
    for (const auto& [id, entry] : m.selection) ids.push_back(id);
    for (const std::string& id : ids) {
      // An enabled package that the host did not offer would make this plan differ from the
      // host's, so it is switched off.
      const bool named = std::any_of(offer.packages.begin(), offer.packages.end(),
                                     [&](const NetplayModOffer::Package& p) { return p.id == id; });
      if (!named && !disable_package(m, id, &why)) return refuse(why);
    }
    // The packages are looked up again because the first pass may have selected other versions. A
    // legacy package needs its package switch on as well as its features.
    for (const NetplayModOffer::Package& p : offer.packages) {
      const ModPackage* package = m.find_selected_package(p.id);
      if (!package) return refuse((p.name.empty() ? p.id : p.name) + " is not installed");
      if (is_legacy_package(*package) && !m.set_package_enabled(p.id, true, &why)) return refuse(why);
      for (const std::string& f : offered_features(p.features)) {
        if (!find_feature(*package, f))
          return refuse((package->name.empty() ? p.id : package->name) + ": unknown netplay feature " + f);
        if (!m.set_feature_enabled(p.id, f, true, &why)) return refuse(why);
        if (!parse_netplay_mod_options(m, p.id, f, p.features.c_str(), &why)) return refuse(why);
      }
    }
  }
  std::string why;
  // Runs on the adopted selection, or on the untouched one when no catalog was read. Only after it
  // succeeds is the player's earlier selection kept for after the match.
  if (!check_selected_content(content, &why, false)) return refuse(why);
  keep_pre_match_selection(before);
  if (error) error->clear();
  return true;
}

// Clears to a vanilla game first, then tries to bring back the plug-ins that affect only this
// player's view. Any trouble with the second step ends in the vanilla state.
bool netplay_own_view_mods(const std::string& content, std::string* error) {
  if (netplay_profile_current()) return netplay_settings_accept(content, error);
  const bool cleared = vanilla_clear(error);
  if (!catalog_ready()) return cleared;
  ModRuntimeState& s = mod_runtime_state();
  if (s.fingerprinted_path != content) {
    std::string fp, why;
    if (fingerprint_disc_image(content, fp, why)) s.disc_sha256 = fp;
    s.fingerprinted_path = content;
  }
  std::string why;
  ModContentPlan plan = s.manager.resolve(s.game_id, s.exe_sha256, s.disc_sha256, false);
  // kept holds keys of the form "package/feature" and stays empty when the plan did not resolve.
  std::vector<std::string> kept, names;
  if (plan.ok) kept = list_plugin_only_features(plan);
  auto keeps = [&](const std::string& package, const std::string& feature) {
    return std::find(kept.begin(), kept.end(), package + "/" + feature) != kept.end();
  };
  if (!plan.ok) {
    for (const std::string& e : plan.errors) why += (why.empty() ? "" : "; ") + e;
  } else {
    // Only the entries that change nothing but this player's own view stay in the plan.
    std::erase_if(plan.plugins, [&](const ModPlanPlugin& g) { return !keeps(g.package, g.feature); });
    std::erase_if(plan.resources, [&](const ModPlanResource& r) { return !keeps(r.package, r.feature); });
    std::erase_if(plan.packages, [&](const ModPackage* p) {
      // The slash belongs to the prefix: package "ab" matches "ab/x" but not "abc/x".
      return std::none_of(kept.begin(), kept.end(), [&](const std::string& k) { return k.rfind(p->id + "/", 0) == 0; });
    });
    // Dropped whole, whichever feature owns them, so the kept features bring in no patched or
    // replaced disc data.
    plan.patches.clear();
    plan.overlays.clear();
    plan.derived_discs.clear();
    for (const std::string& key : kept) {
      // Splits at the first slash: "hud/clock" gives package hud and feature clock. The feature
      // appears in the printed name only when the package has more than one.
      const std::string package = key.substr(0, key.find('/')), feature = key.substr(key.find('/') + 1);
      const ModPackage* p = s.manager.find_selected_package(package);
      const std::string name = p && !p->name.empty() ? p->name : package;
      names.push_back(p && p->features.size() > 1 ? name + "/" + feature : name);
    }
  }
  // prepare_content runs only for a plan that resolved, so why holds either the joined resolve
  // errors or the reason that preparation failed.
  if (plan.ok && prepare_content(s, std::move(plan), false, false, &why)) {
    s.own_view_plan = true;
    for (const std::string& name : names)
      std::printf("corvael: netplay keeps %s for this player's own view only\n", name.c_str());
    std::fflush(stdout);
    if (error) error->clear();
    return true;
  }
  // The reason goes only to the log. The match can still be played without these mods, so the
  // caller gets the result of clearing them.
  std::fprintf(stderr, "corvael: netplay own-view mods unavailable (%s)\n", why.c_str());
  return vanilla_clear(error);
}
