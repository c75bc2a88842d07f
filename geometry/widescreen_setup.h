#pragma once
// Start-up: hands the widescreen, culling-site, dome and netplay-viewport tables of game.toml to
// the widescreen layer.
struct GameConfig;

// Installs every table and switch of `cfg`. A state address (gameplay state, local-viewport state)
// that is not a word in RAM or the scratchpad is refused with a message naming the key and left
// unconfigured; the rest is installed. Returns false when something was refused.
bool ws_apply_game_config(const GameConfig& cfg);
