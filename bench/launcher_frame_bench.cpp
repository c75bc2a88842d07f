// Launcher page loop on Mesa's llvmpipe in a private Xvfb: the Dashboard at 1100 x 880 through
// run_window. Reports (1) frames per second with every frame's event wait cut short (one SDL user
// event pushed per frame: the cost of a frame), the same for the Netplay page with 500 lobbies,
// 100 players online and 200 server chat lines full of emoji, and (2) the idle loop's own pace
// and the CPU share it takes while nothing happens (getrusage over wall time).
#include <SDL3/SDL.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench/bench_time.h"
#include "host/host_ops.h"
#include "host/launcher_host.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_settings.h"
#include "launcher/launcher_window.h"
#include "launcher_ui/launcher_assets.h"
#include "launcher_ui/launcher_widgets.h"
#include "lobby/lobby_page_ops.h"
#include "tests/render_gl/gl_display.h"

namespace {

int frames = 0;
bool busy = false;
bool netplay_page = false;

// The Netplay page's host: a connected lobby server with a full list, players and chat.
HostOps netplay_ops() {
  HostOps h{};
  h.lobby_connected = [](void*) { return 1; };
  h.lobby_count = [](void*) { return 500; };
  h.lobby_row = [](void*, int i, LobbyRow* out) {
    std::snprintf(out->id, sizeof out->id, "lobby-%d", i);
    std::snprintf(out->title, sizeof out->title, "Room %d \xF0\x9F\x8E\xAE", i);
    std::snprintf(out->host_country, sizeof out->host_country, "%s", i % 2 ? "de" : "jp");
    out->players = 1 + i % 2;
    out->seats = 2;
    out->has_password = i % 3 == 0;
    out->answer_ms = i % 7 == 0 ? -1 : 20 + i % 90;
    return 1;
  };
  h.online_player_count = [](void*) { return 100; };
  h.online_player = [](void*, int i, HostOnlinePlayer* out) {
    std::snprintf(out->name, sizeof out->name, "Player %d \xF0\x9F\x98\x80", i);
    std::snprintf(out->account, sizeof out->account, "acct-%d", i);
    std::snprintf(out->lobby_id, sizeof out->lobby_id, "%s", i % 3 ? "" : "lobby-1");
    out->is_self = i == 0;
    return 1;
  };
  h.send_game_chat = [](void*, const char*) { return 0; };
  h.game_chat_count = [](void*) { return 200; };
  h.game_chat_line = [](void*, int i, HostChatLine* out) {
    std::snprintf(out->sender, sizeof out->sender, "Player %d", i % 100);
    std::snprintf(out->text, sizeof out->text, "good game \xF0\x9F\x91\x8D\xF0\x9F\x8E\x89 line %d \xF0\x9F\x98\x82", i);
    out->line_number = i + 1;
    return 1;
  };
  return h;
}
HostOps g_netplay_ops;

void on_frame(LauncherModel* m, int) {
  ++frames;
  if (netplay_page && m && m->hostops != &g_netplay_ops) {
    m->lobby_enabled = 1;
    m->hostops = &g_netplay_ops;
    std::snprintf(m->settings.player_name, sizeof m->settings.player_name, "Bench");
    m->net.lobby_list_shown = 1;
    m->net.network_settings_read = 1;
    m->page = 3;
  }
  if (busy) {
    SDL_Event e{};
    e.type = SDL_EVENT_USER;
    SDL_PushEvent(&e);
  }
}

double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

void run(int count, bool push, double* fps, double* cpu_share) {
  frames = 0;
  busy = push;
  setenv("QDV_SMOKE_FRAMES", std::to_string(count).c_str(), 1);
  LauncherHostInputs in;
  in.game_title = "Tollivant";
  LauncherHostConfig cfg;
  build_launcher_host_config(&cfg, in);
  LauncherSettings s{};
  char out[512];
  const double c0 = cpu_ms();
  const auto t0 = std::chrono::steady_clock::now();
  run_window("Launcher bench", &s, &cfg, nullptr, out, sizeof out);
  const double wall = ms_since(t0), cpu = cpu_ms() - c0;
  *fps = frames / (wall / 1e3);
  *cpu_share = cpu / wall;
}

}  // namespace

int main() {
  std::string why;
  if (!gl_test_display(&why)) {
    std::fprintf(stderr, "launcher_frame_bench: %s\n", why.c_str());
    return 1;
  }
  const std::string dir = std::filesystem::temp_directory_path() / ("launcher_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  if (chdir(dir.c_str()) != 0) return 1;
  launcher_set_asset_base(CORVAEL_BUILD_DIR);
  setenv("QDV_TEST_HIDDEN", "1", 1);
  setenv("QDV_FORCE_USABLE_BOUNDS", "1400x1200", 1);
  launcher_frame_hook = on_frame;
  double fps = 0, share = 0;
  run(30, true, &fps, &share);  // warm-up: fonts, textures, shaders
  run(600, true, &fps, &share);
  std::printf("launcher_frame_bench: Dashboard 1100 x 880, llvmpipe: %.1f frames/s unpaced (%.2f ms a frame)\n", fps,
              1e3 / fps);
  g_netplay_ops = netplay_ops();
  netplay_page = true;
  run(30, true, &fps, &share);
  run(600, true, &fps, &share);
  std::printf("launcher_frame_bench: Netplay page, 500 lobbies, 100 players, 200 emoji chat lines: %.1f frames/s "
              "unpaced (%.2f ms a frame)\n",
              fps, 1e3 / fps);
  netplay_page = false;
  run(180, false, &fps, &share);
  std::printf("launcher_frame_bench: idle loop %.1f frames/s, CPU share %.1f %% of one core\n", fps, share * 100);
  std::filesystem::remove_all(dir);
  return 0;
}
