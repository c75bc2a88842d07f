// The host-side HostOps bodies. Most are thin: they choose between the LAN lobby and the online
// lobby client, refuse online-only work while a LAN lobby is active, and copy the service's state
// into the caller's record, zeroed first, every text cut to its field.
#include "host/hostops_services.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "config/user_settings.h"
#include "host/bios_setup.h"
#include "host/cmdline.h"
#include "host/data_paths.h"
#include "host/host_ops.h"
#include "host/startup.h"
#include "lobby/lan_lobby.h"
#include "lobby/lobby_client.h"
#include "lobby/lobby_page_ops.h"
#include "modrt/launcher_ops.h"
#include "mods/package.h"
#include "net/knet_account.h"
#include "net/knet_host_endpoint.h"
#include "net/knet_host_ice.h"
#include "net/knet_socket.h"
#include "netplay/netplay_profile.h"

namespace {

// The lobby address chosen through hostops_set_lobby_url. While it is empty, hostops_get_lobby_url
// answers with the lobby client's own lobby_url().
std::string g_saved_url;
std::string g_account_url;
// True once host_set_account_server has dealt with the secret's path, so later server changes
// don't name the file again.
bool g_account_secret_set = false;
std::string g_echo_service;
std::string g_game_name;
int g_players = 2;
// Borrowed, not copied: the table handed to hostops_set_mod_packages must stay alive while it is
// set. Null means that there is no package source.
const HostModPackages* g_mods = nullptr;

bool lan_active() { return lan_is_host() || lan_is_guest(); }
// Decides where the rule getters below read from: the lobby's view when it is present and no LAN
// lobby is active, otherwise mostly this player's own lobby_rules().
bool online_view() { return !lan_active() && lobby_view().present; }
int clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// A null source becomes empty text, so callers can pass optional strings without a check.
void copy(char* dst, size_t cap, const char* src) { knet_copy_text(dst, cap, src ? src : ""); }

void fill_chat(const ChatLine& c, HostChatLine* out) {
  copy(out->sender, sizeof out->sender, c.from);
  copy(out->message_id, sizeof out->message_id, c.mid);
  copy(out->sender_account, sizeof out->sender_account, c.from_account);
  copy(out->text, sizeof out->text, c.text);
  out->own = c.mine;
  out->system = c.system;
  out->line_number = (int32_t)c.seq;
}

// State 4 is connected, 5 is failed and anything else reads as connecting. It returns buf so that
// it can stand directly among the arguments of snprintf: state 4 with the kind "direct" gives
// "connected (direct)".
const char* state_text(int state, const char* kind, char* buf, size_t size) {
  if (state == 4) {
    char k[8];
    copy(k, sizeof k, kind);
    if (k[0]) std::snprintf(buf, size, "connected (%s)", k);
    else copy(buf, size, "connected");
  } else {
    copy(buf, size, state == 5 ? "failed" : "connecting");
  }
  return buf;
}

// Appends with "%s" while room is left; false when the text did not fit whole.
bool append(char* buf, size_t size, const char* text) {
  const size_t used = std::strlen(buf);
  const size_t len = std::strlen(text);
  // The extra 1 is the terminator: 10 used and 5 new characters need a size of at least 16. Text
  // that doesn't fit is left out whole, so buf never ends in half a line.
  if (used + len + 1 > size) return false;
  std::memcpy(buf + used, text, len + 1);
  return true;
}

}  // namespace

// ---- addresses ---------------------------------------------------------------------------------

int list_local_ipv4(HostLocalAddressRow* out, int cap) {
  // Returns how many addresses were found, at most 64, not how many were stored. With three
  // addresses and a cap of 1, out receives one row and the result is 3, so a caller must bound its
  // own reads. A null out only counts.
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  int n = 0;
  HostLocalAddressRow seen[64];
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    // An interface that is down, or the loopback, gives no address that another machine could use.
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text)) continue;
    if (!text[0] || !std::strcmp(text, "0.0.0.0") || !std::strcmp(text, "127.0.0.1")) continue;
    bool dup = false;
    // The same address on a second interface is dropped; the row keeps the name of the interface
    // that was listed first.
    for (int k = 0; k < n && k < 64; ++k) dup = dup || !std::strcmp(seen[k].address, text);
    if (dup || n >= 64) continue;
    HostLocalAddressRow row{};
    copy(row.address, sizeof row.address, text);
    copy(row.interface_name, sizeof row.interface_name, i->ifa_name);
    seen[n] = row;
    if (out && n < cap) out[n] = row;
    ++n;
  }
  freeifaddrs(list);
  return n;
}

int hostops_local_addresses(void*, char* buf, size_t size) {
  if (!buf || !size) return 0;
  HostLocalAddressRow first{};
  if (list_local_ipv4(&first, 1) == 0) {
    copy(buf, size, "Unavailable");
    return 0;
  }
  copy(buf, size, first.address);
  return 1;
}

int hostops_local_address_row(void*, int n, HostLocalAddressRow* out) {
  if (!out || n < 0) return 0;
  std::memset(out, 0, sizeof *out);
  HostLocalAddressRow rows[64];
  // The interfaces are listed afresh on each call, so row n can change between two calls when the
  // network changes. The array has the 64 rows that list_local_ipv4 can return at most.
  const int count = list_local_ipv4(rows, 64);
  if (n >= count || n >= 64 || !rows[n].address[0]) return 0;
  *out = rows[n];
  return 1;
}

