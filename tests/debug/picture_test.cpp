// Picture and VRAM commands on the software renderer in-process: screenshots of a known display,
// the VRAM area dump with its row wrap, VRAM peeks past the right edge, the plain-name rule for
// every file and the answers of the OpenGL-only commands without that back end.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "core/cpu_context.h"
#include "debug/debug_internal.h"
#include "debug/host_timing.h"
#include "debug/server.h"
#include "geometry/pgxp.h"
#include "geometry/widescreen.h"
#include "geometry/widescreen_perspective.h"
#include "geometry/widescreen_sites.h"
#include "geometry/widescreen_tags.h"
#include "gpu/gpu_introspect.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/renderer.h"
#include "gpu/ws_services.h"
#include "render_gl/gl_pass.h"
#include "render_gl/gl_settings.h"
#include "render_gl/gl_stereo.h"
#include "support/test_support.h"
#include "tests/debug/debug_client.h"
#include "tests/host/demo_support.h"

namespace {

using debug_test::dispatch;

// A 15-bit colour that tells the row and column apart.
uint16_t pixel(int x, int y) { return uint16_t((x & 31) | ((y & 31) << 5) | (((y >> 5) & 15) << 10)); }

// Fixture for the tests that need a known picture. SetUp points the command server's files at a
// fresh folder, resets the GPU on the software renderer and seeds VRAM, so a test can compute the
// colour expected at a picture position from pixel() alone. GPU counters and rings are not covered
// by that promise, which is why several tests read a total first and compare the difference.
class DebugPictures : public testing::Test {
 protected:
  // The renderer is chosen before the GPU reset, and the pattern and display registers come after
  // it, so the reset cannot undo them. A test may switch the display off without restoring it,
  // because the next SetUp writes the display state again.
  void SetUp() override {
    debug_set_output_dir(dir_.path().c_str());
    renderer_select(kRendererSoftware);
    gpu_reset(1);
    // The pattern goes straight into the shadow array instead of through a GP0 upload. An upload
    // would count as a packet and an A0 copy, and the first test expects an empty opcode table
    // right after SetUp.
    uint16_t* vram = get_vram_shadow();
    // The value holds all nine bits of the row, so no two of the 512 rows look alike, while
    // columns repeat after 32. For example, pixel(7, 511) is red 7, green 31, blue 15 and pixel(7,
    // 0) is red 7 alone, which makes a wrong row wrap visible.
    for (int y = 0; y < 512; ++y)
      for (int x = 0; x < 1024; ++x) vram[y * 1024 + x] = pixel(x, y);
    // A 320 x 240 NTSC display at VRAM (64, 16).
    gpu_gp1_write(0x03000000u);                                // display on
    // Bits 0 to 9 take the left edge and the bits from 10 up the top line. The start is off (0, 0)
    // on purpose: a command that ignored the display origin would return pixel(0, 0) where
    // pixel(64, 16) is expected.
    gpu_gp1_write(0x05000000u | (16u << 10) | 64u);            // display area
    // The horizontal range runs from clock 608 to 3168. The difference of 2,560 at 8 clocks per
    // pixel in the 320-wide mode gives the 320 columns the screenshot tests assert.
    gpu_gp1_write(0x06000000u | (3168u << 12) | 608u);         // 2,560 clocks: 320 pixels
    gpu_gp1_write(0x07000000u | (256u << 10) | 16u);           // 240 lines
    gpu_gp1_write(0x08000001u);                                // 320 wide, 15-bit
  }
  // Runs before dir_ is destroyed, so the server stops using the folder while it still exists. The
  // census row in the widescreen tests also needs the default, as it expects a path under "debug".
  void TearDown() override { debug_set_output_dir(nullptr); }  // back to "debug"
  // A read failure is recorded with EXPECT and does not stop the test, so the returned vector can
  // be empty. Callers start w and h at 0 and assert the size before they index the pixels.
  std::vector<uint8_t> png(const std::string& name, int* w, int* h) {
    std::vector<uint8_t> rgb;
    EXPECT_TRUE(demo_png_read(dir_.file(name), &rgb, w, h)) << name;
    return rgb;
  }
  // GoogleTest builds a new fixture object for each test, so a test starts with its own folder and
  // can assert that nothing was written to it.
  corvael_test::TempDir dir_;
};

// The 8-bit channels of a 15-bit pixel as the plain profile shows them.
void expect_pixel(const std::vector<uint8_t>& rgb, int w, int x, int y, uint16_t v) {
  // Rows are packed with three bytes per pixel and no padding. In a 320-wide picture, (319, 239)
  // starts at (239 * 320 + 319) * 3 = 230397, the last three of 230400 bytes. There is no bounds
  // check here, so the picture size must be asserted first.
  const uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
  // A 5-bit channel moves up by three with the low bits left at zero, so 31 is expected as 248 and
  // not 255.
  EXPECT_EQ(p[0], (v & 31) << 3) << x << "," << y;
  EXPECT_EQ(p[1], ((v >> 5) & 31) << 3) << x << "," << y;
  EXPECT_EQ(p[2], ((v >> 10) & 31) << 3) << x << "," << y;
}

// First in this program: no GP0 packet has run before it.
TEST_F(DebugPictures, QuadCaptureKeepsThe32FirstQuads) {
  // Both this empty table and the exact counts further down need a program in which no GP0 packet
  // has been counted yet. A test that draws and runs earlier would break them.
  EXPECT_EQ(dispatch(R"({"cmd":"gpu_opcodes"})"), "{\"id\":0,\"ok\":true,\"opcodes\":{}}\n");
  EXPECT_EQ(dispatch(R"({"cmd":"get_quads"})"), "{\"id\":0,\"ok\":true,\"count\":0,\"quads\":[]}\n");
  // Arms the capture. The list was empty before this request, and the quads sent below are what
  // fills it.
  EXPECT_EQ(dispatch(R"({"cmd":"capture_quads"})"), "{\"id\":0,\"ok\":true}\n");
  gpu_gp0_write(0xE3000000u);
  // The drawing area is opened to the whole 1024 x 512 VRAM, x in the low ten bits and y from bit
  // 10. gpu_state must report the same corners later as [0,0,1023,511].
  gpu_gp0_write(0xE4000000u | (511u << 10) | 1023u);
  gpu_gp0_write(0xE5000000u | (2u << 11) | 1u);  // drawing offset (1, 2)
  // Sends 40 quads, eight more than the capture keeps, so the limit is exercised. The loop index
  // goes into the top colour byte and into x, which lets a single captured entry be identified by
  // its number.
  for (uint32_t i = 0; i < 40; ++i) {
    gpu_gp0_write(0x28000000u | (i << 16) | 0x0000FFu);
    // Vertex words carry y in the high half and x in the low half. The fourth corner uses 31 + i
    // where the second uses 30 + i, so swapped corners would show up in the captured list.
    gpu_gp0_write((10u << 16) | (10u + i));
    gpu_gp0_write((10u << 16) | (30u + i));
    gpu_gp0_write((40u << 16) | (10u + i));
    gpu_gp0_write((40u << 16) | (31u + i));
  }
  const std::string quads = dispatch(R"({"cmd":"get_quads"})");
  // Captured vertices already include the drawing offset (1, 2). Quad 0 is sent as (10,10),
  // (30,10), (10,40), (31,40) and is listed as 11,12, 31,12, 11,42, 32,42. The comparison is a
  // prefix match, since the rest of the list follows.
  EXPECT_EQ(quads.rfind(R"({"id":0,"ok":true,"count":32,"quads":[{"v":[11,12,31,12,11,42,32,42],"c":["0x0000FF","0x0000FF","0x0000FF","0x0000FF"]},)", 0),
            0u)
      << quads.substr(0, 200);
  // Index 31 gives x = 10 + 31 + 1 = 42 and 30 + 31 + 1 = 62 on the top edge, 42 and 63 on the
  // bottom one, and 0x1F in the top colour byte. Finding it together with a count of 32 shows that
  // the first quads are kept, not the latest.
  EXPECT_NE(quads.find(R"({"v":[42,12,62,12,42,42,63,42],"c":["0x1F00FF",)"), std::string::npos);  // the 32nd
  // Reading the list empties it. The answer of zero also shows that quads 33 to 40 were dropped
  // and not held back for a second read.
  EXPECT_EQ(dispatch(R"({"cmd":"get_quads"})"), "{\"id\":0,\"ok\":true,\"count\":0,\"quads\":[]}\n");
  // The table counts packets, not words: each quad takes five words but adds one to 0x28. It also
  // counts all 40 quads, as the capture limit has no effect on it.
  EXPECT_EQ(dispatch(R"({"cmd":"gpu_opcodes"})"), "{\"id\":0,\"ok\":true,\"opcodes\":{\"0x28\":40,\"0xE3\":1,\"0xE4\":1,\"0xE5\":1}}\n");
  const std::string state = dispatch(R"({"cmd":"gpu_state"})");
  EXPECT_NE(state.find(R"("draw_area":[0,0,1023,511],"draw_offset":[1,2],)"), std::string::npos) << state;
  EXPECT_NE(state.find(R"("display_x":64,"display_y":16,"width":320,"height":240,)"), std::string::npos) << state;
  // Bit 0 of GP1 command 3 switches the display off, which gpu_state has to show as disabled 1.
  gpu_gp1_write(0x03000001u);
  EXPECT_NE(dispatch(R"({"cmd":"gpu_state"})").find(R"("depth24":0,"disabled":1,)"), std::string::npos);
  // These rows cover the trace commands when nothing was recorded. A frame of -1 is answered like
  // an absent one, a count of 0 is a valid request with an empty list, and the ring statistics
  // answer with zeros where gp1_dump reports an error.
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {R"({"cmd":"gpu_frame_dump","frame":-1})", "{\"id\":0,\"ok\":false,\"error\":\"missing frame\"}\n"},
      {R"({"cmd":"gpu_frame_dump","frame":0,"count":0})",
       "{\"id\":0,\"ok\":true,\"frame\":0,\"count\":0,\"max_words\":12,\"entries\":[]}\n"},
      {R"({"cmd":"gpu_ring_stats"})",
       "{\"id\":0,\"ok\":true,\"total\":0,\"capacity\":0,\"max_words\":12,\"oldest_frame\":0,\"newest_frame\":0}\n"},
      {R"({"cmd":"gp1_dump"})", "{\"id\":0,\"ok\":false,\"error\":\"gp1 trace not initialized\"}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(dispatch(c.request), c.reply) << c.request;
  EXPECT_NE(dispatch(R"({"cmd":"video_info"})").find(R"("backend":"software",)"), std::string::npos);
}

// The CPU-to-VRAM and VRAM-to-CPU copies the GPU records are what a0_history and c0_history list.
TEST_F(DebugPictures, CopyHistoriesListTheGpusCopies) {
  // Other tests in the same program may have copied through the GPU already, so the totals are
  // taken first and the checks below look for one more.
  const uint32_t total_before = uint32_t(debug_test::number_after(dispatch(R"({"cmd":"c0_history"})"), "total"));
  const uint32_t uploads_before = uint32_t(debug_test::number_after(dispatch(R"({"cmd":"a0_history"})"), "count"));
  // An upload is the command word, the position, the size and then the pixels, two per word. 4 x 1
  // pixels therefore need exactly two data words; sending fewer would leave the GPU taking the
  // next command as pixel data.
  gpu_gp0_write(0xA0000000u);
  gpu_gp0_write((20u << 16) | 10u);  // at (10, 20)
  gpu_gp0_write((1u << 16) | 4u);    // 4 x 1
  gpu_gp0_write(0x22221111u);
  gpu_gp0_write(0x44443333u);
  gpu_gp0_write(0xC0000000u);
  gpu_gp0_write((20u << 16) | 10u);
  gpu_gp0_write((1u << 16) | 2u);
  // Reads back the first two uploaded pixels, the left one in the low half. The copy is 2 x 1, so
  // this single word also completes it.
  EXPECT_EQ(gpu_read_data(), 0x22221111u);
  const std::string a0 = dispatch(R"({"id":5,"cmd":"a0_history"})");
  EXPECT_EQ(a0.rfind("{\"id\":5,\"ok\":true,\"count\":", 0), 0u) << a0;
  // The exact upload checks run only if fewer than 128 entries were listed before. From 128 on,
  // the test does not expect the listed count to grow by one.
  if (uploads_before < 128) {
    EXPECT_EQ(debug_test::number_after(a0, "count"), uploads_before + 1) << a0;
    EXPECT_NE(a0.find("\"x\":10,\"y\":20,\"w\":4,\"h\":1,\"fw0\":\"0x22221111\",\"fw1\":\"0x44443333\",\"words\":2,"),
              std::string::npos)
        << a0;
  }
  // The VRAM-to-CPU history is checked through its running total instead of a listed count, so it
  // needs no such guard.
  const std::string c0 = dispatch(R"({"id":6,"cmd":"c0_history"})");
  EXPECT_EQ(debug_test::number_after(c0, "total"), total_before + 1) << c0;
  EXPECT_NE(c0.find("\"x\":10,\"y\":20,\"w\":2,\"h\":1,"), std::string::npos) << c0;
  EXPECT_EQ(c0.substr(c0.size() - 3), "]}\n");
}

// Pins which complaint comes first when a request has several problems: the frame before the path,
// as frame -1 with a good path still reports the frame. The replies assume a display ring with no
// frames in it, and the test stands ahead of the capture-mark test, which records some.
TEST_F(DebugPictures, DisplayRingReadersCheckInOrder) {
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {R"({"cmd":"display_ring_get","frame":-1,"path":"r.png"})", "{\"id\":0,\"ok\":false,\"error\":\"missing frame\"}\n"},
      {R"({"cmd":"display_ring_get","frame":5})", "{\"id\":0,\"ok\":false,\"error\":\"missing path\"}\n"},
      {R"({"cmd":"display_ring_aux","frame":5,"path":"r.bin"})",
       "{\"id\":0,\"ok\":false,\"error\":\"display ring not started\"}\n"},
      {R"({"cmd":"display_ring_stats"})",
       "{\"id\":0,\"ok\":true,\"capacity\":64,\"valid\":0,\"oldest_frame\":0,\"newest_frame\":0}\n"},
      {R"({"cmd":"frame_fingerprint","reset_on_load":1})", "{\"id\":0,\"ok\":true,\"armed\":1}\n"},
      {R"({"cmd":"frame_fingerprint","count":0})",
       "{\"id\":0,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}\n\n"},
      {R"({"cmd":"present_ring","n":100000})", "{\"id\":0,\"ok\":true,\"total\":0,\"events\":[]}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(dispatch(c.request), c.reply) << c.request;
  // The path has a parent folder in it and the ring holds no frame 5. The path error is the
  // expected answer, so the name is checked before the ring is looked at. It stands outside the
  // table because its text is joined from kDebugBadPathError at run time.
  EXPECT_EQ(dispatch(R"({"cmd":"display_ring_get","frame":5,"path":"../r.png"})"),
            std::string("{\"id\":0,\"ok\":false,\"error\":\"") + kDebugBadPathError + "\"}\n");
}

// A capture mark reports the frames the display ring holds; while it is held the ring keeps them.
TEST_F(DebugPictures, CaptureMarkReportsTheDisplayRingRange) {
  // The frame number has to be set before the record call, since the ring files the picture under
  // the current number. Three steps give the range 907 to 909.
  for (uint64_t f : {907u, 908u, 909u}) {
    host_frame_mark(f, 0, 0);
    display_ring_record();
  }
  const std::string mark = dispatch(R"({"cmd":"capture_mark","op":"mark"})");
  // No widened picture in a 4:3 software frame: the mark is taken without one.
  EXPECT_NE(mark.find("\"wide_ok\":0,\"display_ring\":[907,909],\"gp0_ring\":[0,0],"), std::string::npos) << mark;
  // Frame 910 would stretch the range to [907,910] if the held mark did not stop recording, which
  // makes the unchanged range below a real test of the freeze.
  host_frame_mark(910, 0, 0);
  display_ring_record();  // frozen: not recorded
  // Without an op the command reports the mark that is held; it neither releases it nor takes a
  // new one.
  EXPECT_NE(dispatch(R"({"cmd":"capture_mark"})").find("\"display_ring\":[907,909]"), std::string::npos);
  // The freeze outlasts a single request, so the test must release it or later tests could not
  // record into the ring.
  const std::string released = dispatch(R"({"cmd":"capture_mark","op":"release"})");
  EXPECT_NE(released.find("\"frozen\":0,"), std::string::npos) << released;
}

// Compares the two screenshot routes on one display: the plain one against the seeded pattern,
// then the renderer's own against the plain one. The display is switched off last, because every
// picture before that needs it on.
TEST_F(DebugPictures, ScreenshotsShowTheDisplayedArea) {
  // Without a path the command uses its own file name, and the reply names it relative to the
  // output folder.
  EXPECT_EQ(dispatch(R"({"cmd":"screenshot"})"),
            "{\"id\":0,\"ok\":true,\"path\":\"psx_screenshot.png\",\"width\":320,\"height\":240}\n");
  int w = 0, h = 0;
  auto rgb = png("psx_screenshot.png", &w, &h);
  ASSERT_EQ(w, 320);
  ASSERT_EQ(h, 240);
  // Picture position (0, 0) is VRAM (64, 16), whose value has green 16 and nothing else, so the
  // bytes are 0, 128, 0.
  expect_pixel(rgb, w, 0, 0, pixel(64, 16));
  // The far corner is 64 + 319 = 383 and 16 + 239 = 255. That value is red 31, green 31, blue 7,
  // expected as 248, 248, 56. Checking both corners catches a wrong origin as well as a wrong
  // stride.
  expect_pixel(rgb, w, 319, 239, pixel(383, 255));
  // Scale 1: the renderer's picture of the same area (its 5-to-8-bit expansion fills the low bits).
  EXPECT_EQ(dispatch(R"({"cmd":"screenshot_hires","path":"hi.png"})"),
            "{\"id\":0,\"ok\":true,\"path\":\"hi.png\",\"width\":320,\"height\":240,\"scale\":1}\n");
  int hw = 0, hh = 0;
  const auto hi = png("hi.png", &hw, &hh);
  // The loop below indexes both pictures with one counter, so equal sizes have to be asserted
  // before it.
  ASSERT_EQ(hi.size(), rgb.size());
  // Only the upper five bits of each byte are compared. A channel of 31 may be 255 in the
  // renderer's picture and 248 in the plain one, and 255 & 0xF8 is 248.
  for (size_t i = 0; i < hi.size(); ++i)
    ASSERT_EQ(hi[i] & 0xF8, rgb[i]) << i;

  gpu_gp1_write(0x03000001u);  // display off
  EXPECT_EQ(dispatch(R"({"cmd":"screenshot_file"})"), "{\"id\":0,\"ok\":false,\"error\":\"display disabled\"}\n");
}

// The dump covers 512 x 240 pixels from VRAM column 0 and the requested row, whatever area is
// displayed. Starting at row 400 leaves 112 rows before the bottom of VRAM, so the picture has to
// continue at the top.
TEST_F(DebugPictures, BufferDumpWrapsBelowTheLastRow) {
  EXPECT_EQ(dispatch(R"({"cmd":"dump_buffer","y":400})"), "{\"id\":0,\"ok\":true,\"path\":\"psx_buffer.png\",\"y\":400}\n");
  int w = 0, h = 0;
  auto rgb = png("psx_buffer.png", &w, &h);
  ASSERT_EQ(w, 512);
  ASSERT_EQ(h, 240);
  expect_pixel(rgb, w, 7, 0, pixel(7, 400));
  // Row 111 is the last one before the wrap, 400 + 111 = 511, and row 112 is the first after it,
  // (400 + 112) mod 512 = 0. Checking both sides catches a wrap that comes one row early or late.
  expect_pixel(rgb, w, 7, 111, pixel(7, 511));
  expect_pixel(rgb, w, 7, 112, pixel(7, 0));
  // The last row is 239 - 112 = 127 in VRAM.
  expect_pixel(rgb, w, 511, 239, pixel(511, 127));
}

// Covers what the commands answer at the edges: peeks that leave VRAM, sizes out of range,
// features this run lacks and file names that are refused. None of it may leave a file behind,
// which the last check relies on.
TEST_F(DebugPictures, PeeksAndRefusals) {
  char want[128];
  // Eight columns from 1020 hold four real pixels, 007c, 007d, 007e and 007f, and then four zeros.
  // A peek that wrapped to column 0 would show 0060 as its fifth pixel instead.
  std::snprintf(want, sizeof want, "{\"id\":0,\"ok\":true,\"x\":1020,\"y\":3,\"w\":8,\"h\":1,\"hex\":\"%04x%04x%04x%04x0000000000000000\"}\n",
                pixel(1020, 3), pixel(1021, 3), pixel(1022, 3), pixel(1023, 3));
  EXPECT_EQ(dispatch(R"({"cmd":"vram_peek","x":1020,"y":3,"w":8})"), want);
  // A width and height of 0 are raised to 1, while the x of -1 is echoed as given and its pixel
  // reads as zero.
  EXPECT_EQ(dispatch(R"({"cmd":"vram_peek","x":-1,"w":0,"h":0})"),
            "{\"id\":0,\"ok\":true,\"x\":-1,\"y\":0,\"w\":1,\"h\":1,\"hex\":\"0000\"}\n");
  // 500 rows clamp to 128: row 511, then 127 rows outside VRAM.
  char tall[64];
  // pixel(0, 511) has green 31 and blue 15, so the text starts with 3fe0. Being nonzero, it is
  // easy to tell from the zeros that follow.
  std::snprintf(tall, sizeof tall, "\"w\":1,\"h\":128,\"hex\":\"%04x", pixel(0, 511));
  // The 127 rows below VRAM give 127 * 4 = 508 zero digits. Including the closing quote in the
  // search proves that the text ends there and the height was really cut to 128.
  EXPECT_NE(dispatch(R"({"cmd":"vram_peek","y":511,"w":1,"h":500})").find(std::string(tall) + std::string(127 * 4, '0') + "\"}"),
            std::string::npos);
  // Rows run in order. present_shot merely stages its file, so the seq row after it still reads 0
  // and the folder stays empty.
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {R"({"cmd":"gl_vram_diff"})", "{\"id\":0,\"ok\":false,\"error\":\"GL pipeline inactive\"}\n"},
      {R"({"cmd":"gl_fbo_peek","w":0})", "{\"id\":0,\"ok\":false,\"error\":\"GL pipeline inactive or rect out of range\"}\n"},
      {R"({"cmd":"gl_coh_ring","frame_min":99})", "{\"id\":0,\"ok\":true,\"total\":0,\"events\":[]}\n"},
      {R"({"cmd":"wide_full"})", "{\"id\":0,\"ok\":false,\"error\":\"no wide surface (SW backend? native-wide engaged?)\"}\n"},
      {R"({"cmd":"screenshot_wide_hires"})", "{\"id\":0,\"ok\":false,\"error\":\"no wide surface (native-wide not engaged?)\"}\n"},
      {R"({"cmd":"host_osd_shot"})", "{\"id\":0,\"ok\":false,\"error\":\"need path\"}\n"},
      {R"({"cmd":"host_osd_shot","path":"osd.png"})", "{\"id\":0,\"ok\":false,\"error\":\"no host OSD text image\"}\n"},
      {R"({"cmd":"present_shot","path":"p.png"})",  // staged for the next present of a windowed run
       "{\"id\":0,\"ok\":true,\"path\":\"p.png\",\"staged\":true,\"seq\":0}\n"},
      {R"({"cmd":"present_shot_seq"})", "{\"id\":0,\"ok\":true,\"seq\":0,\"wrote\":0}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(dispatch(c.request), c.reply) << c.request;
  const std::string refused = std::string("{\"id\":0,\"ok\":false,\"error\":\"") + kDebugBadPathError + "\"}\n";
  // Nine commands meet four kinds of bad name: a subfolder, an absolute path, a parent folder and
  // a leading dot. The same refusal is expected even from commands that have no picture to give
  // here, such as wide_full, so the name is judged first.
  for (const char* cmd : {"screenshot", "screenshot_file", "screenshot_hires", "screenshot_wide_hires", "wide_shot",
                          "wide_full", "dump_buffer", "host_osd_shot", "present_shot"})
    for (const char* path : {"a/b.png", "/tmp/x.png", "../x.png", ".hidden"})
      EXPECT_EQ(dispatch(std::string("{\"cmd\":\"") + cmd + "\",\"path\":\"" + path + "\"}"), refused) << cmd << " " << path;
  // Looks at the whole folder after the refused, failed and staged requests, so a command that
  // created its file before checking would be caught.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

}  // namespace

namespace {

// Shows how each switch treats a value out of range. Some map it: dithering 3 and post_aa 5 become
// 0, aniso 32 becomes 16 and 0 becomes 1, accurate_blending 5 becomes 1. Others keep the old
// value: bloom 2.5 leaves 1.250 and scanline 150 leaves 40. A row often depends on the one before
// it, so their order matters.
TEST(DebugRenderSwitches, ValuesAreMappedOrKept) {
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {R"({"cmd":"dithering","mode":2})", "{\"id\":0,\"ok\":true,\"mode\":2}\n"},
      {R"({"cmd":"dithering"})", "{\"id\":0,\"ok\":true,\"mode\":2}\n"},
      {R"({"cmd":"dithering","mode":3})", "{\"id\":0,\"ok\":true,\"mode\":0}\n"},
      {R"({"cmd":"texture_lod","mode":1})", "{\"id\":0,\"ok\":true,\"mode\":1,\"aniso\":1}\n"},
      {R"({"cmd":"texture_lod","aniso":32})", "{\"id\":0,\"ok\":true,\"mode\":1,\"aniso\":16}\n"},
      {R"({"cmd":"texture_lod","aniso":0})", "{\"id\":0,\"ok\":true,\"mode\":1,\"aniso\":1}\n"},
      {R"({"cmd":"accurate_blending","on":5})", "{\"id\":0,\"ok\":true,\"on\":1}\n"},
      {R"({"cmd":"post_aa","mode":2})", "{\"id\":0,\"ok\":true,\"mode\":2,\"passes\":0,\"gpu_us\":0.0}\n"},
      {R"({"cmd":"post_aa","mode":5})", "{\"id\":0,\"ok\":true,\"mode\":0,\"passes\":0,\"gpu_us\":0.0}\n"},
      {R"({"cmd":"bloom","strength":1.25,"threshold":0.5})",
       "{\"id\":0,\"ok\":true,\"strength\":1.250,\"threshold\":0.500,\"passes\":0,\"timed\":0,\"us_mean\":0.0,"
       "\"gen_timed\":0,\"gen_us_mean\":0.0,\"reused\":0}\n"},
      {R"({"cmd":"bloom","strength":2.5,"threshold":-1})",
       "{\"id\":0,\"ok\":true,\"strength\":1.250,\"threshold\":0.500,\"passes\":0,\"timed\":0,\"us_mean\":0.0,"
       "\"gen_timed\":0,\"gen_us_mean\":0.0,\"reused\":0}\n"},
      {R"({"cmd":"scanline","on":1,"pct":40})", "{\"id\":0,\"ok\":true,\"scanlines\":1,\"strength_pct\":40}\n"},
      {R"({"cmd":"scanline","pct":150})", "{\"id\":0,\"ok\":true,\"scanlines\":1,\"strength_pct\":40}\n"},
      {R"({"cmd":"scanline","pct":0})", "{\"id\":0,\"ok\":true,\"scanlines\":1,\"strength_pct\":0}\n"},
      {R"({"cmd":"hd_textures","dump":2})", "{\"id\":0,\"ok\":false,\"error\":\"replacements and dump must be 0 or 1\"}\n"},
      {R"({"cmd":"hd_textures","reload":1})",
       "{\"id\":0,\"ok\":false,\"error\":\"no texture pack is configured; enable the mod and click Play\"}\n"},
      {R"({"cmd":"frame_perf"})",
       "{\"id\":0,\"ok\":false,\"error\":\"no frame_perf samples (GL timer queries unavailable, or no GL frames yet)\"}\n"},
      {R"({"cmd":"vk_perf","count":1000})", "{\"id\":0,\"ok\":true,\"vk_perf\":[]}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(dispatch(c.request), c.reply) << c.request;
  // The ring's statistics without a render thread: inactive, zero counters, no synchronisations.
  const std::string ring = dispatch(R"({"cmd":"render_thread"})");
  // Only the start of the reply and one part from its middle are searched for, which leaves the
  // fields between them free to change.
  for (const char* part : {R"({"id":0,"ok":true,"active":0,"held":0,"max_frames":0,"records":0,)",
                           R"("recent_acquires":[],"present_thread":{"active":0,"slots":0,)"})
    EXPECT_NE(ring.find(part), std::string::npos) << part << " in " << ring;
  EXPECT_NE(dispatch(R"({"cmd":"hd_textures"})").find(R"("root":"","active":false,)"), std::string::npos);
  // These settings outlive the test, so the ones the table left changed are set again for whatever
  // runs next. post_aa needs no such line, since its last row already mapped to mode 0.
  dispatch(R"({"cmd":"dithering","mode":0})");
  dispatch(R"({"cmd":"accurate_blending","on":0})");
  dispatch(R"({"cmd":"texture_lod","mode":0})");
  dispatch(R"({"cmd":"bloom","strength":0,"threshold":0.55})");
}

}  // namespace

namespace {

// Runs the commands of optional features in a program that has none of them active. The first part
// expects fixed answers and no files; the second arms two dumps and checks where they would write.
TEST(DebugFrameFeatures, AbsentFeaturesAnswerTheirFixedForms) {
  // This test has no fixture, so it sets up its own output folder and must give the default back
  // at the end.
  corvael_test::TempDir dir;
  debug_set_output_dir(dir.path().c_str());
  // Ranges are cut, not refused: ten gpr slots from index 30 give four, keys 0x1E to 0x21, because
  // the space ends there. A negative gte index and an address outside RAM give empty lists, and an
  // offset of -4 becomes 0. stereo_dump, in contrast, refuses a count outside 1..100 where
  // render_pass_dump accepts 0.
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {R"({"cmd":"pgxp_shadow","space":"gpr","index":30,"count":10})",
       "{\"id\":0,\"ok\":true,\"slots\":[{\"key\":\"0x0000001E\",\"live\":0,\"value\":\"0x00000000\",\"flags\":0,\"x16\":0,"
       "\"y16\":0,\"z\":0},{\"key\":\"0x0000001F\",\"live\":0,\"value\":\"0x00000000\",\"flags\":0,\"x16\":0,\"y16\":0,"
       "\"z\":0},{\"key\":\"0x00000020\",\"live\":0,\"value\":\"0x00000000\",\"flags\":0,\"x16\":0,\"y16\":0,\"z\":0},"
       "{\"key\":\"0x00000021\",\"live\":0,\"value\":\"0x00000000\",\"flags\":0,\"x16\":0,\"y16\":0,\"z\":0}]}\n"},
      {R"({"cmd":"pgxp_shadow","space":"gte","index":-3})", "{\"id\":0,\"ok\":true,\"slots\":[]}\n"},
      {R"({"cmd":"pgxp_shadow","addr":"0x1F801070"})", "{\"id\":0,\"ok\":true,\"slots\":[]}\n"},
      {R"({"cmd":"pgxp_store_ring"})", "{\"id\":0,\"ok\":false,\"error\":\"pgxp store ring not allocated (engine never armed)\"}\n"},
      {R"({"cmd":"gte_intpl_dump","offset":-4})", "{\"id\":0,\"ok\":true,\"total\":0,\"emitted\":0,\"offset\":0,\"entries\":[]}\n"},
      {R"({"cmd":"stereo_dump","count":101,"path":"s.png"})", "{\"id\":0,\"ok\":false,\"error\":\"count must be 1..100\"}\n"},
      {R"({"cmd":"stereo_dump","count":0,"path":"s.png"})", "{\"id\":0,\"ok\":false,\"error\":\"count must be 1..100\"}\n"},
      {R"({"cmd":"stereo_dump","count":3})", "{\"id\":0,\"ok\":false,\"error\":\"missing path\"}\n"},
      {R"({"cmd":"stereo_dump","count":3,"path":"/tmp/s"})",
       "{\"id\":0,\"ok\":false,\"error\":\"path must be a plain file name in the debug output folder\"}\n"},
      {R"({"cmd":"render_pass_dump","path":"a/../b"})",
       "{\"id\":0,\"ok\":false,\"error\":\"path must be a plain file name in the debug output folder\"}\n"},
      {R"({"cmd":"render_pass_dump","count":0,"path":"p.bin"})", "{\"id\":0,\"ok\":true,\"count\":0}\n"},
      // Without a context interpolation passes are unavailable (status 1).
      {R"({"cmd":"render_pass_refuse"})", "{\"id\":0,\"ok\":true,\"on\":1,\"status\":1}\n"},
      {R"({"cmd":"render_pass_refuse","on":0})", "{\"id\":0,\"ok\":true,\"on\":0,\"status\":1}\n"},
      {R"({"cmd":"openxr_control","enable":1})",
       "{\"id\":0,\"ok\":false,\"error\":\"OpenXR enable refused (not compiled or rendering)\"}\n"},
      {R"({"cmd":"openxr_hands"})", "{\"id\":0,\"ok\":false,\"error\":\"hand snapshot unavailable\"}\n"},
      {R"({"cmd":"dynres_force"})", "{\"id\":0,\"ok\":false,\"error\":\"need scale (0 releases)\"}\n"},
      {R"({"cmd":"dynres_force","scale":0})", "{\"id\":0,\"ok\":false,\"error\":\"dynamic resolution is not on\"}\n"},
      {R"({"cmd":"dynres_check"})", "{\"id\":0,\"ok\":false,\"error\":\"need seq\"}\n"},
      {R"({"cmd":"dynres_check","seq":"2,1"})", "{\"id\":0,\"ok\":false,\"error\":\"runtime scale steps are not available\"}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(dispatch(c.request), c.reply) << c.request;
  // Switching off is accepted even where switching on was refused in the table above.
  EXPECT_NE(dispatch(R"({"cmd":"openxr_control","enable":0})").find(R"("compiled":0,"enabled":0,)"), std::string::npos);
  const std::string fg = dispatch(R"({"cmd":"frame_gen"})");
  EXPECT_EQ(fg.rfind(R"({"id":0,"ok":true,"enabled":0,"active":0,"forced":0,)", 0), 0u) << fg;
  EXPECT_NE(fg.find(R"("np":[0,0,0,0],"end_ahead":0,"end_bp":0,"end_phase":0})"), std::string::npos) << fg;
  // Has to come before the dumps are armed below, because arming creates folders. Up to here it
  // proves that refused requests and a count of 0 create nothing.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // Armed dumps write into a folder of that name inside the debug output folder, never beside
  // the working folder.
  EXPECT_EQ(dispatch(R"({"cmd":"stereo_dump","count":2,"path":"eyes"})"), "{\"id\":0,\"ok\":true,\"count\":2}\n");
  // The prefix is turned into a std::string so that the text is compared. It must be the output
  // folder joined with the requested name, not the bare name.
  EXPECT_EQ(std::string(g_gl_stereo.dump_prefix), dir.path() + "/eyes");
  EXPECT_EQ(dispatch(R"({"cmd":"render_pass_dump","count":1,"path":"passes"})"), "{\"id\":0,\"ok\":true,\"count\":1}\n");
  EXPECT_EQ(std::string(g_gl_pass.dump_prefix), dir.path() + "/passes");
  // The folder exists as soon as the dump is armed; no frame has been drawn in this test.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/eyes"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/passes"));
  // A relative name is looked up in the working folder, where the dump must not appear.
  EXPECT_FALSE(std::filesystem::exists("eyes"));
  // Both dumps are still armed and would act on later frames. render_pass_dump takes a count of 0,
  // but the stereo_dump command refuses it, so the stereo side is disarmed by calling
  // stereo_dump_arm directly.
  dispatch(R"({"cmd":"render_pass_dump","count":0,"path":""})");
  stereo_dump_arm("", 0);
  debug_set_output_dir(nullptr);
}

}  // namespace

namespace {

// The pgxp command sets the switches it is given (0 or 1; other values keep them) and reports the
// tracker's own state.
TEST(DebugGeometry, PgxpSwitchesReachTheTracker) {
  // The tolerance is sent as text and comes back as the number 0.250, so the command parses it.
  const std::string on = dispatch(R"({"cmd":"pgxp","geometry":1,"cpu_mode":1,"culling":1,"tolerance":"0.25"})");
  EXPECT_EQ(on.rfind(R"({"id":0,"ok":true,"enabled":1,"cpu_mode":1,"tolerance":0.250,)", 0), 0u) << on;
  EXPECT_NE(on.find(R"("culling":1,)"), std::string::npos) << on;
  // The getter is asked as well as the reply, which shows that the value arrived in the tracker
  // and was not just echoed.
  EXPECT_EQ(get_geometry_correction(), 1);
  // 7, -1 and a tolerance that is no number are all ignored, and geometry is not sent at all. The
  // reply must therefore match the state set by the first request.
  const std::string kept = dispatch(R"({"cmd":"pgxp","cpu_mode":7,"culling":-1,"tolerance":"x"})");
  EXPECT_EQ(kept.rfind(R"({"id":0,"ok":true,"enabled":1,"cpu_mode":1,"tolerance":0.250,)", 0), 0u) << kept;
  // Switches off what the first request switched on, as the tracker's state is shared with the
  // tests that follow.
  const std::string off = dispatch(R"({"cmd":"pgxp","geometry":0,"cpu_mode":0,"culling":0})");
  EXPECT_EQ(off.rfind(R"({"id":0,"ok":true,"enabled":0,"cpu_mode":0,)", 0), 0u) << off;
  EXPECT_EQ(get_geometry_correction(), 0);
}

// Each row fixes how one command treats absent, odd or excessive keys. Examples: the address
// 0xFFFFFFFF is masked to 1fffffff, the clut 123456 keeps its low 16 bits as 3456, and a far
// threshold of -123456789 leaves the 500 set before. A valid 640 x 480 window size fails like 63
// does, because this program has no window.
TEST(DebugWidescreen, SwitchesValidateTheirKeys) {
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {R"({"cmd":"ws_aspect","num":16,"den":9})", "{\"id\":0,\"ok\":true,\"num\":4,\"den\":3}\n"},
      {R"({"cmd":"ws_aspect","num":4,"den":3})", "{\"id\":0,\"ok\":true,\"num\":1,\"den\":1}\n"},
      {R"({"cmd":"ws_aspect","num":0,"den":3})", "{\"id\":0,\"ok\":false,\"error\":\"need num>0 den>0 (4 3 = squash off)\"}\n"},
      {R"({"cmd":"ws_margin"})", "{\"id\":0,\"ok\":false,\"error\":\"missing value (>=0 to force, -1 to clear)\"}\n"},
      {R"({"cmd":"ws_margin","value":-1})",
       "{\"id\":0,\"ok\":true,\"override\":-1,\"x_margin\":0,\"activation_margin\":0,\"active\":0}\n"},
      {R"({"cmd":"ws_hud_mode"})", "{\"id\":0,\"ok\":false,\"error\":\"missing tag_rects (0|1)\"}\n"},
      {R"({"cmd":"ws_backdrop_margin","m":-2})", "{\"id\":0,\"ok\":true,\"margin\":-2,\"mode\":\"adaptive\"}\n"},
      {R"({"cmd":"ws_backdrop_margin","m":-5})", "{\"id\":0,\"ok\":true,\"margin\":-5,\"mode\":\"whole-row\"}\n"},
      {R"({"cmd":"ws_backdrop_margin"})", "{\"id\":0,\"ok\":true,\"margin\":-5,\"mode\":\"whole-row\"}\n"},
      {R"({"cmd":"ws_dome"})", "{\"id\":0,\"ok\":true,\"on\":1,\"num\":16,\"den\":9}\n"},
      {R"({"cmd":"ws_far_threshold","t":500})",
       "{\"id\":0,\"ok\":true,\"threshold\":500,\"sz_min\":0,\"sz_max\":0,\"sz_n\":0,\"sz_far\":0}\n"},
      {R"({"cmd":"ws_far_threshold","t":-123456789})",
       "{\"id\":0,\"ok\":true,\"threshold\":500,\"sz_min\":0,\"sz_max\":0,\"sz_n\":0,\"sz_far\":0}\n"},
      {R"({"cmd":"ws_dbg_stretch","mode":2,"lo":"0xFFFFFFFF","clut":"123456"})",
       "{\"id\":0,\"ok\":true,\"mode\":2,\"on\":1,\"pct\":0,\"lo\":\"1fffffff\",\"hi\":\"00000000\",\"clut\":\"3456\","
       "\"matched\":0,\"matched_tagged\":0,\"applied\":0}\n"},
      {R"({"cmd":"gl_ws_ablate","mode":7})", "{\"id\":0,\"ok\":true,\"mode\":0}\n"},
      {R"({"cmd":"display_aspect","num":4,"den":3})", "{\"id\":0,\"ok\":true,\"num\":4,\"den\":3,\"adaptive\":0}\n"},
      {R"({"cmd":"display_aspect","num":3,"den":4})",
       "{\"id\":0,\"ok\":false,\"error\":\"invalid display aspect (4:3 or wider, terms 1..99)\"}\n"},
      {R"({"cmd":"display_aspect","num":100,"den":9})",
       "{\"id\":0,\"ok\":false,\"error\":\"invalid display aspect (4:3 or wider, terms 1..99)\"}\n"},
      {R"({"cmd":"display_aspect","num":0,"den":0,"adaptive":1})",
       "{\"id\":0,\"ok\":true,\"num\":0,\"den\":0,\"adaptive\":1}\n"},
      {R"({"cmd":"display_aspect","num":4,"den":3})", "{\"id\":0,\"ok\":true,\"num\":4,\"den\":3,\"adaptive\":0}\n"},
      {R"({"cmd":"window_size","w":63,"h":480})", "{\"id\":0,\"ok\":false,\"error\":\"need a window and 64<=w,h<=16384\"}\n"},
      {R"({"cmd":"window_size","w":640,"h":480})", "{\"id\":0,\"ok\":false,\"error\":\"need a window and 64<=w,h<=16384\"}\n"},
      {R"({"cmd":"ws_aspect_cone_site"})", "{\"id\":0,\"ok\":false,\"error\":\"missing address\"}\n"},
      {R"({"cmd":"ws_aspect_cone_site","address":"8001A954"})",
       "{\"id\":0,\"ok\":false,\"error\":\"aspect-cone site not configured\"}\n"},
      {R"({"cmd":"ws_census","action":"on"})", "{\"id\":0,\"ok\":true,\"on\":1,\"seq\":0}\n"},
      {R"({"cmd":"ws_census","start":5})", "{\"id\":0,\"ok\":false,\"error\":\"missing start/end (or action on|off)\"}\n"},
      {R"({"cmd":"ws_census","start":0,"end":9,"out":"/tmp/x.csv"})",
       "{\"id\":0,\"ok\":false,\"error\":\"census dump: refused path \\\"/tmp/x.csv\\\": path must be a plain file name "
       "in the debug output folder\"}\n"},
      {R"({"cmd":"ws_census","start":0,"end":9})",
       "{\"id\":0,\"ok\":true,\"rows\":0,\"path\":\"debug/psx_census.csv\",\"seq\":0}\n"},
  };
  // The order of the rows counts: the backdrop request without a value, for one, reads back the -5
  // of the row above it.
  for (const Case& c : cases) EXPECT_EQ(dispatch(c.request), c.reply) << c.request;
}

// Each widescreen switch lands in the layer that owns it: after the request, that layer's own
// getter reads the value set (and the command's reply reads it back from there).
TEST(DebugWidescreen, SwitchesReachTheLayersThatOwnThem) {
  // state reads the owning layer after the request. Getters with two results are packed as n * 100
  // + d: 16:9 over 4:3 is a squash of 3/4, hence 304. The dome at 16:9 stays unreduced, 16 * 3 =
  // 48 over 9 * 4 = 36, hence 4836. Turned off, both read 1/1, hence 101.
  struct Case {
    const char* request;
    std::function<int()> state;
    int want;
  } cases[] = {
      {R"({"cmd":"ws_aspect","num":16,"den":9})", [] { int n = 0, d = 0; gte_get_squash_ratio(&n, &d); return n * 100 + d; },
       304},
      {R"({"cmd":"ws_aspect","num":4,"den":3})", [] { int n = 0, d = 0; gte_get_squash_ratio(&n, &d); return n * 100 + d; },
       101},
      {R"({"cmd":"ws_margin","value":12})", [] { return ws_margin_override(); }, 12},
      {R"({"cmd":"ws_margin","value":-1})", [] { return ws_margin_override(); }, -1},
      {R"({"cmd":"ws_hud_mode","tag_rects":1})", [] { return ws_tag_rects(); }, 1},
      {R"({"cmd":"ws_hud_mode","tag_rects":0})", [] { return ws_tag_rects(); }, 0},
      {R"({"cmd":"ws_dome"})", [] { int n = 0, d = 0; gte_get_dome(&n, &d); return n * 100 + d; }, 4836},
      {R"({"cmd":"ws_dome","on":0,"num":4,"den":3})", [] { int n = 0, d = 0; gte_get_dome(&n, &d); return n * 100 + d; },
       101},
      {R"({"cmd":"ws_far_threshold","t":777})", [] { return gte_get_far_threshold(); }, 777},
      {R"({"cmd":"ws_backdrop_margin","m":-2})", [] { return ws_backdrop_edge(); }, -2},
      {R"({"cmd":"ws_backdrop_margin","m":0})", [] { return ws_backdrop_edge(); }, 0},
      {R"({"cmd":"ws_backdrop_stretch","pct":40})", [] { return g_gpu_ws.backdrop_stretch_pct; }, 40},
      {R"({"cmd":"ws_backdrop_stretch","pct":0})", [] { return g_gpu_ws.backdrop_stretch_pct; }, 0},
      {R"({"cmd":"gl_ws_ablate","mode":3})", [] { return gl_get_ws_ablate(); }, 3},
      {R"({"cmd":"gl_ws_ablate","mode":0})", [] { return gl_get_ws_ablate(); }, 0},
      {R"({"cmd":"dlq6_freshfix","on":1})", [] { return ws_get_bg2d_refill(); }, 1},
      {R"({"cmd":"dlq6_freshfix","on":0})", [] { return ws_get_bg2d_refill(); }, 0},
      {R"({"cmd":"nclip_stats","exact":0})", [] { return nclip_get_exact(); }, 0},
      {R"({"cmd":"nclip_stats","exact":1})", [] { return nclip_get_exact(); }, 1},
  };
  for (const Case& c : cases) {
    // The request must run before the getter is called. Its reply needs only an ok start here,
    // since the exact texts are covered by the test above.
    const std::string reply = dispatch(c.request);
    EXPECT_EQ(reply.rfind("{\"id\":0,\"ok\":true", 0), 0u) << c.request << " " << reply;
    EXPECT_EQ(c.state(), c.want) << c.request;
  }
  // The far threshold is the one switch whose rows do not end on a neutral value; it was left at
  // 777.
  gte_set_far_threshold(0);
}

// The tag counters, the dome probe and the tracker's statistics and rings are the layers' own.
TEST(DebugWidescreenReports, CountersComeFromTheLayers) {
  // The counters are copied before the call, so the report can be checked as exactly one more call
  // and one more rejection, whatever earlier tests counted.
  WsTagCounters sites{}, sprites{};
  ws_tag_stats(&sites, &sprites);
  ws_tag_site(0x80100000u, 1, 0, 0);  // refused without a widescreen mode, and counted
  const std::string tags = dispatch(R"({"cmd":"ws_tag_stats"})");
  EXPECT_NE(tags.find("\"background\":{\"tag_calls\":" + std::to_string(sites.calls + 1) + ",\"tag_rejected\":" +
                      std::to_string(sites.rejected + 1) + ","),
            std::string::npos)
      << tags;
  PgxpStats p{};
  // Here the counting comes before the snapshot, the other way round from the tag counters. The
  // report therefore has to equal the snapshot itself, with nothing added.
  pgxp_count_triangle(3);
  pgxp_count_rect(1);
  pgxp_get_stats(&p);
  const std::string geom = dispatch(R"({"cmd":"geom_correction"})");
  EXPECT_NE(geom.find("\"tri_precise\":" + std::to_string(p.tri_precise) + ","), std::string::npos) << geom;
  EXPECT_NE(geom.find("\"rect_bypass\":" + std::to_string(p.rect_bypass) + ","), std::string::npos) << geom;
  // Without this, the comparison above would also pass if both sides had stayed at zero.
  EXPECT_GE(p.tri_precise, 1u);
  // The total is taken before the push, and the request asks for one record, so the reply must
  // show a total one higher but a count of 1.
  const uint64_t tris = pgxp_tri_ring_view().count;
  pgxp_tri_ring_push(PgxpTriRecord{});
  const std::string ring = dispatch(R"({"cmd":"pgxp_tri_ring","count":1})");
  EXPECT_NE(ring.find("\"total\":" + std::to_string(tris + 1) + ",\"count\":1,"), std::string::npos) << ring;
}

// The per-site hooks' counters reach the cone-site report and gpu_state's widescreen record.
TEST(DebugWidescreenReports, TheWsRecordCarriesTheSiteHooksCounters) {
  // Both resets are needed for the exact counts of 1 below: counters left by earlier tests would
  // add to them, and another widescreen mode could change the hooks' answers.
  ws_mode_reset();
  ws_hooks_reset();
  WsAspectConeSite site{};
  site.address = 0x80010080u;
  site.cos_threshold = 724;
  const int32_t regs[4] = {4, 5, 6, 7};
  WsAspectConeTable table{};
  // The return value is the number of sites accepted. A refused site would make the later checks
  // meaningless, hence the assert.
  ASSERT_EQ(ws_set_aspect_cone_sites(&site, regs, 1, &table), 1);
  CpuContext ctx{};
  // Starts at 0 so that the expected 1 can only have been written by the hook.
  uint32_t out = 0;
  ASSERT_EQ(ws_aspect_cone_site(&ctx, site.address, 0, 1, &out), 1);  // no margin: the game's answer at 4:3
  EXPECT_EQ(out, 1u);
  // At 4:3 the angle passes through unchanged, which is why the report below shows 300 as both the
  // vanilla and the widened maximum.
  EXPECT_EQ(ws_hook_terrain_angle(300), 300);
  const std::string one = dispatch(R"({"cmd":"ws_aspect_cone_site","address":"0x80010080"})");
  EXPECT_NE(one.find("\"calls\":1,\"identity_43\":1,\"vanilla_keep\":0,"), std::string::npos) << one;
  // gpu_state repeats the counters the cone-site command has just given. They still read 1, so
  // asking for a report does not count as a call.
  const std::string state = dispatch(R"({"cmd":"gpu_state"})");
  EXPECT_NE(state.find("\"aspect_cone\":{\"calls\":1,\"identity_43\":1,"), std::string::npos) << state;
  EXPECT_NE(state.find("\"terrain_angle\":{\"calls\":1,\"identity_43\":1,\"max_vanilla\":300,\"max_widened\":300}"),
            std::string::npos)
      << state;
  // Clears the counters and takes the site out again before the local table and registers go out
  // of scope.
  ws_hooks_reset();
  ws_set_aspect_cone_sites(nullptr, nullptr, 0, nullptr);
}

// The UI-group report is the GPU front end's own list, not a fixed text.
TEST(DebugWidescreenReports, UiGroupsReportTheListAndTheBackdropRingItsEntries) {
  const std::string groups = dispatch(R"({"cmd":"ws_ui_groups"})");
  EXPECT_EQ(groups.rfind("{\"id\":0,\"ok\":true,\"active\":", 0), 0u) << groups;
  // The list itself is expected to be empty, so the join gap is what shows that real settings are
  // being reported.
  EXPECT_NE(groups.find("\"join_gap\":24,"), std::string::npos) << groups;
  EXPECT_NE(groups.find("\"items\":[]}\n"), std::string::npos) << groups;
  // The five leading arguments come back as pc, k, wc, o and fin. Distinct values make a swapped
  // pair of fields visible, and the pc is printed in hex without a 0x prefix.
  ws_backdrop_log(0x80012344u, 2, 40, 100, 153, 1, 2, 3, 0x80100000u, 0x80200000u);
  const std::string ring = dispatch(R"({"cmd":"ws_backdrop_ring"})");
  EXPECT_NE(ring.find("\"pc\":\"80012344\",\"k\":2,\"wc\":40,\"o\":100,\"fin\":153"), std::string::npos) << ring;
  EXPECT_EQ(ring.substr(ring.size() - 3), "]}\n");
}

// The projection-correction switch reaches the GPU front end, which reports its rescued vertices.
TEST(DebugWidescreenReports, ProjectionCorrectionSwitchReachesTheGpu) {
  dispatch(R"({"cmd":"ws_nw","projection_correction":1})");
  // A null pointer is passed for the optional output, as only the returned switch matters here.
  EXPECT_EQ(gpu_get_projection_correction(nullptr), 1);
  // The report must show exactly 3, so this relies on no corrected vertices having been counted
  // before.
  gpu_count_projection_vertices(3);
  const std::string on = dispatch(R"({"cmd":"ws_nw"})");
  EXPECT_NE(on.find("\"projection_correction\":1,\"projection_vertices\":3,"), std::string::npos) << on;
  // Switches the correction off again for later tests and checks that the command works in both
  // directions.
  dispatch(R"({"cmd":"ws_nw","projection_correction":0})");
  EXPECT_EQ(gpu_get_projection_correction(nullptr), 0);
}

}  // namespace
