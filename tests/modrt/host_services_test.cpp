// Host services for mod plug-ins on the real bus, GPU front end and SPU: guest calls of code in
// RAM, guest memory writes by access width, VRAM and SPU RAM uploads, the image cache, mod memory
// blocks with their tagged packets, the refusals of guarded mode, and the widescreen services.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/guest_runner.h"
#include "mods/builtin_registry.h"
#include "gpu/gpu.h"
#include "gpu/gpu_introspect.h"
#include "gpu/renderer.h"
#include "modrt/host_services.h"
#include "modrt/mod_hooks.h"
#include "modrt/mod_runtime.h"
#include "spu_sio/spu.h"
#include "tests/gpu/recording_backend.h"
#include "tests/gpu/ws_fixture.h"
#include "tests/modrt/modrt_fixture.h"

namespace {

constexpr uint32_t kCode = 0x80020000;
constexpr uint32_t kReturn = 0x80020100;
constexpr uint32_t kData = 0x80030000;

class HostServices : public testing::Test {
 protected:
  void SetUp() override {
    guest_machine_reset(&ctx_);
    renderer_set_table(&g_recording_ops, 0);
    gpu_reset(1);
    spu_reset();
    reset_mod_host_services_for_test();
  }
  void TearDown() override {
    renderer_set_table(nullptr, 0);
    reset_mod_host_services_for_test();
    g_store_watch = nullptr;
  }
  CpuContext ctx_;
};

std::vector<std::pair<uint32_t, uint32_t>> g_stores;
void watch_store(uint32_t address, uint32_t value) { g_stores.push_back({address, value}); }

}  // namespace

// r2 of a guest function in RAM comes back; the caller's registers are as they were.
TEST_F(HostServices, GuestCallReturnsR2AndKeepsRegisters) {
  // addu v0, a0, a1; addu v0, v0, a2; jr ra; nop
  uint32_t words[] = {0x00851021, 0x00461021, 0x03E00008, 0x00000000};
  guest_poke_words(kCode, words, 4);
  ctx_.gpr[4] = 0x1111;
  ctx_.gpr[31] = 0x80012345;
  ctx_.hi = 7;
  ctx_.pc = 0x80011111;
  EXPECT_EQ(mod_call_guest_function(&ctx_, kCode, kReturn, 40, 2, 100, 0), 142u);
  EXPECT_EQ(ctx_.gpr[4], 0x1111u);
  EXPECT_EQ(ctx_.gpr[31], 0x80012345u);
  EXPECT_EQ(ctx_.hi, 7u);
  EXPECT_EQ(ctx_.pc, 0x80011111u);
  int tripped = 5;
  uint64_t elapsed = 0;
  EXPECT_EQ(mod_call_guest_function_timed(&ctx_, kCode, kReturn, 1, 2, 3, 0, 1000000, &tripped, &elapsed), 6u);
  EXPECT_EQ(tripped, 0);
  EXPECT_GT(elapsed, 0u);
}

// Single bytes up to a word boundary, whole words, then the last bytes; RAM only.
TEST_F(HostServices, GuestMemoryWritesByWidth) {
  const uint8_t bytes[7] = {1, 2, 3, 4, 5, 6, 7};
  g_stores.clear();
  g_store_watch = watch_store;
  ASSERT_EQ(mod_write_guest_memory(kData + 2, bytes, 7), 1);
  g_store_watch = nullptr;
  const std::vector<std::pair<uint32_t, uint32_t>> want = {
      {kData + 2, 1}, {kData + 3, 2}, {kData + 4, 0x06050403}, {kData + 8, 7}};
  EXPECT_EQ(g_stores, want) << "byte, byte, word, byte";
  EXPECT_EQ(std::memcmp(bus_ram_base() + (kData & 0x1FFFFF) + 2, bytes, 7), 0);

  EXPECT_EQ(mod_write_guest_memory(kData, nullptr, 0), 1);
  EXPECT_EQ(mod_write_guest_memory(kData, nullptr, 4), 0);
  EXPECT_EQ(mod_write_guest_memory(0x801FFFFE, bytes, 3), 0) << "past the end of RAM";
  EXPECT_EQ(mod_write_guest_memory(0xC0000000, bytes, 1), 0);
  EXPECT_EQ(mod_write_guest_memory(0x1F800000, bytes, 1), 0) << "the scratchpad is not RAM";
}

