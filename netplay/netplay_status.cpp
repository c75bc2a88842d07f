// What a running match says about itself: the stall word of the admission loop's messages, the
// link line, the label and counters of the debug status, the peer-silence limit, the diagnostics
// file of JSON lines, and the pad continuity after a state restore. Nothing here changes play,
// except the continuity, which keeps a held button held across a restore.
#include "netplay/netplay_status.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/env_table.h"
#include "net/knet_session.h"
#include "net/knet_socket.h"
#include "netplay/netplay_delay_meter.h"
#include "netplay/netplay_match.h"
#include "netplay/netplay_match_internal.h"
#include "netplay/netplay_messages.h"
#include "netplay/netplay_settings.h"
#include "netplay/netplay_trace.h"
#include "netplay/tvo/rb_session.h"
#include "savestate/slots.h"
#include "spu_sio/pad.h"

// netplay_status_get hands out these values without asking whether a match is running, so they
// must be kept truthful after a match ends too.
char g_match_label[24] = "off";
int32_t g_status_seats, g_status_players, g_status_active;

namespace {

bool started() { return g_match.started && g_match.session; }

// Without a session the result is all zeros, so callers need no check of their own. Each caller
// takes one copy and works on that, which keeps the figures of one report consistent.
KnetStats stats() {
  KnetStats st{};
  if (g_match.session) knet_session_stats(g_match.session, &st);
  return st;
}

const char* session_status_name(const KnetStats& st) {
  const char* s = knet_status_name(int(st.status));
  return s && *s ? s : "unknown";
}

// A transfer word with its progress, or bare while the total is not known yet.
void xfer_word(char* out, size_t size, const char* word, const KnetStats& st) {
  // With 512 of 4096 done, "mc_xfer" becomes "mc_xfer_512/4096".
  if (st.xfer_size) std::snprintf(out, size, "%s_%u/%u", word, st.xfer_progress, st.xfer_size);
  else std::snprintf(out, size, "%s", word);
}

// The word the save, load and card barriers put on the match; false when they put none.
bool sync_word(char* out, size_t size, const KnetStats& st) {
  const char* S = session_status_name(st);
  // States 1 to 3 belong to the memory card, 4 to 6 to a save and 7 to 10 to a load. When the
  // answer is false, out has not been written and must not be read.
  switch (g_match.sync_state) {
    case 1: xfer_word(out, size, "mc_upload", st); return true;
    case 2: std::snprintf(out, size, "mc_probe"); return true;
    case 3: xfer_word(out, size, "mc_xfer", st); return true;
    case 4: std::snprintf(out, size, "save_coord"); return true;
    case 5: std::snprintf(out, size, "save_probe"); return true;
    case 6: xfer_word(out, size, "save_xfer", st); return true;
    case 7: std::snprintf(out, size, "load_probe"); return true;
    case 8: xfer_word(out, size, "load_xfer", st); return true;
    case 9:
      // No pending request means the state has been applied here. Otherwise the starving flag
      // decides the form, and the session status is appended in all three cases.
      if (!savestate_request_pending()) std::snprintf(out, size, "load_apply_done+%s", S);
      else if (g_match.starving) std::snprintf(out, size, "load_applying+starv_%s", S);
      else std::snprintf(out, size, "load_applying+%s", S);
      return true;
    case 10:
      // The latest stage is tested first: an acknowledged load also wins when the applied flag is
      // set.
      if (g_match.load_ready_acked) std::snprintf(out, size, "load_ready_admit+%s", S);
      else if (g_match.load_applied) std::snprintf(out, size, "load_ready_wait_peer+%s", S);
      else std::snprintf(out, size, "load_ready+%s", S);
      return true;
    case 0:
      // No barrier is up, but the guest's card is still outstanding. Until its size is known the
      // word is a bare "mc_guest_wait", then "mc_guest_recv" with the progress.
      if (g_match.guest_memcard && !g_match.guest_card_settled) {
        xfer_word(out, size, st.xfer_size ? "mc_guest_recv" : "mc_guest_wait", st);
        return true;
      }
      return false;
    default: return false;
  }
}

// ---- the diagnostics file ---------------------------------------------------------------------

struct DiagState {
  FILE* file = nullptr;
  int lock_fd = -1;
  // The match count the open file belongs to; another g_match_count makes the next write start a
  // new file.
  uint32_t match = 0;
  bool summary_written = false;
  uint32_t last_ms = 0;  // 0 never
  uint32_t interval_ms = 0;
  // -1 means the switch has not been read yet, afterwards 0 or 1.
  int on = -1;
  bool folders_made = false;
  char path[128] = {};
};
DiagState s_diag;

// Cut to 32 bits, so the value wraps after about 49 days. Intervals must be taken as unsigned
// differences, which stay right across the wrap.
uint32_t now_ms() { return uint32_t(knet_now_ms()); }

bool diag_on() {
  // The switch is read once; a later change of the environment is seen only after the test reset.
  if (s_diag.on < 0) {
    s_diag.on = env_flag(EnvVar::PSX_NET_DIAG) ? 1 : 0;
  }
  return s_diag.on != 0;
}

const char* ice_state_text(int state) {
  // Indexed by the link state. The tests for 3, 4 and 5 elsewhere in this code mean connected,
  // completed and failed, so the order of the names is fixed.
  static const char* const kNames[] = {"idle", "gathering", "connecting", "connected", "completed", "failed"};
  return state >= 0 && state <= 5 ? kNames[state] : "?";
}

// The path the diagnostics name: the link's, or how far the link is from having one.
const char* diag_ice_path(const KnetStats& st) {
  if (!g_match.transport_ice) return "lan";
  // Failure is tested before the path, so a path left from an earlier connection is not reported
  // for a failed link.
  if (st.link_state == 5) return "failed";
  if (st.path[0]) return st.path;
  return st.link_state == 3 || st.link_state == 4 ? "unknown" : "pending";
}

// Takes the per-instance file: "net_diag-slot<N>.jsonl", or with "-<pid>" when another running
// instance holds that one (two local instances of a loopback match share a folder).
FILE* open_diag_file(int slot) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 0) std::snprintf(s_diag.path, sizeof s_diag.path, "saves/netplay/net_diag-slot%d.jsonl", slot);
    else
      std::snprintf(s_diag.path, sizeof s_diag.path, "saves/netplay/net_diag-slot%d-%d.jsonl", slot, int(getpid()));
    // Opened without O_TRUNC on purpose: the file may belong to another running instance, and its
    // content may be cleared only once the lock is held.
    const int fd = open(s_diag.path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    // The lock is asked for without waiting, so a file held elsewhere cannot stall the match. The
    // first refusal leads to the name with the process id, the second to no file.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      continue;
    }
    if (ftruncate(fd, 0) != 0) {
      close(fd);
      return nullptr;
    }
    // From here the stream owns the descriptor, and fclose ends both; only when fdopen fails must
    // it be closed by hand.
    FILE* f = fdopen(fd, "w");
    if (!f) {
      close(fd);
      return nullptr;
    }
    // Line buffering passes each finished JSON line on at once, so the file can be followed during
    // the match.
    setvbuf(f, nullptr, _IOLBF, 0);
    return f;
  }
  return nullptr;
}

