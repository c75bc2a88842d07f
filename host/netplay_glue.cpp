// The host's side of a networked match.
#include "host/netplay_glue.h"

#include <SDL3/SDL.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock/cost.h"
#include "config/env_table.h"
#include "core/fatal.h"
#include "core/function_entry.h"
#include "core/run_loop.h"
#include "debug/server.h"
#include "gpu/renderer.h"
#include "gpu/soft_renderer.h"
#include "host/cmdline.h"
#include "host/frame_stats.h"
#include "host/gl_hooks.h"
#include "host/hotkeys.h"
#include "host/menu_hooks.h"
#include "host/pad_input.h"
#include "host/present.h"
#include "host/rb_catchup_throttle.h"
#include "host/relaunch.h"
#include "host/screenshot.h"
#include "host/video_setup.h"
#include "lobby/lan_lobby.h"
#include "lobby/lobby_client.h"
#include "net/knet_stun.h"
#include "netplay/netplay_delay_meter.h"
#include "netplay/netplay_match.h"
#include "modrt/boot_selection.h"
#include "modrt/mod_runtime.h"
#include "netplay/netplay_messages.h"
#include "netplay/netplay_status.h"
#include "netplay/netplay_entry.h"
#include "netplay/netplay_trace.h"
#include "netplay/rb_host.h"
#include "netplay/tvo/rb_session.h"
#include "netplay/tvo/snapshot_table.h"
#include "savestate/osd.h"
#include "spu_sio/pad.h"

namespace {

int s_gpu_mode_settled;
bool s_launcher_match;  // the match was started from a room of the launcher (online or LAN)
bool s_back_to_lobby;   // the last match ended back into that room
FnTraceRecord* s_paused_fn_trace;  // the debug server's trace ring while a match runs without it
// What the frame wait and the window tell once a match (a rematch tells it again).
struct MatchNotes {
  int connecting_shown = -1;       // the seconds the "Connecting to" line shows (-1: not shown yet)
  uint64_t connecting_present = 0;
  bool connecting_cleared = false;  // the "Connecting to …" line taken off the screen
  bool path_told = false;           // the link's path lines printed
  bool desync_noted = false;        // the input desync line of the current stall printed
  uint64_t last_admit = 0;          // performance counter of the last admitted frame (0: none yet)
};
MatchNotes s_notes;

// The start failure's diagnosis: which of the two addresses is unusable, or the system error a
// bind of the local address gives.
void diagnose_start(const NetplaySettings& s, int* stage, int* err) {
  *stage = 0;
  *err = 0;
  if (!netplay_parse_endpoint(s.bind, true)) {
    *stage = 2;
    return;
  }
  if (s.peer[0] && !netplay_parse_endpoint(s.peer, false)) {
    *stage = 4;
    return;
  }
  const char* colon = std::strrchr(s.bind, ':');
  char host[64] = {};
  std::snprintf(host, sizeof host, "%.*s", int(colon - s.bind), s.bind);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(std::strtoul(colon + 1, nullptr, 10)));
  if (inet_pton(AF_INET, host, &a.sin_addr) != 1) return;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *stage = 3;
    *err = errno;
    return;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    *stage = 1;
    *err = errno;
  }
  close(fd);
}

void pump_lobby() { lobby_pump(); }

int take_hub_links(NetplayHubLink* out, int capacity) {
  IceHandoverSeat seats[kIceHandoverSeats];
  const int n = ice_handover_take_hub(seats, kIceHandoverSeats);
  if (n <= 0) return n;
  int kept = 0;
  for (int i = 0; i < n; ++i) {
    if (kept < capacity) out[kept++] = {seats[i].slot, seats[i].link};
    else lobby_ice_free(seats[i].link);  // more guests than the hub takes
  }
  return kept;
}
int send_lobby_text(const char* text) { return lobby_queue_text(text); }

