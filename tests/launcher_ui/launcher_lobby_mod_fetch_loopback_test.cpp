// A mod fetched from the host of an online room on the project's lobby server on loopback, each
// side over the program's own HostOps and mod runtime with a mods folder of its own: this process
// hosts "Mod Lobby" with a package's feature switched on; a forked second player joins without
// the package, its row says "Needs mods", and it presses "Download" in its View Mods popup.
// The host's package folder changed after it offered it, so the first download does not match
// the digest the room was offered: it is refused by name and nothing is installed. The host
// republishes its plan, the second "Download" installs the package and "Needs mods" clears on the
// host's page. The member's copy is then damaged, and the installed row's arrow ("Get again")
// replaces it with the host's. The server runs on a thread of this process; every loop has a time
// cap.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "../launcher/launcher_fixture.h"
#include "headless_frames.h"
#include "host/host_ops.h"
#include "host/hostops_services.h"
#include "launcher/launcher_theme.h"
#include "launcher_ui/launcher_lobby_room.h"
#include "launcher_ui/launcher_netplay.h"
#include "lobby_page_fixture.h"
#include "lobby/lan_lobby.h"
#include "lobby/lobby_client.h"
#include "lobby/lobby_page_ops.h"
#include "modrt/launcher_ops.h"
#include "modrt/modrt_fixture.h"
#include "net/knet_socket.h"
#include "netplay_fixture.h"
#include "support/test_support.h"
#include "tools/lobbyd/lobbyd.h"