void write_summary(FILE* f, const KnetStats& st) {
  // Each limit passed below leaves out the terminator, so it must be at least one less than its
  // buffer: 78 characters go into 80 bytes.
  char lobby_server[300], lobby_id[80], bind[80], peer[80], stun[140], turn[140], local[120], remote[120];
  netplay_json_escape(g_match.lobby_url, lobby_server, 278);
  netplay_json_escape(g_match.lobby_id, lobby_id, 78);
  netplay_json_escape(g_match.bind_text, bind, 78);
  netplay_json_escape(g_match.peer_text, peer, 78);
  netplay_json_escape(g_match.stun_host, stun, 138);
  netplay_json_escape(g_match.turn_host, turn, 138);
  netplay_json_escape(st.local_candidate, local, 118);
  netplay_json_escape(st.remote_candidate, remote, 118);
  const char* path = diag_ice_path(st);
  std::fprintf(f,
               "{\"type\":\"summary\",\"t_ms\":%u,\"match\":\"%s\",\"lobby_server\":\"%s\",\"lobby_id\":\"%s\","
               "\"is_host\":%d,\"slot\":%d,\"session_id\":%u,\"input_delay\":%d,\"force_input_relay\":%d,"
               "\"transport\":\"%s\",\"bind\":\"%s\",\"peer\":\"%s\",\"turn_configured\":%d,\"stun_host\":\"%s\","
               "\"stun_port\":%u,\"turn_host\":\"%s\",\"turn_port\":%u,\"ice_state\":\"%s\",\"ice_path\":\"%s\","
               "\"ice_nat\":\"%s\",\"ice_local\":\"%s\",\"ice_remote\":\"%s\"}\n",
               now_ms(), g_match.path_label[0] ? g_match.path_label : "unknown", lobby_server, lobby_id,
               g_match.is_host ? 1 : 0, g_match.local_slot, g_match.session_id, g_match.input_delay,
               g_match.input_relay ? 1 : 0, g_match.transport_ice ? "ice" : "lan", bind, peer,
               g_match.turn_configured ? 1 : 0, stun, g_match.stun_port, turn, g_match.turn_port,
               g_match.transport_ice ? ice_state_text(int(st.link_state)) : "idle", path, netplay_ice_nat(path), local,
               remote);
}

