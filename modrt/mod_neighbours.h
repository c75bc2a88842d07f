#pragma once
// The mod runtime's calls into its neighbours: host DMA into guest RAM, the widescreen tag table
// and the host's setters. Each call is kept in a short record that tests read.
#include <cstdint>
#include <string>
#include <vector>

#include "modrt/mod_hooks.h"

// ---- Neighbours ----
// DMA from the host into guest RAM: whole words at a word address inside RAM, written and marked
// dirty as a transfer would leave them; false when refused.
bool dma_host_write(uint32_t address, const void* data, uint32_t length, const char* tag);
// Widescreen tags a mod may place on packets it builds, recorded in the widescreen tag table (the
// side offset, the quad scale and the override flag are the widescreen layer's own:
// geometry/widescreen_mode.h, widescreen_tags.h, widescreen_sites.h).
int ws_tag_packet_value(uint32_t address, int32_t value);
int ws_tag_packet(uint32_t address, int32_t anchor);
int ws_tag_flat_quad(uint32_t address, int32_t anchor);
int ws_tag_packet_flag(uint32_t address, uint32_t flag);
int ws_tag_sprite(uint32_t address, int32_t anchor);

// What the neighbours were asked, in order ("pgxp 1 0 1", ...).
std::vector<std::string>& mod_neighbour_calls();

// ---- Host setters the built-in features call ----
// The host installs its setters at start-up; until then each call is recorded and accepted.
struct ModHostSetters {
  int (*disc_speed)(unsigned divisor, unsigned instant_budget) = nullptr;
  int (*load_acceleration)(unsigned multiplier, unsigned release_frames) = nullptr;
  int (*bezel_artwork)(const char* path) = nullptr;
};
void set_mod_host_setters(const ModHostSetters& setters);
int set_mod_disc_speed(unsigned divisor, unsigned instant_budget);
int set_mod_load_acceleration(unsigned multiplier, unsigned release_frames);
int set_mod_bezel_artwork(const char* path);
