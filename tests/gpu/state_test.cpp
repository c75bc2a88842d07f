// GPU state blob: size, round trip, row-63 decoding and refusal of out-of-range port state.
#include <cstring>
#include <vector>

#include "clock/sched.h"
#include "core/bus.h"
#include "gpu/display_list.h"
#include "gpu/gpu_internal.h"
#include "gpu/ws_services.h"
#include "gpu_fixture.h"

namespace {
std::vector<uint8_t> save_blob() {
  std::vector<uint8_t> b(gpu_state_size());
  gpu_state_write(b.data());
  return b;
}
// Byte offsets in the blob.
constexpr size_t kGp0State = 35 * 4;
constexpr size_t kCmdBuf = 36 * 4;
constexpr size_t kCollected = kCmdBuf + 16 * 4;
constexpr size_t kNeeded = kCollected + 4;
constexpr size_t kSettle = 288 - 8;
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
}  // namespace

TEST_F(GpuFrontEnd, BlobRoundTripsAnOpenPacket) {
  EXPECT_EQ(gpu_state_size(), 288u);
  send({0xE5000000u | (3u << 11) | 2u, 0x38000010u, xy(1, 2), 0x20});  // shaded quad in progress
  EXPECT_EQ(g_gpu.gp0_state, kGp0Collecting);
  auto blob = save_blob();
  const uint64_t hash = gpu_state_hash();
  gpu_reset(0);
  EXPECT_NE(gpu_state_hash(), hash);
  ASSERT_EQ(gpu_state_restore(blob.data(), static_cast<uint32_t>(blob.size())), 1);
  EXPECT_EQ(gpu_state_hash(), hash);
  EXPECT_EQ(g_gpu.gp0_words_collected, 3u);
  g_recorded.clear();
  send({xy(10, 2), 0x30, xy(1, 12), 0x40, xy(10, 12)});
  EXPECT_EQ(recorded("draw_shaded_triangle").size(), 2u);
  // The GPUSTAT poll count is part of the hash.
  const uint64_t before = gpu_state_hash();
  gpu_read_status();
  EXPECT_NE(gpu_state_hash(), before);
}

TEST_F(GpuFrontEnd, RestoreRefusesWrongLength) {
  auto blob = save_blob();
  EXPECT_EQ(gpu_state_restore(blob.data(), 287), 0);
  EXPECT_EQ(gpu_state_restore(nullptr, 288), 0);
}

TEST_F(GpuFrontEnd, RestoreRefusesPortStateOutOfRange) {
  send({0xE1000005u});
  auto good = save_blob();
  struct Case { size_t at; uint32_t value; } cases[] = {
      {kGp0State, 9},                                      // no such port state
      {kCollected, 200},                                   // collecting past the 16-word buffer
      {kNeeded, 40},
      {12 * 4, 0x400},                                     // drawing area beyond 10 bits
      {16 * 4, 0x7FFFFFFF},                                // drawing offset beyond 11 bits
      {17 * 4, uint32_t(-1025)},
      {kNeeded + 14, 0x80000000u},                         // polyline vertex beyond vertex + offset
      {kGp0State, 5},                                      // one past the last port state
      {kCollected, 17},                                    // one word past the command buffer
  };
  for (const auto& c : cases) {
    auto blob = good;
    put32(blob, kGp0State, kGp0Collecting);
    put32(blob, kCollected, 2);
    put32(blob, kNeeded, 5);
    put32(blob, c.at, c.value);
    gpu_reset(0);
    EXPECT_EQ(gpu_state_restore(blob.data(), 288), 0) << c.at;
    EXPECT_EQ(g_gpu.texpage_x, 0u) << "nothing applied";
  }
  // The collecting state with sane counters loads.
  auto blob = good;
  put32(blob, kGp0State, kGp0Collecting);
  put32(blob, kCollected, 2);
  put32(blob, kNeeded, 5);
  EXPECT_EQ(gpu_state_restore(blob.data(), 288), 1);
  EXPECT_EQ(g_gpu.texpage_x, 5u);
}

TEST_F(GpuFrontEnd, RestoreRefusesVramTransferOutOfRange) {
  send({0xA0000000u, 0, (4u << 16) | 4u});
  auto blob = save_blob();
  const size_t kWriteW = kNeeded + 4 + 4 + 4 + 2 + 4 + 4 + 2 + 4 + 4 + 2 + 2;
  auto zero_width = blob;
  zero_width[kWriteW] = 0;  // width 0 while streaming
  zero_width[kWriteW + 1] = 0;
  EXPECT_EQ(gpu_state_restore(zero_width.data(), 288), 0);
  // A write with no word left would take the next word as pixels and count down past 0.
  const size_t kRemaining = kWriteW + 2 + 2 + 2 + 2;
  auto none_left = blob;
  put32(none_left, kRemaining, 0);
  EXPECT_EQ(gpu_state_restore(none_left.data(), 288), 0);
  put32(none_left, kRemaining, 1);
  EXPECT_EQ(gpu_state_restore(none_left.data(), 288), 1);
}