void write_sample(FILE* f, const KnetStats& st) {
  char local[120], remote[120];
  netplay_json_escape(st.local_candidate, local, 118);
  netplay_json_escape(st.remote_candidate, remote, 118);
  const char* path = diag_ice_path(st);
  // Reports 1 only while an ICE link that has not failed runs over a relay.
  const int turn = g_match.transport_ice && st.link_state != 5 && !std::strcmp(st.path, "relay") ? 1 : 0;
  const NetplayDelayFigures delay = netplay_delay_meter_figures();
  std::fprintf(f,
               "{\"t_ms\":%u,\"slot\":%d,\"transport\":\"%s\",\"ice_state\":\"%s\",\"ice_path\":\"%s\","
               "\"ice_nat\":\"%s\",\"turn\":%d,\"ice_local\":\"%s\",\"ice_remote\":\"%s\",\"running\":%d,"
               "\"sim_tick\":%u,\"frames_finished\":%u,\"delay\":%u,\"stall\":\"%s\",\"stall_ms\":%u,"
               "\"stall_max_ms\":%u,\"stall_streaks\":%u,\"consec_stalls\":%u,\"admit_ok\":%u,\"remote_lead\":%d,"
               "\"remote_wire\":%u,\"peer_rx_age_ms\":%llu,\"peer_gone\":%d,\"desync\":%d,\"desync_tick\":%u,"
               "\"state_busy\":%d,\"state_op\":%u,\"pkts_rx\":%u,\"input_sends\":%u,\"press_delay_ct\":%u,"
               "\"press_wait_cf\":%u,\"presses\":%u}\n",
               now_ms(), g_match.local_slot, netplay_transport_name(),
               g_match.transport_ice ? ice_state_text(int(st.link_state)) : "idle", path, netplay_ice_nat(path), turn,
               local, remote, st.running ? 1 : 0, st.tick, g_match.frames_finished, unsigned(st.delay),
               session_status_name(st), st.stall_ms, st.longest_stall_ms, st.stalls_begun, st.waits_in_row,
               st.successes, st.remote_lead, st.remote_tip, (unsigned long long)st.since_last_recv_ms,
               st.peer_left ? 1 : 0, st.mismatch ? 1 : 0, st.mismatch_tick, st.xfer_shown ? 1 : 0,
               unsigned(st.xfer_op), st.accepted, st.inputs_sent, netplay_delay_meter_mean_centiticks(delay),
               netplay_delay_meter_mean_centiframes(delay), delay.presses);
}

// ---- the pad continuity -----------------------------------------------------------------------

}  // namespace

// ---- status texts -----------------------------------------------------------------------------

void netplay_status_text(char* buf, size_t size, uint32_t* sim, int* lead) {
  if (!started()) {
    // The figures are cleared as well, so a caller never keeps those of an earlier match.
    if (sim) *sim = 0;
    if (lead) *lead = 0;
    if (buf && size) std::snprintf(buf, size, "inactive");
    return;
  }
  const KnetStats st = stats();
  if (sim) *sim = st.tick;
  if (lead) *lead = st.remote_lead;
  // Tick and lead are already stored, so a caller may pass no buffer and ask for the figures
  // alone.
  if (!buf || size == 0) return;
  char word[96];
  bool have = sync_word(word, sizeof word, st);
  // The words have a fixed precedence. A content mismatch or a pending agreement replaces even a
  // barrier word, a barrier word hides the rollback words, and the plain session status is used
  // when none of them applies.
  if (g_match.identity_armed) {
    const int content = netplay_content_state();
    if (content < 0) {
      std::snprintf(word, sizeof word, "content_mismatch");
      have = true;
    } else if (content == 0) {
      std::snprintf(word, sizeof word, "content_agreement");
      have = true;
    }
  }
  if (!have && g_match.rollback) {
    if (rb_episode_open()) {
      netplay_rb_phase_name(rb_phase(), word, sizeof word);
      have = true;
    } else if (g_match.sync_state == 0) {
      // The stall reason is asked only while no barrier state is set; null or empty leaves the
      // session status to be shown.
      const char* r = rb_stall_reason();
      if (r && *r) {
        std::snprintf(word, sizeof word, "%s", r);
        have = true;
      }
    }
  }
  std::snprintf(buf, size, "%s", have ? word : session_status_name(st));
}

