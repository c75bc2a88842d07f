// What the netplay tests share: content the launcher accepted for netplay, and a UDP port held
// on all interfaces as another program would hold it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "launcher/launcher_model.h"
#include "launcher_ui/launcher_lobby_room.h"

namespace netplay_fixture {

// A verified disc with its table of contents, no BIOS needed.
inline void verified_disc(LauncherModel* m) {
  m->content_present = 1;
  std::snprintf(m->content_size_text, sizeof m->content_size_text, "1 MB");
  m->disc_info.disc_status = 1;
  m->disc_info.disc_toc_ok = 1;
  std::snprintf(m->disc_info.disc_toc_fingerprint, sizeof m->disc_info.disc_toc_fingerprint, "ab");
  m->bios_required = 0;
}

// A player who has named themself, so the netplay pages do not ask for a name first.
inline void named_player(LauncherModel* m, const char* name = "Tester") {
  std::snprintf(m->settings.player_name, sizeof m->settings.player_name, "%s", name);
}

// The Lobby page's seat of the local player (-1 none), and how many seats are taken.
inline int own_seat(LauncherModel* m, HostOps* h) {
  LobbySnapshot s;
  read_lobby_snapshot(m, h, &s);
  for (int i = 0; i < s.room_seat_count; ++i)
    if (s.seat_taken[i] && s.seats[i].local) return i;
  return -1;
}
inline int taken_seats(LauncherModel* m, HostOps* h) {
  LobbySnapshot s;
  read_lobby_snapshot(m, h, &s);
  return s.taken_count;
}

struct HeldPort {
  int fd = -1;
  explicit HeldPort(int port) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons((uint16_t)port);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~HeldPort() {
    if (fd >= 0) close(fd);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
};

}  // namespace netplay_fixture
