// Display-list scan and the table check during DMA: a guest program of our own sends an ordering
// table through the real bus and DMA controller; hand-built lists in guest RAM cover the edges.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "clock/dma.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/guest_runner.h"
#include "gpu/display_list.h"
#include "gpu/gpu.h"
#include "gpu/gpu_introspect.h"
#include "gpu/gpu_state.h"
#include "gpu/ws_place.h"
#include "gpu/ws_services.h"
#include "ws_fixture.h"

namespace {

uint32_t xy(int x, int y) { return (static_cast<uint32_t>(y & 0x7FF) << 16) | static_cast<uint32_t>(x & 0x7FF); }

// A title with automatic UI on an X-squashed picture of 320 x 240.
void hud_title() {
  ws_layer_off();
  ws_set_auto_ui_squash(1);
  ws_gameplay_title(1, 16, 9);  // squash 3:4, every frame widened
  gpu_gp1_write(0x08000001u);   // 320 wide
  gpu_gp1_write(gp1_width(320));
}

TEST(DisplayListGuest, HudQuadsOfTheFrontSlotAndTheirPanelAreSelected) {
  hud_title();
  CpuContext ctx{};
  GuestRun run;
  std::string error;
  ASSERT_TRUE(guest_run_exe_with_gpu(&ctx, "gpu_hud_list.exe", &run, &error)) << error;
  EXPECT_EQ(ctx.gpr[2], 0x600Du);
  EXPECT_EQ(guest_mailbox(0) & (1u << 24), 0u);  // the walk finished

  EXPECT_EQ(g_list.node_count, 10u);  // four slots and six packets
  EXPECT_EQ(g_list.ot_rank, 3);
  EXPECT_EQ(g_list.rejected.too_big, 1u);  // the backdrop spans the picture
  EXPECT_EQ(g_list.rejected.backing_panels, 1u);
  EXPECT_EQ(g_list.rejected.rank, 1u);  // the triangle of the 3D layer
  ASSERT_EQ(g_list.item_count, 4u);
  const UiGroupItem& panel = g_list.items[0];
  EXPECT_EQ(panel.rank, 2);
  EXPECT_EQ(panel.x, 10);
  EXPECT_EQ(panel.w, 70);
  // The panel and the two bottom-left quads form one group anchored left and at its bottom; the
  // top-right quad stands alone, anchored right and at its top.
  for (int i : {0, 2, 3}) {
    EXPECT_EQ(g_list.items[i].root, 0) << i;
    EXPECT_EQ(g_list.items[i].anchor, 0) << i;
    EXPECT_EQ(g_list.items[i].v_anchor, 224) << i;
  }
  EXPECT_EQ(g_list.items[1].x, 260);
  EXPECT_EQ(g_list.items[1].root, 1);
  EXPECT_EQ(g_list.items[1].anchor, 320);
  EXPECT_EQ(g_list.items[1].v_anchor, 10);
  // The DMA delivered the list the scan saw: nothing was thrown away.
  EXPECT_EQ(g_list.stale, 0u);
  ws_layer_off();
}

// The HUD of the guest's list squashed by its groups (3:4): the bottom-left group toward the left
// edge, the top-right quad toward the right edge; the full-screen backdrop is left as it is.
TEST(DisplayListGuest, HudQuadsAreSquashedTowardTheirGroupsAnchor) {
  constexpr uint16_t kGreen = 0x03E0, kWhite = 0x7FFF;
  auto row = [](uint32_t y, uint16_t colour) {
    std::vector<int> xs;
    for (uint32_t x = 0; x < 320; ++x)
      if ((gpu_peek_vram_pixel(x, y) & 0x7FFF) == colour) xs.push_back(static_cast<int>(x));
    return xs.empty() ? std::pair<int, int>{-1, -1} : std::pair<int, int>{xs.front(), xs.back()};
  };
  CpuContext ctx{};
  GuestRun run;
  std::string error;
  ws_layer_off();
  ASSERT_TRUE(guest_run_exe_with_gpu(&ctx, "gpu_hud_list.exe", &run, &error)) << error;
  EXPECT_EQ(row(208, kGreen), (std::pair<int, int>{20, 69})) << "widescreen off";
  EXPECT_EQ(row(18, kWhite), (std::pair<int, int>{260, 299}));

  hud_title();
  ASSERT_TRUE(guest_run_exe_with_gpu(&ctx, "gpu_hud_list.exe", &run, &error)) << error;
  // 20 -> (3 x 20 + 2) / 4 = 15 and 70 -> 53; 260 -> 320 + (3 x -60 - 2) / 4 = 275, 300 -> 305.
  EXPECT_EQ(row(208, kGreen), (std::pair<int, int>{15, 52}));
  EXPECT_EQ(row(18, kWhite), (std::pair<int, int>{275, 304}));
  EXPECT_EQ(gpu_peek_vram_pixel(0, 100) & 0x7FFF, gpu_peek_vram_pixel(319, 100) & 0x7FFF) << "backdrop";
  ws_layer_off();
}

// After the guest's list: the record of the current packet while its words are the prescan's,
// and an empty list once they changed; the debug view of the list cut to any buffer.
TEST(DisplayListGuest, ChangedPacketEmptiesTheListAndTheJsonIsAlwaysClosed) {
  hud_title();
  CpuContext ctx{};
  GuestRun run;
  std::string error;
  ASSERT_TRUE(guest_run_exe_with_gpu(&ctx, "gpu_hud_list.exe", &run, &error)) << error;
  ASSERT_EQ(g_list.item_count, 4u);

  std::vector<char> big(8192);
  const int full = ws_auto_ui_json(big.data(), big.size());
  const std::string text(big.data());
  EXPECT_EQ(static_cast<size_t>(full), text.size());
  EXPECT_NE(text.find("\"n\":4,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"key\":"), std::string::npos);
  EXPECT_EQ(text.back(), ']');
  for (size_t size = 1; size <= static_cast<size_t>(full) + 2; ++size) {
    std::vector<char> buf(size + 8, '#');
    const int n = ws_auto_ui_json(buf.data(), size);
    ASSERT_LT(static_cast<size_t>(n), size) << size;
    ASSERT_EQ(buf[static_cast<size_t>(n)], '\0') << size;
    ASSERT_EQ(buf[size], '#') << "written past the buffer at size " << size;
    if (n == 0) continue;
    int depth = 0;
    for (int i = 0; i < n; ++i) depth += buf[i] == '[' || buf[i] == '{' ? 1 : (buf[i] == ']' || buf[i] == '}' ? -1 : 0);
    EXPECT_EQ(depth, 0) << "unbalanced at size " << size << ": " << buf.data();
  }

  // The top-right quad's packet, as the DMA delivers it.
  const UiGroupItem& quad = g_list.items[1];
  g_gpu.gp0_cmd_source_addr = 0x80000000u | quad.src;
  g_gpu.gp0_words_needed = static_cast<uint32_t>(quad.words);
  for (int i = 0; i < quad.words; ++i) g_gpu.gp0_cmd_buf[i] = bus_read32(0x80000000u | (quad.src + 4u * static_cast<uint32_t>(i)));
  EXPECT_EQ(ws_ui_group_record(), &quad);
  g_gpu.gp0_cmd_buf[2] ^= 1;  // its words changed since the prescan
  EXPECT_EQ(ws_ui_group_record(), nullptr);
  EXPECT_EQ(g_list.item_count, 0u);
  EXPECT_EQ(g_list.stale, 1u);
  EXPECT_EQ(g_list.ot_rank, 0xFFFF);
  ws_layer_off();
}

// Hand-built lists in guest RAM.
class DisplayList : public ::testing::Test {
 public:
  void SetUp() override {
    guest_machine_reset(&ctx_);
    gpu_reset(1);
    hud_title();
    std::fill(std::begin(g_list.stale_why), std::end(g_list.stale_why), 0);
    g_list.stale = 0;
  }
  void TearDown() override { ws_layer_off(); }
  // Writes a node at `at` (RAM offset) holding `words`, linked to `next`.
  static void node(uint32_t at, uint32_t next, std::initializer_list<uint32_t> words) {
    std::vector<uint32_t> w{(static_cast<uint32_t>(words.size()) << 24) | (next & 0xFFFFFF)};
    w.insert(w.end(), words);
    guest_poke_words(0x80000000u | at, w.data(), static_cast<uint32_t>(w.size()));
  }
  CpuContext ctx_{};
};

constexpr uint32_t kEnd = 0xFFFFFF;

TEST_F(DisplayList, EmptyNodeHashAndPacketsBeforeTheFirstSlot) {
  node(0x10000, kEnd, {});
  gpu_scan_display_list(0x10000);
  ASSERT_EQ(g_list.node_count, 1u);
  EXPECT_EQ(g_list.nodes[0].hash, 0x44BD2BD473CCF799ull);
  EXPECT_EQ(g_list.nodes[0].offset, 0x10000u);

  // Draw packets that all come before the first empty node are unranked.
  node(0x10000, 0x10100, {0x28000000u, xy(0, 0), xy(10, 0), xy(0, 10), xy(10, 10)});
  node(0x10100, kEnd, {});
  gpu_scan_display_list(0x10000);
  EXPECT_EQ(g_list.item_count, 0u);
  EXPECT_EQ(g_list.ot_rank, 0xFFFF);
}

TEST_F(DisplayList, WalkOfANodeStopsAtAPacketRunningPastIt) {
  // Node 1 claims 4 words, its quad needs 5: the walk of that node stops; node 2 is walked.
  node(0x10000, 0x10100, {});
  node(0x10100, 0x10200, {0x28000000u, xy(0, 0), xy(10, 0), xy(0, 10)});
  node(0x10200, kEnd, {0x28000000u, xy(20, 20), xy(30, 20), xy(20, 30), xy(30, 30)});
  gpu_scan_display_list(0x10000);
  ASSERT_EQ(g_list.item_count, 1u);
  EXPECT_EQ(g_list.items[0].x, 20);
  EXPECT_EQ(g_list.node_count, 3u);
}

TEST_F(DisplayList, RejectsRectanglesSpanningThePictureAndDegenerateOnes) {
  node(0x10000, 0x10100, {});
  node(0x10100, kEnd, {0x60000000u, xy(0, 100), (16u << 16) | 320u,  // 320 wide on a 320-wide picture
                       0x60000000u, xy(0, 100), (16u << 16) | 0u,    // zero width
                       0xE1000000u});                                // neither polygon nor rectangle
  gpu_scan_display_list(0x10000);
  EXPECT_EQ(g_list.rejected.too_big, 1u);
  EXPECT_EQ(g_list.rejected.degenerate, 1u);
  EXPECT_EQ(g_list.rejected.opcode, 1u);
  EXPECT_EQ(g_list.item_count, 0u);
}

TEST_F(DisplayList, GateLeavesTablesEmptyWithoutSquashOrAutomaticUi) {
  node(0x10000, 0x10100, {});
  node(0x10100, kEnd, {0x28000000u, xy(0, 0), xy(10, 0), xy(0, 10), xy(10, 10)});
  // Aspect 16:9 squashes 3:4, 4:3 not at all.
  struct Case { int auto_ui, a, b; uint32_t items; } cases[] = {{1, 16, 9, 1}, {0, 16, 9, 0}, {1, 4, 3, 0}};
  for (const auto& c : cases) {
    ws_set_auto_ui_squash(c.auto_ui);
    ws_set_mode(c.a, c.b, 0, 0, 1);
    gpu_scan_display_list(0x10000);
    EXPECT_EQ(g_list.item_count, c.items) << c.auto_ui << " " << c.a;
  }
}

TEST_F(DisplayList, CyclicListEmptiesTheTables) {
  node(0x10000, 0x10100, {});
  node(0x10100, 0x10000, {0x28000000u, xy(0, 0), xy(10, 0), xy(0, 10), xy(10, 10)});
  gpu_scan_display_list(0x10000);
  EXPECT_GT(g_list.rejected.cap, 2048u);  // the full item table, then the node table
  EXPECT_EQ(g_list.item_count, 0u);
  EXPECT_EQ(g_list.node_count, 0u);
}

TEST_F(DisplayList, SplitViewFlagsAGroupStraddlingTheMiddleForRepeat) {
  ws_set_split_view(1, 0);
  ws_set_view_ages(1, 1);
  node(0x10000, 0x10100, {});
  node(0x10100, kEnd, {0xE3000000u, 0xE4000000u | (239u << 10) | 319u,  // full-width draw area
                       0x28000000u, xy(150, 100), xy(170, 100), xy(150, 110), xy(170, 110),
                       0x28000000u, xy(10, 100), xy(30, 100), xy(10, 110), xy(30, 110)});
  gpu_scan_display_list(0x10000);
  ASSERT_EQ(g_list.item_count, 2u);
  EXPECT_EQ(g_list.items[0].repeat, 1);
  EXPECT_EQ(g_list.items[0].anchor, 160);
  EXPECT_EQ(g_list.items[1].repeat, 0);
  // The right half not drawn for 9 frames: no repeat.
  ws_set_view_ages(1, 9);
  gpu_scan_display_list(0x10000);
  EXPECT_EQ(g_list.items[0].repeat, 0);
}

// The checks as the DMA walk makes them, node by node.
TEST_F(DisplayList, ChangedDataWordDiscardsBothTables) {
  node(0x10000, 0x10100, {});
  node(0x10100, kEnd, {0x28000000u, xy(0, 0), xy(10, 0), xy(0, 10), xy(10, 10)});
  gpu_scan_display_list(0x10000);
  ASSERT_EQ(g_list.item_count, 1u);
  // Unchanged: both checks pass.
  uint32_t header = bus_read32(0x10100);
  EXPECT_EQ(gpu_list_cache_check_addr(0x10100, header), 1);
  gpu_list_cache_check_block(0x10100, 5);
  EXPECT_EQ(g_list.stale, 0u);
  // One data word changed after the scan.
  const uint32_t moved = xy(11, 10);
  guest_poke_words(0x80010100u + 20, &moved, 1);
  gpu_list_cache_check_block(0x10100, 5);
  EXPECT_EQ(g_list.stale_why[5], 1u);
  EXPECT_EQ(g_list.stale_addr, 0x10100u);
  EXPECT_EQ(g_list.item_count, 0u);
  EXPECT_EQ(g_list.node_count, 0u);
  // With the tables empty nothing more is checked or discarded.
  EXPECT_EQ(gpu_list_cache_check_addr(0x20000, 0), 0);
  EXPECT_EQ(g_list.stale, 1u);
}

TEST_F(DisplayList, HeaderCountAndUnknownNodeDiscardWithTheirReasons) {
  struct Case { uint32_t addr, header, count; int reason; } cases[] = {
      {0x30000, 0, 0, 2},   // no such node
      {0x10100, 0, 0, 3},   // header differs
      {0x10100, 0, 4, 4},   // word count differs (block check)
  };
  for (const auto& c : cases) {
    node(0x10000, 0x10100, {});
    node(0x10100, kEnd, {0x28000000u, xy(0, 0), xy(10, 0), xy(0, 10), xy(10, 10)});
    gpu_scan_display_list(0x10000);
    ASSERT_EQ(g_list.item_count, 1u);
    if (c.reason == 4) {
      gpu_list_cache_check_block(c.addr, c.count);
    } else {
      EXPECT_EQ(gpu_list_cache_check_addr(c.addr, c.header), -1);
    }
    EXPECT_EQ(g_list.stale_why[c.reason], 1u) << c.reason;
    EXPECT_EQ(g_list.item_count, 0u);
  }
}

TEST_F(DisplayList, SpriteRecordsOfTheVertexBufferWindowKeepTheirWholeX) {
  // A packet at 0x12000 whose record carries the game's sprite marker 24 bytes in.
  const uint32_t marker = 0x80000000u | 0x58364247u;
  guest_poke_words(0x80012000u + 24, &marker, 1);
  g_gpu.gp0_cmd_source_addr = 0x12000;
  int x = 0, y = 0;
  ws_vertex_site_offset(0x0010F000u, &x, &y);  // no window recorded: x from bits 0-10
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 16);
  g_gpu_ws.vb_window_base = 0x80012000u;
  g_gpu_ws.vb_window_size = 0x100;
  ws_vertex_site_offset(0x0010F000u, &x, &y);
  EXPECT_EQ(x, static_cast<int16_t>(0xF000));
  g_gpu.gp0_cmd_source_addr = 0x12100;  // outside the window
  ws_vertex_site_offset(0x0010F000u, &x, &y);
  EXPECT_EQ(x, 0);
}

TEST(DisplayListSequence, TransferStartAndThreeEmptyNodes) {
  gpu_write_seq_reset_on_transfer();
  EXPECT_EQ(gpu_write_seq_get(), 0xFFFFu);
  for (int i = 0; i < 3; ++i) gpu_write_seq_advance(0x10000 + 4u * i, 0);
  gpu_write_seq_advance(0x20000, 5);  // a node with words leaves it
  EXPECT_EQ(gpu_write_seq_get(), 2u);
  gpu_write_seq_reset_on_dma();
  EXPECT_EQ(gpu_write_seq_get(), 0xFFFFu);
}

}  // namespace