void hostops_set_public_ip_service(const char* host_port) { g_echo_service = host_port ? host_port : ""; }

// Takes the first run of digits and dots after the HTTP header. Skipping the header matters
// because "HTTP/1.1" holds such a run itself, and the scan would stop at "1.1". A reply without
// the blank line is searched from its start. The result is empty when no valid address is found.
std::string public_ip_from_reply(const char* reply) {
  if (!reply) return {};
  const char* body = std::strstr(reply, "\r\n\r\n");
  const char* p = body ? body + 4 : reply;
  while (*p && !((*p >= '0' && *p <= '9') || *p == '.')) ++p;
  std::string run;
  while (*p && ((*p >= '0' && *p <= '9') || *p == '.') && run.size() < 63) run += *p++;
  // The answer is not authenticated: only a plain dotted quad is taken.
  uint32_t addr = 0;
  return lobby_dotted_quad(run.c_str(), &addr) ? run : std::string();
}

int probe_public_ip(void*, char* buf, size_t size) {
  if (!buf || !size) return 0;
  std::string host = g_echo_service, port = "80";
  // The text after the last colon is the port: "host:8080" splits into "host" and "8080", while a
  // plain "host" keeps port 80. With no service set the host is empty and the probe ends before
  // any network work.
  const size_t colon = host.rfind(':');
  if (colon != std::string::npos) {
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  if (host.empty() || port.empty()) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return 0;
  int result = 0;
  const int fd = socket(res->ai_family, res->ai_socktype, res->ai_protocol);
  if (fd >= 0) {
    // Limits a send or receive to three seconds each. The probe still blocks its thread while it
    // runs, the name lookup included.
    timeval tv{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(fd, res->ai_addr, res->ai_addrlen) == 0) {
      const std::string request = "GET / HTTP/1.1\r\nHost: " + host +
                                  "\r\nUser-Agent: corvael-netplay/1.0\r\nConnection: close\r\n\r\n";
      char reply[1024];
      ssize_t got = 0;
      // MSG_NOSIGNAL turns a connection closed by the peer into an error result instead of a
      // SIGPIPE that would end the process. The receive leaves one byte of reply free for the
      // terminator that the text search needs.
      if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == (ssize_t)request.size())
        got = recv(fd, reply, sizeof reply - 1, 0);
      if (got > 0) {
        reply[got] = 0;
        const std::string address = public_ip_from_reply(reply);
        if (!address.empty()) {
          std::snprintf(buf, size, "%s", address.c_str());
          result = 1;
        }
      }
    }
    close(fd);
  }
  freeaddrinfo(res);
  return result;
}

// ---- connection status -------------------------------------------------------------------------

int knet_link_summary(KnetLinkSummary* out) {
  if (!out) return 0;
  std::memset(out, 0, sizeof *out);
  KnetHostIceStats st{};
  if (!lobby_host_path_stats(&st)) return 0;
  out->role = st.mode;
  // The count comes from the service's record and is forced into the slot range before it is used
  // as a loop bound. At most eight seats are filled, so readers must check both count and 8.
  const int n = clamp(st.active, 0, kKnetHostIceSlots);
  for (int i = 0; i < n && i < 8; ++i) {
    out->seats[i].seat = st.entries[i].peer_slot;
    out->seats[i].state = st.entries[i].state;
    copy(out->seats[i].path_kind, sizeof out->seats[i].path_kind, st.entries[i].path_kind);
    // The comparison adds 1 for a seat in state 4 and 0 for any other.
    out->connected += st.entries[i].state == 4;
  }
  out->count = n;
  return 1;
}

int knet_host_path_summary(KnetHostPathSummary* out) {
  if (!out) return 0;
  std::memset(out, 0, sizeof *out);
  KnetHostEndpointStatus st;
  if (!lobby_host_endpoint_stats(&st)) return 0;
  out->role = st.mode;
  out->endpoint_open = st.discovery.done;
  out->port = st.discovery.local_port;
  copy(out->status, sizeof out->status, st.discovery.message);
  // The advertised address wins; the endpoint found by discovery stands in while none is
  // advertised.
  copy(out->public_address, sizeof out->public_address, st.advertised[0] ? st.advertised : st.discovery.endpoint);
  copy(out->description, sizeof out->description, st.discovery.label);
  copy(out->host_address, sizeof out->host_address, st.probe_target);
  copy(out->path_kind, sizeof out->path_kind, st.last_path);
  out->checking = st.probe_running;
  return 1;
}

int hostops_connection_status_text(void*, char* buf, size_t size) {
  if (!buf || !size) return 0;
  buf[0] = 0;
  if (lan_active() || !lobby_in_lobby()) return 0;
  KnetLinkSummary links;
  KnetHostPathSummary path;
  const bool have_links = knet_link_summary(&links);
  // The host path is asked for only when there are no link statistics, because
  // connection_status_from prefers the links when it has them.
  const bool have_path = !have_links && knet_host_path_summary(&path);
  return connection_status_from(have_links ? &links : nullptr, have_path ? &path : nullptr, buf, size);
}

