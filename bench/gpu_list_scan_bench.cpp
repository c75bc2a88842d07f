// Display-list scan before a DMA transfer: an ordering table of 4,000 nodes in guest RAM (2,500
// ordering-table slots, 1,500 packet nodes) whose front-most slot holds 1,500 HUD quads and
// sprites, scanned as DMA channel 2 would ask for it. Reports microseconds per scan and the items
// kept.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/bus.h"
#include "core/cpu_context.h"
#include "gpu/display_list.h"
#include "gpu/gpu.h"
#include "gpu/ws_services.h"

namespace {

uint32_t xy(int x, int y) { return (static_cast<uint32_t>(y & 0x7FF) << 16) | static_cast<uint32_t>(x & 0x7FF); }

void put(uint32_t at, const std::vector<uint32_t>& words) {
  std::memcpy(bus_ram_base() + at, words.data(), words.size() * 4);
}

}  // namespace

int main() {
  bus_reset_all();
  gpu_reset(1);
  gpu_ws_settings_reset();
  ws_set_auto_ui_squash(1);
  ws_set_full_2d(1);            // a gameplay frame, widened without the activity test
  ws_set_mode(16, 9, 0, 0, 1);  // squash 3:4
  gpu_gp1_write(0x08000001u);   // a 320-wide picture
  gpu_gp1_write(0x06000000u | 0x260u | ((0x260u + 8u * 318u) << 12));

  // Slots at 0x10000 (4 bytes each, walked from the first), packets from 0x40000 on.
  constexpr int kSlots = 2500, kHud = 1500;
  const uint32_t slot0 = 0x10000, packets = 0x40000;
  uint32_t next_packet = packets;
  for (int i = 0; i < kSlots; ++i) {
    const uint32_t at = slot0 + 4u * static_cast<uint32_t>(i);
    const uint32_t next = i + 1 < kSlots ? at + 4 : next_packet;
    put(at, {next & 0xFFFFFF});
  }
  for (int i = 0; i < kHud; ++i) {
    const uint32_t at = next_packet;
    next_packet += 32;
    const uint32_t next = i + 1 < kHud ? next_packet : 0xFFFFFF;
    const int x = (i * 7) % 300, y = (i * 13) % 220;
    if (i % 3 == 0) {  // 16 x 16 textured sprite
      put(at, {(3u << 24) | next, 0x7C808080u, xy(x, y), (480u << 22) | static_cast<uint32_t>(i & 0xFF)});
    } else {  // small flat quad
      put(at, {(5u << 24) | next, 0x28000000u | static_cast<uint32_t>(i), xy(x, y), xy(x + 12, y), xy(x, y + 8),
               xy(x + 12, y + 8)});
    }
  }

  gpu_scan_display_list(slot0);  // warm-up
  const int scans = 200;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < scans; ++i) gpu_scan_display_list(slot0);
  const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / scans;
  std::printf("list: %u nodes, %d HUD packets in the front slot; %.1f us per scan (%d scans), %u items kept, "
              "dense %u\n",
              g_list.node_count, kHud, us, scans, g_list.item_count, g_list.dense);
  return 0;
}
