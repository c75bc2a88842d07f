#pragma once
// The host setters the built-in mod features call, and the record of the mod runtime's calls
// into its neighbours (host DMA into guest RAM, the widescreen tags, the setters) that tests read.
#include <cstdint>
#include <string>
#include <vector>

#include "modrt/mod_hooks.h"

// What the neighbours were asked, in order ("pgxp 1 0 1", ...), and the calls that add to it.
std::vector<std::string>& mod_neighbour_calls();
void mod_neighbour_record(std::string line);
void mod_neighbour_note(const char* format, long a = 0, long b = 0, long c = 0);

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