// Builds the status text from the records it is given, though the host path part also reads the
// lobby view and its members. The result is 1 when there is a status to show and 0 when there is
// none, with buf left empty. In both records role 2 is the guest's side.
int connection_status_from(const KnetLinkSummary* summary, const KnetHostPathSummary* host_path, char* buf,
                           size_t size) {
  if (!buf || !size) return 0;
  buf[0] = 0;
  char state[40], line[96];
  if (summary) {
    const KnetLinkSummary& links = *summary;
    if (links.role != 2) {
      if (links.count == 0) {
        copy(buf, size, "Waiting for guests to connect through you...");
        return 1;
      }
      for (int i = 0; i < links.count && i < 8; ++i) {
        // Seats are stored from 0 and shown from 1: seat 1 in state 4 with the kind "direct"
        // prints "Seat 2: connected (direct)". The line break goes before every line but the
        // first, so the text has no trailing one.
        std::snprintf(line, sizeof line, "%sSeat %d: %s", i ? "\n" : "", links.seats[i].seat + 1,
                      state_text(links.seats[i].state, links.seats[i].path_kind, state, sizeof state));
        if (!append(buf, size, line)) break;
      }
      // The hint appears while any counted seat is still unconnected. If the seat lines left too
      // little room, append drops it whole.
      if (links.connected < links.count)
        append(buf, size,
               "\nPlay starts once every seat is connected. A seat that stays on failed can't reach you; check "
               "its firewall.");
      return 1;
    }
    if (links.count == 0) copy(buf, size, "Connecting to the host...");
    else if (links.seats[0].state == 5)
      copy(buf, size, "Connection to the host failed. Check that your firewall allows the game, then rejoin.");
    else
      std::snprintf(buf, size, "Connection to the host: %s.",
                    state_text(links.seats[0].state, links.seats[0].path_kind, state, sizeof state));
    return 1;
  }
  const LobbyMatchCaps& view = lobby_view();
  // The texts below describe reaching the host's UDP port. When the host relays over ICE that path
  // is not the one in use, so without link statistics there is nothing to say.
  if (view.present && view.relay_host && view.relay_via_ice) return 0;
  if (!host_path) return 0;
  const KnetHostPathSummary& path = *host_path;
  if (path.role == 1) {
    const char* own = lobby_client_identity().player_id;
    int members = 0, reachable = 0;
    for (int i = 0; i < lobby_member_count(); ++i) {
      LobbyMember m{};
      // The player's own row is left out, so the total covers only the others who have to reach
      // this host.
      if (!lobby_member_row(i, &m) || m.kind != 0 || !std::strcmp(m.player_id, own)) continue;
      ++members;
      // A guest counts as reachable only while the "direct" report is also fresh. With two guests,
      // one direct and fresh and one not, the text says "1 of 2" and adds the sentence about the
      // relay.
      reachable += !std::strcmp(m.path, "direct") && m.path_fresh;
    }
    if (!path.endpoint_open)
      std::snprintf(buf, size, "You carry the match. Opening UDP port %u (%s)...", path.port,
                    path.status[0] ? path.status : "starting");
    else if (path.public_address[0])
      std::snprintf(buf, size, "You carry the match at %s (%s). Guests who can reach you: %d of %d%s",
                    path.public_address, path.description, reachable, members,
                    members != 0 && reachable < members
                        ? ". Any guest who cannot sends the match through the lobby server's relay."
                        : ".");
    else
      copy(buf, size, path.status);
    return 1;
  }
  if (path.role == 2) {
    const char* host = path.host_address[0] ? path.host_address : "the host";
    // Until the first path result arrives the kind is empty, which reads as still checking and not
    // as a failure.
    if (path.checking || !path.path_kind[0])
      std::snprintf(buf, size, "The host carries the match. Checking you can reach %s...", host);
    else if (!std::strcmp(path.path_kind, "direct"))
      std::snprintf(buf, size, "The host carries the match; you reach it directly (%s).", path.host_address);
    else
      std::snprintf(buf, size, "The host's port did not answer (%s): the lobby server will relay this match. Retrying.",
                    path.host_address);
    return 1;
  }
  return 0;
}

// ---- identity and connection -------------------------------------------------------------------

void hostops_forget_identity() {
  // Clearing the account URL matters as much as the lobby URL: host_set_account_server ignores a
  // URL equal to the stored one, so the account client would otherwise not be started again for
  // the same server.
  g_saved_url.clear();
  g_account_url.clear();
  g_account_secret_set = false;
}

void hostops_set_game_identity(const char* game_name, int players) {
  g_game_name = game_name ? game_name : "";
  g_players = players;
}

bool data_file_path(const char* name, char* buf, size_t size) {
  if (!name || !buf || !size) return false;
  const std::string dir = g_host_argv ? resolve_data_path(g_host_argv[0]).string() : std::string();
  const std::string path = dir.empty() ? std::string(name) : dir + "/" + name;
  // A path that doesn't fit is refused, not cut, since a shortened path would name a different
  // file. Without a data directory the bare name is used, relative to the working directory.
  if (path.size() + 1 > size) return false;
  std::memcpy(buf, path.c_str(), path.size() + 1);
  return true;
}