void netplay_rb_phase_name(uint32_t phase, char* out, size_t size) {
  static const char* const kPhase[] = {"rb_live", "rb_seal", "rb_baseline", "rb_replay",
                                       "rb_verify", "rb_commit", "rb_abort"};
  if (!out || !size) return;
  // A phase beyond the table is shown by number, so 9 gives "rb_phase_9".
  if (phase <= 6) std::snprintf(out, size, "%s", kPhase[phase]);
  else std::snprintf(out, size, "rb_phase_%d", int(phase));
}

void netplay_link_text(char* buf, size_t size) {
  if (!buf || size == 0) return;
  if (!started()) {
    std::snprintf(buf, size, "inactive");
    return;
  }
  const KnetStats st = stats();
  // recv_drops adds the link's own drops to those that failed authentication; replayed packets are
  // counted separately. Missing texts are shown as "-" so that each key keeps a value.
  std::snprintf(buf, size, "ice=%s path=%s local=%s remote=%s rx=%u recv_drops=%u replayed=%u rx_age_ms=%llu",
                ice_state_text(int(st.link_state)), st.path[0] ? st.path : "-",
                st.local_candidate[0] ? st.local_candidate : "-", st.remote_candidate[0] ? st.remote_candidate : "-",
                st.accepted, st.link_drops + st.auth_drops, st.replay_drops, (unsigned long long)st.since_last_recv_ms);
}

void netplay_link_counters(uint32_t* accepted, uint32_t* forged, uint32_t* replayed) {
  // Before a session exists this stores zeros. Each pointer may be null on its own.
  const KnetStats st = stats();
  if (accepted) *accepted = st.accepted;
  if (forged) *forged = st.auth_drops;
  if (replayed) *replayed = st.replay_drops;
}

int netplay_status_get(char* label, size_t size, int* seats, int* players) {
  if (label && size) netplay_copy_text(label, size, g_match_label);
  if (seats) *seats = g_status_seats;
  if (players) *players = g_status_players;
  return g_status_active;
}

const char* netplay_peer_address() { return g_match.peer_text; }

const char* netplay_ice_nat(const char* path) {
  if (!g_match.transport_ice) return "lan";
  // Accepts raw path names as well as the words diag_ice_path makes up. "pending" and "failed"
  // pass through, a relay becomes "turn", and server or peer reflexive candidates both become
  // "stun".
  if (!path || !*path || !std::strcmp(path, "pending")) return "pending";
  if (!std::strcmp(path, "failed")) return "failed";
  if (!std::strcmp(path, "relay")) return "turn";
  if (!std::strcmp(path, "srflx") || !std::strcmp(path, "prflx")) return "stun";
  if (!std::strcmp(path, "host")) return "host";
  return "unknown";
}

// ---- liveness ---------------------------------------------------------------------------------

uint32_t netplay_liveness_limit(const char* text) {
  if (!text || !*text) return 1500;
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  // An unusable value falls back to 1500 instead of being clamped: "500" is taken, while "499",
  // "60001" and "2000ms" all give 1500. The end pointer is what rejects trailing text.
  return end && !*end && n >= 500 && n <= 60000 ? uint32_t(n) : 1500;
}

uint32_t netplay_liveness() {
  if (!started()) return 1500;
  // A machine held at the prediction cap waits for the peer's inputs; a peer that is alive keeps
  // sending while it stalls or re-runs, so only the boot waits stop the count. (Held at the cap was
  // once exempt too, and a peer that died there was found only by the 20 s admission limit.)
  const char* r = rb_stall_reason();
  if (r && (!std::strcmp(r, "boot_tip_wait") || !std::strcmp(r, "boot_dig0_wait"))) return 0;
  // Ticks 0 to 47 have no silence limit; 0 stands for none. The started() test above guarantees
  // the session used here.
  if (knet_session_tick(g_match.session) <= 47) return 0;
  static uint32_t ms = 0;
  // Read on the first call that gets this far and kept for the whole process, so later matches use
  // the same limit. Zero can mark the unread state because a parsed limit is never below 500.
  if (!ms) ms = netplay_liveness_limit(env_raw(EnvVar::PSX_NET_LIVENESS_MS));
  return ms;
}