TEST_F(GpuFrontEnd, SettleWordDecoding) {
  struct Case { uint32_t word; int count; uint32_t settling; } cases[] = {
      {0x302, 2, 1}, {0x200, 0, 0}, {0x002, 2, 1}, {0x100, 0, 1}};
  for (const auto& c : cases) {
    auto blob = save_blob();
    put32(blob, kSettle, c.word);
    ASSERT_EQ(gpu_state_restore(blob.data(), 288), 1);
    EXPECT_EQ(g_gpu.display_settle_count, c.count) << std::hex << c.word;
    EXPECT_EQ(g_gpu.display_settling, c.settling) << std::hex << c.word;
  }
}

TEST_F(GpuFrontEnd, RestoreReopensUploadBracket) {
  send({0xA0000000u, 0, (4u << 16) | 4u});
  auto open = save_blob();
  g_recorded.clear();
  ASSERT_EQ(gpu_state_restore(open.data(), 288), 1);
  EXPECT_EQ(recorded("hd_upload").back().args[0], 1);
}

// Rectangle flips, the 24-bit colours of an open shaded polyline and the drawing time left ride
// in spare bits of the blob, which keeps its size.
TEST_F(GpuFrontEnd, BlobCarriesFlipsPolylineColoursAndDrawingTime) {
  constexpr size_t kTextureDisable = 6 * 4;
  constexpr size_t kPolylineColour = kNeeded + 12, kPolylinePrev = kNeeded + 22, kPolylineSemi = kNeeded + 24;
  g_sched.base = 5000;
  gpu_gp1_write(0x09000001u);  // GP0(E1h) bit 11 kept
  send({0xE1000000u | (1u << 11) | (1u << 13)});
  send({0x02000000u, 0, (128u << 16) | 128u});  // about 1,540 cycles of drawing
  send({0x5A123456u, xy(0, 0), 0xABCDEFu});  // semi-transparent shaded polyline, second colour in
  auto blob = save_blob();
  EXPECT_EQ(blob[kTextureDisable], 1 | 4 | 8);
  g_sched.base += 1000;
  gpu_reset(0);
  ASSERT_EQ(gpu_state_restore(blob.data(), 288), 1);
  EXPECT_EQ(g_gpu.texture_disable, 1u);
  EXPECT_EQ(g_gpu.rect_flip_x, 0u);
  EXPECT_EQ(g_gpu.rect_flip_y, 1u);
  EXPECT_EQ(g_gpu.polyline_semi_trans, 1u);
  EXPECT_TRUE(gpu_drawing());  // the drawing time left at the save came back with the state
  g_sched.base += 1500;
  EXPECT_TRUE(gpu_drawing());
  g_sched.base += 100;
  EXPECT_FALSE(gpu_drawing());
  g_recorded.clear();
  send({xy(4, 0), 0x50005000u});
  ASSERT_EQ(recorded("draw_shaded_line").size(), 1u);
  EXPECT_EQ(recorded("draw_shaded_line")[0].args, (std::vector<int>{0, 0, 0x123456, 4, 0, 0xABCDEF}));

  // A blob of the older form (no marker in bit 31) holds 15-bit polyline colours.
  put32(blob, kPolylineSemi, 1);
  const uint16_t red31 = 0x001F, blue1 = 0x0400;
  std::memcpy(&blob[kPolylineColour], &blue1, 2);
  std::memcpy(&blob[kPolylinePrev], &red31, 2);
  ASSERT_EQ(gpu_state_restore(blob.data(), 288), 1);
  EXPECT_EQ(g_gpu.polyline_color, 0x080000u);
  EXPECT_EQ(g_gpu.polyline_prev_c, 0x0000F8u);
  g_sched.base = 0;
}

