// The debug server answers from the running program's state. The demo disc runs on OpenGL in a
// private X server with native widescreen at 16:9, dynamic resolution, scanlines and an HD texture
// pack opened by its mod package; every command of the server's table answers one JSON value (the
// lines of a reply joined), and each command that reports a state changes its answer when that
// state changes: screenshot takes the wide picture on every back end, the backdrop counts follow
// the draws, the poll hack's VBlanks are counted and recorded, and HD replacements switch off and
// back on. netplay_status and menu_host are asked of a delay-sync match of two headless
// machines on loopback; content negotiation keeps machines of other timing settings apart.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "debug/server.h"
#include "support/test_support.h"
#include "support/xvfb.h"
#include "tests/debug/debug_client.h"
#include "tests/hdtex/hd_images.h"
#include "tests/host/demo_support.h"
#include "tests/modrt/modrt_fixture.h"
#include "tests/netplay/netplay_instance.h"

namespace {

using debug_test::ask;
using debug_test::number_after;

const auto* const s_xvfb = ::testing::AddGlobalTestEnvironment(new corvael_test::XvfbEnvironment);

// ---- a small JSON reader: valid or not ----------------------------------------------------------
struct Json {
  const std::string& s;
  size_t i = 0;
  void blank() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  }
  bool lit(const char* w) {
    const size_t n = std::strlen(w);
    if (s.compare(i, n, w) != 0) return false;
    i += n;
    return true;
  }
  bool string() {
    if (i >= s.size() || s[i] != '"') return false;
    for (++i; i < s.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"') return ++i, true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++i >= s.size()) return false;
        if (s[i] == 'u') {
          for (int k = 0; k < 4; ++k)
            if (++i >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
        } else if (!std::strchr("\"\\/bfnrt", s[i])) {
          return false;
        }
      }
    }
    return false;
  }
  bool number() {
    const size_t start = i;
    if (i < s.size() && s[i] == '-') ++i;
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    if (s[i] == '0') ++i;
    else
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i < s.size() && s[i] == '.') {
      if (++i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    }
    return i > start;
  }
  bool value(int depth) {
    if (depth > 64) return false;
    blank();
    if (i >= s.size()) return false;
    if (s[i] == '{' || s[i] == '[') {
      const char close = s[i] == '{' ? '}' : ']';
      const bool object = s[i] == '{';
      ++i;
      blank();
      if (i < s.size() && s[i] == close) return ++i, true;
      for (;;) {
        blank();
        if (object) {
          if (!string()) return false;
          blank();
          if (i >= s.size() || s[i++] != ':') return false;
        }
        if (!value(depth + 1)) return false;
        blank();
        if (i < s.size() && s[i] == ',') {
          ++i;
          continue;
        }
        return i < s.size() && s[i++] == close;
      }
    }
    if (s[i] == '"') return string();
    return lit("true") || lit("false") || lit("null") || number();
  }
};
// One JSON object ending in a line feed (the pieces of a reply are lines of their own).
bool one_json_value(const std::string& text) {
  if (text.size() < 3 || text.back() != '\n' || text[0] != '{') return false;
  Json j{text};
  return j.value(0) && (j.blank(), j.i == text.size());
}

// The JSON value after the first "key": (an object or array whole).
std::string value_of(const std::string& text, const std::string& key) {
  const size_t at = text.find("\"" + key + "\":");
  if (at == std::string::npos) return "<absent>";
  size_t i = at + key.size() + 3, start = i;
  int depth = 0;
  bool quoted = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\') ++i;
      else if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') quoted = true;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') {
      if (depth == 0) break;
      if (--depth == 0) return text.substr(start, i + 1 - start);
    } else if (c == ',' && depth == 0) {
      break;
    }
  }
  return text.substr(start, i - start);
}

std::string request(const std::string& json) { return json + "\n"; }

// ---- the running demo ---------------------------------------------------------------------------
constexpr const char* kWideGame =
    "[game]\nname = \"Corvael demo\"\nexe = \"DEMO.EXE\"\nload_address = \"0x80010000\"\ntext_size = \"4\"\n"
    "[recompiler]\nseeds = \"s\"\n[video]\naspect_ratio = \"16:9\"\nfmv_chroma_smoothing = true\n"
    "[widescreen]\nnative_wide = true\ngte_game_mode = true\nprecise_nclip = true\n";
constexpr const char* kGlSettings =
    "[video]\nrenderer = \"opengl\"\nsupersampling = 4\ndynamic_resolution = true\nscanlines = true\n"
    "scanline_strength = 0.3\nfmv_filter = \"bilinear\"\n";