// ---- the diagnostics file ---------------------------------------------------------------------

uint32_t netplay_diag_interval_ms(const char* hz) {
  if (!hz || !*hz) return 500;
  unsigned long n = 0;
  for (const char* p = hz; *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + unsigned(*p - '0');
    // Capping inside the loop keeps n from overflowing on a long run of digits: it never exceeds
    // 10009 before the cap.
    if (n > 1000) n = 1000;
  }
  // The rate is held to 1..30, which gives 1000 down to 33 ms. "2" gives 500, "60" counts as 30,
  // and a text that starts with no digit counts as 1.
  if (n < 1) n = 1;
  if (n > 30) n = 30;
  return uint32_t(1000 / n);
}

size_t netplay_json_escape(const char* in, char* out, size_t limit) {
  size_t n = 0;
  if (in)
    for (const char* p = in; *p; ++p) {
      const unsigned char c = static_cast<unsigned char>(*p);
      // Control characters are dropped, not escaped, so a line break in a name cannot split the
      // JSON line. Bytes from 0x80 up pass unchanged.
      if (c < 0x20) continue;
      const bool pair = c == '"' || c == '\\';
      // An escaped pair goes in whole or not at all. With limit 3, ab followed by a quote gives
      // just ab, since 2 + 2 exceeds 3; a lone backslash would otherwise swallow the closing quote
      // of the JSON string.
      if (n + (pair ? 2 : 1) > limit) break;
      if (pair) out[n++] = '\\';
      out[n++] = char(c);
    }
  out[n] = '\0';
  return n;
}

void netplay_diag_write() {
  if (!diag_on() || !started()) return;
  const KnetStats st = stats();
  const bool fresh_match = !s_diag.file || s_diag.match != g_match_count;
  // The summary is written once per file and names the path, so over ICE it waits until the path
  // is known or the link is connected, completed or failed. Returning here also puts off creating
  // the file.
  if ((fresh_match || !s_diag.summary_written) && g_match.transport_ice) {
    const bool known = st.path[0] && std::strcmp(st.path, "pending") && std::strcmp(st.path, "unknown");
    if (st.link_state != 5 && !known && st.link_state != 3 && st.link_state != 4) return;
  }
  if (!s_diag.interval_ms) s_diag.interval_ms = netplay_diag_interval_ms(env_raw(EnvVar::PSX_NET_DIAG_HZ));
  const uint32_t now = now_ms();
  // With an interval of 500 and a last sample at 1000, a call at 1499 returns and one at 1500
  // writes. A new match or a missing summary is not held back.
  if (!fresh_match && s_diag.summary_written && s_diag.last_ms && now - s_diag.last_ms < s_diag.interval_ms) return;
  // Zero is reserved for never, so a clock reading of exactly 0 is stored as 1.
  s_diag.last_ms = now ? now : 1;
  if (!s_diag.folders_made) {
    // The parent has to come first, as mkdir makes one level. The results are ignored because
    // existing folders are the usual case; a folder that is really missing shows up when the file
    // is opened.
    mkdir("saves", 0755);
    mkdir("saves/netplay", 0755);
    s_diag.folders_made = true;
  }
  if (fresh_match) {
    // The old file must be closed before the new one is opened. flock also conflicts between two
    // opens in one process, so a lock still held here would push the next match to the name with
    // the process id.
    netplay_diag_close();
    FILE* f = open_diag_file(g_match.local_slot);
    if (!f) return;
    s_diag.file = f;
    s_diag.summary_written = false;
    s_diag.match = g_match_count;
    std::fprintf(stderr, "psx_netplay: diag writing %s (PSX_NET_DIAG_HZ interval %ums)\n", s_diag.path,
                 s_diag.interval_ms);
  }
  if (!s_diag.summary_written) {
    write_summary(s_diag.file, st);
    s_diag.summary_written = true;
  }
  write_sample(s_diag.file, st);
}

void netplay_diag_close() {
  if (s_diag.file) std::fclose(s_diag.file);  // closing it also lets the lock go
  s_diag.file = nullptr;
  s_diag.summary_written = false;
}