// The player id of each session slot of a lobby launch, in the launch's seat order (the host's
// seat first, then the other seats ascending): each ICE link signals with its own peer only.
// Read before the match channel reconnects (the room's rows are forgotten then).
void set_ice_peers(const NetplaySettings& s) {
  static char ids[8][40];
  const char* table_ids[8] = {};
  std::memset(ids, 0, sizeof ids);
  if (s.from_lobby && s.transport == 1) {
    int32_t seats[8] = {};
    char seat_ids[8][40] = {};
    int count = 0;
    int32_t leading = -1;
    const char* host_id = lobby_host_player_id();
    for (int i = 0, n = lobby_member_count(); i < n && count < 8; ++i) {
      LobbyMember m{};
      if (!lobby_member_row(i, &m) || m.kind == 1 || m.slot < 0 || m.slot > 7) continue;
      if (host_id && host_id[0] && !std::strcmp(m.player_id, host_id)) leading = m.slot;
      seats[count] = m.slot;
      netplay_copy_text(seat_ids[count++], sizeof seat_ids[0], m.player_id);
    }
    LobbySeatTable table;
    lobby_rules_build(seats, count, leading, -1, 1, &table);
    for (int i = 0; count && i < table.count && i < 8; ++i)
      for (int k = 0; k < count; ++k)
        if (seats[k] == table.seats[i]) {
          netplay_copy_text(ids[i], sizeof ids[i], seat_ids[k]);
          table_ids[i] = ids[i];
        }
  }
  netplay_set_ice_peers(table_ids, 8);
}

// An ICE match signals through the lobby: this program attaches to its room on a connection of
// its own (the launcher keeps its seat). False, with the reason printed, when that fails.
bool open_match_channel(const NetplaySettings& s) {
  char why[384];
  const int rc = lobby_match_channel_open(15000, why, sizeof why);
  if (rc == 1) {
    netplay_set_lobby_link(pump_lobby, send_lobby_text);
    std::fprintf(stderr, "corvael: netplay signals through %s\n", s.lobby[0] ? s.lobby : "the lobby");
    return true;
  }
  std::fprintf(stderr, "corvael: netplay refused — an ICE match needs the lobby's signals, but %s\n",
               rc == 0 ? "the launch named no lobby to signal through" : why);
  return false;
}

// Before the link is up the window says whom it dials, for how long, and how to give up (Escape
// ends the match as the barrier's escape does). A link that never comes up ends on the link limit.
void show_connecting(uint64_t waited_ms, uint64_t now) {
  int& shown = s_notes.connecting_shown;
  uint64_t& last_present = s_notes.connecting_present;
  const int seconds = int(waited_ms / 1000);
  const char* peer = netplay_peer_address();
  const char* whom = peer && *peer ? peer : "the other player";
  if (shown < 0) {
    std::fprintf(stderr, "corvael: netplay connecting to %s (Escape cancels)\n", whom);
    std::fflush(stderr);
  }
  if (seconds != shown) {
    shown = seconds;
    char line[kOsdTextMax + 1];
    // Two short lines: the whole of it fits a 640-pixel window with the longest address.
    std::snprintf(line, sizeof line, "Connecting to %s\n%ds ...  Esc: Cancel", whom, seconds);
    osd_set_status_line(line);
  }
  if (!g_host_window || now - last_present < 100) return;
  last_present = now;
  frame_present();  // the guest has shown nothing yet: a black picture under the line
}

// Whether one of this machine's links ran through the TURN relay: a peer that fell silent without
// leaving is then told as the relay's loss, not as the other player leaving.
bool link_through_relay() {
  char kind[16], local[96], remote[96];
  for (int slot = 0; slot < 8; ++slot)
    if (netplay_ice_path_of(slot, kind, sizeof kind, local, sizeof local, remote, sizeof remote) &&
        !std::strcmp(kind, "relay"))
      return true;
  return false;
}

// The debug server's function-entry trace keeps every guest call off its fast path (a frame then
// costs about ten times the work), so a match with the server on would stall where one without it
// does not: the match runs without the trace (the server starts before the match's first wait).
void pause_function_entry_trace() {
  if (!g_fn_entry.trace) return;
  s_paused_fn_trace = g_fn_entry.trace;
  g_fn_entry.trace = nullptr;
  std::fprintf(stderr, "corvael: netplay runs without the debug server's function-entry trace\n");
}

void clear_connecting() {
  if (s_notes.connecting_cleared) return;
  s_notes.connecting_cleared = true;
  osd_set_status_line(nullptr);
}

