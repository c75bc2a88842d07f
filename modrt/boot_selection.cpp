// Boot-time mod selection and its restore after netplay.
#include "modrt/boot_selection.h"

#include <cctype>
#include <cstdio>
#include <system_error>

#include "mods/builtin_registry.h"
#include "mods/feature_resources.h"
#include "mods/package_archive.h"
#include "modrt/builtin_features.h"
#include "modrt/launcher_ops.h"
#include "modrt/mod_runtime.h"
#include "modrt/mod_neighbours.h"
#include "netplay/netplay_profile.h"
#include "setup/content_check.h"
#include "setup/owner_services.h"

using namespace CorvaelV4;
namespace fs = std::filesystem;

// "AB 12.3" becomes "AB_12_3". Different ids can end up with the same name, as "a.b" and "a b" do.
std::string texture_pack_folder_name(const std::string& game_id) {
  if (game_id.empty()) return "game";
  std::string name = game_id;
  // The cast matters because isalnum is undefined for negative values, which bytes above 127 can
  // be as plain char.
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') c = '_';
  return name;
}

namespace {

// "*" matches any game; a package without targets matches none.
bool targets_game(const ModPackage& p, const std::string& game_id) {
  for (const ModTarget& t : p.targets)
    if (t.game_id == game_id || t.game_id == "*") return true;
  return false;
}

// Every selected package of this game whose "psx.hd-textures" plug-in has no pack folder chosen
// gets the generated folder texture-packs/<game> with its "replacements" and "dumps" inside.
void provision_texture_pack_folders(ModRuntimeState& s) {
  const std::string folder = texture_pack_folder_name(s.game_id);
  for (const auto& [id, versions] : s.manager.catalog) {
    const ModPackage* p = s.manager.find_selected_package(id);
    if (!p || !targets_game(*p, s.game_id)) continue;
    for (const ModPlugin& plugin : p->plugins) {
      if (plugin.id != "psx.hd-textures") continue;
      // A path that already resolves is the player's choice or an earlier default and is left
      // alone.
      if (!resolve_feature_resource_path(s.manager, id, plugin.feature, "pack").empty()) continue;
      const ModResource* pack = nullptr;
      for (const ModResource& r : p->resources)
        if (is_texture_pack_resource(plugin.feature.c_str(), r)) {
          pack = &r;
          break;
        }
      if (!pack) continue;
      std::string error;
      // The folder depends only on the game, so all packages provisioned here share it. A failure
      // is printed and the next plug-in is tried.
      if (!set_generated_resource_default(s.manager, id, plugin.feature, "pack", fs::path("texture-packs") / folder,
                                          &error)) {
        std::fprintf(stderr, "corvael: texture pack folder: %s\n", error.c_str());
        continue;
      }
      // Resolved again because the default just set is a relative path, while the directories need
      // the real location.
      const fs::path root = resolve_feature_resource_path(s.manager, id, plugin.feature, "pack");
      for (const char* sub : {"replacements", "dumps"}) {
        std::error_code ec;
        // Folders that already exist are no error, so this can run at every start.
        fs::create_directories(root / sub, ec);
        if (ec) {
          std::fprintf(stderr, "corvael: texture pack folder: %s\n", ec.message().c_str());
          break;
        }
      }
    }
  }
}

// Runs before anything is read, so a load that fails later leaves mods switched off and no
// identity from an earlier game behind.
void empty_runtime(ModRuntimeState& s) {
  s.manager.reset_to_root({});
  drop_runtime_plan(s, false);
  s.game_id.clear();
  s.exe_sha256.clear();
  s.boot_disc_fingerprint.clear();
  s.disc_sha256.clear();
  s.fingerprinted_path.clear();
  s.boot_trigger_address = 0;
  s.mods_active = false;
  s.boot_patches_done = false;
  s.netplay_content_committed = false;
  mod_boot_trigger_rearm();
}

}  // namespace

bool load_mod_selection_at_boot(const fs::path& mods_root, const std::string& game_id, uint32_t boot_trigger,
                                const std::string& disc_image, std::string* error_out, const std::string& exe_sha256) {
  ensure_builtin_features_registered();
  claim_mod_table_thread();
  ModRuntimeState& s = mod_runtime_state();
  forget_mod_disc_selector();
  set_mod_host_callbacks(nullptr, nullptr);
  netplay_profile_set_active(0);
  netplay_profile_set_fingerprint("");
  s.saved_manager.reset();
  set_mod_error_text("");
  empty_runtime(s);

  s.manager.reset_to_root(mods_root);
  s.game_id = game_id;
  s.exe_sha256 = exe_sha256;
  // Drops the top three address bits, so that mirrored addresses compare equal: 0x80010000 becomes
  // 0x00010000.
  s.boot_trigger_address = boot_trigger & 0x1FFFFFFF;
  // Installs a killed process never finished leave their staging folders; this start clears them.
  sweep_install_staging(s.manager.root);
  // The saved selection is read only after the catalog has loaded. On failure the function returns
  // with mods_active still false.
  if (!s.manager.reload_catalog(&s.last_error) || !s.manager.read_mod_state(&s.last_error)) {
    if (error_out) *error_out = s.last_error;
    return false;
  }
  for (const std::string& problem : s.manager.catalog_problems)
    std::fprintf(stderr, "corvael: mod manifest ignored: %s\n", problem.c_str());
  for (const std::string& id : selected_ids_without_catalog_entry(s.manager))
    std::printf("corvael: mod selection kept but inactive: %s is not in this build's mod catalog\n", id.c_str());
  // Needs the selection read above, since only selected packages get a folder.
  provision_texture_pack_folders(s);

  std::string fingerprint;
  // A disc that cannot be fingerprinted does not stop the load: the message is dropped, the
  // fingerprint stays empty and the function still returns true.
  if (fingerprint_disc_image(disc_image, fingerprint, s.last_error)) {
    s.boot_disc_fingerprint = fingerprint;
    s.disc_sha256 = fingerprint;
    s.fingerprinted_path = disc_image;
  } else {
    s.boot_disc_fingerprint.clear();
    s.last_error.clear();
  }
  // Set near the end, so that no earlier return can leave mods marked as available.
  s.mods_active = true;
  mod_boot_trigger_rearm();
  return true;
}

void restore_mod_selection_after_netplay() {
  ModRuntimeState& s = mod_runtime_state();
  s.netplay_content_committed = false;
  // The session's mods are cleared even when no selection was saved and the function ends on the
  // next line.
  if (netplay_profile_active()) clear_mods_for_netplay(nullptr);
  if (!s.saved_manager) return;
  // The session's state has to go before the player's manager is moved into its place.
  clear_mods_for_netplay(nullptr);
  s.manager = std::move(*s.saved_manager);
  // The manager has been moved from; dropping it makes a second call return early.
  s.saved_manager.reset();
  set_mod_error_text("");
  // The plan is worked out again from the restored selection and given to the launcher; it is not
  // made active here.
  ModContentPlan plan = s.manager.resolve(s.game_id, s.exe_sha256, s.disc_sha256, true);
  plan_move_assign(s.launcher_plan, plan);
}
