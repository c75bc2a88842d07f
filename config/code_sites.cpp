// Code-site lists of game.toml.
#include "config/config_internal.h"
#include "config/game_config.h"

std::vector<DrawDistanceClamp> read_draw_distance_clamps(const toml::value&, const std::filesystem::path&) { return {}; }
std::vector<ModImmediateSite> read_mod_immediate_sites(const toml::value&, const std::filesystem::path&) { return {}; }
std::string check_mod_immediate_site(const ModImmediateSite&) { return {}; }
uint32_t read_bg2d_site(const toml::value&, const std::string&) { return 0; }
void read_cull_site_list(const toml::value&, const std::string&, std::vector<uint32_t>&) {}
void read_aspect_cone_triple(const toml::value&, const std::string&, uint32_t out[3], const std::string&) {
  out[0] = out[1] = out[2] = 0;
}
