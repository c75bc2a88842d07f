// Save and load barriers of a match: only the host saves or loads, and the result is the same on
// every machine. A save is written by every machine at one agreed tick and the files are then
// compared by size and SHA-256, so a transfer is needed only when they differ. A load is probed the
// same way: machines whose slot file matches apply it, the others receive the host's file; then
// every machine confirms the load (LOAD-ready) before the match resumes. Each machine applies the
// load at a tick of its own, so the host's LOAD-ready names the tick they all resume at.
//
// A received state image is checked against this match's BIOS and entry before it is written or
// applied, and must carry the SHA-256 the host announced; a refusal names the seat and the problem
// and keeps the local files, and a refused load ends the match.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/hash.h"
#include "net/knet_session.h"
#include "netplay/netplay_match.h"
#include "netplay/netplay_match_internal.h"
#include "netplay/netplay_profile.h"
#include "netplay/rb_episode.h"
#include "netplay/rb_fmv.h"
#include "netplay/rb_host.h"
#include "netplay/rb_promote.h"
#include "netplay/tvo/digest_tracker.h"
#include "netplay/tvo/rb_session.h"
#include "netplay/tvo/snapshot_table.h"
#include "savestate/slots.h"
#include "savestate/state_image.h"

namespace {

constexpr uint8_t kOpSave = 0, kOpLoad = 1, kOpMediaKeyframe = 3;
constexpr uint32_t kLoadReady = 0x4C4F4144u;  // "LOAD"
constexpr uint32_t kResumeReach = 96;  // ticks: past 3 D + 2 P + 2 for the largest delay and prediction, within the rings

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

KnetSession* net() { return g_match.session; }
bool available() { return !savestate_is_mode_disabled() && netplay_profile_allows_saves(); }
uint32_t tick() { return knet_session_tick(net()); }

struct File {
  uint8_t* data = nullptr;
  size_t size = 0;
  uint8_t sha[32] = {};
  ~File() { std::free(data); }
  bool read(int slot) {
    if (!savestate_read_slot(slot, &data, &size) || !data) return false;
    sha256_digest(data, size, sha);
    return true;
  }
};

// The image passes the checks of this match's BIOS and entry; reason filled otherwise.
bool valid_image(const uint8_t* data, size_t size, char* why, size_t n) {
  uint32_t bios = 0, entry = 0;
  savestate_get_ids(&bios, &entry);
  if (why && n) why[0] = 0;
  const int ok = savestate_validate(data, size, bios, entry, why, n);
  if (!ok && why && n && !why[0]) std::snprintf(why, n, "incompatible");
  return ok != 0;
}

bool announced_sha_matches(const uint8_t* data, size_t size) {
  if (!g_match.round_sha_valid) return false;
  uint8_t sha[32];
  sha256_digest(data, size, sha);
  return std::memcmp(sha, g_match.round_sha, 32) == 0;
}

// The resume tick travels in the LOAD-ready round's digest field (little-endian, rest zero).
uint32_t resume_tick_from(const uint8_t* carried) {
  return uint32_t(carried[0]) | uint32_t(carried[1]) << 8 | uint32_t(carried[2]) << 16 | uint32_t(carried[3]) << 24;
}

// Past every input any machine produced before its load: in lockstep a guest can be at most D
// ticks ahead of the frozen host; in a rollback match it plays on invented inputs as far as the
// prediction P past the host's last input (itself D past the host's tick), and the tick its load
// lands in ends one further on. Each machine has produced its inputs D ticks beyond its own tick.
uint32_t resume_tick_for(uint32_t host_tick) {
  const int d = knet_session_delay(net());
  const uint32_t D = uint32_t(d > 0 ? d : 1);
  const int p = g_match.prediction < 2 ? 2 : g_match.prediction > 16 ? 16 : g_match.prediction;
  const uint32_t ahead = g_match.rollback ? D + uint32_t(p) + 1 : D;
  return host_tick + ahead + D + 1;
}

// In a rollback match a machine may still hold ticks it played on invented inputs and has not
// re-run yet; a save written from such a state differs from the peers'. The save's tick therefore
// waits until its state is one every machine agrees on: no rollback work under way, every peer's
// real input of the tick and of the ticks before it in, and the digests agreed through the tick
// before. When the digests already show the states apart (and nothing re-runs), or the state does
// not settle in time, it is written all the same: the host's file then goes to whoever differs.
constexpr uint32_t kSaveSettleMs = 5000, kSaveApartMs = 500;

// Null when settled; else why not. `apart`: the tick where the digests part, when they do.
const char* save_point_unsettled(uint32_t T, uint32_t* apart) {
  *apart = 0;
  if (rb_episode_open() || rb_tip_hold_active() || rb_snap_busy() || rb_deferred_rewind(nullptr, nullptr))
    return "rollback work under way";
  if (!netplay_remote_inputs_real_through(T)) return "a peer's real input still missing";
  const DigestTracker* d = netplay_digest_tracker();
  if (T == 0 || digest_tracker_confirmed_through(d, T - 1)) return nullptr;
  uint32_t m = 0, local = 0, peer = 0;
  if (digest_tracker_first_mismatch(d, &m, &local, &peer) && m < T) {
    *apart = m;
    return "the digests part";
  }
  return "the digests not yet agreed";
}

bool rollback_save_point_ready() {
  const uint32_t T = tick();
  uint32_t apart = 0;
  const char* why = save_point_unsettled(T, &apart);
  if (!why) {
    g_match.save_settle_since = 0;
    return true;
  }
  const uint32_t now = tvo_now_ms() | 1u;
  if (!g_match.save_settle_since) g_match.save_settle_since = now;
  const uint32_t waited = now - g_match.save_settle_since;
  if (waited < (apart ? kSaveApartMs : kSaveSettleMs)) return false;
  const char* who = g_match.is_host ? "host" : "guest";
  if (apart)
    say("corvael: netplay %s save slot=%d \xE2\x80\x94 the machines' states part at sim=%u; writing sim=%u, the "
        "host's file goes to whoever differs\n",
        who, g_match.sync_slot, apart, T);
  else
    say("corvael: netplay %s save slot=%d \xE2\x80\x94 sim=%u not agreed after %u ms (%s); writing it anyway\n", who,
        g_match.sync_slot, T, waited, why);
  g_match.save_settle_since = 0;
  return true;
}

void enter_applying() {
  g_match.sync_state = 9;
  g_match.load_applied = g_match.load_ready_acked = g_match.load_synced = 0;
  g_match.staged_valid = 0;
  netplay_clear_starvation();
}

void stage_load(int slot) {
  request_load_slot_synced(slot);
  enter_applying();
}

void guest_round(uint8_t op, uint8_t slot, uint32_t size, uint32_t value) {
  KnetSession* s = net();
  if ((op == kOpSave || op == kOpLoad) && !available()) {
    knet_xfer_answer(s, 0);
    return;
  }
  if (op == kOpLoad && size == 0 && value == kLoadReady) {
    if (g_match.sync_state == 9 && !savestate_request_pending() && g_match.load_applied) g_match.sync_state = 10;
    if (g_match.sync_state == 10 || g_match.load_applied) {
      uint8_t carried[32];
      if (knet_ready_request_sha(s, carried) == 1) g_match.load_resume_tick = resume_tick_from(carried);
      if (knet_xfer_answer(s, 1) == 0) {
        netplay_load_sync();
        if (!g_match.load_ready_acked)
          say("corvael: netplay load slot=%u \xE2\x80\x94 ready acked, waiting lockstep\xE2\x80\xA6\n", slot);
        g_match.load_ready_acked = 1;
      }
    }
    return;
  }
  if (op == kOpSave && size == 0) {
    if (g_match.sync_state != 4) {
      g_match.sync_state = 4;
      g_match.sync_slot = slot;
      g_match.save_target = value;
      g_match.save_staged = g_match.save_done_sent = 0;
      say("corvael: netplay guest save slot=%u \xE2\x80\x94 armed target sim=%u\n", slot, value);
    }
    if (savestate_request_pending()) return;
    if (savestate_take_save_failed()) {
      knet_xfer_answer(s, 0);
      say("corvael: netplay guest save slot=%u \xE2\x80\x94 local write failed (no safe resume PC) \xE2\x80\x94 "
          "aborting\n",
          slot);
      g_match.sync_state = 0;
      return;
    }
    if (g_match.save_staged && !g_match.save_done_sent && savestate_slot_exists(slot) && savestate_last_saved_pc()) {
      if (knet_xfer_answer(s, 1) == 0) {
        g_match.save_done_sent = 1;
        say("corvael: netplay guest save slot=%u \xE2\x80\x94 local write done @ target sim pc=0x%08X (frozen until "
            "hash probe)\n",
            slot, savestate_last_saved_pc());
      }
    }
    return;
  }
  if ((op == kOpSave || op == kOpLoad) && size) {
    uint8_t want[32];
    g_match.round_sha_valid = knet_ready_request_sha(s, want) == 1;
    if (g_match.round_sha_valid) std::memcpy(g_match.round_sha, want, 32);
    File own;
    bool same = g_match.round_sha_valid && own.read(slot) && own.size == size && !std::memcmp(own.sha, want, 32);
    if (same && op == kOpLoad) {
      char why[160];
      if (!valid_image(own.data, own.size, why, sizeof why)) {
        say("corvael: netplay guest load slot=%u \xE2\x80\x94 hash matched but unloadable (%s); requesting "
            "transfer\n",
            slot, why);
        same = false;
      }
    }
    g_match.sync_slot = slot;
    if (knet_xfer_answer(s, same ? 1 : 0) != 0) return;
    if (op == kOpSave) {
      if (same) {
        say("corvael: netplay guest save slot=%u \xE2\x80\x94 hashes match, skip transfer\n", slot);
        g_match.sync_state = 0;
      } else {
        g_match.sync_state = 6;
      }
      return;
    }
    if (same) {
      if (g_match.sync_state == 9 || g_match.sync_state == 10) return;
      g_match.preverified_valid = 1;
      g_match.preverified_slot = slot;
      g_match.preverified_size = uint32_t(own.size);
      std::memcpy(g_match.preverified_sha, own.sha, 32);
      stage_load(slot);
      say("corvael: netplay guest load slot=%u \xE2\x80\x94 hashes match, applying\xE2\x80\xA6\n", slot);
    } else {
      g_match.sync_state = 8;
      say("corvael: netplay guest load slot=%u \xE2\x80\x94 hash miss, waiting for transfer\xE2\x80\xA6\n", slot);
    }
  }
}

// A save or load asked for while another round or a transfer is still running, or before the
// memory cards were shared, is refused; the line says why, so the request is never lost unseen.
bool busy_refusal(const char* what, int slot) {
  const char* why = !g_match.initial_sync_done ? "the memory cards are still being shared"
                    : g_match.sync_state != 0  ? "another save or load is still in progress"
                    : knet_xfer_busy(net())    ? "a transfer to the other players is still running"
                                               : nullptr;
  if (!why) return false;
  say("corvael: netplay %s slot=%d refused \xE2\x80\x94 %s; ask again when it is done\n", what, slot, why);
  return true;
}

void refuse_blob(int sender, const char* what, const char* why, bool load) {
  say("corvael: netplay %s from seat %d refused \xE2\x80\x94 %s; local files kept\n", what, sender, why);
  g_match.sync_state = 0;
  if (load) {
    g_match.load_failed = 1;
    std::fprintf(stderr, "corvael: netplay load refused \xE2\x80\x94 ending the match (netplay_load_failed)\n");
    std::fflush(stderr);
  }
}

}  // namespace

