// The on-screen layer: toasts and lines, the volume bar, the menus' font, the SAVE STATES canvas,
// the REWIND strip's settings and fade, and the canvases through SDL3's 2D renderer in a real
// window under Xvfb.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "savestate/savestate_services.h"
#include "savestate/rewind_strip.h"
#include "support/osd_status_check.h"
#include "support/test_support.h"
#include "support/xvfb.h"

namespace {

using corvael_test::XvfbEnvironment;
const auto* const s_xvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

uint32_t s_now = 1000;
uint32_t test_clock() { return s_now; }

class Osd : public ::testing::Test {
 protected:
  void SetUp() override {
    s_now = 1000;
    osd_set_clock(test_clock);
    osd_reset();
    osd_set_savestate_menu(0, 0);
    rewind_shutdown();
    rewind_reset_config();
  }
  void TearDown() override {
    rewind_shutdown();
    rewind_reset_config();
    osd_set_clock(nullptr);
  }
};

struct Canvas {
  const uint32_t* px = nullptr;
  int w = 0, h = 0;
};
Canvas status() {
  Canvas c;
  osd_compose_status(&c.px, &c.w, &c.h);
  return c;
}

// True when the canvas shows the menu-font text at (x, y): every set glyph pixel in the colour and
// no unset one in it.
bool shows(const uint32_t* px, int width, int x, int y, const char* text, uint32_t colour, int scale = 1) {
  for (int i = 0; text[i]; ++i) {
    const uint8_t* g = osd_menu_glyph(static_cast<unsigned char>(text[i]));
    for (int r = 0; r < 8 * scale; ++r)
      for (int b = 0; b < 8 * scale; ++b) {
        const bool set = g[r / scale] >> (b / scale) & 1;
        const uint32_t p = px[(y + r) * width + x + i * 8 * scale + b];
        if (set != (p == colour)) return false;
      }
  }
  return true;
}

TEST_F(Osd, ToastsKeepSixtyThreeCharactersAndExpireBackToTheStatusLine) {
  const std::string long_text(80, 'x');
  osd_show_toast(long_text.c_str(), 0);
  EXPECT_EQ(std::string(osd_last_toast()), std::string(63, 'x'));
  EXPECT_EQ(osd_last_toast_duration(), 2000);
  Canvas c = status();
  EXPECT_EQ(c.w, (63 * 8 + 4) * 2);
  EXPECT_EQ(c.h, 24);

  EXPECT_EQ(osd_set_status_line("FPS 60"), 6);
  s_now = 2999;
  EXPECT_EQ(osd_toast_active(), 1);
  EXPECT_EQ(status().w, (63 * 8 + 4) * 2);  // the toast wins over the status line
  s_now = 3000;                             // 2,000 ms after it was shown
  c = status();
  EXPECT_EQ(c.w, (6 * 8 + 4) * 2);

  // A second toast replaces the first and restarts the time.
  osd_show_toast("one", 500);
  s_now = 3400;
  osd_show_toast("two", 500);
  s_now = 3800;
  EXPECT_EQ(status().w, (3 * 8 + 4) * 2);
  EXPECT_STREQ(osd_last_toast(), "two");
  s_now = 3900;
  EXPECT_EQ(status().w, (6 * 8 + 4) * 2);

  // Clearing the line leaves one repaint pending, then nothing.
  EXPECT_EQ(osd_set_status_line(nullptr), 1);
  EXPECT_EQ(osd_compose_status(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(osd_toast_active(), 1);
  EXPECT_EQ(osd_has_overlay(), 0);
  EXPECT_EQ(osd_toast_active(), 0);
  EXPECT_EQ(osd_set_status_line(""), 0);
}

TEST_F(Osd, StatusCanvasMeasuresBytesLinesAndDrawsTwiceTheFontSize) {
  osd_show_toast("Rewind is off in this mode", 1500);
  Canvas c = status();
  EXPECT_EQ(c.w, 424);
  EXPECT_EQ(c.h, 24);
  EXPECT_EQ(c.px[0], 0xFF202020u);

  // A line feed starts a line; the info lines follow; a byte outside 32..126 is one "?".
  osd_show_toast("ab\ncd\x01", 1500);
  osd_set_info_lines("info", nullptr);
  c = status();
  EXPECT_EQ(c.h, (3 * 8 + 4) * 2);
  EXPECT_EQ(c.w, (4 * 8 + 4) * 2);
  // Third character of the second line: "?" of the status font, each pixel a 2 x 2 block.
  const uint8_t* q = osd_status_glyph('?');
  const uint8_t* a = osd_status_glyph('a');
  EXPECT_NE(a, osd_menu_glyph('a'));  // toasts keep lower case
  for (int r = 0; r < 8; ++r)
    for (int b = 0; b < 8; ++b) {
      const uint32_t want = (q[r] >> b & 1) ? 0xFFFFFFFFu : 0xFF202020u;
      const int x = 4 + 16 * 2 + 2 * b, y = 4 + 16 + 2 * r;
      ASSERT_EQ(c.px[y * c.w + x], want) << r << "," << b;
      ASSERT_EQ(c.px[(y + 1) * c.w + x + 1], want) << r << "," << b;
    }

  // Nothing changed: the same canvas, not drawn again.
  OsdRedrawCounts before{}, after{};
  osd_get_redraw_counts(&before);
  status();
  status();
  osd_get_redraw_counts(&after);
  EXPECT_EQ(after.status, before.status);
  osd_set_info_lines("info", nullptr);  // unchanged: still no redraw
  status();
  osd_get_redraw_counts(&after);
  EXPECT_EQ(after.status, before.status);
}

TEST_F(Osd, VolumeBarFillsItsRowsFromTheBottom) {
  struct {
    int level, rows;
  } cases[] = {{100, 232}, {1, 2}, {50, 116}, {0, 0}, {150, 232}};
  for (const auto& c : cases) {
    osd_show_volume(c.level, 0);
    Canvas v;
    ASSERT_EQ(osd_draw_volume_bar(&v.px, &v.w, &v.h), 1);
    ASSERT_EQ(v.w, 32);
    ASSERT_EQ(v.h, 240);
    int white = 0;
    for (int y = 0; y < 240; ++y) white += v.px[y * 32 + 10] == 0xFFFFFFFFu;
    EXPECT_EQ(white, c.rows) << c.level;
    if (c.rows) {
      EXPECT_EQ(v.px[235 * 32 + 10], 0xFFFFFFFFu);
    }
    EXPECT_EQ(v.px[2 * 32 + 10], 0xFFE0E0E0u);
  }
  set_volume_percent(95);
  EXPECT_EQ(adjust_volume_percent(10), 100);
  EXPECT_EQ(adjust_volume_percent(-130), 0);
  s_now += 2000;
  EXPECT_EQ(osd_draw_volume_bar(nullptr, nullptr, nullptr), 0);
  set_volume_percent(100);
  EXPECT_EQ(clamp_overlay_mode(3), 3);
  EXPECT_EQ(clamp_overlay_mode(4), 0);
  EXPECT_EQ(clamp_overlay_mode(-1), 0);
}

TEST_F(Osd, ScaleAndMarginFollowTheOutputHeight) {
  struct {
    int height, scale, margin;
  } cases[] = {{0, 1, 8}, {479, 1, 8}, {480, 1, 8}, {1080, 2, 16}, {4319, 8, 64}, {4320, 8, 64}, {9000, 8, 64}};
  for (const auto& c : cases) {
    int s = 0, m = 0;
    osd_output_scale(c.height, &s, &m);
    EXPECT_EQ(s, c.scale) << c.height;
    EXPECT_EQ(m, c.margin) << c.height;
  }
}

// The on-screen texts are UTF-8: a character beyond ASCII is one cell, drawn with its own glyph
// when the fonts have it (the dashes, the ellipsis, the arrows) and as one "?" otherwise; a toast
// cut at 63 bytes never keeps half a character.
TEST_F(Osd, TextsBeyondAsciiDrawEachCharacterOnceWithItsGlyph) {
  const uint8_t* q = osd_status_glyph('?');
  const auto cell = [](const Canvas& c, int column) {
    std::vector<uint32_t> v;
    for (int r = 0; r < 8; ++r)
      for (int b = 0; b < 8; ++b) v.push_back(c.px[(4 + 2 * r) * c.w + 4 + 16 * column + 2 * b]);
    return v;
  };
  const auto glyph_cell = [](const uint8_t* g) {
    std::vector<uint32_t> v;
    for (int r = 0; r < 8; ++r)
      for (int b = 0; b < 8; ++b) v.push_back((g[r] >> b & 1) ? 0xFFFFFFFFu : 0xFF202020u);
    return v;
  };
  const struct {
    const char* text;
    int columns;
    int column;  // the character beyond ASCII
    uint32_t code;
  } cases[] = {
      {"Rewind is off \xE2\x80\x94 enable it in Settings", 37, 14, 0x2014},  // the rewind toast
      {"Loading\xE2\x80\xA6", 8, 7, 0x2026},
      {"A \xE2\x86\x92 B", 5, 2, 0x2192},
      {"5 \xC3\x97 3", 5, 2, 0x00D7},
      {"caf\xC3\xA9", 4, 3, 0},  // no glyph: one "?"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    osd_show_toast(c.text, 1500);
    const Canvas canvas = status();
    EXPECT_EQ(canvas.w, (c.columns * 8 + 4) * 2);
    const uint8_t* g = c.code ? osd_status_glyph_code(c.code) : q;
    if (c.code) {
      EXPECT_NE(g, q);
    }
    EXPECT_EQ(cell(canvas, c.column), glyph_cell(g));
    EXPECT_EQ(c.code ? osd_menu_glyph_code(c.code) : q, g) << "the menu font has it too";
  }
  const std::string cut = std::string(62, 'x') + "\xE2\x80\x94";
  osd_show_toast(cut.c_str(), 1500);
  EXPECT_EQ(std::string(osd_last_toast()), std::string(62, 'x'));
  const std::string whole = std::string(60, 'x') + "\xE2\x80\x94";
  osd_show_toast(whole.c_str(), 1500);
  EXPECT_EQ(std::string(osd_last_toast()), whole);
}

TEST_F(Osd, MenuFontDrawsCapitalsAndQuestionMarks) {
  EXPECT_EQ(osd_menu_glyph('a'), osd_menu_glyph('A'));
  EXPECT_EQ(osd_menu_glyph('~'), osd_menu_glyph('?'));
  EXPECT_EQ(osd_menu_glyph(200), osd_menu_glyph('?'));
  const uint8_t a[8] = {0x0C, 0x1E, 0x33, 0x33, 0x3F, 0x33, 0x33, 0x00};
  EXPECT_EQ(std::memcmp(osd_menu_glyph('A'), a, 8), 0);
  uint32_t* menu = osd_menu_canvas();
  std::fill(menu, menu + 640 * 480, 0u);
  osd_draw_glyph(632, 472, 'A', 0xFF00FF00u);  // the right and bottom edges clip
  osd_draw_glyph(636, 0, '~', 0xFF00FF00u);
  EXPECT_EQ(menu[472 * 640 + 634], 0xFF00FF00u);  // row 0 of "A": bits 2 and 3
  EXPECT_EQ(menu[472 * 640 + 632], 0u);
  // "~" is drawn as "?": its top row 0x1E sets bits 1..4, columns 637..639 show.
  EXPECT_EQ(menu[637], 0xFF00FF00u);
  EXPECT_EQ(menu[636], 0u);
}

// ---- SAVE STATES ------------------------------------------------------------------------------------

void write_thumb(const std::string& path, uint32_t colour) {
  std::vector<uint32_t> t(3 + 128 * 96, colour);
  t[0] = kThumbMagic;
  t[1] = 128;
  t[2] = 96;
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(t.data(), 4, t.size(), f);
  std::fclose(f);
}

TEST_F(Osd, SaveStatesMenuShowsThreeSlotsOfTheSelectedPage) {
  corvael_test::TempDir dir;
  savestate_slots_reset();
  savestate_configure(dir.path().c_str(), 0x1234, 0x80010000, "openbios", 0x1234);
  host_keymap(nullptr);
  char path[512];
  ASSERT_TRUE(savestate_slot_path(1, path, sizeof path));
  const std::string folder = savestate_get_dir();
  mkdir(folder.c_str(), 0755);
  corvael_test::write_file(path, "image");
  std::string thumb = path;
  thumb.replace(thumb.size() - 3, 3, "thumb");
  write_thumb(thumb, 0x00336699u);

  EXPECT_EQ(osd_draw_savestate_menu(nullptr, nullptr, nullptr), 0);  // closed
  EXPECT_EQ(osd_set_savestate_menu(1, 0), 1);
  Canvas m;
  ASSERT_EQ(osd_draw_menus(&m.px, &m.w, &m.h), 1);
  ASSERT_EQ(m.w, 640);
  ASSERT_EQ(m.h, 480);
  EXPECT_TRUE(shows(m.px, 640, 24, 14, "SAVE STATES", 0xFFFFD24Du, 2));
  EXPECT_TRUE(shows(m.px, 640, 432, 18, "F7 MENU", 0xFFB8BDC8u));
  EXPECT_TRUE(shows(m.px, 640, 24, 42, "01-03 / 12", 0xFF7F8796u));
  EXPECT_TRUE(shows(m.px, 640, 46, 58 + 18, "SLOT 01", 0xFFFFD24Du));  // selected: gold
  EXPECT_TRUE(shows(m.px, 640, 46, 172 + 18, "SLOT 02", 0xFFE2E5EBu));
  EXPECT_TRUE(shows(m.px, 640, 46, 286 + 18, "SLOT 03", 0xFFE2E5EBu));
  EXPECT_TRUE(shows(m.px, 640, 524, 58 + 82, "SELECT", 0xFFFFD24Du));
  // Slot 1 empty: "NEW SLOT" and the "NEW" box; slot 2 has its file's time and thumbnail.
  EXPECT_TRUE(shows(m.px, 640, 306, 58 + 42, "NEW SLOT", 0xFFFFFFFFu));
  EXPECT_TRUE(shows(m.px, 640, 197, 58 + 46, "NEW", 0xFF707887u));
  EXPECT_EQ(m.px[(58 + 3) * 640 + 146], 0xFF3A4352u);
  time_t when = 0;
  ASSERT_TRUE(savestate_slot_time(1, &when));
  struct tm local {};
  localtime_r(&when, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", &local);
  EXPECT_TRUE(shows(m.px, 640, 306, 172 + 42, date, 0xFFB2B8C2u)) << date;
  EXPECT_EQ(m.px[(172 + 50) * 640 + 200], 0xFF336699u);  // alpha forced to 0xFF
  EXPECT_EQ(m.px[(58 + 1) * 640 + 40], 0xFF2B2830u);   // the selected row's fill
  EXPECT_EQ(m.px[58 * 640 + 40], 0xFFFFD24Du);         // and its border

  // Redrawn only on a change or a request.
  OsdRedrawCounts a{}, b{};
  osd_get_redraw_counts(&a);
  osd_draw_menus(nullptr, nullptr, nullptr);
  osd_set_savestate_menu(1, 0);
  osd_draw_menus(nullptr, nullptr, nullptr);
  osd_get_redraw_counts(&b);
  EXPECT_EQ(b.menu, a.menu);
  osd_savestate_menu_redraw();
  osd_draw_menus(nullptr, nullptr, nullptr);
  osd_get_redraw_counts(&b);
  EXPECT_EQ(b.menu, a.menu + 1);

  // The last slot (and anything past it) shows the last page.
  osd_set_savestate_menu(1, 40);
  EXPECT_EQ(osd_savestate_menu_slot(), 11);
  ASSERT_EQ(osd_draw_menus(&m.px, &m.w, &m.h), 1);
  EXPECT_TRUE(shows(m.px, 640, 24, 42, "10-12 / 12", 0xFF7F8796u));
  EXPECT_TRUE(shows(m.px, 640, 46, 58 + 18, "SLOT 10", 0xFFE2E5EBu));
  EXPECT_TRUE(shows(m.px, 640, 46, 286 + 18, "SLOT 12", 0xFFFFD24Du));
  osd_set_savestate_menu(0, 0);
  savestate_slots_reset();
}

// ---- rewind settings, toasts and fade -------------------------------------------------------------------

TEST_F(Osd, RewindSettingsFromTheEnvironment) {
  struct {
    const char* var;
    const char* value;
    uint32_t want;  // the interval or the depth
    bool ignored;
  } cases[] = {
      {"PSX_REWIND_INTERVAL", "6", 4, false},   {"PSX_REWIND_INTERVAL", "10", 8, false},
      {"PSX_REWIND_INTERVAL", "14", 15, false}, {"PSX_REWIND_INTERVAL", "0", 1, false},
      {"PSX_REWIND_INTERVAL", "100", 15, false}, {"PSX_REWIND_INTERVAL", "2", 1, false},
      {"PSX_REWIND_DEPTH", "4", 50, false},     {"PSX_REWIND_DEPTH", "125", 100, false},
      {"PSX_REWIND_DEPTH", "126", 150, false},  {"PSX_REWIND_DEPTH", "500", 200, false},
      {"PSX_REWIND_DEPTH", "-5", 50, true},     {"PSX_REWIND_DEPTH", "lots", 50, true},
  };
  for (const auto& c : cases) {
    rewind_reset_config();
    setenv(c.var, c.value, 1);
    testing::internal::CaptureStderr();
    uint32_t interval = 0, fmv = 0, depth = 0;
    rewind_get_config(&interval, &fmv, &depth);
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv(c.var);
    EXPECT_EQ(std::string(c.var) == "PSX_REWIND_DEPTH" ? depth : interval, c.want) << c.var << "=" << c.value;
    EXPECT_EQ(err.find(std::string("'") + c.value + "' ignored") != std::string::npos, c.ignored) << err;
  }
  // A user depth survives an ignored environment value.
  rewind_reset_config();
  rewind_set_depth(140);
  setenv("PSX_REWIND_DEPTH", "-5", 1);
  testing::internal::CaptureStderr();
  uint32_t depth = 0;
  rewind_get_config(nullptr, nullptr, &depth);
  testing::internal::GetCapturedStderr();
  unsetenv("PSX_REWIND_DEPTH");
  EXPECT_EQ(depth, 150u);
  EXPECT_EQ(rewind_snap_interval(13), 12u);
  EXPECT_EQ(rewind_snap_depth(75), 50u);
}

TEST_F(Osd, RewindOpensWithTheRightToastAndFadesIn) {
  EXPECT_EQ(rewind_open_menu(), 0);
  EXPECT_STREQ(osd_last_toast(), "Rewind is off \xE2\x80\x94 enable it in Settings");

  EXPECT_EQ(rewind_init(1, 2), 0);  // off: nothing allocated
  EXPECT_EQ(rewind_is_active(), 0);
  rewind_reset_config();
  setenv("PSX_REWIND", "1", 1);
  // Switched on, but the run never set it up (no entry address): F8 says so, not "enable it".
  EXPECT_EQ(rewind_open_menu(), 0);
  EXPECT_STREQ(osd_last_toast(), "Rewind needs this game's entry address (game.toml entry_pc)");
  testing::internal::CaptureStderr();
  ASSERT_EQ(rewind_init(1, 2), 1);
  const std::string line = testing::internal::GetCapturedStderr();
  unsetenv("PSX_REWIND");
  EXPECT_EQ(line, "corvael: rewind on (interval=15 fmv=4 depth=50 ~12.5s) \xE2\x80\x94 F8 / View / L3\n");
  EXPECT_EQ(rewind_is_active(), 1);

  // In netplay nothing is counted or captured and the strip stays shut.
  rewind_set_netplay_probe([] { return 1; });
  rewind_frame_step();
  EXPECT_EQ(rewind_capture_due(), 0);
  EXPECT_EQ(rewind_frame_counter(), 0u);
  EXPECT_EQ(rewind_open_menu(), 0);
  EXPECT_STREQ(osd_last_toast(), "Rewind off during netplay");
  rewind_set_netplay_probe(nullptr);
  rewind_frame_step();
  EXPECT_EQ(rewind_capture_due(), 1);  // no capture yet

  EXPECT_EQ(rewind_set_mode_disabled(1), 0);
  EXPECT_EQ(rewind_capture_due(), 0);
  EXPECT_EQ(rewind_open_menu(), 0);
  EXPECT_STREQ(osd_last_toast(), "Rewind is off in this mode");
  Canvas c = status();
  EXPECT_EQ(c.w, 424);
  EXPECT_EQ(c.h, 24);
  rewind_set_mode_disabled(0);

  // No snapshots yet: the strip opens, confirm does nothing.
  ASSERT_EQ(rewind_open_menu(), 1);
  EXPECT_STREQ(osd_last_toast(), "Rewind (no snaps yet)");
  EXPECT_EQ(osd_toast_active(), 1);
  rewind_menu_input(0, 0, 0, 0, 10);
  rewind_menu_input(0, 0, 1, 0, 20);
  rewind_menu_confirm();
  EXPECT_TRUE(rewind_menu_is_open());
  EXPECT_FALSE(rewind_load_requested());
  rewind_frame_step();  // an open strip pauses the counter
  EXPECT_EQ(rewind_frame_counter(), 1u);

  // The fade eases out over 180 ms: halfway it is 0.75.
  rewind_menu_animate(1000);
  EXPECT_FLOAT_EQ(rewind_menu_fade(), 0.f);
  rewind_menu_animate(1090);
  EXPECT_FLOAT_EQ(rewind_menu_fade(), 0.75f);
  Canvas s;
  ASSERT_EQ(osd_draw_rewind_menu(&s.px, &s.w, &s.h), 1);
  EXPECT_EQ(s.w, 640);
  EXPECT_EQ(s.h, 176);
  EXPECT_TRUE(shows(s.px, 640, 12, 8, "REWIND", 0xFFFFD24Du));
  EXPECT_TRUE(shows(s.px, 640, 120, 8, "NO SNAPSHOTS YET", 0xFF888888u));
  EXPECT_TRUE(shows(s.px, 640, 512, 159, "F8 MENU", 0xFFAAAAAAu));
  EXPECT_EQ(s.px[100 * 640 + 600], 0xE0101218u);
  rewind_menu_animate(1200);
  EXPECT_FLOAT_EQ(rewind_menu_fade(), 1.f);

  // Back closes; the strip stays visible while it fades out.
  rewind_menu_input(0, 0, 0, 1, 1300);
  EXPECT_FALSE(rewind_menu_is_open());
  float fade = 0;
  EXPECT_EQ(rewind_menu_visible(&fade), 1);
  rewind_menu_animate(1300);
  rewind_menu_animate(1390);
  EXPECT_FLOAT_EQ(rewind_menu_fade(), 0.25f);
  rewind_menu_animate(1500);
  EXPECT_EQ(rewind_menu_visible(&fade), 0);
  EXPECT_EQ(osd_draw_rewind_menu(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(rewind_clear(), 0);
}

// ---- SDL's 2D renderer --------------------------------------------------------------------------------

uint32_t pixel(SDL_Renderer* r, int x, int y) {
  const SDL_Rect area{x, y, 1, 1};
  SDL_Surface* s = SDL_RenderReadPixels(r, &area);
  if (!s) return 0;
  SDL_Surface* c = SDL_ConvertSurface(s, SDL_PIXELFORMAT_ARGB8888);
  const uint32_t p = c ? *static_cast<const uint32_t*>(c->pixels) : 0;
  SDL_DestroySurface(c);
  SDL_DestroySurface(s);
  return p;
}

TEST_F(Osd, CompositesTheCanvasesWithSdlsRenderer) {
  if (XvfbEnvironment::display().empty()) GTEST_SKIP() << "Xvfb did not start (package xvfb)";
  ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
  SDL_Window* w = SDL_CreateWindow("osd", 960, 1080 / 2, 0);
  ASSERT_NE(w, nullptr) << SDL_GetError();
  SDL_Renderer* r = SDL_CreateRenderer(w, "software");
  ASSERT_NE(r, nullptr) << SDL_GetError();
  // A 1080-line logical output: scale 2, margin 16.
  ASSERT_TRUE(SDL_SetRenderLogicalPresentation(r, 1920, 1080, SDL_LOGICAL_PRESENTATION_LETTERBOX));

  osd_show_toast("Hi", 1000);
  osd_show_volume(100, 1000);
  SDL_SetRenderDrawColor(r, 0, 0, 255, 255);
  SDL_RenderClear(r);
  osd_composite(r);
  // Window pixels are half the logical ones: the status canvas (40 x 24) covers logical
  // 16..96 x 16..64; the volume bar (32 x 240) sits 16 from the right edge, centred.
  EXPECT_EQ(pixel(r, 9, 9), 0xFF202020u);
  EXPECT_EQ(pixel(r, 4, 4), 0xFF0000FFu);
  EXPECT_EQ(pixel(r, 960 - 8 - 16, 270), 0xFFFFFFFFu);   // the filled bar
  EXPECT_EQ(pixel(r, 960 - 8 - 31, 270), 0xFFE0E0E0u);   // its frame
  EXPECT_EQ(pixel(r, 960 - 4, 270), 0xFF0000FFu);

  // The SAVE STATES menu keeps its 4:3 shape: 720 x 540 window pixels from x 120, the sides
  // left as they were.
  osd_set_savestate_menu(1, 0);
  SDL_RenderClear(r);
  osd_composite(r);
  EXPECT_EQ(pixel(r, 118, 225), 0xFF0000FFu);
  EXPECT_EQ(pixel(r, 122, 225), 0xFF0F1118u);  // the canvas's left margin
  EXPECT_EQ(pixel(r, 120 + 720 - 3, 225), 0xFF0F1118u);  // and its right one
  EXPECT_EQ(pixel(r, 120 + 720 + 1, 225), 0xFF0000FFu);
  EXPECT_EQ(pixel(r, 345, 300), 0xFF242A35u);  // the second row's "NEW" box
  osd_set_savestate_menu(0, 0);

  // Another renderer gets textures of its own.
  SDL_DestroyRenderer(r);
  osd_release_textures();
  r = SDL_CreateRenderer(w, "software");
  ASSERT_NE(r, nullptr);
  SDL_SetRenderDrawColor(r, 0, 0, 255, 255);
  SDL_RenderClear(r);
  osd_composite(r);  // no logical size: the output size, 540 lines gives scale 1
  EXPECT_EQ(pixel(r, 9, 9), 0xFF202020u);
  EXPECT_EQ(pixel(r, 8 + 40, 9), 0xFF0000FFu);

  const uint32_t record[8] = {kOsdPresenterSdl, 7, 0, 0, 960, 540, 320, 240};
  osd_publish_present_rect(record);
  osd_count_present(1);
  osd_count_present(0);
  OsdPresentRect rect{};
  osd_read_present_rect(&rect);
  EXPECT_EQ(rect.valid, 1);
  EXPECT_EQ(rect.values[1], 7u);
  EXPECT_EQ(rect.values[5], 540u);
  EXPECT_GE(rect.ok_count, 1u);
  EXPECT_GE(rect.fail_count, 1u);
  EXPECT_EQ(rect.counted, 1);

  osd_release_textures();
  SDL_DestroyRenderer(r);
  SDL_DestroyWindow(w);
  SDL_Quit();
}

// A status line wider than the output (the refused-card toast of 63 characters, a canvas of
// 1,016 x 24) is placed at the largest half step of the layer's scale that fits, so no presenter
// cuts it; one that fits keeps its measured size.
TEST_F(Osd, StatusCanvasTakesTheLargestHalfStepThatFits) {
  struct {
    int W, H, w, h;
    int want[4];
  } cases[] = {
      {640, 480, 1016, 24, {8, 8, 508, 12}},         {1280, 960, 1016, 24, {16, 16, 1016, 24}},
      {560, 480, 1016, 24, {8, 8, 508, 12}},         {640, 480, 424, 24, {8, 8, 424, 24}},
      {640, 480, 632, 24, {8, 8, 632, 24}},          {1920, 1080, 424, 24, {16, 16, 848, 48}},
      {3840, 2160, 1016, 56, {32, 32, 3556, 196}},   {400, 300, 1016, 24, {8, 8, 392, 9}},
  };
  for (const auto& c : cases) {
    int at[4];
    osd_canvas_place(0, c.W, c.H, c.w, c.h, 0.f, at);
    EXPECT_EQ(std::vector<int>(at, at + 4), std::vector<int>(c.want, c.want + 4)) << c.W << "x" << c.H;
  }
}

// The software presenter (SDL's 2D renderer over the host's 640 x 480 logical picture) shows the
// refused-card line whole, every glyph at one size both ways, in the output's own pixels: at
// 640 x 480, at 1280 x 960 and in a window made narrower (560 x 480, the picture letterboxed).
TEST_F(Osd, SoftwarePresenterShowsALongStatusLineWhole) {
  ASSERT_EQ(std::strlen(corvael_test::kLongStatusLine), 63u);
  for (const corvael_test::StatusOutput& z : corvael_test::kStatusOutputs) {
    SCOPED_TRACE(testing::Message() << z.width << "x" << z.height);
    SDL_Surface* out = SDL_CreateSurface(z.width, z.height, SDL_PIXELFORMAT_XRGB8888);
    ASSERT_NE(out, nullptr) << SDL_GetError();
    SDL_Renderer* r = SDL_CreateSoftwareRenderer(out);
    ASSERT_NE(r, nullptr) << SDL_GetError();
    ASSERT_TRUE(SDL_SetRenderLogicalPresentation(r, 640, 480, SDL_LOGICAL_PRESENTATION_LETTERBOX));
    osd_show_toast(corvael_test::kLongStatusLine, 3000);
    SDL_SetRenderDrawColor(r, 0, 0, 255, 255);
    SDL_RenderClear(r);
    osd_composite(r);
    ASSERT_TRUE(SDL_FlushRenderer(r));
    std::vector<uint32_t> px(size_t(z.width) * z.height);
    for (int y = 0; y < z.height; ++y)
      for (int x = 0; x < z.width; ++x)
        px[size_t(y) * z.width + x] =
            static_cast<const uint32_t*>(out->pixels)[size_t(y) * (out->pitch / 4) + x] & 0xFFFFFF;
    const Canvas c = status();
    corvael_test::expect_long_status_line(px, z, c.px, c.w, c.h);
    osd_release_textures();
    SDL_DestroyRenderer(r);
    SDL_DestroySurface(out);
  }
}

}  // namespace
