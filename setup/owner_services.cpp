// Owner services of the built-in features and the plug-in option handlers.
#include "setup/owner_services.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "hdtex/session.h"
#include "modrt/mod_runtime.h"
#include "netplay/netplay_entry.h"

using namespace CorvaelV4;

// Null counts as no netplay, and set_live_plugin_option then goes ahead.
int (*live_option_netplay_query)() = netplay_active;

namespace {

// Built on first use, so a handler registered during another file's static initialisation still
// finds a working map.
std::map<std::string, PluginOptionHandler>& handlers() {
  static std::map<std::string, PluginOptionHandler> registry;
  return registry;
}

// The plan resource of the running feature with that id.
const ModPlanResource* owner_resource(const char* resource) {
  // Ownership comes from the current plug-in, so a name finds only resources of that plug-in's own
  // package and feature, and nothing when no plug-in is current. The pointer leads into the active
  // plan and must not outlive it.
  const ModRuntimeState& s = mod_runtime_state();
  if (!resource || !*resource || !s.mods_active || !s.active_plan.ok || !s.current_plugin) return nullptr;
  const ModPlanPlugin& owner = *s.current_plugin;
  for (const ModPlanResource& r : s.active_plan.resources)
    if (r.package == owner.package && r.feature == owner.feature && r.resource == resource) return &r;
  return nullptr;
}

}  // namespace

bool is_texture_pack_resource(const char* feature, const ModResource& r) {
  return feature && r.feature == feature && r.id == "pack" && (r.format == "directory" || r.format == "folder");
}

int get_owner_resource_path(const char* resource, char* out, size_t size) {
  // Emptied before the lookup, so a caller that ignores the result reads "" and not old text.
  if (out && size) out[0] = 0;
  if (!out || !size) return 0;
  const ModPlanResource* r = owner_resource(resource);
  if (!r) return 0;
  const std::string path = r->path.string();
  // The extra byte is for the NUL: a path of 10 characters needs a size of 11. A longer path is
  // refused and not cut, since a cut path would name something else.
  if (path.empty() || path.size() + 1 > size) return 0;
  std::memcpy(out, path.c_str(), path.size() + 1);
  return 1;
}

namespace {
// Empty means that replacements can be shown; otherwise it is the renderer's name for the notice
// in open_owner_texture_pack.
std::string s_renderer_without_replacements;
}  // namespace

void set_texture_pack_renderer(const char* renderer_without_replacements) {
  s_renderer_without_replacements = renderer_without_replacements ? renderer_without_replacements : "";
}

int open_owner_texture_pack(const char* resource, int replacements, int dumping) {
  const ModPlanResource* r = owner_resource(resource);
  const std::string path = r ? r->path.string() : std::string();
  // One notice covers a missing owner, an unknown resource, an empty path and a path of 4096 bytes
  // or more.
  if (path.empty() || path.size() > 4095) {
    std::fprintf(stderr, "corvael: HD textures require a selected pack folder\n");
    return 0;
  }
  char error[512];
  if (!hd_open_pack(path.c_str(), replacements, dumping, error, sizeof error)) {
    std::fprintf(stderr, "corvael: HD textures: %s\n", error);
    return 0;
  }
  // Only the printed text depends on the renderer; the pack has been opened either way. With
  // replacements on and the name "software", it reads "not shown by the software renderer (OpenGL
  // only)".
  const std::string shown = !replacements ? "off"
                            : s_renderer_without_replacements.empty()
                                ? "on"
                                : "not shown by the " + s_renderer_without_replacements + " renderer (OpenGL only)";
  std::printf("corvael: HD textures: %s (replacements %s, dumping %s)\n", path.c_str(), shown.c_str(),
              dumping ? "on" : "off");
  return 1;
}

int register_plugin_option_handler(const char* plugin, PluginOptionHandler handler) {
  if (!plugin || !*plugin || !handler) return 0;
  // Keyed by the plug-in's id, not its package; registering the same id again replaces the
  // handler.
  handlers()[plugin] = handler;
  return 1;
}

void clear_plugin_option_handlers() { handlers().clear(); }

bool plan_has_registered_plugin(const char* package, const char* feature) {
  const ModRuntimeState& s = mod_runtime_state();
  if (!package || !feature || !s.mods_active || !s.active_plan.ok) return false;
  for (const ModPlanPlugin& g : s.active_plan.plugins)
    if (g.package == package && g.feature == feature && handlers().count(g.id)) return true;
  return false;
}

int set_live_plugin_option(const char* package, const char* feature, const char* option, const char* value) {
  if (!package || !feature || !option || !value) return 0;
  // Returns -1 during netplay, apart from the 0 of a refusal. It is tested before the plan, so it
  // wins even when no plan is active.
  if (live_option_netplay_query && live_option_netplay_query()) return -1;
  ModRuntimeState& s = mod_runtime_state();
  if (!s.mods_active || !s.active_plan.ok) return 0;
  if (!plan_has_registered_plugin(package, feature)) return 0;
  // The separator keeps different triples apart: "ab" with "c" and "a" with "bc" would otherwise
  // join into the same text.
  const std::string key = std::string(package) + '\x1f' + feature + '\x1f' + option;
  const auto old = s.option_overrides.find(key);
  const bool had = old != s.option_overrides.end();
  // Copied now because the assignment below overwrites the value that the iterator points to.
  const std::string previous = had ? old->second : std::string();
  // Stored before the handlers run, so one that looks at the overrides finds the new value.
  s.option_overrides[key] = value;
  bool accepted = false;
  for (const ModPlanPlugin& g : s.active_plan.plugins) {
    if (g.package != package || g.feature != feature) continue;
    const auto h = handlers().find(g.id);
    if (h == handlers().end()) continue;
    ModPluginScope scope(&g, nullptr);
    // "|=" does not short-circuit, so each matching handler is called even after one has accepted.
    // A single acceptance keeps the value.
    accepted |= h->second(option, value) != 0;
  }
  if (accepted) return 1;
  // Reached only when no handler accepted. A key that did not exist before is erased, as an empty
  // string would still count as an override.
  if (had)
    s.option_overrides[key] = previous;
  else
    s.option_overrides.erase(key);
  return 0;
}