// A repeated URL does nothing, so the account client is not started again on each call. The
// secret's path is handed over before knet_account_init, which needs to find it already set.
void host_set_account_server(const char* url) {
  if (!url || !url[0] || g_account_url == url) return;
  if (!g_account_secret_set) {
    char secret[1024];
    // The account client alone reads and writes this file (owner-only); the host names it.
    if (data_file_path("netplay_secret", secret, sizeof secret)) knet_account_set_secret_path(secret);
    g_account_secret_set = true;
  }
  g_account_url.assign(url, std::min<size_t>(std::strlen(url), 255));
  knet_account_init(g_account_url.c_str());
}

// A null or empty argument means "leave that setting alone", which lets the name and the URL be
// saved separately. Nothing is saved when the program has no settings path.
void save_netplay_identity(const char* name, const char* url) {
  if (g_host_settings_path.empty()) return;
  const bool has_name = name && name[0], has_url = url && url[0];
  if (!has_name && !has_url) return;
  // A file that cannot be parsed is left as it is.
  update_user_settings(g_host_settings_path, [&](UserSettings& u) {
    if (has_name) {
      u.player_name = name;
      u.player_name_set = true;
    }
    if (has_url) {
      u.lobby_url = url;
      u.lobby_url_set = true;
    }
  });
}

// The pointer may lead into g_saved_url, so it holds only until that string next changes; copy it
// to keep it.
const char* hostops_get_lobby_url(void*) { return g_saved_url.empty() ? lobby_url() : g_saved_url.c_str(); }

// An empty URL falls back to the lobby client's own address, and that address is then saved like a
// chosen one. The account server follows the lobby server, but no lobby connection is made here.
void hostops_set_lobby_url(void*, const char* url) {
  g_saved_url = url && url[0] ? url : lobby_url();
  save_netplay_identity(nullptr, g_saved_url.c_str());
  host_set_account_server(g_saved_url.c_str());
}

int hostops_lobby_connect(void*) {
  auto publish = [] {
    lobby_set_game(g_game_name.c_str(), lobby_game_version());
    lobby_set_max_slots(g_players);
    publish_lobby_mod_offer();
  };
  // The game, seat count and mod offer are set before connecting, so the client has them during
  // the attempt, and again once the call has returned. The result passed back is that of
  // lobby_connect alone.
  publish();
  const int result = lobby_connect(hostops_get_lobby_url(nullptr));
  publish();
  return result;
}

void hostops_set_player_name(void*, const char* name) {
  if (!name || !name[0]) {
    // An empty name shows as "Player" but is not saved, so the name in the settings file stays.
    lobby_set_display_name("Player");
    return;
  }
  lobby_set_display_name(name);
  save_netplay_identity(name, nullptr);
}

const char* hostops_get_player_name(void*) { return lobby_display_name(); }

// ---- rules -------------------------------------------------------------------------------------

int hostops_input_delay(void*) {
  // A value from the lobby's view is forced into 2 to 20, so 0 becomes 2 and 50 becomes 20. The
  // player's own rule is returned as it is stored.
  return online_view() ? clamp(lobby_view().input_delay, 2, 20) : lobby_rules().input_delay;
}
int hostops_input_prediction(void*) {
  return online_view() ? clamp(lobby_view().input_prediction, 2, 16) : lobby_rules().input_prediction;
}
int hostops_force_input_relay(void*) {
  return online_view() ? lobby_view().force_input_relay != 0 : lobby_rules().force_input_relay != 0;
}
int hostops_force_turn(void*) { return online_view() ? lobby_view().force_turn != 0 : lobby_rules().force_turn != 0; }
int hostops_rollback(void*) {
  // The netplay profile has the last word: when it forbids rollback, neither the lobby's view nor
  // the local rule can turn it on.
  if (!netplay_profile_allows_rollback()) return 0;
  return online_view() ? lobby_view().rollback != 0 : lobby_rules().rollback != 0;
}
int hostops_multitap_analog(void*) {
  // The local rule must be on first. The lobby's view can then switch the feature off, but it
  // can't switch it on for a player whose own rule is off.
  if (!lobby_rules().multitap_analog) return 0;
  return online_view() ? lobby_view().multitap_analog != 0 : 1;
}
int hostops_guest_memory_card(void*) {
  // A LAN guest follows the rule received from its host, while the LAN host uses its own; online,
  // the lobby's view decides.
  if (lan_is_guest()) return lan_host_guest_memcard_rule() != 0;
  if (lan_is_host()) return lobby_rules().guest_memcard != 0;
  return online_view() ? lobby_view().guest_memcard != 0 : lobby_rules().guest_memcard != 0;
}
int hostops_host_relays(void*) {
  if (lan_active()) return 0;
  // Once in a lobby its view decides; before that, the answer is the player's own rule for a lobby
  // still to be opened.
  if (lobby_in_lobby() && lobby_view().present) return lobby_view().relay_host != 0;
  return lobby_rules().host_relay != 0;
}
int hostops_host_relay_over_ice(void*) {
  if (lan_active()) return 0;
  // Both flags are needed: relaying over ICE counts only when the host relays at all.
  if (lobby_in_lobby() && lobby_view().present) return lobby_view().relay_host && lobby_view().relay_via_ice;
  return lobby_rules().host_relay && lobby_rules().host_ice_relay;
}
namespace {
// The order matters: the index doubles as the force-TURN setting, 0 for off and 1 for on, in both
// the getter and the setter below.
constexpr const char* kOnlineConnectionTypes[] = {"Direct, relayed only if needed",
                                                  "Always through the relay (TURN)"};
}  // namespace