// ---- the host's requests ------------------------------------------------------------------------

int netplay_save_slot(int slot) {
  if (!g_match.started || !net() || !knet_session_running(net()) || !available()) return 0;
  if (!g_match.is_host) return 1;
  slot = slot < 0 ? 0 : slot > 11 ? 11 : slot;
  if (busy_refusal("save", slot)) return 1;
  const int d = knet_session_delay(net());
  const uint32_t now = tick(), target = now + uint32_t(d > 0 ? d : 1) + 2;
  if (knet_ready_start(net(), kOpSave, uint8_t(slot), 0, target) != 0) return 1;
  g_match.sync_state = 4;
  g_match.sync_slot = slot;
  g_match.save_target = target;
  g_match.save_staged = 0;
  say("corvael: netplay save slot=%d \xE2\x80\x94 coordinating local writes (target sim=%u, now=%u)\xE2\x80\xA6\n", slot,
      target, now);
  return 1;
}

int netplay_load_slot(int slot) {
  if (!g_match.started || !net() || !knet_session_running(net()) || !available()) return 0;
  if (!g_match.is_host) return 1;
  slot = slot < 0 ? 0 : slot > 11 ? 11 : slot;
  if (busy_refusal("load", slot)) return 1;
  char why[160] = "";
  File f;
  if (!savestate_slot_status(slot, why, sizeof why) || !f.read(slot)) {
    say("corvael: netplay load slot=%d refused \xE2\x80\x94 %s (resave with this build: Shift+F%d)\n", slot,
        why[0] ? why : "incompatible", slot + 1);
    return 1;
  }
  if (knet_ready_start_sha(net(), kOpLoad, uint8_t(slot), uint32_t(f.size), knet_hash(f.data, f.size), f.sha) != 0)
    return 1;
  g_match.sync_state = 7;
  g_match.sync_slot = slot;
  g_match.load_applied = g_match.load_ready_acked = g_match.load_synced = 0;
  say("corvael: netplay load slot=%d \xE2\x80\x94 hash probe (%u bytes)\n", slot, unsigned(f.size));
  return 1;
}

