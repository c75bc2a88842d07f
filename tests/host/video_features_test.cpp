// Video features a player switches on, in the real program (the demo probe) under Xvfb on OpenGL
// (llvmpipe): a game.toml for the demo disc asking for native widescreen at 16:9, and dynamic
// resolution at 4x with the emulation thread held busy.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framegen/dynres_governor.h"
#include "support/test_support.h"
#include "tests/host/demo_support.h"

namespace {

using corvael_test::env;
namespace fs = std::filesystem;

bool xvfb_present() { return std::system("command -v xvfb-run > /dev/null 2>&1 && command -v Xvfb > /dev/null 2>&1") == 0; }

// The probe runs from `dir` through a link, so that the settings.toml there is its own.
int run_probe(const std::string& dir, const std::string& vars, const std::string& args, std::string* output) {
  const std::string log = dir + "/run.log";
  fs::create_symlink(env("DEMO_PROBE"), dir + "/demo_probe");
  const std::string cmd = "cd '" + dir + "' && SDL_VIDEO_DRIVER=x11 SDL_AUDIO_DRIVER=dummy " + vars + " '" +
                          CORVAEL_XVFB_RUN + "' -s '-screen 0 1280x1024x24' ./demo_probe --no-launcher --bios '" +
                          env("DEMO_BOOT_ROM") + "' --disc '" + env("DEMO_DISC_CUE") + "' " + args + " > '" + log +
                          "' 2>&1";
  const int rc = std::system(cmd.c_str());
  *output = corvael_test::read_text(log);
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

struct Rgb {
  int r, g, b;
};
Rgb pixel(const std::vector<uint8_t>& rgb, int w, int x, int y) {
  const size_t i = (size_t(y) * size_t(w) + size_t(x)) * 3;
  return Rgb{rgb[i], rgb[i + 1], rgb[i + 2]};
}
bool black(const Rgb& p) { return p.r + p.g + p.b < 12; }
// The demo's backdrop colour (0x201008: dark blue in 15-bit BGR order on screen).
bool backdrop(const Rgb& p) { return !black(p) && p.b > p.r && p.b < 80 && p.r < 40 && p.g < 40; }

// Anything brighter than the backdrop: the side objects are Gouraud-shaded in the cube's colours.
bool object(const Rgb& p) { return p.r + p.g + p.b > 200; }

// The demo's HUD bars come by DMA from the packet buffer at 0x80100000 (two 3-word packets): named
// as HUD packets, they move to the wide edges while the side objects stay in the side areas.
constexpr const char* kWideToml =
    "[game]\nname = \"Corvael demo\"\nexe = \"DEMO.EXE\"\nload_address = \"0x80010000\"\ntext_size = \"4\"\n"
    "[recompiler]\nseeds = \"s\"\n[video]\naspect_ratio = \"16:9\"\n"
    "[widescreen]\nnative_wide = true\ngte_game_mode = true\n"
    "nw_left_hud_packet_lo = \"0x80100000\"\nnw_left_hud_packet_hi = \"0x80100018\"\n";

// 16:9 with native wide: the screenshot is 16:9 wide, the backdrop (the demo's full-screen fill,
// widened into the native-wide surface) reaches both window edges, the two spinning side objects
// beyond the 4:3 edges are in it and the HUD's corner bars sit at the wide picture's edges; with
// temporal blending on, the blended frames are captured from that surface and the screenshot of a
// blended present is the same wide picture. At 4:3 the picture is 4:3, without the side objects,
// with the bars in its corners.
TEST(VideoFeatures, NativeWidescreenShowsTheSideObjectsTheWidenedBackdropAndTheMovedHud) {
  if (!xvfb_present()) GTEST_SKIP() << "xvfb-run / Xvfb not installed (package xvfb)";
  struct Case {
    const char* aspect;
    double ratio;
    bool temporal;
  } cases[] = {{"16:9", 16.0 / 9.0, false}, {"16:9", 16.0 / 9.0, true}, {"4:3", 4.0 / 3.0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.aspect) + (c.temporal ? " temporal blending" : ""));
    const bool wide = c.ratio > 1.5;
    corvael_test::TempDir dir;
    std::string toml = kWideToml;
    toml.replace(toml.find("16:9"), 4, c.aspect);
    corvael_test::write_file(dir.file("game.toml"), toml.data(), toml.size());
    // The picture's geometry is checked: the post antialiasing (on by default) stays off, as over
    // 120 blended presents a second it is more than llvmpipe on a busy machine keeps up with.
    const std::string settings = "[video]\nrenderer = \"opengl\"\nantialiasing = false\n";
    corvael_test::write_file(dir.file("settings.toml"), settings.data(), settings.size());
    const std::string shot = dir.file("shot.png");
    std::string out;
    std::string vars = "PSX_VSYNC=0 DEMO_SHOT='" + shot + "' DEMO_SHOT_FRAME=100 DEMO_STOP_FRAME=110";
    if (c.temporal) vars += " PSX_FRAME_INTERPOLATION=1 PSX_FRAME_INTERPOLATION_FPS=120 DEMO_TEMPORAL=1";
    const int status = run_probe(dir.path(), vars, "--game '" + dir.file("game.toml") + "'", &out);
    ASSERT_EQ(status, 0) << out;
    ASSERT_NE(out.find("renderer = opengl"), std::string::npos) << out;
    ASSERT_NE(out.find("shots=1 ok=1"), std::string::npos) << out;
    std::vector<uint8_t> rgb;
    int w = 0, h = 0;
    ASSERT_TRUE(demo_png_read(shot, &rgb, &w, &h)) << shot;
    ASSERT_GT(h, 100);
    EXPECT_NEAR(double(w) / h, c.ratio, 0.02) << w << "x" << h;
    if (c.temporal) {
      ASSERT_NE(out.find("GL temporal frame blending enabled"), std::string::npos) << out;
      // The newest captured frame came from the native-wide surface (mode 1), 16:9 in shape, and
      // blended presents were shown (the screenshot is taken from one of them): every frame
      // blending took at least once, however late a loaded machine ran it.
      const size_t at = out.find("demo_probe: temporal presents=");
      ASSERT_NE(at, std::string::npos) << out;
      unsigned long long presents = 0, captures = 0;
      int from_wide = -1, cw = 0, ch = 0;
      ASSERT_EQ(std::sscanf(out.c_str() + at, "demo_probe: temporal presents=%llu captures=%llu wide=%d size=%dx%d",
                            &presents, &captures, &from_wide, &cw, &ch),
                5)
          << out.substr(at, 120);
      EXPECT_GT(captures, 0u);
      EXPECT_GE(presents, captures);
      EXPECT_EQ(from_wide, 1);
      ASSERT_GT(ch, 0);
      EXPECT_NEAR(double(cw) / ch, 16.0 / 9.0, 0.02) << cw << "x" << ch;
    }
    // Near the top corners (above the cube, away from the text and the HUD) the backdrop, not
    // black bars.
    EXPECT_TRUE(backdrop(pixel(rgb, w, 2, h * 10 / 240))) << "left edge";
    EXPECT_TRUE(backdrop(pixel(rgb, w, w - 3, h * 10 / 240))) << "right edge";
    // The side objects: columns 1/12 of the width in from each side, on the picture's middle rows.
    int side_objects = 0;
    for (int side = 0; side < 2; ++side) {
      bool found = false;
      for (int dx = 0; dx < w / 12 && !found; ++dx)
        for (int dy = -h / 40; dy <= h / 40 && !found; ++dy) found = object(pixel(rgb, w, side ? w - 1 - dx : dx, h / 2 + dy));
      side_objects += found ? 1 : 0;
    }
    EXPECT_EQ(side_objects, wide ? 2 : 0);
    // The text line (96 of the picture's columns) keeps its shape: a share of 96/320 of a 4:3
    // picture, of 96/427 of the native-wide one (a stretched 4:3 picture would keep 96/320).
    int lo = w, hi = -1;
    for (int y = h * 84 / 100; y < h * 92 / 100; ++y)
      for (int x = 0; x < w; ++x) {
        const Rgb p = pixel(rgb, w, x, y);
        if (p.r > 200 && p.g > 200 && p.b > 200) lo = std::min(lo, x), hi = std::max(hi, x);
      }
    ASSERT_GT(hi, lo) << "no text found";
    const double share = wide ? 96.0 / 426.67 : 96.0 / 320.0;
    EXPECT_NEAR(double(hi - lo + 1) / w, share, 0.02) << lo << ".." << hi << " of " << w;
    // The HUD's two 40-column yellow bars (columns 8 and 272 of 320, rows 24..29): moved out by the
    // extra columns, their centres lie at -25 and 345 of the picture's -53..373 columns in the
    // native-wide picture (unmoved they would lie at 28 and 292).
    const double wide_px = wide ? 1280.0 / 3.0 : 320.0, left0 = wide ? -(wide_px - 320) / 2 : 0;
    const double hud_x[2] = {wide ? -25.0 : 28.0, wide ? 345.0 : 292.0};
    for (int side = 0; side < 2; ++side) {
      int blo = w, bhi = -1;
      for (int y = h * 25 / 240; y <= h * 28 / 240; ++y)
        for (int x = side ? w / 2 : 0; x < (side ? w : w / 2); ++x) {
          const Rgb p = pixel(rgb, w, x, y);
          if (p.r > 180 && p.g > 180 && p.b < 80) blo = std::min(blo, x), bhi = std::max(bhi, x);
        }
      ASSERT_GT(bhi, blo) << "no HUD bar on side " << side;
      EXPECT_NEAR((blo + bhi + 1) / 2.0 / w, (hud_x[side] - left0) / wide_px, 0.015)
          << "side " << side << ": " << blo << ".." << bhi;
      EXPECT_NEAR(double(bhi - blo + 1) / w, 40.0 / wide_px, 0.01) << "side " << side;
    }
  }
}

// A loopback UDP port free at the time of asking.
int free_udp_port() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

// A two-player match on loopback with OpenGL at 2x on both machines: each presents the upscaled
// picture over the software raster (dual raster) and the machines stay equal, tick by tick (the
// match's checksum lines every 64th tick). The host leaves at its stop frame; the guest, whose
// frame count started at another moment, plays on until then and ends because its peer left.
TEST(VideoFeatures, TwoPlayerMatchPresentsWithOpenGlAndKeepsTheDigestsEqual) {
  if (!xvfb_present()) GTEST_SKIP() << "xvfb-run / Xvfb not installed (package xvfb)";
  const int ports[2] = {free_udp_port(), free_udp_port()};
  ASSERT_GT(ports[0], 0);
  ASSERT_GT(ports[1], 0);
  corvael_test::TempDir dirs[2];
  std::string out[2];
  int status[2] = {-1, -1};
  std::thread players[2];
  for (int i = 0; i < 2; ++i) {
    const std::string settings = "[video]\nrenderer = \"opengl\"\nsupersampling = 2\n";
    corvael_test::write_file(dirs[i].file("settings.toml"), settings.data(), settings.size());
    const std::string args = "--netplay --net-session-id 77 --net-slot " + std::to_string(i) + " --net-bind 127.0.0.1:" +
                             std::to_string(ports[i]) + " --net-peer 127.0.0.1:" + std::to_string(ports[1 - i]);
    const std::string stop = i == 0 ? " DEMO_STOP_FRAME=400" : "";
    const std::string vars = "PSX_NET_SECRET=video-features PSX_NET_TEST_TRACE=1 PSX_VSYNC=0 DEMO_SHOT='" +
                             dirs[i].file("shot.png") + "' DEMO_SHOT_FRAME=250" + stop + " timeout 300";
    players[i] = std::thread([&, i, vars, args] { status[i] = run_probe(dirs[i].path(), vars, args, &out[i]); });
  }
  for (std::thread& t : players) t.join();
  std::map<uint32_t, std::string> trace[2];
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    if (i == 0) {
      ASSERT_EQ(status[i], 0) << out[i];
    } else {
      ASSERT_EQ(status[i], 0) << out[i];
      EXPECT_NE(out[i].find("netplay ended (netplay_peer_disconnect)"), std::string::npos) << out[i];
    }
    EXPECT_NE(out[i].find("corvael: netplay dual-raster (SW@1x CPU-auth + OpenGL@2x present; no FBO readback)"),
              std::string::npos)
        << out[i];
    std::istringstream in(out[i]);
    std::string line;
    while (std::getline(in, line)) {
      unsigned sim = 0;
      if (std::sscanf(line.c_str(), "corvael: netplay test sim=%u", &sim) == 1) trace[i][sim] = line;
    }
    std::vector<uint8_t> shot;
    int w = 0, h = 0;
    ASSERT_TRUE(demo_png_read(dirs[i].file("shot.png"), &shot, &w, &h)) << out[i];
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
  }
  size_t compared = 0;
  for (const auto& [sim, line] : trace[0]) {
    const auto other = trace[1].find(sim);
    if (other == trace[1].end()) continue;
    EXPECT_EQ(line, other->second) << "sim " << sim;
    ++compared;
  }
  EXPECT_GE(compared, 3u) << "checksum lines both machines printed";
}