int hostops_connection_type_count(void*) { return lan_active() ? 1 : 2; }
const char* hostops_connection_type_name(void*, int index) {
  if (lan_active()) return index == 0 ? "LAN / Direct IP" : nullptr;
  return index == 0 || index == 1 ? kOnlineConnectionTypes[index] : nullptr;
}
int hostops_connection_type(void* user) { return lan_active() ? 0 : hostops_force_turn(user) ? 1 : 0; }
int hostops_set_connection_type(void* user, int index) {
  if (index < 0 || index >= hostops_connection_type_count(user)) return -1;
  // On a LAN the range check above lets only index 0 through, and that type is already in use, so
  // there is nothing to change. Online, only the lobby's host gets past the next check.
  if (lan_active()) return 0;
  if (!hostops_may_change_rules(user)) return -1;
  // Always through the relay needs the server's relay: on a server without one the status line
  // says that such a room cannot start (the choice stands: the players may move to another server).
  if (index == 1 && !lobby_server_offers_turn()) lobby_set_status_text("relay_needs_turn");
  return lan_lobby_set_force_turn(user, index == 1);
}
// A count that is zero or negative is reported as 0, so callers can use the result as a loop
// bound.
int hostops_lobby_mod_count(void*) { return online_view() && lobby_view().mod_count > 0 ? lobby_view().mod_count : 0; }
int hostops_may_change_rules(void*) { return !lan_active() && lobby_in_lobby() && lobby_is_host(); }
int hostops_is_host(void*) {
  if (lan_is_host()) return 1;
  if (lan_is_guest()) return 0;
  return lobby_is_host();
}

// ---- spectators, seats and chat ----------------------------------------------------------------

int hostops_allow_spectators(void*) { return lobby_allow_spectators_setting(); }
int hostops_set_allow_spectators(void*, int flag) {
  if (lan_active()) return -1;
  lobby_set_allow_spectators(flag != 0);
  return 0;
}
int hostops_spectators_allowed(void*) { return !lan_active() && lobby_in_lobby() ? lobby_allow_spectators() : 0; }
int hostops_spectator_limit(void*) { return !lan_active() && lobby_in_lobby() ? lobby_max_spectators() : 0; }
int hostops_spectator_count(void*) { return !lan_active() && lobby_in_lobby() ? lobby_spectator_count() : 0; }
int hostops_spectator_relay(void*) {
  return !lan_active() && lobby_in_lobby() ? lobby_launch_record().spectator_relay_base > 0 : 0;
}
int hostops_spectator_slot(void*, int n) {
  // Spectator n, from 0 to 3, sits n places after the base slot: with a base of 4, n = 2 gives 6.
  // The value -1 means no such slot.
  if (lan_active() || !lobby_in_lobby() || n < 0 || n > 3) return -1;
  return lobby_spectator_slot_base() + n;
}

// Returns 1 while another player's request to swap seats is waiting, with the asker's name and
// seat. Both outputs are optional and are cleared first, so they hold nothing stale when the
// answer is 0.
int hostops_swap_question(void*, char* buf, size_t size, int* seat) {
  if (buf && size) buf[0] = 0;
  if (seat) *seat = 0;
  if (!lan_active()) {
    int from = 0;
    char name[64] = {};
    if (!lobby_swap_ask_pending(name, sizeof name, &from)) return 0;
    if (buf && size) copy(buf, size, name);
    if (seat) *seat = from;
    return 1;
  }
  const LanSwapAsk& ask = lan_swap_ask();
  if (!ask.pending) return 0;
  if (buf && size) copy(buf, size, ask.asker_name);
  if (seat) *seat = ask.asker_seat;
  return 1;
}

int hostops_swap_state(void*) { return lan_active() ? lan_swap_state() : lobby_swap_state(); }
void hostops_clear_swap_state(void*) {
  if (lan_active()) lan_swap_state_ack();
  else lobby_swap_state_ack();
}

int hostops_lobby_chat_count(void*) {
  // Runs before the count is read and also when no LAN lobby is active, so the LAN chat learns of
  // a change of context in either direction.
  lan_chat_note_context(lan_chat_context_now());
  return lan_active() ? lan_chat_count() : lobby_chat_count();
}

int hostops_lobby_chat_line(void*, int n, HostChatLine* out) {
  if (!out) return 0;
  std::memset(out, 0, sizeof *out);
  if (!lan_active()) {
    ChatLine c{};
    if (!lobby_chat_line(n, &c)) return 0;
    fill_chat(c, out);
    return 1;
  }
  LanChatLine line{};
  uint32_t seq = 0;
  if (!lan_chat_line(n, &line, &seq)) return 0;
  copy(out->sender, sizeof out->sender, line.sender_name);
  copy(out->text, sizeof out->text, line.text);
  // A LAN line carries its sender's id, so ownership is worked out here; an online line arrives
  // with the flag already set.
  out->own = !std::strcmp(line.sender_id, lan_player_id());
  out->system = line.kind;
  out->line_number = (int32_t)seq;
  return 1;
}