void netplay_stage_save_at_target() {
  if (g_match.sync_state != 4 || g_match.save_staged || !net() || !knet_session_running(net())) return;
  if (tick() < g_match.save_target) return;
  if (g_match.rollback && !rollback_save_point_ready()) return;
  if (!request_save_slot_synced(g_match.sync_slot)) {
    // Refused by the save-state layer (its reason is printed): the round ends here.
    say("corvael: netplay %s save slot=%d \xE2\x80\x94 local write refused \xE2\x80\x94 aborting\n",
        g_match.is_host ? "host" : "guest", g_match.sync_slot);
    if (!g_match.is_host) knet_xfer_answer(net(), 0);
    else knet_session_send_go(net());  // closes the round
    g_match.sync_state = 0;
    return;
  }
  g_match.save_staged = 1;
  rb_fmv_desync_hold_clear_if_set("netplay save");
  say("corvael: netplay %s save slot=%d \xE2\x80\x94 staging @ sim=%u (target=%u)\n", g_match.is_host ? "host" : "guest",
      g_match.sync_slot, tick(), g_match.save_target);
}

void netplay_load_sync() {
  if (g_match.load_synced) return;
  g_match.load_synced = 1;
  // Every machine applied the load at a tick of its own; they all go on from the agreed one. A
  // named tick further ahead than any machine can be (3 D + 1 at most, 3 D + 2 P + 2 in a rollback
  // match) is not followed.
  const uint32_t resume = g_match.load_resume_tick;
  if (resume > tick() && resume - tick() <= kResumeReach) {
    say("corvael: netplay load slot=%d \xE2\x80\x94 resuming at sim=%u (was %u)\n", g_match.sync_slot, resume, tick());
    knet_session_set_tick(net(), resume);
  } else if (resume && resume <= tick()) {
    say("corvael: netplay load slot=%d \xE2\x80\x94 the named sim=%u is not past this machine's sim=%u\n",
        g_match.sync_slot, resume, tick());
  }
  g_match.load_resume_tick = 0;
  if (g_match.rollback) netplay_rollback_rebase();
  rb_fmv_desync_hold_clear_if_set("netplay load");
  knet_session_fill_local(net(), tick());
  if (DigestTracker* t = netplay_digest_tracker()) digest_tracker_reset_to(t, tick());
  netplay_fork_reset();  // a divergence seen before the load is gone with it
  g_match.tip_prepared = 0;
}