// ceil(w x h / 2) data words; GP1(04h) ends the upload with CPU-to-GP0 DMA only from 31 pixels on.
TEST_F(HostServices, VramUploadWordsAndDmaDirection) {
  std::vector<uint32_t> pixels(18);
  for (uint32_t i = 0; i < pixels.size(); ++i) pixels[i] = (2 * i + 1) << 16 | (2 * i);
  guest_poke_words(kData, pixels.data(), uint32_t(pixels.size()));
  struct Case {
    uint32_t w, h, words, direction;
  } cases[] = {{5, 5, 13, 0}, {6, 6, 18, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    gpu_reset(1);
    const int before = gpu_upload_log_count();
    ASSERT_TRUE(mod_upload_vram(100, 50, c.w, c.h, kData));
    ASSERT_EQ(gpu_upload_log_count(), before + 1);
    int x = 0, y = 0, w = 0, h = 0, words = 0;
    ASSERT_EQ(gpu_upload_log_get(before, &x, &y, &w, &h, nullptr, nullptr, &words), 1);
    EXPECT_EQ(words, int(c.words));
    EXPECT_EQ((gpu_read_status() >> 29) & 3, c.direction);
    EXPECT_EQ(renderer_vram_read(100 + int(c.w) - 1, 50 + int(c.h) - 1), uint16_t(c.w * c.h - 1));
  }
  EXPECT_FALSE(mod_upload_vram(0, 0, 1025, 1, kData));
  EXPECT_FALSE(mod_upload_vram(0, 0, 2, 2, kData + 2));
  EXPECT_FALSE(mod_upload_vram(0, 0, 1024, 512, 0x801FF000)) << "the pixels run past RAM";
}

TEST_F(HostServices, SpuRamUpload) {
  const uint32_t words[4] = {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00};
  guest_poke_words(kData, words, 4);
  ASSERT_EQ(mod_upload_spu_ram(0x1000, kData, 16, 1), 1);
  EXPECT_EQ(std::memcmp(spu_get_ram() + 0x1000, words, 16), 0);
  EXPECT_EQ(spu_get_control() & 0x30, 0) << "the transfer mode is stopped";
  EXPECT_EQ(mod_upload_spu_ram(0x1004, kData, 16, 1), 0) << "SPU address not a multiple of 8";
  EXPECT_EQ(mod_upload_spu_ram(0x1000, kData, 0x80004, 1), 0);
}

// A slot is written once; the provider fills an empty slot on demand but is never re-entered.
TEST_F(HostServices, VramImageCache) {
  const uint16_t a[4] = {1, 2, 3, 4}, b[4] = {1, 2, 3, 5};
  EXPECT_EQ(store_vram_image(0x10001, 2, 2, a), 1) << "index 1 as u16";
  EXPECT_EQ(store_vram_image(1, 2, 2, a), 1) << "the same image again";
  EXPECT_EQ(store_vram_image(1, 2, 2, b), 0);
  uint32_t w = 0, h = 0;
  const uint16_t* p = get_vram_image(1, &w, &h);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[3], 4);
  EXPECT_EQ(store_vram_image(0, 2, 2, a), 0);
  EXPECT_EQ(store_vram_image(2, 1025, 1, a), 0);

  static int calls;
  calls = 0;
  set_vram_image_provider([](uint32_t index) {
    ++calls;
    uint32_t w2, h2;
    get_vram_image(index + 1, &w2, &h2);  // asks for another empty slot: not re-entered
    static const uint16_t px[1] = {0x7FFF};
    store_vram_image(index, 1, 1, px);
  });
  p = get_vram_image(7, &w, &h);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(w, 1u);
  EXPECT_EQ(*p, 0x7FFF);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(get_vram_image(7, nullptr, &h), nullptr);
}