// The match is over: the debug server's trace ring goes back to it.
void resume_function_entry_trace() {
  if (!s_paused_fn_trace) return;
  if (!g_fn_entry.trace) g_fn_entry.trace = s_paused_fn_trace;
  else std::free(s_paused_fn_trace);
  s_paused_fn_trace = nullptr;
}

}  // namespace

void select_netplay_gpu_mode() {
  sw_set_cpu_authoritative(1);
  if (const int scale = gl_netplay_dual_raster()) {
    if (!s_gpu_mode_settled)
      std::fprintf(stderr, "corvael: netplay dual-raster (SW@1x CPU-auth + OpenGL@%dx present; no FBO readback)\n",
                   scale);
    s_gpu_mode_settled = 1;
    return;
  }
  if (renderer_get_id() != kRendererSoftware) renderer_select(kRendererSoftware);
  if (s_gpu_mode_settled) return;
  s_gpu_mode_settled = 1;
  std::fprintf(stderr, "corvael: netplay software GPU (CPU-authoritative VRAM; sim scale 1)\n");
}

uint32_t netplay_admit_stall_ms(const char* text) {
  if (!text || !*text) return 20000;
  unsigned long v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return 20000;
    v = v * 10 + unsigned(*p - '0');
    if (v > 600000) return 20000;
  }
  return v >= 2000 ? uint32_t(v) : 20000;
}

namespace {
bool s_content_negotiation;

int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }
}  // namespace

void host_set_content_negotiation(bool on) {
  s_content_negotiation = on;
  mods_set_content_negotiation(on ? 1 : 0);
}

std::string netplay_content_digest(const std::string& digest, uint32_t scale, int batch) {
  if (scale == 1) return digest;
  // Without a digest of its own a scaled match still carries its timing in a fixed one.
  static const char kPlaceholder[] = "636f727661656c2d6e6574706c61792d67756573742d6379636c652d7363616c";
  std::string out = digest.size() == 64 ? digest : std::string(kPlaceholder);
  char tag[9];
  std::snprintf(tag, sizeof tag, "%08x", 0x47435300u ^ (scale << 1) ^ uint32_t(batch ? 1 : 0));
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) out[size_t(i)] = kHex[(hex_value(out[size_t(i)]) ^ hex_value(tag[i])) & 15];
  return out;
}

int host_netplay_start(StartupOptions* options, int game_players) {
  if (!options || !options->netplay.enabled) return 0;
  NetplaySettings& s = options->netplay;
  if (s.from_lobby && !s.match_key_set) {
    std::fprintf(stderr,
                 "corvael: netplay refused — the launch from %s carries no match key, so the match's datagrams "
                 "could not be authenticated\n",
                 s.lobby[0] ? s.lobby : "the lobby");
    return 1;
  }
  if (!s.bind[0]) {
    std::fprintf(stderr,
                 "corvael: netplay refused — empty bind: the launch%s%s names no local address to listen on "
                 "(peer='%s' session=%u)\n",
                 s.from_lobby ? " from " : "", s.from_lobby ? s.lobby : "", s.peer, s.session_id);
    std::memset(s.match_key, 0, sizeof s.match_key);
    return 1;
  }
  if (s.input_player < 0 || s.input_player > 3) s.input_player = 0;
  if (s.seats < 2) s.seats = game_players >= 2 ? game_players : 2;
  if (s_content_negotiation) {
    const std::string from = s.settings_fingerprint[0] ? std::string(s.settings_fingerprint) : active_plan_digest();
    const uint32_t scale = sched_get_clock_ratio();
    const int batch = sched_get_ratio_batch() ? 1 : 0;
    const std::string digest = netplay_content_digest(from, scale, batch);
    if (digest.size() == 64) netplay_copy_text(s.settings_fingerprint, sizeof s.settings_fingerprint, digest.c_str());
    if (scale != 1) {
      std::printf("corvael: netplay requires guest_cycle_scale %u, batch profile %d on every peer\n", scale, batch);
      std::fflush(stdout);
    }
  }
  netplay_set_gpu_mode_hook(select_netplay_gpu_mode);
  // A host relay over ICE takes the links the lobby's waiting room connected.
  static const NetplayIceHandover handover = {ice_handover_pending,    ice_handover_is_hub, take_hub_links,
                                              ice_handover_take_guest, ice_handover_error,  lobby_ice_free,
                                              lobby_set_status_text};
  netplay_set_ice_handover(&handover);
  set_ice_peers(s);
  if (s.transport == 1 && s.from_lobby && !open_match_channel(s)) {
    std::memset(s.match_key, 0, sizeof s.match_key);
    return 1;
  }
  s_notes = MatchNotes{};
  const int rc = psx_netplay(&s);
  std::memset(s.match_key, 0, sizeof s.match_key);  // the session keeps only its derived key
  if (rc == 0) {
    std::printf("corvael: netplay transport=%s slot=%d input_player=%d delay=%d force_turn=%d bind=%s peer=%s "
                "session=%u\n",
                netplay_transport_name(), netplay_local_slot(), netplay_input_player(), netplay_input_delay(),
                netplay_force_turn_env(s.force_turn), s.bind, s.peer, s.session_id ? s.session_id : 1);
    std::fflush(stdout);
    return 0;
  }
  int stage = 0, err = 0;
  if (rc == -3) diagnose_start(s, &stage, &err);
  char text[192];
  netplay_network_error_text(rc, s.bind, s.peer, stage, err, err ? std::strerror(err) : "", text, sizeof text);
  std::fprintf(stderr, "corvael: netplay start failed (%d) — %s%s%s%s (slot=%d bind=%s peer=%s)\n", rc, text,
               err ? " [system: " : "", err ? std::strerror(err) : "", err ? "]" : "", s.slot, s.bind, s.peer);
  return 1;
}

