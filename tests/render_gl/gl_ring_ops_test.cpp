// The renderer operations through the command ring, with a logging table in place of the direct
// one and fake context callbacks (no GL): every recorded operation reaches the table with the
// arguments it was called with and a payload of the codec's size; while the display is 24-bit an
// operation synchronises as "depth24" and runs at once; an upload over half the ring synchronises
// as "oversize_upload"; an empty upload carries only its rectangle.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "gpu/renderer.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_framegen.h"
#include "render_gl/gl_oversize.h"
#include "render_gl/gl_ring.h"
#include "render_gl/gl_ring_ops.h"
#include "render_gl/gl_present.h"
#include "render_gl/gl_threaded.h"
#include "savestate/osd.h"

namespace {

// Calls in order, and the ones made on the producer's thread (read only after a drain or a
// synchronisation, which order them after the render thread's writes).
std::vector<std::string> s_log;
std::vector<std::string> s_on_producer;
std::vector<std::string> s_size_errors;
// The ops and flags of every record the render thread ran, and the split-view width each recorded
// flat rectangle saw there.
std::vector<std::pair<uint16_t, uint16_t>> s_records;
std::vector<int> s_seen_split;
std::vector<uint32_t> s_present_masks;

template <typename... A>
void note(const char* name, A... args) {
  std::string line = name;
  ((line += " " + std::to_string(args)), ...);
  s_log.push_back(line);
  if (!gl_on_render_thread()) s_on_producer.push_back(line);
}

const RendererOps kLogging = {
    "log",
    [](uint16_t*) { note("init"); },
    [](int s) { note("set_scale", s); },
    [] { return 3; },
    [](int on) { note("texture_filter", on); },
    [] { return 1; },
    [](int a, int b) { note("draw_mode", a, b); },
    [](int a, int b) { note("mask", a, b); },
    [](uint32_t w) { note("texture_window", w); },
    [](int r, int g, int b, int raw) { note("modulation", r, g, b, raw); },
    [](int v, int a, int b, int c, int d, int e, int f) { note("vertices", v, a, b, c, d, e, f); },
    [](int v, float a, float b, float c) { note("weights", v, a, b, c); },
    [](int on) { note("dither", on); },
    [](int x, int y, int w, int h, uint16_t c) { note("fill", x, y, w, h, c); },
    [](int a, int b, int c, int d, int e, int f) { note("copy", a, b, c, d, e, f); },
    [](int a, int b, int c, int d, int e, int f, uint16_t col) { note("flat_tri", a, b, c, d, e, f, col); },
    [](int a, int b, uint32_t c0, int d, int e, uint32_t c1, int f, int g, uint32_t c2) {
      note("shaded_tri", a, b, c0, d, e, c1, f, g, c2);
    },
    [](int a, int b, int c, int d, int e, int f, int g, int h, int i, int j, int k, int l, int m, int n, int o) {
      note("tex_tri", a, b, c, d, e, f, g, h, i, j, k, l, m, n, o);
    },
    [](int a, int b, int c, int d, uint32_t e, int f, int g, int h, int i, uint32_t j, int k, int l, int m, int n,
       uint32_t o, int p, int q, int r, int s) {
      note("shaded_tex_tri", a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q, r, s);
    },
    [](int x, int y, int w, int h, uint16_t c) {
      note("flat_rect", x, y, w, h, c);
      if (gl_on_render_thread()) s_seen_split.push_back(gl_ws_split_view_width());
    },
    [](int a, int b, int c, int d, int e, int f, int g, int h, int i) { note("tex_rect", a, b, c, d, e, f, g, h, i); },
    [](int a, int b, int c, int d, int e, int f, int g, int h, int i, int j, int k) {
      note("scaled_rect", a, b, c, d, e, f, g, h, i, j, k);
    },
    [](int a, int b, int c, int d, uint32_t col) { note("flat_line", a, b, c, d, col); },
    [](int a, int b, uint32_t c0, int d, int e, uint32_t c1) { note("shaded_line", a, b, c0, d, e, c1); },
    [](uint32_t*, int, int x, int y, int w, int h) {
      note("render_display", x, y, w, h);
      return w * h;
    },
    [](uint32_t*, int, int x, int y, int w, int h) {
      note("render_display_hires", x, y, w, h);
      return w * h;
    },
    [](int x, int y, uint16_t c) { note("poke", x, y, c); },
    [](int x, int y) {
      note("vram_read", x, y);
      return uint16_t(x + y);
    },
    [](int x, int y, int w, int h, const uint16_t* p) {
      note("upload", x, y, w, h, p ? int(p[0]) : -1, p ? int(p[w * h - 1]) : -1);
    },
    [](int x, int y, int w, int h, uint16_t*) { note("transfer_out", x, y, w, h); },
    [](int a, int b, int c, int d) { note("draw_area", a, b, c, d); },
    [](int* a, int* b, int* c, int* d) { *a = *b = *c = *d = 7; },
    [](int x, int y) { note("draw_offset", x, y); },
    [](int w, int m) { note("wide_size", w, m); },
    [](int a, int x, int l, int r) {
      note("wide_params", a, x, l, r);
      return 1;
    },
    [](int k) {
      note("wide_select", k);
      return 1;
    },
    []() {
      note("wide_deselect");
      return 1;
    },
    [](int k, int y, int n, uint16_t c) { note("wide_fill_rows", k, y, n, c); },
    [](int k, int y, int n, uint16_t c, int sides) { note("wide_fill_margins", k, y, n, c, sides); },
    [](uint32_t*, int, int k, int y, int n) {
      note("render_wide_display", k, y, n);
      return n;
    },
    [](uint32_t*, int, int*, int*, int k) {
      note("wide_dump_full", k);
      return 1;
    },
    [](int v, float a, float b, float c) { note("depths", v, a, b, c); },
    [](int k, int a, int b, int c, int d, int e, int f) { note("hd_event", k, a, b, c, d, e, f); },
    nullptr,
    [](int k, int a, int b, int c, int d, int e, int f, int g, int h, int i, int j, int l) {
      note("wide_rect", k, a, b, c, d, e, f, g, h, i, j, l);
    },
};

void context(void*, int) {}

std::atomic<int> s_gate{1};
std::vector<uint32_t> s_present_payloads;

// Checks the payload size against the codec, then executes.
void checked_executor(void* user, const GlRingRecordHeader* h, const void* payload) {
  while (!s_gate.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  s_records.emplace_back(h->op, h->flags);
  if (h->op == 31) {
    s_present_payloads.push_back(h->payload);
    uint32_t mask = ~0u;
    if (h->payload >= 8) std::memcpy(&mask, static_cast<const uint8_t*>(payload) + 4, 4);
    s_present_masks.push_back(mask);
    gl_execute_record(user, h, payload);
    return;
  }
  const GlOpCodec* c = gl_op_codec(h->op);
  if (!c) {
    s_size_errors.push_back("no codec for op " + std::to_string(h->op));
  } else if (h->op != kOpUpload ? h->payload != c->payload_bytes : h->payload < c->payload_bytes) {
    s_size_errors.push_back("op " + std::to_string(h->op) + " payload " + std::to_string(h->payload));
  }
  gl_execute_record(user, h, payload);
}

int s_depth24;
int depth24() { return s_depth24; }
int s_triple[3];
void triple(int out[3]) { std::memcpy(out, s_triple, sizeof s_triple); }

class GlRingOps : public ::testing::Test {
 protected:
  void SetUp() override {
    alarm(30);
    s_log.clear();
    s_on_producer.clear();
    s_size_errors.clear();
    s_present_payloads.clear();
    s_present_masks.clear();
    s_records.clear();
    s_seen_split.clear();
    s_gate = 1;
    osd_reset();
    s_depth24 = 0;
    g_gl_test_display_24bit = depth24;
    g_gl_exec_table = &kLogging;
    g_gl_test_ws_triple = triple;
    gl_ring_ops_seed(1);
    GlRingConfig c{0x100000, 8, checked_executor, context, nullptr, nullptr};
    ASSERT_EQ(gl_ring_start(&c), 1);
    g_glb.threaded = 1;
  }
  void TearDown() override {
    gl_ring_stop();
    g_glb.threaded = 0;
    g_gl_exec_table = nullptr;
    g_gl_test_display_24bit = nullptr;
    g_gl_test_ws_triple = nullptr;
    g_glb.ready = 0;
    g_gl_backdrop_stretch = 1;
    alarm(0);
  }
  static void every_recorded_op(const RendererOps& o, const uint16_t* pixels) {
    o.set_draw_mode(1, 2);
    o.set_mask_bits(1, 0);
    o.set_texture_window(0xE2012345u);
    o.set_modulation(10, 20, 30, 1);
    o.set_pgxp_vertices(1, -65536, 2, 3, 4, 5, 6);
    o.set_perspective_weights(1, 0.5f, 1.5f, 2.5f);
    o.set_dither(1);
    o.fill(1, 2, 3, 4, 0x8421);
    o.copy(1, 2, 3, 4, 5, 6);
    o.draw_flat_triangle(-1, 2, 3, -4, 5, 6, 0x7FFF);
    o.draw_shaded_triangle(1, 2, 0xABCDEF, 3, 4, 0x123456, 5, 6, 0xFEDCBA);
    o.draw_textured_triangle(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 320, 480, 0x1F);
    o.draw_shaded_textured_triangle(1, 2, 3, 4, 0x102030, 5, 6, 7, 8, 0x405060, 9, 10, 11, 12, 0x708090, 64, 511,
                                    0x2A, 1);
    o.draw_flat_rect(1, 2, 3, 4, 0x1234);
    o.draw_textured_rect(1, 2, 3, 4, 5, 6, 16, 256, 7);
    o.draw_scaled_textured_rect(1, 2, 3, 4, 5, 6, 7, 8, 32, 300, 9);
    o.draw_flat_line(1, 2, 3, 4, 0xC0FFEE);
    o.draw_shaded_line(1, 2, 0x010203, 3, 4, 0x040506);
    o.poke(5, 6, 0x8001);
    o.upload(8, 9, 3, 2, pixels);
    o.set_draw_area(1, 2, 300, 200);
    o.set_draw_offset(-7, 8);
    o.set_pgxp_depths(1, 1.0f, 2.0f, 3.0f);
    o.hd_track_event(3, 10, 20, 30, 40, 50, 60);
  }
};

TEST_F(GlRingOps, EveryRecordedOperationReachesTheTableWithItsArguments) {
  for (const GlOpCodec* c = kGlOpCodecs; c->op; ++c)
    EXPECT_EQ(std::strlen(c->words) * 4, c->payload_bytes) << "op " << c->op;
  const uint16_t pixels[6] = {0x1111, 2, 3, 4, 5, 0x6666};
  every_recorded_op(kLogging, pixels);
  const std::vector<std::string> want = s_log;
  s_log.clear();
  s_on_producer.clear();
  every_recorded_op(*gl_recording_ops_table(), pixels);
  gl_ring_drain();
  EXPECT_TRUE(s_on_producer.empty()) << "ran on the producer: " << s_on_producer.front();
  EXPECT_EQ(s_log, want);
  EXPECT_TRUE(s_size_errors.empty()) << s_size_errors.front();
  GlRingStats st;
  gl_ring_get_stats(&st);
  EXPECT_EQ(st.records, want.size());
  EXPECT_EQ(st.syncs, 0u);
}

TEST_F(GlRingOps, ReadsSynchroniseAndA24BitDisplayRunsEverythingDirectly) {
  const RendererOps& o = *gl_recording_ops_table();
  o.fill(1, 2, 3, 4, 5);
  EXPECT_EQ(o.vram_read(3, 4), 7);
  // The read came after the recorded fill.
  EXPECT_EQ(s_log, (std::vector<std::string>{"fill 1 2 3 4 5", "vram_read 3 4"}));
  GlSyncHistoryEntry h[2];
  ASSERT_EQ(gl_ring_sync_history(h, 2), 1);
  EXPECT_STREQ(h[0].reason, "vram_read");
  gl_ring_release();
  s_depth24 = 1;
  s_log.clear();
  // Each call (the frame end releases the context between them) synchronises and runs at once.
  o.draw_flat_rect(1, 1, 2, 2, 3);
  gl_ring_release();
  o.set_draw_mode(1, 3);
  EXPECT_EQ(s_log, (std::vector<std::string>{"flat_rect 1 1 2 2 3", "draw_mode 1 3"})) << "runs at once";
  ASSERT_EQ(gl_ring_sync_history(h, 2), 2);
  EXPECT_STREQ(h[0].reason, "depth24");
  EXPECT_STREQ(h[1].reason, "depth24");
  GlRingStats st;
  gl_ring_get_stats(&st);
  EXPECT_EQ(st.records, 1u) << "only the first fill was recorded";
  EXPECT_EQ(st.syncs, 3u);
  gl_ring_release();
}

// A polygon's vertex capture is one 84-byte record while frame generation is on; with it off
// nothing happens, and while the display is 24-bit it synchronises as "depth24" and records nothing.
TEST_F(GlRingOps, VertexCapturesAreRecordedOnlyWhileFrameGenerationIsOnAndTheDisplayIs16Bit) {
  const int32_t ids[3] = {11, 12, 13}, coords[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9}, extra[3] = {-1, -2, -3};
  const int32_t x[3] = {10, 20, 30}, y[3] = {40, 50, 60};
  auto captures = [] {
    int n = 0;
    for (const auto& r : s_records) n += r.first == kOpVertexCapture;
    return n;
  };
  gl_capture_vertices(ids, coords, extra, x, y);  // frame generation is off
  g_gl_fg.enabled = 1;
  s_depth24 = 1;
  gl_capture_vertices(ids, coords, extra, x, y);
  GlSyncHistoryEntry h[2];
  ASSERT_EQ(gl_ring_sync_history(h, 2), 1);
  EXPECT_STREQ(h[0].reason, "depth24");
  gl_ring_release();
  // Held back until frame generation is off again, so the executor does not capture it.
  s_gate = 0;
  s_depth24 = 0;
  gl_capture_vertices(ids, coords, extra, x, y);
  g_gl_fg.enabled = 0;
  s_gate = 1;
  gl_ring_drain();
  EXPECT_EQ(captures(), 1);
  GlRingStats st;
  gl_ring_get_stats(&st);
  EXPECT_EQ(st.records, 1u);
  EXPECT_EQ(st.syncs, 1u) << "the 16-bit capture records without a synchronisation";
  EXPECT_EQ(gl_ring_sync_history(h, 2), 1);
}

TEST_F(GlRingOps, UploadsOverHalfTheRingRunDirectlyAndEmptyOnesCarryTheRectangle) {
  const RendererOps& o = *gl_recording_ops_table();
  std::vector<uint16_t> big(400 * 700, 0x4321);
  o.upload(0, 0, 0, 5, nullptr);
  o.upload(0, 0, 400, 700, big.data());
  EXPECT_EQ(s_log, (std::vector<std::string>{"upload 0 0 0 5 -1 -1", "upload 0 0 400 700 17185 17185"}));
  GlSyncHistoryEntry h[1];
  ASSERT_EQ(gl_ring_sync_history(h, 1), 1);
  EXPECT_STREQ(h[0].reason, "oversize_upload");
  EXPECT_TRUE(s_size_errors.empty()) << s_size_errors.front();
  gl_ring_release();
}

TEST_F(GlRingOps, PresentsAreEightyByteRecordsAndAlternateWhileTheRenderThreadIsBehind) {
  // The render thread waits on its first record while six frames are recorded behind it.
  s_gate = 0;
  const uint64_t stale = gl_presents_stale();
  for (int f = 0; f < 6; ++f) {
    gl_present_area(0, 0, 320, 240, 0, 0);
    gl_ring_frame_end();
  }
  s_gate = 1;
  gl_ring_drain();
  ASSERT_EQ(s_present_payloads.size(), 6u);
  for (uint32_t bytes : s_present_payloads) EXPECT_EQ(bytes, 80u) << "no canvas: the header alone";
  for (uint32_t mask : s_present_masks) EXPECT_EQ(mask, 0u);
  // Five, four, ... frames behind: skipped, shown, skipped, shown, then shown while caught up.
  EXPECT_EQ(gl_presents_stale() - stale, 2u);
}

// Op 33 carries the widescreen triple ahead of a record, only while a native-wide width is set
// and only when the triple changed since the last one sent; the draw that follows sees it on the
// render thread, and draw records carry the classification flags.
TEST_F(GlRingOps, TheWidescreenTripleIsSentOnlyWhenItChangedWhileAWideWidthIsSet) {
  using Ops = std::vector<std::pair<uint16_t, uint16_t>>;
  struct Case {
    const char* name;
    int wide_width;
    int stretch;
    std::vector<std::array<int, 3>> triples;  // one flat rectangle under each
    Ops want;                                 // (op, flags) of every record
    std::vector<int> seen_split;  // on the render thread; without any op 33 yet, the copies are 0
  };
  const Case cases[] = {
      {"no wide width", 0, 1, {{1, 320, 0}, {0, 160, 1}}, {{13, 0}, {13, 0}}, {0, 0}},
      {"unchanged triple", 640, 1, {{1, 320, 0}, {1, 320, 0}}, {{33, 0}, {22, 0}, {13, 1}, {13, 1}}, {320, 320}},
      {"changed triple", 640, 1, {{1, 320, 0}, {0, 160, 1}},
       {{33, 0}, {22, 0}, {13, 1}, {33, 0}, {13, 1}}, {320, 160}},
      {"stretching off: no draw flags", 640, 0, {{0, 200, 0}}, {{33, 0}, {22, 0}, {13, 0}}, {200}},
  };
  const RendererOps& o = *gl_recording_ops_table();
  g_glb.ready = 1;
  for (const Case& c : cases) {
    gl_ring_ops_seed(1);
    s_records.clear();
    s_seen_split.clear();
    g_gl_backdrop_stretch = c.stretch;
    s_triple[0] = c.triples[0][0], s_triple[1] = c.triples[0][1], s_triple[2] = c.triples[0][2];
    if (c.wide_width) o.wide_set_size(c.wide_width, 32);
    EXPECT_EQ(gl_ring_wide_width(), c.wide_width) << c.name;
    for (size_t k = 0; k < c.triples.size(); ++k) {
      std::memcpy(s_triple, c.triples[k].data(), sizeof s_triple);
      o.draw_flat_rect(int(k), 0, 4, 4, 0x1F);
    }
    gl_ring_drain();
    EXPECT_EQ(s_records, c.want) << c.name;
    EXPECT_EQ(s_seen_split, c.seen_split) << c.name;
  }
  // A width below 1 empties the mirror: no triple goes out any more.
  o.wide_set_size(0, 0);
  EXPECT_EQ(gl_ring_wide_width(), 0);
  gl_ring_drain();
  s_records.clear();
  s_triple[1] = 999;
  o.set_draw_mode(0, 1);
  gl_ring_drain();
  EXPECT_EQ(s_records, (Ops{{1, 0}}));
}

// The native-wide slots record ops 22..27 and 42 with their words in order; the reads synchronise
// under their own reasons; the producer's mirror predicts that a fifth key gets no surface.
TEST_F(GlRingOps, NativeWideSlotsRecordInOrderAndTheMirrorPredictsTheSlots) {
  const RendererOps& o = *gl_recording_ops_table();
  g_glb.ready = 1;
  o.wide_set_size(432, 56);
  o.wide_set_params(1, -8, 4, 6);
  EXPECT_EQ(o.wide_select(0), 1);
  o.wide_fill_rows(320, 500, 50, 0x8001);
  o.wide_fill_margins(640, 1, 2, 0x7C00, 3);
  EXPECT_EQ(o.wide_select(100), 1);
  EXPECT_EQ(o.wide_select(200), 0) << "four keys taken";
  EXPECT_EQ(o.wide_select(320), 1);
  EXPECT_EQ(o.wide_deselect(), 1);
  o.draw_wide_rect(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 1, -1);
  uint32_t px[4];
  EXPECT_EQ(o.render_wide_display(px, 16, 320, 10, 3), 3);
  gl_ring_release();
  int w = 0, h = 0;
  EXPECT_EQ(o.wide_dump_full(px, 4, &w, &h, 0), 1);
  EXPECT_EQ(s_log, (std::vector<std::string>{"wide_size 432 56", "wide_params 1 -8 4 6", "wide_select 0",
                                             "wide_fill_rows 320 500 50 32769", "wide_fill_margins 640 1 2 31744 3",
                                             "wide_select 100", "wide_select 200", "wide_select 320",
                                             "wide_deselect", "wide_rect 0 1 2 3 4 5 6 7 8 9 1 -1",
                                             "render_wide_display 320 10 3", "wide_dump_full 0"}));
  GlSyncHistoryEntry hist[2];
  ASSERT_EQ(gl_ring_sync_history(hist, 2), 2);
  EXPECT_STREQ(hist[0].reason, "wide_dump_full") << "newest first";
  EXPECT_STREQ(hist[1].reason, "render_wide_display");
  EXPECT_TRUE(s_size_errors.empty()) << s_size_errors.front();
  gl_ring_release();
}

// Records that have no direct form run as nothing: op 34 (a peek through a producer pointer is
// never recorded: it would write into memory the caller may have freed), op 35, ops beyond 42.
TEST_F(GlRingOps, RecordsWithoutADirectFormRunAsNothing) {
  uint16_t target[4] = {0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA};
  for (const uint16_t op : {uint16_t(34), uint16_t(35), uint16_t(43), uint16_t(0xFFFF)}) {
    auto* p = static_cast<uint32_t*>(gl_ring_reserve(op, 0, 24));
    ASSERT_NE(p, nullptr) << op;
    const int32_t rect[4] = {0, 0, 2, 2};
    std::memcpy(p, rect, sizeof rect);
    const uint64_t address = reinterpret_cast<uintptr_t>(target);
    std::memcpy(p + 4, &address, 8);
    gl_ring_commit();
  }
  gl_ring_drain();
  EXPECT_EQ(s_records.size(), 4u);
  EXPECT_TRUE(s_log.empty()) << s_log.front();
  for (uint16_t px : target) EXPECT_EQ(px, 0xAAAA);
}

// Threaded, a projected oversize polygon returns once its 216-byte op 28 is in the ring; the
// render thread runs it there (nothing is drawn without a ready back end).
TEST_F(GlRingOps, AProjectedOversizePolygonIsOneRecord) {
  const double v[24] = {-200, 20, 2, 0, 0, 1, 1, 1, 200, 20, 2, 90, 0, 1, 1, 1, 200, 200, 2, 0, 90, 1, 1, 1};
  const uint64_t drawn = gl_projected_triangles();
  projected_oversize(v, 0x1F, 64, 480, 0, -1, 1);
  gl_ring_drain();
  ASSERT_EQ(s_records.size(), 1u);
  EXPECT_EQ(s_records[0].first, kOpProjectedOversize);
  EXPECT_TRUE(s_size_errors.empty()) << s_size_errors.front();
  EXPECT_EQ(gl_projected_triangles(), drawn);
  EXPECT_TRUE(s_log.empty()) << s_log.front();
}

}  // namespace