void netplay_load_hold_step() {
  if (!g_match.rollback) return;
  rb_set_state_load_hold(g_match.sync_state >= 7 && g_match.sync_state <= 10);
  if (g_match.sync_state != 9 || !savestate_request_pending()) {
    g_match.load_wait_logged = 0;
    return;
  }
  if (!g_match.load_wait_logged && !rb_state_load_may_apply()) {
    g_match.load_wait_logged = 1;
    say("corvael: netplay load slot=%d \xE2\x80\x94 applies once the rollback work under way is done (sim=%u)\n",
        g_match.sync_slot, tick());
  }
}

// ---- the coordination step's barrier parts --------------------------------------------------------

bool netplay_barrier_round(uint8_t op, uint8_t slot, uint32_t size, uint32_t value) {
  if (op == kOpMediaKeyframe) {
    // A match only when the rollback layer holds the load tick's snapshot of that size and SHA-256.
    uint8_t want[32];
    const bool match = knet_ready_request_sha(net(), want) == 1 && rb_media_kf_probe_check(size, want);
    if (knet_xfer_answer(net(), match ? 1 : 0) == 0)
      say("corvael: netplay MEDIA-KF probe \xE2\x80\x94 %s (size=%u crc=%08x)\n", match ? "match" : "miss", size, value);
    return true;
  }
  if (op != kOpSave && op != kOpLoad) return false;
  guest_round(op, slot, size, value);
  return true;
}