void netplay_build_local_input(int buttons, PadRecord* out) {
  if (!out) return;
  *out = netplay_neutral_pad();
  if (buttons >= 0) {
    // The frame handler resolved the buttons: a digital or analog record of port 0's kind.
    const uint8_t kind = g_pad.port[0].type;
    out->buttons = uint16_t(buttons);
    if (g_pad_port_config.mode[0] == 1) {
      const bool left = !(buttons & 0x80), right = !(buttons & 0x20), up = !(buttons & 0x10), down = !(buttons & 0x40);
      out->axes[0] = left ? 0 : right ? 255 : 128;
      out->axes[1] = up ? 0 : down ? 255 : 128;
      out->type = uint8_t(kind + 1 > 3 ? 3 : kind + 1);
    } else {
      out->type = uint8_t(2 * kind > 3 ? 0 : 2 * kind);
    }
    netplay_normalize_pad(out);
    return;
  }
  if (netplay_test_pad(netplay_local_slot(), netplay_tick(), out)) return;
  // Headless, the neutral record; so too while the SAVE STATES menu is open over the match (its
  // keys and buttons drive the menu).
  if (!g_host_window || g_savestate_menu.mode) return;
  const int P = netplay_input_player() > 3 ? 0 : netplay_input_player();
  const int S = netplay_local_slot();
  int order[4], n = 0;
  const auto add = [&](int p) {
    for (int i = 0; i < n; ++i)
      if (order[i] == p) return;
    order[n++] = p;
  };
  add(P);
  add(0);
  if (S >= 1 && S <= 3) add(S);
  for (int p = 0; p < 4; ++p) add(p);
  for (int i = 0; i < n; ++i) {
    PadSample sample;
    if (!sample_pad_port(order[i], &sample)) continue;
    out->buttons = sample.buttons;
    std::memcpy(out->axes, sample.sticks, sizeof out->axes);
    out->type = sample.type;
    out->valid = 1;
    netplay_normalize_pad(out);
    netplay_trace_device(netplay_tick(), order[i], order[i] != P, out->buttons);
    return;
  }
}

void netplay_set_launcher_match(bool on) { s_launcher_match = on; }

bool netplay_relay_answers() {
  const TurnCredentials& t = lobby_client_state().turn;
  if (!t.ok || !t.turn_host[0]) return true;
  KnetStunConfig cfg;
  knet_stun_config_defaults(&cfg);
  cfg.server_host = t.turn_host;
  cfg.server_port = t.turn_port ? t.turn_port : 3478;
  cfg.timeout_ms = 1000;
  uint32_t address = 0;
  uint16_t port = 0;
  return knet_stun_query(&cfg, nullptr, &address, &port) == 0;
}