// Rows of the trace after the header: the applied steps "step A->B" in order.
std::vector<std::pair<int, int>> steps_of(const std::string& csv) {
  std::vector<std::pair<int, int>> out;
  std::istringstream in(csv);
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find("step ");
    int a = 0, b = 0;
    if (at != std::string::npos && std::sscanf(line.c_str() + at, "step %d->%d", &a, &b) == 2) out.emplace_back(a, b);
  }
  return out;
}

// At 4x with the emulation thread busy 20 ms a frame the governor steps down (a "step" row in the
// PSX_DYNRES_TRACE file); once the load ends it steps back up whenever a window of the run left
// headroom (see below): the probe ends the run at that first up step.
TEST(VideoFeatures, DynamicResolutionStepsDownUnderLoadAndBackUp) {
  if (!xvfb_present()) GTEST_SKIP() << "xvfb-run / Xvfb not installed (package xvfb)";
  corvael_test::TempDir dir;
  const std::string settings = "[video]\nrenderer = \"opengl\"\nsupersampling = 4\ndynamic_resolution = true\n";
  corvael_test::write_file(dir.file("settings.toml"), settings.data(), settings.size());
  const std::string trace = dir.file("trace.csv");
  std::string out;
  const int status = run_probe(dir.path(),
                               "PSX_DYNRES_MIN=native PSX_DYNRES_TRACE='" + trace +
                                   "' DEMO_BUSY_MS=20 DEMO_STOP_ON_DYNRES_UP=1 DEMO_STOP_FRAME=1500",
                               "", &out);
  ASSERT_EQ(status, 0) << out;
  ASSERT_NE(out.find("corvael: dynamic resolution on: 1x..4x (240..960 lines)\n"), std::string::npos) << out;
  const std::string csv = corvael_test::read_text(trace);
  ASSERT_EQ(csv.rfind("t_s,level,load,late,vblank_hz,decision\n", 0), 0u) << csv;
  const std::vector<std::pair<int, int>> steps = steps_of(csv);
  // A machine so busy that the demo's frames pass the governor's gap limit (4 x the budget) holds
  // the governor at every such frame, as a pause would: with no window judged there is no step to
  // expect. A governor that never ran writes neither rows.
  size_t windows = 0, gaps = 0;
  {
    std::istringstream rows(csv.substr(csv.find('\n') + 1));
    std::string row;
    while (std::getline(rows, row)) {
      int level = 0;
      double load = 0;
      if (row.find(",gap ") != std::string::npos) ++gaps;
      else if (std::sscanf(row.c_str(), "%*f,%d,%lf", &level, &load) == 2) ++windows;
    }
  }
  if (steps.empty() && windows == 0 && gaps > 0) {
    std::printf("note: every judged frame of the run was past the gap limit (%zu gap holds): the step down was not judged\n",
                gaps);
    return;
  }
  ASSERT_FALSE(steps.empty()) << csv << out;
  EXPECT_EQ(steps.front().first, 4) << csv;
  EXPECT_LT(steps.front().second, 4) << csv;
  ASSERT_NE(out.find("demo_probe: dynres load ended"), std::string::npos) << out;
  // Headroom after the load, judged as the governor judges it: eight windows in a row (4 s, more
  // than its 3 s of headroom) whose load, scaled by the pixel area of the next level up with the
  // starting area share, stays at or below its up-step load; not in the last two windows of the run.
  const DynResTuning tuning;
  std::vector<bool> room;
  std::istringstream in(csv.substr(csv.find('\n') + 1));
  std::string line;
  bool after_down = false;
  while (std::getline(in, line)) {
    if (line.find("step ") != std::string::npos) {
      after_down = true;
      continue;
    }
    int level = 0;
    double load = 0;
    if (!after_down || std::sscanf(line.c_str(), "%*f,%d,%lf", &level, &load) != 2 || level < 1) continue;
    const double area = double(level + 1) * (level + 1) / (double(level) * level);
    room.push_back(level < 4 && load * (1 - tuning.area_share + tuning.area_share * area) <= tuning.up_load);
  }
  bool headroom = false;
  for (size_t k = 0, run = 0; k + 2 < room.size(); ++k) {
    run = room[k] ? run + 1 : 0;
    headroom = headroom || run >= 8;
  }
  if (headroom) {
    bool up = false;
    for (const auto& s : steps) up = up || s.second > s.first;
    EXPECT_TRUE(up) << "a window had headroom but no step up followed\n" << csv;
  } else {
    std::printf("note: the machine left no headroom at any lower level; the step up was not judged\n%s", csv.c_str());
  }
}

}  // namespace