const char* netplay_diag_path() { return s_diag.file ? s_diag.path : ""; }

void netplay_diag_reset_for_tests() {
  // Closing comes first, because the assignment overwrites the only pointer to the open stream,
  // and its lock would stay held.
  netplay_diag_close();
  s_diag = DiagState{};
}

// ---- traces and the pad continuity ------------------------------------------------------------

bool netplay_trace_switch(EnvVar var) { return env_flag(var); }

namespace {

// The match's own state load, applied on every machine (each at a tick of its own): a state image
// holds no pad values (the host feeds them), so each port would keep what this machine fed it last,
// and the guest reads the ports before the next tick's inputs reach them. Every seat's port is
// released and centred instead, the same on every machine; the next tick's inputs bring back
// whatever the players hold.
void release_ports_after_match_load() {
  // Five session slots share four pad ports. A slot without a port in 0..3 is skipped and keeps
  // 0xFFFF, which is no button pressed.
  uint16_t slots[5];
  for (int i = 0; i < 5; ++i) {
    slots[i] = 0xFFFF;
    const int port = netplay_port_of_slot(i);
    if (port < 0 || port > 3) continue;
    pad_set_buttons(uint32_t(port), 0xFFFF);
    pad_set_axes(uint32_t(port), 0x80, 0x80, 0x80, 0x80);
    pad_set_negcon(uint32_t(port), 0, 0, 0);
  }
  netplay_trace_reset_books(slots, 0xFFFF);
}

}  // namespace

void netplay_pad_continuity() {
  if (!started()) return;
  // State 9 is the match load being applied. It must not reach the merge below, which uses this
  // machine's own held buttons and would leave the machines with different port values.
  if (g_match.sync_state == 9) return release_ports_after_match_load();
  uint16_t slots[5];
  for (int i = 0; i < 5; ++i) {
    const int port = netplay_port_of_slot(i);
    // A negative answer means there is no value to read, and the slot then counts as released.
    const int32_t b = port >= 0 ? pad_get_buttons(uint32_t(port)) : -1;
    slots[i] = b < 0 ? 0xFFFF : uint16_t(b);
  }
  const int port = netplay_local_pad_port();
  if (port < 0 || port > 3) {
    netplay_trace_reset_books(slots, 0xFFFF);
    return;
  }
  const int32_t restored = pad_get_buttons(uint32_t(port));
  const uint16_t sio = restored < 0 ? 0xFFFF : uint16_t(restored);
  // The sample falls back from the staged input to the live one and then to the restored port.
  // With neither input valid it equals sio, so the merge changes nothing and the port is not
  // written.
  const uint16_t live = g_match.live_valid ? g_match.live_input.buttons : sio;
  const uint16_t sample = g_match.staged_valid ? g_match.staged_input.buttons : live;
  // Buttons are active-low: a button held in the sample or in the restored port stays held.
  const uint16_t merged = uint16_t(sample & sio);
  if (netplay_trace_pad_log()) {
    std::fprintf(stderr, "corvael: rb snap-load pad continuity slot=%d sdl=%04x sample=%04x seed=%04x sio=%04x merged=%04x\n",
                 g_match.local_slot, live, sample, g_match.staged_valid ? g_match.staged_input.buttons : 0xFFFFu, sio,
                 merged);
    std::fflush(stderr);
  }
  if (netplay_trace_start_consumer()) {
    static unsigned n = 0;
    // Start is bit 3 and pressed when clear. The logged edge compares the merged value with the
    // restored one, so "-" means the merge did not change Start.
    const bool held = (merged & 0x0008u) == 0, was = (sio & 0x0008u) == 0;
    std::fprintf(stderr, "corvael: start-consumer n=%u mode=%s sim=%u slot=%d start=%d edge=%s buttons=%04x wall_ms=%u resim=%d\n",
                 ++n, "online", netplay_tick(), g_match.local_slot, held ? 1 : 0,
                 held == was ? "-" : held ? "\xE2\x86\x93" : "\xE2\x86\x91", merged, now_ms(),
                 netplay_replaying() ? 1 : 0);
    std::fflush(stderr);
  }
  if (merged != sio) pad_set_buttons(uint32_t(port), merged);
  // The slots were read before the port was written, so the local entry is replaced to match what
  // the port now holds.
  if (g_match.local_slot >= 0 && g_match.local_slot < 5) slots[g_match.local_slot] = merged;
  netplay_trace_reset_books(slots, sample);
}
