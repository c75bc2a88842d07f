#pragma once
// One player's Lobby page with the program's own HostOps, drawn in headless frames of 1200x760
// with the lobby bar under it (PLAY for the host): the page the online lobby's loopback tests
// drive, one in each process.
#include <functional>
#include <memory>

#include "../launcher/launcher_fixture.h"
#include "headless_frames.h"
#include "host/host_ops.h"
#include "launcher/launcher_theme.h"
#include "launcher_ui/launcher_lobby_room.h"
#include "launcher_ui/launcher_netplay.h"
#include "net/knet_socket.h"
#include "netplay_fixture.h"

namespace lobby_page_fixture {

struct Page {
  LauncherHostConfig cfg;
  std::unique_ptr<LauncherModel> m;
  LauncherTheme theme{};
  ImGuiContext* ctx = nullptr;
  headless_frames::Frames f;
  HostOps* h = nullptr;
  // `mod_host`: the mod table the page offers the lobby's mods through (null: none).
  Page(const LauncherHostConfig& config, const char* name, const void* mod_host = nullptr) : cfg(config) {
    m = launcher_test::model_of(cfg);
    m->lobby_enabled = 1;
    if (mod_host) m->mod_host = mod_host;
    netplay_fixture::verified_disc(m.get());
    netplay_fixture::named_player(m.get(), name);
    h = m->hostops = host_ops();
    h->set_player_name(h->user, name);
    ctx = headless_frames::create_context();
    launcher_item_hook = headless_frames::on_item;
    f.width = 1200;
    f.height = 760;
  }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;
  ~Page() {
    launcher_item_hook = nullptr;
    ImGui::DestroyContext(ctx);
  }
  // The Lobby page with the lobby bar under it.
  std::function<void()> page() {
    return [this] {
      ImGui::BeginChild("room", ImVec2(0, f.height - 80));
      draw_lobby_view(m.get(), theme);
      ImGui::EndChild();
      draw_lobby_actions(m.get(), theme, 20, f.height - 60, f.width - 40);
    };
  }
  void frame() {
    f.frame(page());
    knet_sleep_us(2000);
  }
};

}  // namespace lobby_page_fixture