bool netplay_rematch_possible(const char* reason) {
  if (!s_launcher_match || !reason) return false;
  if (!std::strcmp(reason, "sdl_window_close") || !std::strcmp(reason, "menu_quit")) return false;
  // A LAN room stands while this machine hosts it, or while it holds a seat its host gave it over
  // the network (whether the host is still there the launcher asks before it shows the room).
  if (lan_room_stands()) return true;
  return lobby_connected() && lobby_in_lobby();
}

bool netplay_take_back_to_lobby() {
  const bool back = s_back_to_lobby;
  s_back_to_lobby = false;
  return back;
}

void netplay_end(const char* reason) {
  // A second reason in the same wait (the match already ended) changes nothing.
  if (!netplay_active()) return;
  const char* r = reason ? reason : "netplay_peer_disconnect";
  if (!std::strcmp(r, "netplay_peer_disconnect") && rb_boot_dig0_mismatch_since() != 0) r = "netplay_boot_mismatch";
  char message[256];
  netplay_end_message(r, netplay_peer_address(), message, sizeof message);
  set_exit_origin(r);
  uint32_t accepted = 0, forged = 0, replayed = 0;
  netplay_link_counters(&accepted, &forged, &replayed);
  std::fprintf(stderr, "corvael: netplay datagrams accepted=%u refused_tag=%u refused_replayed=%u\n", accepted, forged,
               replayed);
  char delay[192];
  netplay_delay_meter_text(delay, sizeof delay);
  std::fprintf(stderr, "corvael: netplay %s\n", delay);
  netplay_stall_meter_text(delay, sizeof delay);
  std::fprintf(stderr, "corvael: netplay %s\n", delay);
  const RbCatchupCounts pictures = rb_catchup_counts();
  std::fprintf(stderr, "corvael: netplay pictures live=%llu catchup=%llu held=%llu\n",
               (unsigned long long)pictures.presents, (unsigned long long)pictures.catchups,
               (unsigned long long)pictures.holds);
  netplay_shutdown();
  resume_function_entry_trace();
  restore_mod_selection_after_netplay();
  if (message[0]) std::fprintf(stderr, "corvael: %s\n", message);
  // A match a room of the launcher started goes back to that room, unless its player quit (closed
  // the window, or chose Quit in the in-game menu): the run ends and the session tears down.
  if (netplay_rematch_possible(r)) {
    s_back_to_lobby = true;
    std::printf("corvael: netplay ended (%s) \xE2\x80\x94 returning to lobby\n", r);
    std::fflush(stdout);
    std::fflush(stderr);
    request_exit();
    return;
  }
  // Otherwise the run ends, and the process with status 0 whatever ended the match (the reason is
  // in the lines above), once every service is stopped (the end of start_game).
  std::fprintf(stderr, "corvael: netplay ended (%s)\n", r);
  std::fflush(stderr);
  std::fflush(stdout);
  request_exit();
}

