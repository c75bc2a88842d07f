/*
 * Feeds GP0 words through the real front end into a recording table, so a test can check both GPU
 * state and the calls that reached the back end. Setup installs the table and the fatal sink
 * before the reset, and empties the recording last so its own words don't show; teardown detaches
 * both again.
 */
#pragma once
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/renderer.h"
#include "ws_fixture.h"
#include "recording_backend.h"

inline std::string g_fatal_message;

inline void capture_fatal(const char* m) { g_fatal_message = m; }

// Front end on the recording back end, after a reset, with the draw area covering all of VRAM.
class GpuFrontEnd : public ::testing::Test {
 public:
  void SetUp() override {
    renderer_set_table(&g_recording_ops, 0);
    gpu_set_fatal_sink(capture_fatal);
    g_fatal_message.clear();
    ws_layer_off();
    gpu_reset(1);
    send({0xE3000000u, 0xE4000000u | (511u << 10) | 1023u});
    g_recorded.clear();
  }
  void TearDown() override {
    ws_layer_off();
    gpu_set_fatal_sink(nullptr);
    renderer_set_table(nullptr, 0);
  }
  static void send(std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) {
      gpu_set_gp0_source_addr(0x1F801810u);
      gpu_gp0_write(w);
    }
  }
  // Keeps 11 bits of each coordinate, so xy(-3, 4) gives 0x000407FD.
  static uint32_t xy(int x, int y) { return (static_cast<uint32_t>(y & 0x7FF) << 16) | static_cast<uint32_t>(x & 0x7FF); }
  static uint32_t uv(int u, int v, int hi = 0) { return static_cast<uint32_t>(u | (v << 8) | (hi << 16)); }
};