bool netplay_barrier_take(uint8_t op, int sender, const uint8_t* data, uint32_t size) {
  if (op == kOpMediaKeyframe) {
    if (sender != 8) rb_media_kf_install(data, size);  // the host's own finished send installs nothing
    g_match.sync_state = 0;
    return true;
  }
  if (op != kOpSave && op != kOpLoad) return false;
  const bool own = sender == 8;
  const int slot = g_match.sync_slot;
  if (own) {
    if (op == kOpSave) {
      say("corvael: netplay save slot=%u \xE2\x80\x94 transfer complete\n", slot);
      g_match.sync_state = 0;
    } else {
      stage_load(slot);
    }
    return true;
  }
  char why[160];
  const bool load = op == kOpLoad;
  if (!valid_image(data, size, why, sizeof why)) {
    refuse_blob(sender, load ? "state load" : "state save", why, load);
    return true;
  }
  if (!announced_sha_matches(data, size)) {
    refuse_blob(sender, load ? "state load" : "state save", "SHA-256 differs from the announced one", load);
    return true;
  }
  if (!load) {
    uint8_t sha[32];
    sha256_digest(data, size, sha);
    File back;
    if (!write_slot(slot, data, size)) say("corvael: netplay guest save slot=%u \xE2\x80\x94 write failed\n", slot);
    else if (!back.read(slot) || back.size != size || std::memcmp(back.sha, sha, 32) != 0)
      say("corvael: netplay guest save slot=%u \xE2\x80\x94 post-CRC mismatch\n", slot);
    else say("corvael: netplay guest save slot=%u \xE2\x80\x94 synced (%zu bytes)\n", slot, size_t(size));
    g_match.sync_state = 0;
    return true;
  }
  if (g_match.sync_state == 10 && g_match.load_applied && g_match.preverified_valid &&
      g_match.preverified_size == size && announced_sha_matches(data, size) &&
      !std::memcmp(g_match.preverified_sha, g_match.round_sha, 32)) {
    say("corvael: netplay guest load slot=%u \xE2\x80\x94 verified host blob matches completed local apply (size=%u); "
        "skipping duplicate restore\n",
        slot, size);
    if (!write_slot(slot, data, size))
      say("corvael: netplay guest load slot=%u \xE2\x80\x94 verified sandbox mirror failed (completed local apply "
          "retained)\n",
          slot);
    return true;
  }
  if (!load_blob(data, size)) {
    refuse_blob(sender, "state load", "the blob could not be staged", true);
    return true;
  }
  if (!write_slot(slot, data, size))
    say("corvael: netplay guest load slot=%u \xE2\x80\x94 sandbox mirror failed (in-memory apply continues)\n", slot);
  enter_applying();
  say("corvael: netplay load slot=%u \xE2\x80\x94 applying after transfer\xE2\x80\xA6\n", slot);
  return true;
}