void netplay_frame_wait(int buttons) {
  if (!netplay_active()) return;
  if (g_host_window) {
    SDL_PumpEvents();
    SDL_FlushEvent(SDL_EVENT_QUIT);
  }
  const uint64_t t0 = SDL_GetTicks();
  // Netplay timing: the guest's frame since the last admit, then this wait.
  const uint64_t c0 = SDL_GetPerformanceCounter();
  static uint32_t admit_limit = 0;
  if (!admit_limit) admit_limit = netplay_admit_stall_ms(env_raw(EnvVar::PSX_NET_ADMIT_STALL_MS));
  mark_orderly_exit(1);
  uint64_t admit_start = 0, last_log = t0;
  int best_lead = INT_MIN;
  bool first = true;
  char status[128];
  for (;;) {
    const uint64_t now = SDL_GetTicks();
    const bool up = netplay_link_up();
    uint32_t sim = 0;
    int lead = 0;
    netplay_status_text(status, sizeof status, &sim, &lead);
    if (up) {
      if (!admit_start) admit_start = now;
      if (lead > best_lead) {
        best_lead = lead;
        admit_start = now;
      }
    }
    if (up) clear_connecting();
    else show_connecting(now - t0, now);
    netplay_ice_signal_step();
    if (up && !s_notes.path_told) {
      // One line per link: the host relaying three or more seats names each guest's.
      char kind[16], local[96], remote[96];
      for (int slot = 0; slot < 8; ++slot) {
        if (!netplay_ice_path_of(slot, kind, sizeof kind, local, sizeof local, remote, sizeof remote)) continue;
        s_notes.path_told = true;
        std::fprintf(stderr, "corvael: netplay path=%s (%s)%s%.0d local=%s remote=%s\n", kind,
                     !std::strcmp(kind, "relay") ? "through the TURN relay" : "direct", slot ? " to slot " : "", slot,
                     local, remote);
      }
    }
    char ice_why[256];
    if (!up && netplay_ice_failed(ice_why, sizeof ice_why)) {
      std::fprintf(stderr, "corvael: netplay could not connect: %s\n", ice_why);
      netplay_end("netplay_ice_failed");
    }
    netplay_poll();
    if (first) {
      netplay_first_wait_step();
      first = false;
      pause_function_entry_trace();
    }
    const bool busy = netplay_sync_busy() != 0;
    const char* stall = status[0] ? status : "?";
    if (netplay_peer_lost(up && !busy ? netplay_liveness() : 0))
      netplay_end(!netplay_peer_said_leave() && link_through_relay() && !netplay_relay_answers()
                      ? "netplay_relay_lost"
                      : "netplay_peer_disconnect");
    const uint64_t boot = rb_boot_dig0_mismatch_since();
    // The mismatch time is on the rollback layer's clock (milliseconds, wrapping at 32 bits).
    if (boot && uint32_t(tvo_now_ms() - uint32_t(boot)) >= 3000) {
      std::fprintf(stderr, "corvael: netplay boot digest mismatch held %u ms — returning to lobby\n", 3000u);
      netplay_end("netplay_boot_mismatch");
    }
    if (netplay_take_load_failed()) netplay_end("netplay_load_failed");
    if (busy && now - t0 > 89999) {
      std::fprintf(stderr, "corvael: netplay state barrier timeout sim=%u stall=%.96s lead=%d — returning to lobby\n",
                   sim, stall, lead);
      netplay_end("netplay_load_stall");
    }
    // Datagrams keep coming but none carries this match's key: the players were not started from
    // one launch (or someone else is sending). Nothing will ever link; say so instead of waiting.
    if (!up && !busy && now - t0 > 4999) {
      uint32_t accepted = 0, forged = 0;
      netplay_link_counters(&accepted, &forged, nullptr);
      if (accepted == 0 && forged >= 20) {
        std::fprintf(stderr,
                     "corvael: netplay refused — %u datagrams from the other side did not verify under this match's "
                     "key and none did\n",
                     forged);
        netplay_end("netplay_key_mismatch");
      }
    }
    if (!up && !busy && now - t0 > 89999) {
      std::fprintf(stderr, "corvael: netplay link stall timeout sim=%u stall=%.64s lead=%d — returning to lobby\n", sim,
                   stall, lead);
      netplay_end("netplay_link_stall");
    }
    // A peer that keeps sending but never reports its tick-0 digest has not the same match
    // running: it counts as gone once the admission has waited out its limit.
    if (up && !busy && admit_start && now - admit_start >= admit_limit && !boot &&
        !std::strcmp(netplay_stall_reason(), "boot_dig0_wait")) {
      std::fprintf(stderr, "corvael: netplay boot digest wait timeout sim=%u \xE2\x80\x94 no tick-0 digest from the peer\n",
                   sim);
      netplay_end("netplay_peer_disconnect");
    }
    if (up && !busy && admit_start && now - admit_start >= admit_limit) {
      std::fprintf(stderr, "corvael: netplay admit stall timeout sim=%u stall=%.64s lead=%d — returning to lobby\n",
                   sim, stall, lead);
      netplay_end("netplay_admit_stall");
    }
    if (exit_requested() || !netplay_active()) break;
    if (now - last_log > 1999) {
      last_log = now;
      const uint64_t since = (up && admit_start) ? now - admit_start : now - t0;
      std::fprintf(stderr, "corvael: netplay admit waiting sim=%u stall=%s lead=%d (%llums%s)\n", sim, stall, lead,
                   (unsigned long long)since, up ? "" : ", linking");
      if (!up) {
        char link[320];
        netplay_link_text(link, sizeof link);
        std::fprintf(stderr, "corvael: netplay link not up: %s\n", link);
      }
    }
    uint32_t mt = 0, ml = 0, mr = 0;
    if (netplay_sim_mismatch(&mt, &ml, &mr)) {
      if (!s_notes.desync_noted) {
        s_notes.desync_noted = true;
        std::printf("corvael: netplay INPUT desync tick=%u local=%08x remote=%08x — stalled\n", mt, ml, mr);
        std::fflush(stdout);
      }
      SDL_Delay(16);
    } else if (netplay_needs_local_input() ||
               (rb_tip_hold_active() && !netplay_start_bisect_no_tiphold_capture())) {
      // While the tip is held the sample keeps the live view fresh (the hold looks at it).
      PadRecord rec;
      netplay_build_local_input(buttons, &rec);
      netplay_submit_local_input(&rec);
    } else if (g_host_window && netplay_start_bisect_spin()) {
      uint16_t live = 0xFFFF;
      const bool have = netplay_live_buttons(&live);
      netplay_start_bisect_log("spin", sim, have ? ((live & 0x0008) == 0 ? 1 : 0) : -1, -1, -1, -1);
    }
    if (netplay_barrier_step()) {
      s_notes.desync_noted = false;
      const uint64_t c1 = SDL_GetPerformanceCounter();
      netplay_delay_meter_held(SDL_GetTicks() - t0);
      netplay_timing_sample(s_notes.last_admit && s_notes.last_admit <= c0 ? c0 - s_notes.last_admit : 0, c1 - c0, netplay_replaying() != 0);
      s_notes.last_admit = c1;
      break;
    }
    mark_orderly_exit(0);
    flush_resume();
    mark_orderly_exit(1);
    if (g_host_window) {
      SDL_Event e;
      while (SDL_PollEvent(&e)) {
        // The menus take their keys first (the in-game menu's, then F7 and the open SAVE STATES
        // menu's Escape), as in the frames that run.
        if (menu_event_filter_consumes(&e) || savestate_menu_wait_event(e)) continue;
        if (e.type == SDL_EVENT_QUIT || e.type == SDL_EVENT_WINDOW_CLOSE_REQUESTED) netplay_end("sdl_window_close");
        else if (e.type == SDL_EVENT_KEY_DOWN && e.key.key == SDLK_ESCAPE) netplay_end("netplay_barrier_escape");
        else if (e.type == SDL_EVENT_GAMEPAD_ADDED || e.type == SDL_EVENT_GAMEPAD_REMOVED) assign_gamepads();
        if (exit_requested()) {
          mark_orderly_exit(0);
          return;
        }
      }
      if (!netplay_start_bisect_no_gc_update()) SDL_UpdateGamepads();
    }
    if (exit_requested()) break;
    // Keep the window alive while the rollback layer holds the frame: the last picture again.
    if (g_host_window && (rb_tip_hold_active() || rb_hold_pending() ||
                          (rb_media_active() && rb_episode_open() && !rb_replaying())))
      present_hold_step();
    netplay_net_advance(1);
  }
  mark_orderly_exit(0);
}

