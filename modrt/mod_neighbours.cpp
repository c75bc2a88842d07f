// The mod runtime's calls into its neighbours, each kept in the record of the latest 256 calls.
#include "modrt/mod_neighbours.h"

#include <cstdio>

#include "core/bus.h"
#include "geometry/widescreen_tags.h"

std::vector<std::string>& mod_neighbour_calls() {
  static std::vector<std::string> calls;
  return calls;
}

namespace {

// The record keeps the latest 256 calls.
void record_call(std::string line) {
  std::vector<std::string>& calls = mod_neighbour_calls();
  if (calls.size() >= 256) calls.erase(calls.begin());
  calls.push_back(std::move(line));
}

void note(const char* format, long a = 0, long b = 0, long c = 0) {
  char line[128];
  std::snprintf(line, sizeof line, format, a, b, c);
  record_call(line);
}

ModHostSetters& setters() {
  static ModHostSetters s;
  return s;
}

}  // namespace

bool dma_host_write(uint32_t address, const void* data, uint32_t length, const char* tag) {
  record_call(std::string("dma_host_write ") + (tag ? tag : ""));
  const uint32_t physical = address & 0x1FFFFFFF;
  if (!data || address > 0xBFFFFFFF || (address & 3) || (length & 3) || physical >= bus_ram_size() ||
      length > bus_ram_size() - physical)
    return false;
  const uint8_t* b = static_cast<const uint8_t*>(data);
  for (uint32_t i = 0; i < length; i += 4)
    host_write32(address + i, uint32_t(b[i]) | uint32_t(b[i + 1]) << 8 | uint32_t(b[i + 2]) << 16 | uint32_t(b[i + 3]) << 24);
  if (length) ram_mark_dirty(physical, length);
  return true;
}

// The plug-ins' tags go into the widescreen tag table: the packet after the link at `address` is
// tagged with the anchor (and the value or flag byte); 0 when the packet cannot be tagged (no
// widescreen mode, an unreadable or misaligned link).
int ws_tag_packet_value(uint32_t address, int32_t value) {
  note("ws_tag_packet_value 0x%lx %ld", long(address), value);
  return ws_tag_site(address, 0, value < 0 ? 255 : value > 0 ? 1 : 0, 0) ? 1 : 0;
}
int ws_tag_packet(uint32_t address, int32_t anchor) {
  note("ws_tag_packet 0x%lx %ld", long(address), anchor);
  return ws_tag_site(address, anchor, 0, 0) ? 1 : 0;
}
int ws_tag_flat_quad(uint32_t address, int32_t anchor) {
  note("ws_tag_flat_quad 0x%lx %ld", long(address), anchor);
  return ws_tag_site(address, anchor, 0, 0) ? 1 : 0;
}
int ws_tag_packet_flag(uint32_t address, uint32_t flag) {
  note("ws_tag_packet_flag 0x%lx %ld", long(address), long(flag));
  return ws_tag_site(address, 0, 0, int32_t(flag & 0xFF)) ? 1 : 0;
}
int ws_tag_sprite(uint32_t address, int32_t anchor) {
  note("ws_tag_sprite 0x%lx %ld", long(address), anchor);
  return ws_tag_site(address, anchor, 0, 0) ? 1 : 0;
}

void set_mod_host_setters(const ModHostSetters& s) { setters() = s; }

int set_mod_disc_speed(unsigned divisor, unsigned instant_budget) {
  note("set_mod_disc_speed %ld %ld", long(divisor), long(instant_budget));
  return setters().disc_speed ? setters().disc_speed(divisor, instant_budget) : 1;
}
int set_mod_load_acceleration(unsigned multiplier, unsigned release_frames) {
  note("set_mod_load_acceleration %ld %ld", long(multiplier), long(release_frames));
  return setters().load_acceleration ? setters().load_acceleration(multiplier, release_frames) : 1;
}
int set_mod_bezel_artwork(const char* path) {
  record_call(std::string("set_mod_bezel_artwork ") + (path ? path : ""));
  return setters().bezel_artwork ? setters().bezel_artwork(path) : 1;
}