// Makes one line of chat out of any text: each CR or LF becomes a space and other bytes below 32
// are dropped, so "a\r\nb" gives "a", two spaces and "b". Bytes from 128 up pass, which keeps
// UTF-8 text. At most 255 bytes are kept. It returns the length, 0 for null.
size_t hostops_clean_game_chat(const char* text, char out[256]) {
  size_t n = 0;
  for (size_t i = 0; text && text[i] && n < 255; ++i) {
    const unsigned char c = (unsigned char)text[i];
    if (c == '\r' || c == '\n') out[n++] = ' ';
    else if (c >= 32) out[n++] = (char)c;
  }
  out[n] = 0;
  return n;
}

int hostops_server_chat(void*, const char* text) {
  if (lan_active() || !lobby_connected()) return -1;
  char clean[256];
  // The check comes after cleaning, so a message made only of dropped characters, such as a single
  // tab, is refused like an empty one.
  if (hostops_clean_game_chat(text, clean) == 0) return -1;
  return lobby_send_server_chat(clean);
}

int hostops_game_chat_count(void*) { return lan_active() ? 0 : lobby_server_chat_count(); }
int hostops_game_chat_line(void*, int n, HostChatLine* out) {
  if (!out) return 0;
  std::memset(out, 0, sizeof *out);
  ChatLine c{};
  if (lan_active() || !lobby_server_chat_line(n, &c)) return 0;
  fill_chat(c, out);
  return 1;
}

// ---- online players, automatch, moderation -----------------------------------------------------

int hostops_online_player_count(void*) { return lobby_connected() ? lobby_player_count() : 0; }

int hostops_online_player(void*, int n, HostOnlinePlayer* out) {
  if (!out) return 0;
  std::memset(out, 0, sizeof *out);
  OnlinePlayerEntry e{};
  if (!lobby_connected() || !lobby_player_entry(n, &e)) return 0;
  copy(out->name, sizeof out->name, e.display_name);
  copy(out->lobby_id, sizeof out->lobby_id, e.lobby_id);
  copy(out->country, sizeof out->country, e.country);
  copy(out->account, sizeof out->account, e.account);
  out->hosting = e.hosting;
  // The row carries a short form of the player id.
  const size_t tag = strnlen(e.tag, sizeof e.tag);
  // The tag is compared as a prefix of the player's own id. An empty tag must be ruled out first,
  // because a comparison over zero characters is equal and would mark the row as the player's own.
  out->is_self = tag > 0 && !std::strncmp(lobby_client_identity().player_id, e.tag, tag);
  return 1;
}

// Meant to be called repeatedly: while the rulesets are not ready each call asks for them and
// reports whether they have arrived, so a menu can keep calling until the answer is not 0.
int hostops_automatch_rulesets(void*) {
  if (lan_active() || !lobby_connected()) return 0;
  if (!lobby_automatch_rulesets_ready()) automatch_request_rulesets();
  return lobby_automatch_rulesets_ready();
}

int hostops_automatch_ruleset(void*, int n, HostAutomatchRuleset* out) {
  if (!out) return 0;
  std::memset(out, 0, sizeof *out);
  AutomatchRuleset r{};
  if (!automatch_ruleset(n, &r)) return 0;
  copy(out->id, sizeof out->id, r.id);
  copy(out->label, sizeof out->label, r.label);
  copy(out->caps_summary, sizeof out->caps_summary, r.caps_summary);
  copy(out->game_version, sizeof out->game_version, r.game_version);
  // A ruleset that gives no seat count is shown with two seats.
  out->seats = r.max_slots > 0 ? r.max_slots : 2;
  return 1;
}

int hostops_automatch_queue(void*, const char* ruleset_id) {
  if (lan_active() || !lobby_connected()) return -1;
  // Every failure code of the client is folded into -1, so callers need to test only for 0.
  return lobby_automatch_queue(ruleset_id, 0, "") == 0 ? 0 : -1;
}

int hostops_automatch_offer(void*, HostAutomatchOffer* out) {
  if (!out) return 0;
  std::memset(out, 0, sizeof *out);
  AutomatchFound f{};
  if (!automatch_found_info(&f)) return 0;
  copy(out->opponent_handle, sizeof out->opponent_handle, f.opponent_handle);
  copy(out->opponent_account, sizeof out->opponent_account, f.opponent_discord);
  copy(out->opponent_country, sizeof out->opponent_country, f.opponent_country);
  copy(out->ruleset_label, sizeof out->ruleset_label, f.ruleset_label);
  out->rtt_ms = f.est_rtt_ms;
  out->seconds_left = f.secs_left;
  return 1;
}

int hostops_send_report(void*, const char* const* message_ids, int count, const char* reason, const char* note) {
  if (lan_active()) return -1;
  return lobby_send_chat_report(message_ids, count, reason, note);
}

int hostops_set_blocks(void*, const char* accounts) { return lan_active() ? -1 : lobby_send_blocks(accounts); }

int hostops_set_lobby_mode(void*, int mode) {
  hostops_set_list_scope(mode);
  return 0;
}