namespace {

namespace fs = std::filesystem;
constexpr uint64_t kLimitMs = 45000;

// Four chunks' worth of data, so the fetch goes request by request.
std::string big_data() {
  std::string out(100000, '\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = char(i * 7 + i / 251);
  return out;
}

std::string share_package() {
  return modrt_test::manifest("share-mod", "1.2.0", modrt_test::feature("colours"));
}

struct Page : lobby_page_fixture::Page {
  Page(const LauncherHostConfig& config, const char* name)
      : lobby_page_fixture::Page(config, name, get_mod_launcher_ops()) {}
  // The first item whose label starts with `prefix` (empty when none).
  std::string starting(const std::string& prefix) const {
    for (const headless_frames::Seen& s : f.items)
      if (s.label.rfind(prefix, 0) == 0) return s.label;
    return {};
  }
};

void say(int fd, const std::string& line) { (void)!write(fd, (line + "\n").data(), line.size() + 1); }

// The second player: joins, opens View Mods, downloads; reports each step on `out` and waits on
// `in` for the host's republish before the second try.
void second_player(int out, int in, const std::string& url, const LauncherHostConfig& cfg, const fs::path& mods) {
  lobby_client_reset_all();
  fcntl(in, F_SETFL, O_NONBLOCK);
  std::string error;
  if (!load_mod_selection_at_boot(mods, "tollivant", 0x80010000, "", &error)) return say(out, "boot " + error);
  hostops_set_mod_packages(launcher_mod_packages());
  host_ops_fill_dynamic(true);
  Page b(cfg, "Bob");
  b.h->set_lobby_url(b.h->user, url.c_str());
  b.h->lobby_connect(b.h->user);
  const int port = probe_udp_port_from(47000 + (int)(getpid() % 2000), 64);
  char bind[64];
  std::snprintf(bind, sizeof bind, "0.0.0.0:%d", port > 0 ? port : 7778);
  const uint64_t end = knet_now_ms() + kLimitMs;
  uint64_t next_list = 0;
  bool joined = false, opened = false, pressed = false, refused = false, again = false, damaged = false;
  std::string offered;
  const fs::path readme = mods / "installed/share-mod/1.2.0/README.txt";
  while (knet_now_ms() < end) {
    if (!joined) {
      b.h->network_step(b.h->user);
      if (b.h->lobby_connected(b.h->user) && knet_now_ms() >= next_list) {
        b.h->refresh_lobbies(b.h->user);
        next_list = knet_now_ms() + 200;
      }
      for (int i = 0; i < b.h->lobby_count(b.h->user) && !joined; ++i) {
        LobbyRow r{};
        if (b.h->lobby_row(b.h->user, i, &r) && !std::strcmp(r.title, "Mod Lobby"))
          joined = b.h->join_lobby(b.h->user, r.id, "", bind) == 0;
      }
      knet_sleep_us(2000);
      continue;
    }
    b.frame();
    if (!opened) {
      if (b.h->lobby_mod_count(b.h->user) < 1 || !b.f.has("View Mods")) continue;
      say(out, "missing " + std::to_string(b.h->lobby_mods_unusable(b.h->user)));
      b.f.click("View Mods", b.page());
      b.f.frames(2, b.page());
      opened = true;
      offered = lobby_view().mods[0].sha256;
      continue;
    }
    if (!pressed && b.f.has("Download")) {
      say(out, std::string("tip ") + (b.f.has("-- share-mod") ? "row" : "norow"));
      b.f.click("Download", b.page());
      pressed = true;
      continue;
    }
    const std::string failed = b.starting("Transfer failed: ");
    if (pressed && !refused && !failed.empty()) {
      refused = true;
      const bool kept_out = !fs::exists(mods / "installed" / "share-mod");
      say(out, std::string("refused ") + (kept_out ? "clean " : "installed ") +
                   (b.f.has("OK share-mod") ? "ok " : "") + failed);
      continue;
    }
    if (refused && !again) {
      // The host's republish brings a new digest; then the arrow's second press.
      char buf[16];
      (void)!read(in, buf, sizeof buf);
      if (lobby_view().mod_count < 1 || offered == lobby_view().mods[0].sha256 || !b.f.has("Download")) continue;
      b.f.click("Download", b.page());
      again = true;
      continue;
    }
    if (again && !damaged && b.f.has("You have every mod this lobby needs.")) {
      std::vector<uint8_t> big;
      const bool files = fs::exists(mods / "installed/share-mod/1.2.0/manifest.toml") &&
                         corvael_test::read_file((mods / "installed/share-mod/1.2.0/data/big.bin").string(), big) &&
                         std::string(big.begin(), big.end()) == big_data();
      say(out, "installed " + std::to_string(b.h->lobby_mods_unusable(b.h->user)) + " " + (files ? "files" : "nofiles"));
      // The copy here goes wrong; the installed row's arrow gets the host's copy again.
      corvael_test::write_file(readme.string(), "a damaged copy");
      b.f.click("##get", b.page());
      damaged = true;
      continue;
    }
    if (damaged && corvael_test::read_text(readme.string()) == "the other text") {
      b.f.frames(2, b.page());
      say(out, std::string("got again ") + std::to_string(b.h->lobby_mods_unusable(b.h->user)) +
                   (b.starting("Transfer failed: ").empty() ? " clean" : " failed") +
                   (fs::exists(mods / "installed/share-mod/1.2.0/data/big.bin") ? " files" : " nofiles"));
      break;
    }
  }
  // The host sees the last ready message before this player leaves the room.
  for (const uint64_t linger = knet_now_ms() + 1500; knet_now_ms() < linger;) b.frame();
  if (b.h->leave_lobby) b.h->leave_lobby(b.h->user);
}

TEST(LobbyModFetchLoopback, AMemberFetchesTheHostsModAndInstallsItOnlyWhenItsDigestMatches) {
  launcher_test::Cwd cwd;
  lan_set_lobby_file_path(cwd.at("lobby.txt").c_str());
  modrt_test::ModsDir host_mods;
  host_mods.install_zip(share_package(), {{"README.txt", "the first text"}, {"data/big.bin", big_data()}});
  host_mods.select({{"share-mod", "colours"}});
  const fs::path guest_mods = fs::path(cwd.at("guest")) / "mods";
  LobbydConfig server_cfg;
  server_cfg.port = 0;
  Lobbyd server(server_cfg);
  ASSERT_TRUE(server.start());
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/";
  const LauncherHostConfig cfg = launcher_test::host_config(2);
  int up[2], down[2];
  ASSERT_EQ(pipe(up), 0);
  ASSERT_EQ(pipe(down), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(up[0]);
    close(down[1]);
    second_player(up[1], down[0], url, cfg, guest_mods);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  close(up[1]);
  close(down[0]);
  fcntl(up[0], F_SETFL, O_NONBLOCK);
  std::atomic<bool> stop{false};
  std::thread serving([&] {
    while (!stop) server.step(2);
  });

  host_mods.boot_and_commit();
  hostops_set_mod_packages(launcher_mod_packages());
  host_ops_fill_dynamic(true);
  lobby_client_reset_all();
  Page a(cfg, "Ann");
  a.h->set_lobby_url(a.h->user, url.c_str());
  a.h->lobby_connect(a.h->user);
  const int port = probe_udp_port_from(45000 + (int)(getpid() % 2000), 64);
  char endpoint[96];
  std::snprintf(endpoint, sizeof endpoint, "127.0.0.1:%d", port > 0 ? port : 7777);
  bool created = false, needs_seen = false, republished = false, needs_cleared = false, exited = false;
  int status = -1;
  std::string heard;
  const uint64_t end = knet_now_ms() + kLimitMs + 10000;
  while (knet_now_ms() < end) {
    if (!created) {
      a.h->network_step(a.h->user);
      if (a.h->lobby_connected(a.h->user) && a.h->create_lobby(a.h->user, "Mod Lobby", endpoint, "", nullptr, 0, 2) == 0) {
        created = true;
        // The folder changes after the offer (a text of the same length): what the host serves no
        // longer has the offered digest.
        corvael_test::write_file((host_mods.root() / "installed/share-mod/1.2.0/README.txt").string(), "the other text");
      }
      knet_sleep_us(2000);
      continue;
    }
    a.frame();
    needs_seen |= a.f.has("status:P2:Needs mods");
    if (needs_seen && republished && netplay_fixture::taken_seats(a.m.get(), a.h) == 2 && !a.f.has("status:P2:Needs mods")) needs_cleared = true;
    char buf[512];
    ssize_t n;
    while ((n = read(up[0], buf, sizeof buf)) > 0) heard.append(buf, (size_t)n);
    if (!republished && heard.find("refused ") != std::string::npos) {
      a.h->republish_mod_plan(a.h->user);
      republished = true;
      say(down[1], "go");
    }
    if (!exited && waitpid(child, &status, WNOHANG) == child) exited = true;
    if (exited) break;
  }
  if (!exited) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  char buf[512];
  ssize_t n;
  while ((n = read(up[0], buf, sizeof buf)) > 0) heard.append(buf, (size_t)n);
  close(up[0]);
  close(down[1]);
  if (a.h->leave_lobby) a.h->leave_lobby(a.h->user);
  stop = true;
  serving.join();
  lobby_client_reset_all();
  host_ops_fill_dynamic(false);
  hostops_set_mod_packages(nullptr);

  EXPECT_TRUE(created);
  EXPECT_NE(heard.find("missing 1\n"), std::string::npos) << heard;
  EXPECT_TRUE(needs_seen) << "the host's page names the member who lacks the mod";
  EXPECT_NE(heard.find("tip row\n"), std::string::npos) << "the popup lists the missing package: " << heard;
  EXPECT_NE(heard.find("refused clean Transfer failed: share-mod 1.2.0 from the host does not match the digest the "
                       "lobby offered"),
            std::string::npos)
      << heard;
  EXPECT_NE(heard.find("installed 0 files\n"), std::string::npos) << heard;
  EXPECT_NE(heard.find("got again 0 clean files\n"), std::string::npos)
      << "the installed row's arrow replaces a damaged copy with the host's: " << heard;
  EXPECT_TRUE(needs_cleared) << "the member's row stops saying \"Needs mods\"";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