// The built-in HD-texture plug-in's package: the pack folder is made at start, dumping off.
std::string hd_package() {
  using modrt_test::feature;
  return modrt_test::manifest(
      "live-hd", "1.0.0",
      feature("hd") + modrt_test::plugin("hd", "psx.hd-textures") +
          "[[resource]]\nfeature = \"hd\"\nid = \"pack\"\nlabel = \"Pack\"\nformat = \"directory\"\n"
          "[[option]]\nfeature = \"hd\"\nid = \"dump\"\nlabel = \"Dump\"\ntype = \"boolean\"\ndefault = \"false\"\n"
          "[[option]]\nfeature = \"hd\"\nid = \"replacements\"\nlabel = \"R\"\ntype = \"boolean\"\n"
          "default = \"true\"\n");
}

class LiveDemo : public testing::Test {
 protected:
  void SetUp() override {
    if (!s_xvfb || std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X server (package xvfb)";
    corvael_test::write_file(dir_.file("game.toml"), std::string(kWideGame));
    corvael_test::write_file(dir_.file("settings.toml"), settings_);
    if (with_hd_pack_) {
      dir_.install_zip(hd_package());
      dir_.select({{"live-hd", "hd"}});
    }
    port_ = corvael_test::free_loopback_port();
    const std::string program = dir_.file("corvael");
    std::filesystem::create_symlink(corvael_test::build_dir() + "/corvael", program);
    const std::string rom = corvael_test::env("DEMO_BOOT_ROM"), cue = corvael_test::env("DEMO_DISC_CUE");
    const std::string log = dir_.file("out.txt"), port = std::to_string(port_), game = dir_.file("game.toml");
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir_.root().parent_path().c_str()) != 0) _exit(99);
      if (!std::freopen(log.c_str(), "w", stdout) || !std::freopen(log.c_str(), "a", stderr)) _exit(97);
      setenv("SDL_AUDIO_DRIVER", "dummy", 1);
      setenv("PSX_VSYNC", "0", 1);
      setenv("LSAN_OPTIONS", "detect_leaks=0", 1);
      execl(program.c_str(), program.c_str(), "--no-launcher", "--bios", rom.c_str(), "--disc", cue.c_str(), "--game",
            game.c_str(), "--debug-port", port.c_str(), static_cast<char*>(nullptr));
      _exit(98);
    }
    // The widescreen mode engages at the game's entry point: wait for the demo's wide frames.
    for (int i = 0; i < 600 && !wide(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(wide()) << ask(port_, request(R"({"cmd":"gpu_state"})")) << corvael_test::read_text(log);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool wide() { return value_of(ask(port_, request(R"({"cmd":"gpu_state"})")), "mode") == "2"; }
  std::string cmd(const std::string& json) { return ask(port_, request(json)); }
  // Waits until the guest ran `n` more frames (bounded).
  void frames(uint64_t n) {
    const uint64_t start = number_after(cmd(R"({"cmd":"frame"})"), "frame");
    for (int i = 0; i < 2000 && number_after(cmd(R"({"cmd":"frame"})"), "frame") < start + n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // screenshot takes the widened picture of the native-wide frame, as wide_shot takes it.
  void expect_screenshot_is_the_wide_shot() {
    const std::string shot = cmd(R"({"cmd":"screenshot","path":"live_shot.png"})");
    const std::string wide = cmd(R"({"cmd":"wide_shot","path":"live_wide.png"})");
    EXPECT_GT(number_after(wide, "width"), 320u) << wide;
    EXPECT_EQ(value_of(shot, "width"), value_of(wide, "width")) << shot << wide;
    EXPECT_EQ(value_of(shot, "height"), value_of(wide, "height")) << shot << wide;
  }
  // The backdrop-stretch counts follow the draws into the wide surfaces: every primitive of the
  // frame drawn wide is counted, none stretched by the demo's own classification (it tags no
  // sprite); the debug classification of every draw stretches them all, over their sources.
  void expect_backdrop_counts_follow_the_draws() {
    frames(4);
    const std::string plain = cmd(R"({"cmd":"ws_backdrop_stretch"})");
    EXPECT_GT(number_after(value_of(plain, "dbg"), "prims"), 0u) << plain;
    EXPECT_EQ(number_after(value_of(plain, "dbg"), "applied"), 0u) << plain;
    cmd(R"({"cmd":"ws_dbg_stretch","mode":7})");
    frames(4);
    const std::string all = cmd(R"({"cmd":"ws_backdrop_stretch"})");
    EXPECT_GT(number_after(value_of(all, "dbg"), "applied"), 0u) << all;
    EXPECT_NE(value_of(all, "bd_hi"), "\"00000000\"") << all;
    const std::string dbg = cmd(R"({"cmd":"ws_dbg_stretch"})");
    EXPECT_GT(number_after(dbg, "applied"), 0u) << dbg;
    cmd(R"({"cmd":"ws_backdrop_stretch","on":0})");
    frames(4);
    const std::string off = cmd(R"({"cmd":"ws_backdrop_stretch"})");
    EXPECT_EQ(number_after(value_of(off, "dbg"), "applied"), 0u) << off;
    EXPECT_GT(number_after(value_of(off, "dbg"), "prims"), 0u) << off;
    cmd(R"({"cmd":"ws_dbg_stretch","mode":0})");
    cmd(R"({"cmd":"ws_backdrop_stretch","on":1})");
  }
  modrt_test::ModsDir dir_;  // the program's folder, with its mods folder
  std::string settings_ = kGlSettings;
  bool with_hd_pack_ = true;  // HD texture replacement keeps the render thread off
  int port_ = 0;
  pid_t pid_ = -1;
};

// Commands left out of the sweep: "quit" ends the run, "synth_recurse" answers nothing.
const std::set<std::string> kSweepSkips = {"quit", "synth_recurse"};

TEST_F(LiveDemo, EveryCommandAnswersOneJsonValue) {
  int asked = 0;
  for (const DebugCommand* c = DebugCommandTable; c->name; ++c) {
    if (kSweepSkips.count(c->name)) continue;
    const std::string reply = cmd(std::string("{\"id\":1,\"cmd\":\"") + c->name + "\"}");
    ++asked;
    EXPECT_TRUE(one_json_value(reply)) << c->name << ": " << reply;
    EXPECT_EQ(reply.rfind("{\"id\":1,\"ok\":", 0), 0u) << c->name << ": " << reply;
  }
  EXPECT_EQ(asked, kDebugCommandCount - int(kSweepSkips.size()));
  // The demo still runs.
  frames(2);
  EXPECT_TRUE(one_json_value(cmd(R"({"cmd":"gpu_state"})")));
}

// Each case reads a command, changes the state it reports (by another request, or by letting the
// guest run), reads it again and names the keys whose values must differ.
struct Change {
  const char* name;
  std::string first, change, second;  // requests; an empty change lets 8 frames pass
  std::vector<std::string> keys;
};

TEST_F(LiveDemo, AnswersChangeWithTheStateTheyReport) {
  cmd(R"({"cmd":"pgxp","geometry":1,"texture":1})");
  cmd(R"({"cmd":"dynres_force","scale":4})");
  frames(10);
  expect_screenshot_is_the_wide_shot();
  const std::vector<Change> cases = {
      {"ws_aspect", R"({"cmd":"ws_aspect","num":16,"den":9})", "", R"({"cmd":"ws_aspect","num":4,"den":3})",
       {"num", "den"}},
      {"ws_margin", R"({"cmd":"ws_margin","value":-1})", "", R"({"cmd":"ws_margin","value":7})",
       {"x_margin", "activation_margin"}},
      {"ws_hud_mode", R"({"cmd":"ws_hud_mode","tag_rects":0})", "", R"({"cmd":"ws_hud_mode","tag_rects":1})",
       {"tag_rects"}},
      {"ws_backdrop_margin", R"({"cmd":"ws_backdrop_margin","m":0})", "", R"({"cmd":"ws_backdrop_margin","m":-2})",
       {"margin", "mode"}},
      {"ws_far_threshold", R"({"cmd":"ws_far_threshold","t":100})", "", R"({"cmd":"ws_far_threshold","t":200})",
       {"threshold"}},
      {"gl_ws_ablate", R"({"cmd":"gl_ws_ablate","mode":0})", "", R"({"cmd":"gl_ws_ablate","mode":2})", {"mode"}},
      {"ws_tag_stats", R"({"cmd":"ws_tag_stats"})", "", R"({"cmd":"ws_tag_stats"})", {"frame"}},
      {"ws_nw", R"({"cmd":"ws_nw"})", R"({"cmd":"ws_nw","projection_correction":1})", R"({"cmd":"ws_nw"})",
       {"projection_correction"}},
      {"gpu_state", R"({"cmd":"gpu_state"})", "", R"({"cmd":"gpu_state"})", {"cur_frame", "gp0_writes"}},
      {"gpu_state margin", R"({"cmd":"gpu_state"})", R"({"cmd":"ws_margin","value":3})", R"({"cmd":"gpu_state"})",
       {"x_margin"}},
      {"geom_correction", R"({"cmd":"geom_correction"})", "", R"({"cmd":"geom_correction"})", {"lookups"}},
      {"nclip_stats", R"({"cmd":"nclip_stats"})", "", R"({"cmd":"nclip_stats"})", {"hits"}},
      {"pgxp_shadow", R"({"cmd":"pgxp_shadow","space":"gte","index":12,"count":4})", "",
       R"({"cmd":"pgxp_shadow","space":"gte","index":12,"count":4})", {"slots"}},
      {"pgxp_store_ring", R"({"cmd":"pgxp_store_ring","count":1})", "", R"({"cmd":"pgxp_store_ring","count":1})",
       {"total"}},
      {"pgxp_tri_ring", R"({"cmd":"pgxp_tri_ring","count":1})", "", R"({"cmd":"pgxp_tri_ring","count":1})",
       {"total"}},
      {"present_ring", R"({"cmd":"present_ring","n":1})", "", R"({"cmd":"present_ring","n":1})", {"total", "events"}},
      {"gl_present_ring", R"({"cmd":"gl_present_ring","n":2})", "", R"({"cmd":"gl_present_ring","n":2})",
       {"total", "events"}},
      {"freeze_check", R"({"cmd":"freeze_check"})", "", R"({"cmd":"freeze_check"})", {"psx_cycle_count"}},
      {"freeze_check paused", R"({"cmd":"freeze_check"})", R"({"cmd":"host_pause","on":1})",
       R"({"cmd":"freeze_check"})", {"paused"}},
      // The governor runs between its floor (3x: 720 lines) and its ceiling (4x).
      {"dynres", R"({"cmd":"dynres"})", R"({"cmd":"dynres_force","scale":3})", R"({"cmd":"dynres"})",
       {"level", "forced", "requested"}},
      {"video_info", R"({"cmd":"video_info"})", R"({"cmd":"dynres_force","scale":4})", R"({"cmd":"video_info"})",
       {"level"}},
      {"dynres_force", R"({"cmd":"dynres_force","scale":3})", "", R"({"cmd":"dynres_force","scale":0})",
       {"forced"}},
      // The texture-pack session the mod opened: dumping and replacements switch it.
      {"hd_textures dump", R"({"cmd":"hd_textures"})", R"({"cmd":"hd_textures","dump":1})", R"({"cmd":"hd_textures"})",
       {"dump"}},
      {"hd_textures replacements", R"({"cmd":"hd_textures"})", R"({"cmd":"hd_textures","replacements":0})",
       R"({"cmd":"hd_textures"})", {"replacements"}},
      // The pads are polled every frame through the serial port.
      {"sio_trace", R"({"cmd":"sio_trace","count":1})", "", R"({"cmd":"sio_trace","count":1})", {"total", "entries"}},
      {"sio_irq_dump", R"({"cmd":"sio_irq_dump","count":1})", "", R"({"cmd":"sio_irq_dump","count":1})",
       {"total", "entries"}},
      {"freeze_check sio", R"({"cmd":"freeze_check"})", "", R"({"cmd":"freeze_check"})",
       {"sio_irq_total", "sio_byte_seq"}},
      {"gpu_state 3d frame", R"({"cmd":"gpu_state"})", "", R"({"cmd":"gpu_state"})", {"last_3d_frame"}},
      {"vblank_rate", R"({"cmd":"vblank_rate"})", "", R"({"cmd":"vblank_rate"})", {"cycle_paced_raise"}},
      {"scanline", R"({"cmd":"scanline"})", R"({"cmd":"scanline","on":0,"pct":80})", R"({"cmd":"scanline"})",
       {"scanlines", "strength_pct"}},
      {"ws_backdrop_stretch", R"({"cmd":"ws_backdrop_stretch"})", R"({"cmd":"ws_backdrop_stretch","thresh":5,"mode":2})",
       R"({"cmd":"ws_backdrop_stretch"})", {"thresh", "mode"}},
      {"ws_dbg_stretch", R"({"cmd":"ws_dbg_stretch"})", R"({"cmd":"ws_dbg_stretch","pct":40})",
       R"({"cmd":"ws_dbg_stretch"})", {"pct"}},
      // Texture correction runs on every textured triangle the precision layer tracks.
      {"geom_correction texcorr", R"({"cmd":"geom_correction"})", "", R"({"cmd":"geom_correction"})", {"attempts"}},
  };
  for (const Change& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = cmd(c.first);
    if (c.change.empty()) frames(8);
    else cmd(c.change);
    const std::string b = cmd(c.second);
    ASSERT_TRUE(one_json_value(a)) << a;
    ASSERT_TRUE(one_json_value(b)) << b;
    for (const std::string& k : c.keys) {
      EXPECT_NE(value_of(a, k), "<absent>") << k << " in " << a;
      EXPECT_NE(value_of(a, k), value_of(b, k)) << k << ":\n" << a << b;
    }
    if (c.change == R"({"cmd":"host_pause","on":1})") cmd(R"({"cmd":"host_pause","on":0})");
  }
  // The settings the program started with, read where their owners keep them.
  const std::string scan = cmd(R"({"cmd":"scanline","on":1,"pct":-1})");
  EXPECT_NE(scan.find("\"scanlines\":1,\"strength_pct\":80"), std::string::npos) << scan;
  EXPECT_EQ(value_of(cmd(R"({"cmd":"fmv_chroma"})"), "on"), "1");
  const std::string menu = cmd(R"({"cmd":"menu_host"})");
  EXPECT_EQ(value_of(menu, "fmv_filter"), "1") << menu;
  EXPECT_EQ(value_of(menu, "netplay"), "0") << menu;
  // The window's size as SDL reports it, after the window manager took the new one.
  const std::string video = cmd(R"({"cmd":"video_info"})");
  EXPECT_EQ(value_of(video, "reference_lines"), "240") << video;
  EXPECT_GT(number_after(video, "drawable_w"), 0u) << video;
  EXPECT_NE(number_after(video, "window_w"), 800u) << video;
  EXPECT_EQ(cmd(R"({"cmd":"window_size","w":800,"h":600})"), "{\"id\":0,\"ok\":true,\"w\":800,\"h\":600}\n");
  std::string resized;
  for (int i = 0; i < 100 && number_after(resized, "window_w") != 800; ++i) {
    frames(1);
    resized = cmd(R"({"cmd":"video_info"})");
  }
  EXPECT_EQ(number_after(resized, "window_w"), 800u) << resized;
  EXPECT_EQ(number_after(resized, "window_h"), 600u) << resized;
  // The pack folder the program made for the mod's package, and its session.
  const std::string hd = cmd(R"({"cmd":"hd_textures"})");
  EXPECT_NE(value_of(hd, "root").find("texture-packs"), std::string::npos) << hd;
  EXPECT_EQ(value_of(hd, "active"), "true") << hd;
  EXPECT_EQ(value_of(hd, "backend"), "\"opengl\"") << hd;
  EXPECT_EQ(cmd(R"({"cmd":"hd_textures","dump":2})"),
            "{\"id\":0,\"ok\":false,\"error\":\"replacements and dump must be 0 or 1\"}\n");
  // The rings' records are the port's own: the newest byte's sequence is the transfer count.
  cmd(R"({"cmd":"host_pause","on":1})");
  const std::string bytes = cmd(R"({"cmd":"sio_trace","count":2})"), fc_now = cmd(R"({"cmd":"freeze_check"})");
  const std::string window = cmd(R"({"cmd":"sio_trace_window","seq":5})");
  cmd(R"({"cmd":"host_pause","on":0})");
  EXPECT_TRUE(one_json_value(bytes)) << bytes;
  EXPECT_EQ(debug_test::count_of(bytes, "{\"seq\":"), 2u) << bytes;
  EXPECT_NE(bytes.find("{\"seq\":" + std::to_string(number_after(fc_now, "sio_byte_seq") - 1) + ","),
            std::string::npos)
      << bytes << fc_now;
  EXPECT_GT(number_after(fc_now, "sio_irq_total"), 0u) << fc_now;
  EXPECT_TRUE(one_json_value(window)) << window;
  EXPECT_NE(window.find("\"emitted\":22}"), std::string::npos) << window;
  EXPECT_TRUE(one_json_value(cmd(R"({"cmd":"card_txn_dump"})")));
  // The high-resolution screenshot is the OpenGL surface at the internal scale.
  const std::string shot = cmd(R"({"cmd":"screenshot_hires","name":"live_hires.png"})");
  EXPECT_GT(number_after(shot, "scale"), 1u) << shot;
  EXPECT_GT(number_after(shot, "width"), 320u) << shot;
  // freeze_check reads the memory-card counters that sio_state reads.
  cmd(R"({"cmd":"host_pause","on":1})");
  const std::string fc = cmd(R"({"cmd":"freeze_check"})"), sio = cmd(R"({"cmd":"sio_state"})");
  cmd(R"({"cmd":"host_pause","on":0})");
  for (const char* k : {"mc_max_state", "mc_aborts", "mc_read_done", "tx_writes"})
    EXPECT_EQ(value_of(fc, k), value_of(sio, k)) << k << ":\n" << fc << sio;
  // The widescreen record is the frame's own: native wide at 16:9 widens the 320-column picture.
  const std::string state = cmd(R"({"cmd":"gpu_state"})");
  EXPECT_EQ(value_of(state, "mode"), "2") << state;
  EXPECT_GT(number_after(state, "nw_extra"), 0u) << state;
  EXPECT_EQ(value_of(cmd(R"({"cmd":"dynres"})"), "enabled"), "1");
  // The level steps keep VRAM: the picture read back after each step hashes the same.
  const std::string check = cmd(R"({"cmd":"dynres_check","seq":"3,4"})");
  EXPECT_NE(check.find("\"mismatches\":0,"), std::string::npos) << check;
  EXPECT_EQ(debug_test::count_of(check, "\"same\":1"), 2u) << check;
  // After the resize and the level steps the displayed frame is still taken wide, at once.
  expect_screenshot_is_the_wide_shot();
  expect_backdrop_counts_follow_the_draws();
}

// The same native-wide demo on the software and the Vulkan back ends, which have wide compositors
// of their own.
class LiveDemoOn : public LiveDemo, public testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    settings_ = std::string("[video]\nrenderer = \"") + GetParam() + "\"\n";
    with_hd_pack_ = false;
    LiveDemo::SetUp();
  }
};

TEST_P(LiveDemoOn, ScreenshotTakesTheWidePictureAndTheBackdropCountsFollow) {
  expect_screenshot_is_the_wide_shot();
  if (std::string(GetParam()) == "software") expect_backdrop_counts_follow_the_draws();
}

INSTANTIATE_TEST_SUITE_P(Renderers, LiveDemoOn, testing::Values("software", "vulkan"));

// With the GPUSTAT poll hack on, the status polls of the demo's waits raise VBlanks of their own:
// "pollhack_raise" counts them and the event ring holds each as a VBlank retired with no cycle.
class LiveDemoPollHack : public LiveDemo {
 protected:
  void SetUp() override {
    setenv("PSX_POLLHACK_VBLANK", "1", 1);
    settings_ = "[video]\nrenderer = \"software\"\n";
    with_hd_pack_ = false;
    LiveDemo::SetUp();
    unsetenv("PSX_POLLHACK_VBLANK");
  }
};

TEST_F(LiveDemoPollHack, PollHackRaisesAreCountedAndRecorded) {
  std::string a;
  for (int i = 0; i < 400 && number_after(a, "pollhack_raise") == 0; ++i) {
    frames(1);
    a = cmd(R"({"cmd":"vblank_rate"})");
  }
  ASSERT_GT(number_after(a, "pollhack_raise"), 0u) << a;
  std::string b = a;
  for (int i = 0; i < 400 && number_after(b, "pollhack_raise") == number_after(a, "pollhack_raise"); ++i) {
    frames(1);
    b = cmd(R"({"cmd":"vblank_rate"})");
  }
  EXPECT_GT(number_after(b, "pollhack_raise"), number_after(a, "pollhack_raise")) << a << b;
  std::string ring;
  for (int i = 0; i < 400 && ring.find("\"detail\":16,\"aux\":\"0xFFFFFFFF\"") == std::string::npos; ++i) {
    cmd(R"({"cmd":"host_pause","on":1})");
    ring = cmd(R"({"cmd":"event_ring_tail","n":4000})");
    cmd(R"({"cmd":"host_pause","on":0})");
    if (ring.find("\"detail\":16,\"aux\":\"0xFFFFFFFF\"") == std::string::npos) frames(1);
  }
  EXPECT_NE(ring.find("\"kind\":\"DEQ\",\"mode\":"), std::string::npos) << ring.substr(0, 2000);
  EXPECT_NE(ring.find("\"detail\":16,\"aux\":\"0xFFFFFFFF\""), std::string::npos) << ring.substr(0, 2000);
}

// Replacements switched on, off and on again while the demo runs: a replacement made from one of
// the demo's own dumped textures is matched, applied and seen in the picture, gone while off, and
// back when switched on again (the pack kept following VRAM while both switches were off).
TEST_F(LiveDemo, HdReplacementsSwitchOffAndBackOn) {
  const auto hd = [&] { return cmd(R"({"cmd":"hd_textures"})"); };
  std::string root = value_of(hd(), "root");
  ASSERT_GE(root.size(), 2u) << hd();
  root = root.substr(1, root.size() - 2);
  corvael_test::write_file(root + "/config.yaml", std::string("DumpC16Textures: true\n"));  // the demo's are 16-bit
  cmd(R"({"cmd":"hd_textures","reload":1})");
  cmd(R"({"cmd":"hd_textures","dump":1})");
  for (int i = 0; i < 400 && number_after(hd(), "dumped_textures") == 0; ++i) frames(1);
  cmd(R"({"cmd":"hd_textures","dump":0})");  // writes the queued dumps
  // The largest dump (the demo's biggest texture) becomes a magenta replacement at twice its size.
  std::filesystem::path dump;
  uintmax_t largest = 0;
  for (const auto& e : std::filesystem::directory_iterator(root + "/dumps"))
    if (e.path().extension() == ".png" && e.file_size() > largest) largest = e.file_size(), dump = e.path();
  ASSERT_FALSE(dump.empty()) << hd();
  const std::string bytes = corvael_test::read_text(dump.string());
  ASSERT_GE(bytes.size(), 24u);
  const auto be32 = [&](size_t at) {
    return int(uint8_t(bytes[at])) << 24 | int(uint8_t(bytes[at + 1])) << 16 | int(uint8_t(bytes[at + 2])) << 8 |
           int(uint8_t(bytes[at + 3]));
  };
  hdtest::put(root + "/replacements/" + dump.filename().string(), hdtest::png(2 * be32(16), 2 * be32(20), 0xFF00FFFFu));
  // Magenta pixels of the picture at the internal scale.
  int shot = 0;
  const auto magenta = [&] {
    const std::string name = "live_hd_" + std::to_string(shot++) + ".png";
    cmd(R"({"cmd":"screenshot_hires","path":")" + name + "\"}");
    std::vector<uint8_t> rgb;
    int w = 0, h = 0;
    EXPECT_TRUE(demo_png_read((dir_.root().parent_path() / "debug" / name).string(), &rgb, &w, &h)) << name;
    size_t n = 0;
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) n += rgb[i] > 200 && rgb[i + 1] < 60 && rgb[i + 2] > 200;
    return n;
  };
  const auto applied = [&] {
    std::string r;
    for (int i = 0; i < 400 && (number_after(r, "matched_draws") == 0 || number_after(r, "applied_draws") == 0); ++i) {
      frames(1);
      r = hd();
    }
    EXPECT_GT(number_after(r, "matched_draws"), 0u) << r;
    EXPECT_GT(number_after(r, "applied_draws"), 0u) << r;
  };
  ASSERT_EQ(value_of(cmd(R"({"cmd":"hd_textures","replacements":1})"), "replacements"), "true");
  EXPECT_GE(number_after(hd(), "replacement_count"), 1u) << hd();
  applied();
  frames(2);
  EXPECT_GT(magenta(), 0u);
  ASSERT_EQ(value_of(cmd(R"({"cmd":"hd_textures","replacements":0})"), "replacements"), "false");
  frames(4);
  EXPECT_EQ(magenta(), 0u);
  ASSERT_EQ(value_of(cmd(R"({"cmd":"hd_textures","replacements":1})"), "replacements"), "true");
  applied();
  frames(2);
  EXPECT_GT(magenta(), 0u);
}