void netplay_barrier_host_step() {
  KnetSession* s = net();
  const int slot = g_match.sync_slot;
  int all = 0;
  // Load completion on every machine.
  if (g_match.sync_state == 9 && !savestate_request_pending()) {
    if (savestate_take_load_failed()) {
      say("corvael: netplay load slot=%d \xE2\x80\x94 apply failed (incompatible or missing .pst) \xE2\x80\x94 aborting "
          "barrier\n",
          slot);
      g_match.sync_state = 0;
      g_match.load_failed = 1;
      return;
    }
    if (savestate_take_load_ok() || g_match.load_applied) {
      g_match.load_applied = 1;
      g_match.staged_valid = 0;
      g_match.sync_state = 10;
      if (!g_match.is_host) {
        say("corvael: netplay guest load slot=%d \xE2\x80\x94 applied, waiting for host\xE2\x80\xA6\n", slot);
        return;
      }
      const uint32_t resume = resume_tick_for(tick());
      uint8_t carried[32] = {};
      for (int i = 0; i < 4; ++i) carried[i] = uint8_t(resume >> (8 * i));
      if (knet_ready_start_sha(s, kOpLoad, uint8_t(slot), 0, kLoadReady, carried) == 0) {
        g_match.load_resume_tick = resume;
        say("corvael: netplay load slot=%d \xE2\x80\x94 applied, waiting for guest\xE2\x80\xA6\n", slot);
      } else {
        say("corvael: netplay load slot=%d \xE2\x80\x94 ready probe failed\n", slot);
        g_match.sync_state = 0;
      }
    }
    return;
  }
  if (!g_match.is_host) return;
  switch (g_match.sync_state) {
    case 4: {
      if (savestate_request_pending()) return;
      if (savestate_take_save_failed()) {
        say("corvael: netplay save slot=%d \xE2\x80\x94 local write failed (no safe resume PC) \xE2\x80\x94 aborting\n",
            slot);
        g_match.sync_state = 0;
        return;
      }
      if (knet_session_ready_state(s, &all) && !all) {
        knet_session_send_go(s);  // closes the round
        say("corvael: netplay save slot=%d \xE2\x80\x94 a guest could not write it \xE2\x80\x94 aborting\n", slot);
        g_match.sync_state = 0;
        return;
      }
      if (!g_match.save_staged || !savestate_slot_exists(slot) || !savestate_last_saved_pc()) return;
      if (!knet_session_ready_state(s, &all)) return;
      knet_session_send_go(s);
      File f;
      if (!f.read(slot) ||
          knet_ready_start_sha(s, kOpSave, uint8_t(slot), uint32_t(f.size), knet_hash(f.data, f.size), f.sha) != 0) {
        say("corvael: netplay save slot=%d \xE2\x80\x94 hash probe failed\n", slot);
        g_match.sync_state = 0;
        return;
      }
      say("corvael: netplay save slot=%d \xE2\x80\x94 hash probe (%u bytes, pc=0x%08X)\n", slot, unsigned(f.size),
          savestate_last_saved_pc());
      g_match.sync_state = 5;
      return;
    }
    case 5: {
      if (!knet_session_ready_state(s, &all)) return;
      knet_session_send_go(s);
      if (all) {
        say("corvael: netplay save slot=%d \xE2\x80\x94 hashes match, skip transfer\n", slot);
        g_match.sync_state = 0;
        return;
      }
      File f;
      if (!f.read(slot) || knet_xfer_begin(s, kOpSave, uint8_t(slot), f.data, uint32_t(f.size)) != 0) {
        say("corvael: netplay save slot=%d \xE2\x80\x94 transfer begin failed\n", slot);
        g_match.sync_state = 0;
        return;
      }
      say("corvael: netplay save slot=%d \xE2\x80\x94 transferring %zu bytes to guest (pc=0x%08X)\n", slot, f.size,
          savestate_last_saved_pc());
      g_match.sync_state = 6;
      return;
    }
    case 7: {
      if (!knet_session_ready_state(s, &all)) return;
      knet_session_send_go(s);
      if (all) {
        stage_load(slot);
        say("corvael: netplay load slot=%d \xE2\x80\x94 hashes match, applying\xE2\x80\xA6\n", slot);
        return;
      }
      File f;
      if (!f.read(slot) || knet_xfer_begin(s, kOpLoad, uint8_t(slot), f.data, uint32_t(f.size)) != 0) {
        g_match.sync_state = 0;
        return;
      }
      say("corvael: netplay load slot=%d \xE2\x80\x94 transferring %zu bytes\n", slot, f.size);
      g_match.sync_state = 8;
      return;
    }
    case 10:
      if (g_match.load_ready_acked || !knet_session_ready_state(s, &all)) return;
      knet_session_send_go(s);
      netplay_load_sync();
      g_match.load_ready_acked = 1;
      say("corvael: netplay load slot=%d \xE2\x80\x94 mutual ready, waiting lockstep\xE2\x80\xA6\n", slot);
      return;
    default:
      return;
  }
}