// ---- lobby mods --------------------------------------------------------------------------------

void hostops_set_mod_packages(const HostModPackages* source) { g_mods = source; }

namespace {

// The installed packages as the mod runtime's launcher table lists them.
// The runtime record has no lock: off its owning thread (a lobby thread) no package is listed.
int launcher_package_count() {
  if (!on_mod_table_thread()) return 0;
  ModLauncherOps* ops = get_mod_launcher_ops();
  return ops && ops->mod_api_package_count ? ops->mod_api_package_count(nullptr) : 0;
}

int launcher_package(int n, HostModPackage* out) {
  ModLauncherOps* ops = get_mod_launcher_ops();
  TamselLauncherCModPackage p{};
  if (!out || !on_mod_table_thread() || !ops || !ops->mod_api_package_info || !ops->mod_api_package_info(nullptr, n, &p)) return 0;
  *out = HostModPackage{};
  copy(out->id, sizeof out->id, p.id);
  copy(out->version, sizeof out->version, p.version);
  copy(out->name, sizeof out->name, p.name);
  copy(out->description, sizeof out->description, p.description);
  copy(out->problem, sizeof out->problem, p.image_mismatch_text);
  // A package that doesn't match the game image is still listed, with its problem text, so that it
  // can be shown. check_lobby_mod is what refuses it for play.
  out->has_problem = p.image_mismatch != 0;
  return 1;
}

// The runtime looks versions up by package id, not by index, so the record is fetched first. That
// fetch also brings in the check for the owning thread.
int launcher_version_count(int n) {
  ModLauncherOps* ops = get_mod_launcher_ops();
  HostModPackage p{};
  if (!ops || !ops->mod_api_version_count || !launcher_package(n, &p)) return 0;
  return ops->mod_api_version_count(nullptr, p.id);
}

int launcher_version(int n, int k, char* buf, size_t size, int* optional) {
  ModLauncherOps* ops = get_mod_launcher_ops();
  HostModPackage p{};
  TamselLauncherCModVersion v{};
  // The record must be fetched before the version is asked for, because it fills the p.id that the
  // last call uses; the order of these conditions ensures it.
  if (!buf || size == 0 || !ops || !ops->mod_api_version_info || !launcher_package(n, &p) ||
      !ops->mod_api_version_info(nullptr, p.id, k, &v))
    return 0;
  copy(buf, size, v.version);
  if (optional) *optional = 0;
  return 1;
}

// The mod runtime's packages in the form of HostModPackages. The functions below reach packages
// through g_mods alone, so they work the same with this table or another source.
const HostModPackages kLauncherPackages = {
    .count = launcher_package_count,
    .record = launcher_package,
    .version_count = launcher_version_count,
    .version = launcher_version,
};

}  // namespace

const HostModPackages* launcher_mod_packages() { return &kLauncherPackages; }

// Returns the package's index, which the version functions of the same source take, or -1 when
// there is no source or no match. On a miss, out is left untouched.
int find_installed_mod_package(const char* id, HostModPackage* out) {
  if (!id || !id[0] || !g_mods || !g_mods->count || !g_mods->record) return -1;
  const int n = g_mods->count();
  for (int i = 0; i < n; ++i) {
    HostModPackage p{};
    if (!g_mods->record(i, &p) || std::strcmp(p.id, id)) continue;
    if (out) *out = p;
    return i;
  }
  return -1;
}

void make_lobby_mod_entry(LobbyModEntry* entry, const HostModPackage& package) {
  if (!entry) return;
  std::memset(entry, 0, sizeof *entry);
  copy(entry->id, sizeof entry->id, package.id);
  copy(entry->ver, sizeof entry->ver, package.version);
  copy(entry->name, sizeof entry->name, package.name);
  // The description travels in the feats field, which lobby_entry_features later splits into
  // feature names.
  copy(entry->feats, sizeof entry->feats, package.description);
}

// Returns 1 when the mod can be used here; otherwise 0, with the first cause that applies: not
// installed, wrong version, then a problem with the package. An entry without an id gives 0 and an
// empty reason.
int check_lobby_mod(const LobbyModEntry* entry, char* reason, size_t size) {
  if (reason && size) reason[0] = 0;
  if (!entry || !entry->id[0]) return 0;
  HostModPackage p{};
  const int index = find_installed_mod_package(entry->id, &p);
  const char* why = nullptr;
  // An entry that names no version accepts whichever one is installed.
  bool same = !entry->ver[0] || !std::strcmp(p.version, entry->ver);
  if (index < 0) {
    why = "not installed";
  } else {
    // The package record names one version, but others may be installed beside it. If the lobby
    // wants 1.2, the record says 1.3 and the list holds 1.3 and 1.2, the loop finds the match on
    // its second turn.
    if (!same && g_mods->version_count && g_mods->version) {
      const int k = g_mods->version_count(index);
      for (int v = 0; v < k && !same; ++v) {
        char text[32] = {};
        int optional = 0;
        same = g_mods->version(index, v, text, sizeof text, &optional) && !std::strcmp(text, entry->ver);
      }
    }
    if (!same) why = "version mismatch";
    else if (!p.has_problem) return 1;
    else why = p.problem[0] ? p.problem : "does not match your game image";
  }
  if (reason && size) std::snprintf(reason, size, "%s", why ? why : "");
  return 0;
}

