// [widescreen] tables of game.toml.
#include "config/config_internal.h"
#include "config/game_config.h"

namespace cfg {
void read_widescreen_tables(GameConfig&, const toml::value&, const std::string&) {}
}  // namespace cfg
