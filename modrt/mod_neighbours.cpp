// The host setters the built-in mod features call, and the record of the mod runtime's calls
// into its neighbours (the latest 256), which tests read.
#include "modrt/mod_neighbours.h"

#include <cstdio>


std::vector<std::string>& mod_neighbour_calls() {
  static std::vector<std::string> calls;
  return calls;
}

// The record keeps the latest 256 calls.
void mod_neighbour_record(std::string line) {
  std::vector<std::string>& calls = mod_neighbour_calls();
  if (calls.size() >= 256) calls.erase(calls.begin());
  calls.push_back(std::move(line));
}

void mod_neighbour_note(const char* format, long a, long b, long c) {
  char line[128];
  std::snprintf(line, sizeof line, format, a, b, c);
  mod_neighbour_record(line);
}

namespace {

ModHostSetters& setters() {
  static ModHostSetters s;
  return s;
}

}  // namespace

void set_mod_host_setters(const ModHostSetters& s) { setters() = s; }

int set_mod_disc_speed(unsigned divisor, unsigned instant_budget) {
  mod_neighbour_note("set_mod_disc_speed %ld %ld", long(divisor), long(instant_budget));
  return setters().disc_speed ? setters().disc_speed(divisor, instant_budget) : 1;
}
int set_mod_load_acceleration(unsigned multiplier, unsigned release_frames) {
  mod_neighbour_note("set_mod_load_acceleration %ld %ld", long(multiplier), long(release_frames));
  return setters().load_acceleration ? setters().load_acceleration(multiplier, release_frames) : 1;
}
int set_mod_bezel_artwork(const char* path) {
  mod_neighbour_record(std::string("set_mod_bezel_artwork ") + (path ? path : ""));
  return setters().bezel_artwork ? setters().bezel_artwork(path) : 1;
}