void publish_lobby_mod_offer() {
  if (!g_mods || !g_mods->count || !g_mods->record) {
    // Without a package source a null offer is sent, which is distinct from an offer that lists no
    // mods.
    lobby_set_mod_offer(nullptr);
    return;
  }
  LobbyModOffer offer{};
  offer.kind = 1;
  const int n = g_mods->count();
  for (int i = 0; i < n && offer.count < kLobbyMaxMods; ++i) {
    HostModPackage p{};
    if (!g_mods->record(i, &p) || !p.id[0]) continue;
    // Each installed version takes an entry of its own, so a package with two versions uses two of
    // the kLobbyMaxMods places. Both loops test the count, because the limit can be reached in the
    // middle of a package. A source without version functions gives one entry per package.
    if (g_mods->version_count && g_mods->version) {
      const int k = g_mods->version_count(i);
      for (int v = 0; v < k && offer.count < kLobbyMaxMods; ++v) {
        char text[32] = {};
        int optional = 0;
        if (!g_mods->version(i, v, text, sizeof text, &optional) || !text[0]) continue;
        LobbyModEntry& e = offer.mods[offer.count++];
        make_lobby_mod_entry(&e, p);
        // make_lobby_mod_entry has filled in the version from the package record, so it is
        // replaced afterwards with the one this entry stands for.
        copy(e.ver, sizeof e.ver, text);
      }
    } else {
      make_lobby_mod_entry(&offer.mods[offer.count++], p);
    }
  }
  lobby_set_mod_offer(&offer);
}

int hostops_lobby_mod(void*, int n, HostLobbyModInfo* out) {
  if (!out) return 0;
  std::memset(out, 0, sizeof *out);
  const LobbyMatchCaps& view = lobby_view();
  // The row is checked against both the view's count and the array's size, so a count larger than
  // the array can't lead past its end.
  if (!online_view() || n < 0 || n >= view.mod_count || n >= kLobbyMaxMods) return 0;
  const LobbyModEntry& e = view.mods[n];
  copy(out->id, sizeof out->id, e.id);
  copy(out->version, sizeof out->version, e.ver);
  copy(out->name, sizeof out->name, e.name);
  copy(out->description, sizeof out->description, e.feats);
  // An unusable mod still gives a row and a result of 1; the usable flag and the reason tell the
  // player what is wrong.
  out->usable = check_lobby_mod(&e, out->reason, sizeof out->reason);
  return 1;
}

int hostops_lobby_mods_unusable(void*) {
  if (!online_view()) return 0;
  const LobbyMatchCaps& view = lobby_view();
  int n = 0;
  // Passing no reason buffer asks check_lobby_mod for the verdict alone. Adding its negation
  // counts the mods that fail.
  for (int i = 0; i < view.mod_count && i < kLobbyMaxMods; ++i) n += !check_lobby_mod(&view.mods[i], nullptr, 0);
  return n;
}

std::vector<std::string> lobby_entry_features(const char* feats) {
  std::vector<std::string> out;
  const std::string all = feats ? feats : "";
  for (size_t at = 0; at < all.size();) {
    // Without a further comma find gives npos, which min turns into the end of the text, so the
    // last item is handled like the others. For "hd=2,,wide" the result is "hd" and "wide": values
    // after "=" are cut off and empty items skipped.
    const size_t comma = std::min(all.find(',', at), all.size());
    const std::string item = all.substr(at, comma - at);
    const std::string id = item.substr(0, item.find('='));
    if (!id.empty()) out.push_back(id);
    at = comma + 1;
  }
  return out;
}

// Counts the required files that have no valid path yet, over the features of the lobby's mods.
// refs, when given, names each affected feature once: two files missing for "m/hd" and one for
// "m/wide" return 3 with "m/hd;m/wide". It answers 0 away from the mod table's owning thread.
int hostops_lobby_needed_files(std::string* refs) {
  if (refs) refs->clear();
  ModLauncherOps* t = get_mod_launcher_ops();
  if (!online_view() || !on_mod_table_thread() || !t || !t->mod_api_feature_resource_count || !t->mod_api_feature_resource)
    return 0;
  const LobbyMatchCaps& view = lobby_view();
  int count = 0;
  for (int i = 0; i < view.mod_count && i < kLobbyMaxMods; ++i) {
    const LobbyModEntry& e = view.mods[i];
    // Files matter only for a mod that can be used here; the others are already counted by
    // hostops_lobby_mods_unusable.
    if (!check_lobby_mod(&e, nullptr, 0)) continue;
    for (const std::string& feature : lobby_entry_features(e.feats)) {
      const int n = t->mod_api_feature_resource_count(nullptr, e.id, feature.c_str());
      bool needs = false;
      for (int k = 0; k < n; ++k) {
        TamselLauncherCModResource r{};
        // Optional files and files whose path is already valid don't count as needed.
        if (!t->mod_api_feature_resource(nullptr, e.id, feature.c_str(), k, &r) || !r.required || r.path_valid) continue;
        ++count;
        needs = true;
      }
      if (needs && refs) *refs += (refs->empty() ? "" : ";") + std::string(e.id) + "/" + feature;
    }
  }
  return count;
}
