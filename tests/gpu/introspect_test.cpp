// GPU introspection (logs, quad capture, primitive trace and its CSV, the state dump) and the XR
// bridge without a runtime.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>

#include "debug/server.h"
#include "gpu/gpu_introspect.h"
#include "gpu/xr_bridge.h"
#include "gpu_fixture.h"
#include "support/test_support.h"

namespace {

// Calls the dispatcher directly and then picks up the reply it left, so a command can be tested
// without a socket client.
std::string dispatch(const std::string& line) {
  debug_dispatch_line(line.c_str());
  return debug_last_reply();
}

// Runs first in this program: no primitive has been traced yet.
TEST_F(GpuFrontEnd, PrimitiveTraceNeedsTheDebugServerAndItsCsvFolder) {
  corvael_test::TempDir dir;
  const std::string early = dir.file("early.csv");
  send({0x20FFFFFFu, xy(0, 0), xy(10, 0), xy(0, 10)});
  EXPECT_EQ(gpu_prim_trace_count(), 0u);  // no ring without its reader
  EXPECT_EQ(gpu_write_prim_trace_csv(0, 100, early.c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(early));

  // The census file name in the command below is resolved inside this folder, so the folder is set
  // before commands are dispatched.
  debug_set_output_dir(dir.path().c_str());
  debug_server_start(corvael_test::free_loopback_port());
  ASSERT_TRUE(debug_server_started());
  // The frame number is set before the primitive is sent, because the trace stores it with the
  // entry and the census filters on it.
  gpu_set_frame_number(7);
  send({0x20FFFFFFu, xy(-3, 4), xy(10, 0), xy(0, 10)});
  gpu_set_frame_number(8);
  send({0x60FFFFFFu, xy(5, 6), (2u << 16) | 2u});
  EXPECT_EQ(gpu_prim_trace_count(), 2u);

  // Both ends of the frame range are inclusive: 7 to 7 picks the triangle and leaves out the
  // rectangle traced in frame 8. In the row, xmin and xmax come from the vertices -3, 10 and 0.
  const std::string reply = dispatch(R"({"id":3,"cmd":"ws_census","start":7,"end":7,"out":"census.csv"})");
  EXPECT_NE(reply.find("\"rows\":1"), std::string::npos) << reply;
  EXPECT_EQ(corvael_test::read_text(dir.file("census.csv")),
            "frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged\n"
            "7,0x1F801810,0,0,-3,4,-3,10,0,0x20,0\n");
  // Paths out of the folder are refused with a reply naming them; nothing is written.
  for (const char* bad : {"../escape.csv", "/tmp/corvael_census_escape.csv", "sub/dir.csv", ".."}) {
    const std::string r = dispatch(std::string(R"({"id":4,"cmd":"ws_census","start":0,"end":9,"out":")") + bad + "\"}");
    EXPECT_NE(r.find("\"ok\":false"), std::string::npos) << r;
    EXPECT_NE(r.find(bad), std::string::npos) << r;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/../escape.csv"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/corvael_census_escape.csv"));
  // Switching the trace off keeps what it holds: the triangle sent next leaves the count at 2.
  EXPECT_NE(dispatch(R"({"id":5,"cmd":"ws_census","action":"off"})").find("\"on\":0"), std::string::npos);
  send({0x20FFFFFFu, xy(0, 0), xy(10, 0), xy(0, 10)});
  EXPECT_EQ(gpu_prim_trace_count(), 2u);
  // Undoes the "off" above, since the switch is global and outlives this test.
  gpu_set_prim_trace(1);
  debug_server_stop();
  debug_set_output_dir(nullptr);
}

TEST_F(GpuFrontEnd, PeekOutsideVramDoesNotAskTheRenderer) {
  // The counter is global, so it starts from zero here and not from whatever earlier reads left in
  // it.
  g_recorded_vram_reads = 0;
  EXPECT_EQ(gpu_peek_vram_pixel(1024, 0), 0);
  EXPECT_EQ(gpu_peek_vram_pixel(0, 512), 0);
  EXPECT_EQ(g_recorded_vram_reads, 0);
  get_vram_shadow()[5 * 1024 + 6] = 0x1234;
  EXPECT_EQ(gpu_peek_vram_pixel(6, 5), 0x1234);
  EXPECT_EQ(g_recorded_vram_reads, 1);
}

TEST_F(GpuFrontEnd, ReadbackLogKeepsTheNewest256OldestFirst) {
  for (int i = 0; i < 300; ++i) {
    // Two pixels by one line make one 32-bit word, so the single read below completes the
    // transfer. The column carries the loop index and identifies the entry later.
    send({0xC0000000u, static_cast<uint32_t>(i), (1u << 16) | 2u});
    gpu_read_data();
  }
  // Only a lower bound, as the total may include transfers from tests that ran earlier in the
  // program.
  EXPECT_GE(gpu_readback_log_total(), 300u);
  EXPECT_EQ(gpu_readback_log_count(), 256);
  int x = -1, w = 0, reads = 0;
  // 300 transfers less the 256 kept drops columns 0 to 43, so index 0 is column 44 and index 255
  // is column 299. Null is passed for the fields that aren't wanted.
  ASSERT_EQ(gpu_readback_log_get(0, &x, nullptr, &w, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &reads), 1);
  EXPECT_EQ(x, 44);  // the 45th of the 300
  EXPECT_EQ(w, 2);
  EXPECT_EQ(reads, 1);
  ASSERT_EQ(gpu_readback_log_get(255, &x, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr), 1);
  EXPECT_EQ(x, 299);
  EXPECT_EQ(gpu_readback_log_get(256, &x, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr), 0);
}

TEST_F(GpuFrontEnd, UploadLogRecordsTheFirstDataWords) {
  // The log can already hold uploads from earlier tests, so the new entry is looked up at the old
  // count and not at 0.
  const int before = gpu_upload_log_count();
  // Six pixels at two a word take three data words, which completes the upload.
  send({0xA0000000u, xy(3, 4), (1u << 16) | 6u, 0x11112222u, 0x33334444u, 0x55556666u});
  if (before >= 128) GTEST_SKIP() << "log full";
  ASSERT_EQ(gpu_upload_log_count(), before + 1);
  int x, y, w, h, fw0, fw1, words;
  ASSERT_EQ(gpu_upload_log_get(before, &x, &y, &w, &h, &fw0, &fw1, &words), 1);
  EXPECT_EQ(x, 3);
  EXPECT_EQ(y, 4);
  EXPECT_EQ(w, 6);
  EXPECT_EQ(static_cast<uint32_t>(fw1), 0x33334444u);
  EXPECT_EQ(words, 3);
  EXPECT_EQ(gpu_upload_log_get(-1, &x, &y, &w, &h, &fw0, &fw1, &words), 0);
}

TEST_F(GpuFrontEnd, QuadCaptureKeeps32) {
  gpu_capture_quads_start();
  // The low bits of the command word are the first vertex's colour, so quad i carries colour i and
  // starts at column i. The last one kept, i = 31, must then span 31 to 39.
  for (int i = 0; i < 40; ++i)
    send({0x38000000u | static_cast<uint32_t>(i), xy(i, 0), 0x123456u, xy(i + 8, 0), 0x0000FFu, xy(i, 8), 0xFF0000u,
          xy(i + 8, 8)});
  CapturedQuad* q = nullptr;
  ASSERT_EQ(gpu_capture_quads_take(&q), 32);
  EXPECT_EQ(q[31].x[0], 31);
  EXPECT_EQ(q[31].x[1], 39);
  EXPECT_EQ(q[31].colour[0], 31u);
  EXPECT_EQ(q[31].colour[1], 0x123456u);
  // Disarmed: later quads are not recorded.
  send({0x38000000u, xy(0, 0), 0, xy(8, 0), 0, xy(0, 8), 0, xy(8, 8)});
  // Arming again starts from an empty list, and the quad sent while disarmed must not turn up in
  // it.
  gpu_capture_quads_start();
  EXPECT_EQ(gpu_capture_quads_take(&q), 0);
}

TEST_F(GpuFrontEnd, StateDumpCutsAtTheBuffer) {
  char small[16];
  // Filling the buffer first means a missing terminator would show up as trailing x characters.
  // The expected text is 15 characters, which leaves the 16th byte for the terminator.
  std::memset(small, 'x', sizeof small);
  gpu_state_dump(small, sizeof small);
  EXPECT_STREQ(small, " texpage_x 0 te");
  // The offsets are 11-bit signed fields: 0x7FF is -1, which the dump prints sign-extended to 32
  // bits as ffffffff.
  send({0xE5000000u | (2047u << 11) | 0x7FFu});  // draw offset -1, -1
  char big[4096];
  gpu_state_dump(big, sizeof big);
  const std::string line(big);
  EXPECT_NE(line.find(" draw_offset_x ffffffff"), std::string::npos);
  EXPECT_NE(line.find(" gp0_cmd_buf15 00000000"), std::string::npos);
  EXPECT_NE(line.find(" vram_read_row 0\n"), std::string::npos);
  EXPECT_EQ(line.find("rgb24_column_watermark"), std::string::npos);  // the last rows are not printed
}

// ---- XR bridge ----

XrEyeSurface valid_surface(const uint32_t* pixels) {
  // Passes validation as it stands, so a test can spoil one field and know that field caused the
  // refusal. The pixels stay owned by the caller and must outlive the surface.
  XrEyeSurface s{};
  s.size = sizeof s;
  s.eye = 1;
  s.width = s.height = 2;
  // With the other three components zero this is the identity rotation, of unit length.
  s.orientation[3] = 1.0f;
  s.metres_w = s.metres_h = 0.5f;
  s.pixels = pixels;
  return s;
}

TEST(XrBridge, ReportsNotCompiledAndRefusesFrames) {
  EXPECT_EQ(xr_enable(1), 0);
  EXPECT_STREQ(xr_status_text(), "not_compiled");
  // Turning XR off succeeds even though turning it on can't.
  EXPECT_EQ(xr_enable(0), 1);
  EXPECT_EQ(xr_session_active(), 0);
  const uint32_t pixels[4] = {1, 2, 3, 4};
  const XrEyeSurface s = valid_surface(pixels);
  // Shows that the refusal on the next line isn't due to a bad surface.
  EXPECT_EQ(xr_surface_valid(&s), 1);
  EXPECT_EQ(xr_submit_surface(&s), 0);  // XR never runs here
  XrEyeSurface got{};
  EXPECT_EQ(xr_get_surface(1, &got), 0);
  EXPECT_EQ(xr_begin_frame(), 0);
}

TEST(XrBridge, SurfaceValidation) {
  const uint32_t pixels[4] = {};
  // Each entry breaks one field. The NaN needs its own case because it compares false with
  // everything, so a plain "greater than the limit" test would let it through; the quaternion has
  // a squared length of 0.81, not 1.
  struct Case { const char* what; void (*spoil)(XrEyeSurface&); } cases[] = {
      {"size word", [](XrEyeSurface& s) { s.size = 63; }},
      {"eye", [](XrEyeSurface& s) { s.eye = 2; }},
      {"pixels", [](XrEyeSurface& s) { s.pixels = nullptr; }},
      {"width", [](XrEyeSurface& s) { s.width = 1025; }},
      {"height", [](XrEyeSurface& s) { s.height = 0; }},
      {"flag", [](XrEyeSurface& s) { s.flag = 2; }},
      {"position", [](XrEyeSurface& s) { s.position[2] = 100.5f; }},
      {"nan", [](XrEyeSurface& s) { s.position[0] = std::nanf(""); }},
      {"quaternion", [](XrEyeSurface& s) { s.orientation[3] = 0.9f; }},
      {"metres", [](XrEyeSurface& s) { s.metres_w = 2.5f; }},
  };
  for (const auto& c : cases) {
    // Built afresh for each case so that earlier damage doesn't carry over.
    XrEyeSurface s = valid_surface(pixels);
    c.spoil(s);
    EXPECT_EQ(xr_surface_valid(&s), 0) << c.what;
  }
}

TEST(XrBridge, InputAndHandsNeedTheirSizeWords) {
  xr_enable(0);
  XrInputState in{};
  in.size = 95;
  // A marker value: the refused poll must leave the caller's structure untouched.
  in.buttons = 77;
  EXPECT_EQ(xr_poll_input(&in), 0);
  EXPECT_EQ(in.buttons, 77u);
  // The sequence number carries over between calls, so the accepted poll is compared with a copy
  // taken just before it and not with a fixed number.
  XrInputState before{};
  xr_copy_input_state(&before);
  in.size = 96;
  EXPECT_EQ(xr_poll_input(&in), 1);
  EXPECT_EQ(in.sequence, before.sequence + 1);
  XrHandsState hands{};
  // The size word is still zero here, so the copy is refused; with 240 it goes through.
  EXPECT_EQ(xr_copy_hands_state(&hands), 0);
  hands.size = 240;
  EXPECT_EQ(xr_copy_hands_state(&hands), 1);
  EXPECT_EQ(hands.tracked, -1);
}

TEST(XrBridge, PoseMaths) {
  float m[3][3];
  ASSERT_EQ(xr_quat_to_matrix(0, 0, std::sqrt(0.5f), std::sqrt(0.5f), m), 1);  // 90 degrees about z
  // The matrix is indexed row first: m[0][1] is 2(xy - wz) = -2 x 0.5 = -1, and m[1][0] is the
  // same term with the sign turned.
  EXPECT_NEAR(m[0][1], -1.0f, 1e-6);
  EXPECT_NEAR(m[1][0], 1.0f, 1e-6);
  // A quaternion that is far from unit length is refused, not normalised.
  EXPECT_EQ(xr_quat_to_matrix(0, 0, 0, 0.5f, m), 0);  // |q|^2 = 0.25
  EXPECT_EQ(xr_quat_to_matrix(std::nanf(""), 0, 0, 1, m), 0);

  // The reference sits 2 units down the negative Z axis and the eye 0.5 to the right. At 1000 GTE
  // units per unit that gives X = (0 - 0.5) x 1000 = -500, and Z = 2000 once its sign is flipped.
  const XrPose ref{{0, 0, 0, 1}, {0, 0, -2}};
  const XrPose eye{{0, 0, 0, 1}, {0.5f, 0, 0}};
  const float fov[4] = {-0.7f, 0.7f, 0.6f, -0.6f};
  XrGteView v{};
  ASSERT_EQ(xr_eye_to_gte(ref, eye, fov, 1000.0f, 320, 240, &v), 1);
  EXPECT_EQ(v.size, 76u);
  // 4096 is 1.0 in the GTE's fixed point with 12 fraction bits, as neither pose is rotated.
  EXPECT_EQ(v.rotation[0], 4096);
  EXPECT_EQ(v.translation[0], -500);
  EXPECT_EQ(v.translation[2], 2000);  // in front of the eye, Z into the screen
  // The horizontal angles are symmetric, so the centre falls at half of 320, held with 16 fraction
  // bits.
  EXPECT_EQ(v.offset_x, 160 << 16);
  // The left and right angles are only 0.02 apart, too narrow a view to be accepted.
  const float narrow[4] = {0.1f, 0.12f, 0.6f, -0.6f};
  EXPECT_EQ(xr_eye_to_gte(ref, eye, narrow, 1000.0f, 320, 240, &v), 0);
  EXPECT_EQ(xr_eye_to_gte(ref, eye, fov, 0.5f, 320, 240, &v), 0);
}

}  // namespace
