// The initial memory-card sync of a match: the host's two cards become the match's cards. The
// host announces the size and SHA-256 of its two-card bundle; a guest whose own bundle has the same
// size and digest answers "match" and receives nothing, the others receive the bundle. With the
// guest-card setting one guest first uploads its slot-1 card, which the host installs as slot 2.
//
// Received blobs are checked before anything is written: a bundle is exactly 0x40004 bytes with
// present bytes 0 or 1 and zero reserved bytes and must have the announced SHA-256; an upload is
// 0x20004 bytes (byte 0 = 1, then three zero bytes) or 4 zero bytes. A refusal names the seat and
// the problem and keeps the local cards.
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/hash.h"
#include "net/knet_session.h"
#include "netplay/netplay_match.h"
#include "netplay/netplay_match_internal.h"
#include "spu_sio/memcard.h"

namespace {

// Tags for the two transfers. A guest sends its own card under 5 and the host sends the two-card
// bundle under 2. netplay_card_step starts both and netplay_card_take handles their arrival.
// g_match.sync_state tracks the stage: 0 nothing under way, 1 upload sent, 2 bundle announced, 3
// bundle being sent.
constexpr uint8_t kOpBundle = 2, kOpUpload = 5;

void out_line(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

bool transfer_idle(KnetSession* s) { return !knet_xfer_busy(s); }

// The seat whose pad drives guest pad port 2.
int card_seat() {
  // With a port map the first of the five seats mapped to 1 wins, so port_map[2] == 1 gives seat
  // 2. Without a map the answer is seat 1, or seat 2 when the host only spectates.
  if (g_seat_layout.has_port_map) {
    for (int s = 0; s < 5; ++s)
      if (g_seat_layout.port_map[s] == 1) return s;
    return 1;
  }
  return g_match.host_spectates ? 2 : 1;
}

// Expects a blob that already passed netplay_card_bundle_check, since neither size nor header is
// tested here. Slot 0's image starts at byte 4 and slot 1's at 4 + 131072 = 131076.
bool install(const uint8_t* blob) {
  for (int slot = 0; slot < 2; ++slot)
    if (blob[slot] && card_replace_image(slot, blob + 4 + uint32_t(slot) * kNetplayCardBytes) != 0) return false;
  return true;
}

void take_bundle(int sender, const uint8_t* data, uint32_t size) {
  char why[96];
  if (!netplay_card_bundle_check(data, size, why, sizeof why)) {
    std::printf("corvael: netplay MEMCARD bundle from seat %d refused \xE2\x80\x94 %s; local cards kept\n", sender, why);
    std::fflush(stdout);
    return;
  }
  uint8_t sha[32];
  sha256_digest(data, size, sha);
  // The digest to compare with was stored by netplay_card_probe_answer, so a bundle that arrives
  // without a valid announced digest is refused too.
  if (!g_match.card_sha_valid || std::memcmp(sha, g_match.card_sha, 32) != 0) {
    std::printf("corvael: netplay MEMCARD bundle from seat %d refused \xE2\x80\x94 SHA-256 differs from the "
                "announced one; local cards kept\n",
                sender);
    std::fflush(stdout);
    return;
  }
  if (!install(data)) {
    out_line("corvael: netplay MEMCARD bundle install failed; frames stay held");
    return;
  }
  std::printf("corvael: netplay MEMCARD bundle from seat %d installed (%u bytes)\n", sender, size);
  std::fflush(stdout);
  // Set only once the install succeeded; the refusals above return with the sync still open.
  g_match.initial_sync_done = 1;
}

void take_upload(int sender, const uint8_t* data, uint32_t size) {
  char why[96];
  // This return leaves guest_card_settled alone, so an upload from another seat cannot end the
  // host's wait for the card seat.
  if (!g_match.guest_memcard || sender != card_seat()) {
    std::printf("corvael: netplay ignoring MEMCARD upload from seat %d (guest_memcard=%d)\n", sender,
                g_match.guest_memcard);
    std::fflush(stdout);
    return;
  }
  if (!netplay_card_upload_check(data, size, why, sizeof why)) {
    std::printf("corvael: netplay MEMCARD upload from seat %d refused \xE2\x80\x94 %s; using host cards\n", sender, why);
    std::fflush(stdout);
  } else if (data[0]) {
    netplay_guest_card();
    if (card_replace_image(1, data + 4) == 0) {
      std::printf("corvael: netplay MEMCARD upload \xE2\x80\x94 seat %d card installed as slot 2 (%u bytes)\n", sender,
                  size);
      std::fflush(stdout);
    } else {
      out_line("corvael: netplay MEMCARD upload \xE2\x80\x94 slot-2 import failed; using host cards");
    }
  } else {
    std::printf("corvael: netplay MEMCARD upload \xE2\x80\x94 seat %d has no card; using host cards\n", sender);
    std::fflush(stdout);
  }
  // Reached whether the card was installed, refused, failed to import or was absent. The host's
  // announcement waits for this flag, so each of these outcomes must set it.
  g_match.guest_card_settled = 1;
}

bool announce_bundle(KnetSession* s) {
  std::vector<uint8_t> bundle(kNetplayCardBundleBytes);
  uint32_t size = 0;
  if (netplay_card_bundle(bundle.data(), &size) != 0) return false;
  uint8_t sha[32];
  sha256_digest(bundle.data(), size, sha);
  return knet_ready_start_sha(s, kOpBundle, 0, size, knet_hash(bundle.data(), size), sha) == 0;
}

}  // namespace

// Returns 0 on success and -1 on a null buffer or a failed copy; after a failure size is not
// written and buf may be partly filled. buf must hold kNetplayCardBundleBytes.
int netplay_card_bundle(uint8_t* buf, uint32_t* size) {
  if (!buf) return -1;
  // Clearing everything first keeps the reserved bytes and an empty slot's image at zero. Without
  // it, leftover bytes would enter the digest and equal cards could compare as different.
  std::memset(buf, 0, kNetplayCardBundleBytes);
  for (int slot = 0; slot < 2; ++slot) {
    if (!card_is_present(slot)) continue;
    buf[slot] = 1;
    if (card_copy_image(slot, buf + 4 + uint32_t(slot) * kNetplayCardBytes) != 0) return -1;
  }
  if (size) *size = kNetplayCardBundleBytes;
  return 0;
}

bool netplay_card_bundle_check(const uint8_t* blob, uint32_t size, char* why, size_t n) {
  const char* problem = nullptr;
  // The size test comes first because the later branches read the four header bytes.
  if (!blob || size != kNetplayCardBundleBytes) problem = "not 262148 bytes";
  else if (blob[0] > 1 || blob[1] > 1) problem = "a present byte is neither 0 nor 1";
  else if (blob[2] || blob[3]) problem = "reserved bytes are not zero";
  if (problem && why && n) {
    if (blob && size != kNetplayCardBundleBytes) std::snprintf(why, n, "%u bytes, not 262148", size);
    else std::snprintf(why, n, "%s", problem);
  }
  return problem == nullptr;
}

bool netplay_card_upload_check(const uint8_t* blob, uint32_t size, char* why, size_t n) {
  const char* problem = nullptr;
  if (!blob) problem = "no data";
  else if (size == 4) problem = blob[0] || blob[1] || blob[2] || blob[3] ? "a 4-byte upload that is not zero" : nullptr;
  else if (size != kNetplayCardBytes + 4) problem = "neither 131076 nor 4 bytes";
  else if (blob[0] != 1 || blob[1] || blob[2] || blob[3]) problem = "a bad header";
  if (problem && why && n) std::snprintf(why, n, "%s (%u bytes)", problem, size);
  return problem == nullptr;
}

// The return value tells whether the probe was handled here, not whether the cards matched.
bool netplay_card_probe_answer(uint8_t op, uint32_t size) {
  KnetSession* s = g_match.session;
  if (op != kOpBundle || !s) return false;
  uint8_t want[32];
  g_match.card_sha_valid = knet_ready_request_sha(s, want) == 1;
  if (g_match.card_sha_valid) std::memcpy(g_match.card_sha, want, 32);
  std::vector<uint8_t> own(kNetplayCardBundleBytes);
  uint32_t own_size = 0;
  bool same = false;
  // Without a valid digest, or if the local bundle cannot be built, same stays false and the
  // answer asks for the transfer.
  if (g_match.card_sha_valid && netplay_card_bundle(own.data(), &own_size) == 0 && own_size == size) {
    uint8_t sha[32];
    sha256_digest(own.data(), own_size, sha);
    same = std::memcmp(sha, want, 32) == 0;
  }
  // The sync is marked done only after the answer went out; if sending fails, initial_sync_done
  // stays as it was.
  if (knet_xfer_answer(s, same ? 1 : 0) != 0) return true;
  if (same) {
    g_match.initial_sync_done = 1;
    out_line("corvael: netplay MEMCARD probe \xE2\x80\x94 cards match the host's, no transfer");
  }
  return true;
}

bool netplay_card_take(uint8_t op, int sender, const uint8_t* data, uint32_t size) {
  // Sender 8 is taken as this machine's own transfer, which completes a stage and brings no data
  // to install.
  const bool own = sender == 8;
  if (op == kOpUpload) {
    if (!own && g_match.is_host) take_upload(sender, data, size);
  } else if (op == kOpBundle) {
    if (own) {
      // The host's sync ends here, when its own bundle transfer is reported while in stage 3.
      if (g_match.sync_state == 3) g_match.initial_sync_done = 1;
    } else if (!g_match.is_host) {
      take_bundle(sender, data, size);
    }
  } else {
    return false;
  }
  // An upload always frees the stage, since the bundle is still to come. A bundle frees it only
  // once the sync is done.
  if (g_match.sync_state >= 1 && g_match.sync_state <= 3 && (op == kOpUpload || g_match.initial_sync_done))
    g_match.sync_state = 0;
  g_match.tip_prepared = 0;
  return true;
}

void netplay_card_step() {
  KnetSession* s = g_match.session;
  // Meant to be called repeatedly: each call does at most one stage's work and returns while a
  // condition is unmet.
  if (!s || !knet_session_running(s) || g_match.initial_sync_done) return;
  // The card seat's upload of its own slot-1 card.
  if (!g_match.is_host && g_match.guest_memcard && !g_match.card_upload_sent && g_match.local_slot == card_seat() &&
      g_match.sync_state == 0 && transfer_idle(s)) {
    std::vector<uint8_t> up(kNetplayCardBytes + 4);
    // Starts as the four-byte "no card" form. The buffer is zero-filled and up[0] is set only
    // after a successful copy, so a failed export also sends four zeros.
    uint32_t n = 4;
    if (card_is_present(0)) {
      if (card_copy_image(0, up.data() + 4) == 0) {
        up[0] = 1;
        n = kNetplayCardBytes + 4;
      } else {
        out_line("corvael: netplay MEMCARD upload \xE2\x80\x94 local slot-1 export failed; telling host to use its own "
                 "cards");
      }
    }
    // If the transfer cannot begin, card_upload_sent stays 0 and a later step tries again.
    if (knet_xfer_begin(s, kOpUpload, uint8_t(g_match.local_slot), up.data(), n) == 0) {
      g_match.card_upload_sent = 1;
      g_match.sync_state = 1;
      std::printf("corvael: netplay MEMCARD upload \xE2\x80\x94 sending local slot-1 card to host (%u bytes)\n", n);
      std::fflush(stdout);
    }
    return;
  }
  if (!g_match.is_host) return;
  if (!g_match.card_probe_started) {
    // The announcement must wait for the guest's card, because the digest has to cover slot 2 as
    // it will be sent.
    if (!g_match.guest_card_settled || g_match.sync_state != 0 || !transfer_idle(s)) return;
    if (!announce_bundle(s)) {
      g_match.initial_sync_done = 1;  // the match goes on with every machine's own cards
      return;
    }
    g_match.card_probe_started = 1;
    g_match.sync_state = 2;
    return;
  }
  if (g_match.sync_state != 2) return;
  int all = 0;
  if (!knet_session_ready_state(s, &all)) return;
  knet_session_send_go(s);
  if (all) {
    g_match.initial_sync_done = 1;
    g_match.sync_state = 0;
    out_line("corvael: netplay MEMCARD probe \xE2\x80\x94 every guest holds the host's cards, no transfer");
    return;
  }
  // The bundle is built again here, not kept from the announcement. The host's cards must not
  // change in between, or guests would refuse it for a different SHA-256.
  std::vector<uint8_t> bundle(kNetplayCardBundleBytes);
  uint32_t size = 0;
  if (netplay_card_bundle(bundle.data(), &size) != 0 || knet_xfer_begin(s, kOpBundle, 0, bundle.data(), size) != 0) {
    // If the bundle cannot be built or sent, the host closes its sync and does not retry.
    g_match.initial_sync_done = 1;
    g_match.sync_state = 0;
    return;
  }
  g_match.sync_state = 3;
  std::printf("corvael: netplay MEMCARD sending the host's cards (%u bytes)\n", size);
  std::fflush(stdout);
}