// A flat triangle at RAM 0x4000 with a site record of this frame; `present` sets it up as the
// GP0 packet being completed.
void site_record_fixture() {
  const uint32_t pkt[4] = {0x20FF0000u, 0, 0x10, 0x00100000u};
  std::memcpy(bus_ram_base() + 0x4000, pkt, sizeof pkt);
  ASSERT_NE(ws_site_record_write(0x80004000u, 0), nullptr);
}
int current_packet_has_site_record() {
  const uint32_t pkt[4] = {0x20FF0000u, 0, 0x10, 0x00100000u};
  g_gpu.gp0_cmd_source_addr = 0x80004000u;
  g_gpu.gp0_words_needed = 4;
  std::memcpy(g_gpu.gp0_cmd_buf, pkt, sizeof pkt);
  int side = 0;
  return ws_site_record(&side);
}

TEST_F(GpuFrontEnd, RestoreBringsWidescreenAndRendererBackInStep) {
  ws_gameplay_title(2, 16, 9);
  site_record_fixture();
  send({0xE1000200u});  // dithering on
  auto blob = save_blob();
  g_recorded.clear();
  ASSERT_EQ(gpu_state_restore(blob.data(), 288), 1);
  EXPECT_EQ(current_packet_has_site_record(), 1);  // a state load keeps this frame's records
  ASSERT_FALSE(recorded("wide_set_size").empty());  // the wide surfaces follow the restored state
  EXPECT_EQ(recorded("wide_set_size").back().args[1], 43);  // 16:9 over the 256-wide reset picture
  EXPECT_EQ(recorded("set_dither").back().args[0], 1);
  EXPECT_EQ(recorded("hd_upload").back().args[0], 0);  // saved idle: the bracket is closed
  // A refused blob changes nothing, not even the widescreen layer.
  g_recorded.clear();
  EXPECT_EQ(gpu_state_restore(blob.data(), 200), 0);
  EXPECT_TRUE(recorded("wide_set_size").empty());
  // A GPU reset forgets the records.
  gpu_reset(0);
  EXPECT_EQ(current_packet_has_site_record(), 0);
}

TEST_F(GpuFrontEnd, BlobPrimitivesCountAndRefuse) {
  uint8_t buf[6];
  GpuBlobWriter w{buf, buf + sizeof buf, 0};
  EXPECT_EQ(gpu_blob_put_u32(&w, 0x11223344u), 1);
  EXPECT_EQ(gpu_blob_put_u32(&w, 5), 0);  // 2 bytes left
  EXPECT_EQ(w.size, 8u);                   // the size grows all the same
  GpuBlobWriter counting{nullptr, nullptr, 0};
  EXPECT_EQ(gpu_save_state(&counting), 1);
  EXPECT_EQ(counting.size, 288u);
  GpuBlobReader r{buf, buf + 5};
  uint32_t v = 0;
  uint16_t h = 0;
  EXPECT_EQ(gpu_blob_get_u32(&r, &v), 1);
  EXPECT_EQ(v, 0x11223344u);
  EXPECT_EQ(gpu_blob_get_u16(&r, &h), 0);
}

TEST_F(GpuFrontEnd, PassCheckpointRestoresOnceAndOnlyWhenTaken) {
  site_record_fixture();
  // Without a checkpoint a restore changes nothing.
  send({0xE1000003u});
  g_recorded.clear();
  gpu_pass_restore();
  EXPECT_EQ(g_gpu.texpage_x, 3u);
  EXPECT_TRUE(g_recorded.empty());

  send({0xE2012345u, 0xE5000000u | (5u << 11) | 7u, 0xE6000001u});
  gpu_read_status();
  g_list.item_count = 7;
  ASSERT_EQ(gpu_pass_snapshot(), 1);
  const uint64_t hash = gpu_state_hash();
  // The re-run of a render function changes state, reads the status and scans a new list.
  send({0xE1000009u, 0xE2000000u, 0xE5000000u, 0xE6000000u});
  gpu_read_status();
  g_list.item_count = 0;
  ws_reset_frame_state(1);  // and drops the packet site records
  g_recorded.clear();
  gpu_pass_restore();
  EXPECT_EQ(gpu_state_hash(), hash);
  EXPECT_EQ(g_gpu.texpage_x, 3u);
  EXPECT_EQ(g_list.item_count, 7u);
  EXPECT_EQ(current_packet_has_site_record(), 1);
  EXPECT_EQ(recorded("set_texture_window").back().args[0], 0x12345);
  EXPECT_EQ(recorded("set_draw_offset").back().args, (std::vector<int>{7, 5}));
  EXPECT_EQ(recorded("set_mask_bits").back().args, (std::vector<int>{1, 0}));
  // The checkpoint is gone: a second restore changes nothing.
  send({0xE1000001u});
  gpu_pass_restore();
  EXPECT_EQ(g_gpu.texpage_x, 1u);
  g_list.item_count = 0;
}