// Sixteen blocks at most; a Gouraud-shaded textured triangle inside one carries the image index
// in the top bytes of words 3 and 6, and its tagged parameters are range-checked.
TEST_F(HostServices, MemoryBlocksAndTaggedPackets) {
  EXPECT_EQ(register_mod_memory_block(39, 4), 0u);
  uint32_t first = 0;
  for (uint32_t i = 0; i < kModMemoryBlocks; ++i) {
    const uint32_t at = register_mod_memory_block(80, 4);
    ASSERT_NE(at, 0u) << i;
    if (i == 0) first = at;
  }
  EXPECT_EQ(register_mod_memory_block(80, 4), 0u) << "the 17th block";

  uint32_t packet[9] = {0x34000000, 0, 0, 0x12000000, 0, 0, 0x0A000000, 0, 0};
  EXPECT_EQ(match_mod_gpu_packet(first, packet, 9), 0x0A12u);
  EXPECT_EQ(match_mod_gpu_packet(0x80001000, packet, 9), 0u) << "outside every block";
  EXPECT_EQ(match_mod_gpu_packet(first, packet, 8), 0u);
  packet[0] = 0x30000000;
  EXPECT_EQ(match_mod_gpu_packet(first, packet, 9), 0u) << "not a textured Gouraud triangle";

  const float params[9] = {0.5f, 1.0f, 0.25f, -2048.0f, 0.0f, 10.5f, 2048.0f, 3.0f, -1.0f};
  uint32_t tail[10];
  tail[0] = kModPacketTag;
  std::memcpy(&tail[1], params, sizeof params);
  for (uint32_t i = 0; i < 10; ++i) host_write32(first + 36 + 4 * i, tail[i]);
  float a[3], b[6];
  ASSERT_EQ(read_mod_packet_params(first, a, b), 1);
  EXPECT_EQ(a[1], 1.0f);
  EXPECT_EQ(b[3], 2048.0f);
  const float zero = 0.0f;
  uint32_t bits;
  std::memcpy(&bits, &zero, 4);
  host_write32(first + 40, bits);
  EXPECT_EQ(read_mod_packet_params(first, a, b), 0) << "the first value must be above 0";
  EXPECT_EQ(read_mod_packet_params(first + 8, a, b), 0) << "76 bytes do not fit the block";
}

// While a guarded hook of an own-view session runs, nothing that changes the machine happens.
std::vector<uint32_t> g_guarded_results;
void guarded_services(CpuContext* ctx, uint32_t) {
  const uint8_t byte = 9;
  int tripped = 3;
  uint64_t elapsed = 3;
  g_guarded_results = {uint32_t(mod_guard_active()),
                       uint32_t(mod_write_guest_memory(kData, &byte, 1)),
                       uint32_t(mod_upload_vram(0, 0, 1, 1, kData)),
                       uint32_t(mod_upload_spu_ram(0, kData, 4, 1)),
                       register_mod_memory_block(80, 4),
                       mod_call_guest_function(ctx, kCode, kReturn, 1, 2, 3, 0),
                       mod_call_guest_function_timed(ctx, kCode, kReturn, 1, 2, 3, 0, 1000, &tripped, &elapsed),
                       uint32_t(tripped),
                       uint32_t(elapsed)};
}