// The same demo with the render thread: the render-cost governor decides from the frames the thread
// timed, and the answer carries their CPU and GPU milliseconds and counts.
class LiveDemoRenderThread : public LiveDemo {
 protected:
  void SetUp() override {
    setenv("PSX_RENDER_THREAD", "1", 1);
    with_hd_pack_ = false;
    LiveDemo::SetUp();
    unsetenv("PSX_RENDER_THREAD");
  }
};

TEST_F(LiveDemoRenderThread, DynresAnswersWithTheRenderThreadsFrames) {
  std::string a;
  for (int i = 0; i < 1200; ++i) {
    a = cmd(R"({"cmd":"dynres"})");
    if (number_after(a, "windows") > number_after(a, "thin_windows") && value_of(a, "cpu_ms") != "0.000") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(one_json_value(a)) << a;
  ASSERT_EQ(value_of(a, "mode"), "\"render_thread\"") << a << corvael_test::read_text(dir_.file("out.txt"));
  EXPECT_GT(number_after(a, "frames_measured"), 0u) << a;
  EXPECT_GT(number_after(a, "windows"), number_after(a, "thin_windows")) << "every window thin: " << a;
  EXPECT_NE(value_of(a, "cpu_ms"), "0.000") << a;
  frames(8);
  const std::string b = cmd(R"({"cmd":"dynres"})");
  EXPECT_GT(number_after(b, "frames_measured"), number_after(a, "frames_measured")) << a << b;
  cmd(R"({"cmd":"dynres_force","scale":3})");
  EXPECT_EQ(value_of(cmd(R"({"cmd":"dynres"})"), "requested"), "3");
}

// ---- a delay-sync match -------------------------------------------------------------------------
// Machine i of a two-seat delay-sync match on loopback.
netplay_test::Env match_env(int i, const std::vector<uint16_t>& ports, int session) {
  using netplay_test::addr;
  return {{"PSX_NETPLAY", "1"},
          {"PSX_NET_MODE", "delay"},
          {"PSX_NET_SLOT", std::to_string(i)},
          {"PSX_NET_SLOTS", "2"},
          {"PSX_NET_BIND", addr(ports[size_t(i)])},
          {"PSX_NET_PEER", addr(ports[size_t(1 - i)])},
          {"PSX_NET_SECRET", "live-state-passphrase"},
          {"PSX_NET_SESSION_ID", std::to_string(session)},
          {"SDL_AUDIO_DRIVER", "dummy"},
          {"LSAN_OPTIONS", "detect_leaks=0"}};
}

TEST(LiveMatch, NetplayStatusReportsTheRunningDelayMatch) {
  using namespace netplay_test;
  const std::vector<uint16_t> ports = free_ports(2);
  const int debug_port = corvael_test::free_loopback_port();
  std::vector<std::unique_ptr<Instance>> m;
  for (int i = 0; i < 2; ++i) {
    const netplay_test::Env e = match_env(i, ports, 43);
    m.push_back(std::make_unique<Instance>());
    std::vector<std::string> switches = {"--headless"};
    if (i == 0) switches.insert(switches.end(), {"--debug-port", std::to_string(debug_port)});
    m.back()->start_with(e, switches);
  }
  auto status = [&] { return ask(debug_port, request(R"({"cmd":"netplay_status"})")); };
  std::string first;
  for (int i = 0; i < 600; ++i) {
    first = status();
    if (number_after(first, "tick") >= 60) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (auto& x : m) x->read_some();
  ASSERT_TRUE(one_json_value(first)) << first << m[0]->output;
  EXPECT_NE(first.find("\"active\":1,\"host\":1,\"rollback\":0,\"architecture\":\"p2p\",\"max_players\":2,"),
            std::string::npos)
      << first;
  EXPECT_GE(number_after(first, "tick"), 60u) << first;
  EXPECT_GE(number_after(first, "resolved_through"), number_after(first, "tick")) << first;
  EXPECT_NE(value_of(first, "stall"), "\"inactive\"") << first;
  // The match goes on: the tick moves.
  std::string later;
  for (int i = 0; i < 200; ++i) {
    later = status();
    if (number_after(later, "tick") > number_after(first, "tick") + 30) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GT(number_after(later, "tick"), number_after(first, "tick") + 30) << later;
  EXPECT_EQ(value_of(later, "desync"), "0") << later;
  const std::string menu = ask(debug_port, request(R"({"cmd":"menu_host"})"));
  EXPECT_EQ(value_of(menu, "netplay"), "1") << menu;
}

// Two machines of a title that negotiates its content, one running the guest at twice the clock:
// the scaled one names its timing, and the machines never agree on their content.
TEST(LiveMatch, ContentNegotiationKeepsPeersOfOtherTimingApart) {
  using namespace netplay_test;
  const std::vector<uint16_t> ports = free_ports(2);
  std::vector<std::unique_ptr<Instance>> m;
  for (int i = 0; i < 2; ++i) {
    netplay_test::Env e = match_env(i, ports, 44);
    if (i == 1) e.push_back({"PSX_GUEST_CYCLE_SCALE", "2"});
    m.push_back(std::make_unique<Instance>());
    const std::string game = m.back()->dir.file("negotiating.toml");
    corvael_test::write_file(game,
                             "[game]\nname = \"demo\"\nexe = \"demo.exe\"\nload_address = \"0x80010000\"\n"
                             "entry_pc = \"0x80010000\"\ntext_size = \"0x1000\"\n[recompiler]\nseeds = \"seeds.txt\"\n"
                             "[netplay]\ncontent_negotiation = true\n");
    m.back()->start_with(e, {"--headless", "--game", game});
  }
  const std::string differs = "corvael: LAN content differs between peers";
  for (int i = 0; i < 1200 && !(m[0]->has(differs) && m[1]->has(differs)); ++i) {
    for (auto& x : m) x->read_some();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(m[1]->has("corvael: netplay requires guest_cycle_scale 2, batch profile 0 on every peer\n"))
      << m[1]->output;
  EXPECT_FALSE(m[0]->has("netplay requires guest_cycle_scale")) << m[0]->output;
  EXPECT_TRUE(m[0]->has(differs)) << m[0]->output;
  EXPECT_TRUE(m[1]->has(differs)) << m[1]->output;
}

}  // namespace