void lobby_rules_build(const int32_t* seats, int count, int32_t leading_seat, int32_t local_seat, int host,
                       LobbySeatTable* table) {
  if (!table) return;
  std::memset(table, 0, sizeof *table);
  for (int32_t& s : table->seats) s = -1;
  table->seats[0] = leading_seat;
  table->count = 1;
  table->local_index = host ? 0 : -1;
  int32_t got[8];
  int n = 0;
  for (int i = 0; seats && i < count && n < 8; ++i) {
    const int32_t s = seats[i];
    if (s < 0 || s == leading_seat) continue;
    bool seen = false;
    for (int j = 0; j < n; ++j) seen = seen || got[j] == s;
    if (!seen) got[n++] = s;
  }
  if (count <= 0 || n == 0) {
    table->count = 2;
    table->mask = 3;
    return;
  }
  for (int i = 1; i < n; ++i)
    for (int j = i; j > 0 && got[j - 1] > got[j]; --j) {
      const int32_t t = got[j];
      got[j] = got[j - 1];
      got[j - 1] = t;
    }
  for (int i = 0; i < n; ++i) table->seats[1 + i] = got[i];
  table->count = 1 + n;
  table->mask = (1u << table->count) - 1u;
  if (host != 1)
    for (int i = 0; i < n; ++i)
      if (got[i] == local_seat) table->local_index = 1 + i;
}