TEST_F(HostServices, GuardedModeRefusesMachineChanges) {
  ASSERT_TRUE(CorvaelV4::register_feature_apply_callback("test.host-guarded", [] {}));
  ASSERT_EQ(register_mod_call_prehook("test.host-guarded", 0x80040000, guarded_services), 1);
  modrt_test::ModsDir mods;
  mods.install_zip(modrt_test::manifest("host-guarded", "1.0.0",
                                        modrt_test::feature("main") +
                                            modrt_test::plugin("main", "test.host-guarded", "host_output")));
  mods.select({{"host-guarded", "main"}});
  mods.boot_and_commit();
  rebuild_mod_hooks();
  mod_runtime_state().own_view_plan = true;
  guest_machine_reset(&ctx_);
  ctx_.gpr[31] = kReturn;
  g_guarded_results.clear();
  run_mod_call_hooks(&ctx_, 0x80040000);
  mod_runtime_state().own_view_plan = false;
  EXPECT_EQ(g_guarded_results, (std::vector<uint32_t>{1, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(bus_ram_base()[kData & 0x1FFFFF], 0);
}

// A plug-in of ours calls the widescreen services from its frame callback: the side offset is the
// native-wide extra columns, the override flag is the layer's backdrop margin word, and the quad
// scale reaches the GPU front end, which spreads the tagged quad from its centre.
namespace {
struct WsPluginSeen {
  int side = -1, was_on = -1;
  float scale = -1.0f;
};
WsPluginSeen g_ws_seen;
uint32_t g_ws_link;
int g_ws_flag;
void ws_plugin_frame() {
  g_ws_seen.side = mod_ws_side_offset();
  g_ws_seen.scale = mod_ws_set_quad_scale(g_ws_link, 2.0f);
  g_ws_seen.was_on = mod_ws_set_override_flag(g_ws_flag);
}
uint32_t xy(int x, int y) { return uint32_t(y & 0x7FF) << 16 | uint32_t(x & 0x7FF); }
}  // namespace

TEST_F(HostServices, PluginWidescreenServicesReachTheLayer) {
  ASSERT_TRUE(CorvaelV4::register_feature_frame_callback("test.ws-services", ws_plugin_frame));
  // A 320 x 240 picture at VRAM 0, drawn over.
  for (uint32_t w : {0x08000001u, gp1_width(320), 0x07040010u, 0x03000000u}) gpu_gp1_write(w);
  for (uint32_t w : {0xE3000000u, 0xE4000000u | (239u << 10) | 319u}) gpu_gp0_write(w);
  // A flat quad over x 100..140 behind an ordering-table link in RAM, sent from there.
  const uint32_t link = kData, quad[5] = {0x28FF0000u, xy(100, 50), xy(140, 50), xy(100, 70), xy(140, 70)};
  host_write32(link, 0x05FFFFFFu);
  for (uint32_t i = 0; i < 5; ++i) host_write32(link + 4 + 4 * i, quad[i]);
  auto drawn_x = [&] {
    g_recorded.clear();
    for (uint32_t i = 0; i < 5; ++i) {
      gpu_set_gp0_source_addr(link + 4 + 4 * i);
      gpu_gp0_write(quad[i]);
    }
    int lo = 1 << 20, hi = -(1 << 20);
    for (const RecordedCall& c : recorded("draw_flat_triangle"))
      for (int k = 0; k < 6; k += 2) lo = std::min(lo, c.args[size_t(k)]), hi = std::max(hi, c.args[size_t(k)]);
    return std::pair<int, int>(lo, hi);
  };
  g_ws_link = link;
  g_ws_flag = 1;
  CorvaelV4::run_feature_frame_callback("test.ws-services");
  EXPECT_EQ(g_ws_seen.side, 0) << "widescreen off";
  EXPECT_EQ(g_ws_seen.scale, 0.0f) << "no widescreen mode: nothing to scale";
  EXPECT_EQ(g_ws_seen.was_on, 0);
  EXPECT_EQ(ws_backdrop_edge(), -2);
  EXPECT_EQ(drawn_x(), std::make_pair(100, 140));

  ws_gameplay_title(2, 16, 9);
  EXPECT_EQ(drawn_x(), std::make_pair(100, 140)) << "not scaled yet";
  g_ws_flag = 0;
  CorvaelV4::run_feature_frame_callback("test.ws-services");
  EXPECT_EQ(g_ws_seen.side, 53) << "16:9 over 320 columns";
  EXPECT_EQ(g_ws_seen.scale, 2.0f);
  EXPECT_EQ(g_ws_seen.was_on, 1);
  EXPECT_EQ(ws_backdrop_edge(), 0);
  EXPECT_EQ(drawn_x(), std::make_pair(80, 160)) << "twice as wide around x 120";
  EXPECT_EQ(mod_ws_set_quad_scale(link, 100.0f), 64.0f) << "at most 64";
  EXPECT_EQ(mod_ws_set_quad_scale(link + 2, 2.0f), 0.0f) << "a misaligned link";
  host_write32(link + 4, 0x20FF0000u);  // a triangle is no quad
  EXPECT_EQ(mod_ws_set_quad_scale(link, 2.0f), 0.0f);
  ws_layer_off();
}
