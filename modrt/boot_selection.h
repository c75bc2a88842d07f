#pragma once
// Loading the saved mod selection once per start: the runtime back to a clean state, the catalog
// and state.toml of the mods directory read, what cannot be used reported, texture-pack folders
// provisioned for selected packages that use the built-in HD-texture plug-in without a chosen
// pack, and the disc fingerprinted. Nothing is applied here; a later commit makes the plan active.
#include <cstdint>
#include <filesystem>
#include <string>

// True when the catalog and the selection were read (mods are then available for the run); false
// with the reader's message in `error_out`. `exe_sha256` is the SHA-256 of the game's main
// executable when the host knows it (package targets may name it).
bool load_mod_selection_at_boot(const std::filesystem::path& mods_root, const std::string& game_id,
                                uint32_t boot_trigger, const std::string& disc_image, std::string* error_out,
                                const std::string& exe_sha256 = {});
// After a netplay match: the player's own catalog and selection back in place of the session's.
void restore_mod_selection_after_netplay();
// The texture-pack folder name for a game id: bytes other than letters, digits, '_' and '-'
// become '_'; an empty id gives "game".
std::string texture_pack_folder_name(const std::string& game_id);
