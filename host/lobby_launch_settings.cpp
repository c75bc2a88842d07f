// The launch operation of the host table: a pending LAN launch as the LAN check built it, or the
// online lobby's accepted launch turned into the same launch settings.
#include <cstdio>
#include <cstring>

#include "host/hostops_services.h"
#include "host/netplay_glue.h"
#include "lobby/lan_lobby.h"
#include "lobby/lobby_client.h"
#include "lobby/lobby_page_ops.h"
#include "net/knet_socket.h"

namespace {

int clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The online launch: 1 filled, 0 refused (out is left partly filled).
int online_launch(NetplayLaunchSettings* out) {
  // Nothing is logged for this refusal, since having no pending launch is the ordinary case. The
  // later refusals that print a message concern a launch that was accepted but cannot be carried
  // out.
  if (!lobby_launch_pending()) return 0;
  const LobbyLaunchRecord& l = lobby_launch_record();
  const LobbyMatchCaps& view = lobby_view();
  if (!l.active || !view.present) return 0;
  const bool host = lobby_is_host() != 0;
  NetplayLaunchSettings& p = *out;
  // Starts from all zeroes, so every field not assigned below stays 0.
  std::memset(&p, 0, sizeof p);
  p.active = 1;
  p.local_slot = l.local_slot;
  p.spectator = l.own_is_spectator ? 1 : 0;
  p.host_spectates = l.host_spectates ? 1 : 0;
  // A host-relayed match: the host sits in slot 0 and plays, and the relay counts once more.
  if (l.transport_host) {
    p.extra_seat = 1;
    if (host) {
      // A relaying host is made a player even if its record marked it a spectator, so the relay
      // slot check below does not apply to it. The 0 is provisional: the seat table index replaces
      // it further down.
      p.local_slot = 0;
      p.spectator = 0;
    }
  }
  if (p.spectator) {
    // Slot 0 counts as unpublished here; only a positive slot is accepted.
    p.relay_slot = lobby_spectator_relay_slot();
    if (p.relay_slot <= 0) {
      std::fprintf(stderr,
                   "netplay: refusing to launch as a spectator - the host published no spectator relay slot (lobby "
                   "seat %d)\n",
                   l.local_slot);
      return 0;
    }
  }
  p.input_player = -1;
  // Filled before the key check because the refusal message prints it.
  lobby_describe(p.lobby, sizeof p.lobby);
  if (!l.match_key_set) {
    std::fprintf(stderr, "netplay: refusing to launch - the launch from %s carries no match key\n", p.lobby);
    return 0;
  }
  std::memcpy(p.match_key, l.match_key, sizeof p.match_key);
  p.match_key_set = 1;
  knet_copy_text(p.bind, sizeof p.bind, l.bind_endpoint);
  knet_copy_text(p.peer, sizeof p.peer, l.peer_endpoint);
  p.session_id = (uint32_t)l.session_id;
  p.input_delay = view.input_delay;
  // Forces the lobby's value into 2..16: 0 becomes 2 and 20 becomes 16.
  p.input_prediction = clamp(view.input_prediction, 2, 16);
  int players = l.player_count;
  // A count below 2 falls back to the game's maximum, itself raised to at least 2.
  if (players < 2) players = game_max_players < 2 ? 2 : game_max_players;
  // At most four players plus the relay's extra seat: six players with a relay give 4 + 1 = 5.
  p.seats = (players > 4 ? 4 : players) + p.extra_seat;

  // The seat table: the host's seat leads (none when the host watches), then the other players.
  int32_t seats[8];
  int count = 0;
  int32_t leading = -1;
  // The launch record's slot is only the starting value; a member row carrying this player's id
  // overrides it below.
  int32_t own = p.spectator ? -1 : l.local_slot;
  const char* host_id = lobby_host_player_id();
  const char* self = lobby_client_identity().player_id;
  for (int i = 0, n = lobby_member_count(); i < n && count < 8; ++i) {
    LobbyMember m{};
    // Skipped rows do not advance count, so seats stays packed.
    if (!lobby_member_row(i, &m) || m.kind == 1 || m.slot < 0 || m.slot > 7) continue;
    seats[count++] = m.slot;
    // The empty-id test keeps an unknown host from matching a member whose id is empty. Without a
    // match, leading stays -1.
    if (host_id && host_id[0] && !std::strcmp(m.player_id, host_id)) leading = m.slot;
    if (self[0] && !std::strcmp(m.player_id, self)) own = m.slot;
  }
  LobbySeatTable table;
  lobby_rules_build(seats, count, leading, own, host ? 1 : 0, &table);
  if (!p.spectator) {
    // Only players need an index in the table; a spectator skips this check and keeps the slot
    // from the record.
    if (table.local_index < 0) {
      std::fprintf(stderr, "netplay: this peer (seat %d) is not in the start's seat table - refusing to launch\n",
                   l.local_slot);
      return 0;
    }
    p.local_slot = table.local_index;
  }
  p.slot_count = table.count;
  p.occupied_mask = table.mask;
  // Raises the seat total when the table holds more seats than the player count suggested: 2 seats
  // with a table of 3 become 3.
  if (p.seats < table.count) p.seats = table.count;
  p.from_lobby = 1;
  for (int i = 0; i < 9; ++i) p.slot_seats[i] = table.seats[i];

  // Relays: the server's relay shows as one endpoint given for both sides.
  const bool lan_guest = lan_is_guest();
  p.host_relay_ice = l.relay_via_ice_hub ? 1 : 0;
  // The hub relay takes precedence: with both flags set, host_relay_ice is 1 and transport_ice is
  // 0.
  p.transport_ice = l.transport_ice && !l.relay_via_ice_hub ? 1 : 0;
  if (lan_is_host()) {
    p.force_input_relay = 0;
  } else if (lan_guest || l.transport_host || l.transport_ice || !hostops_force_input_relay(nullptr)) {
    p.force_input_relay = 0;
    // With the other transports excluded, this is reached only when the host option is off. Two
    // equal, non-empty endpoints then turn the input relay on anyway.
    if (!l.transport_host && !l.transport_ice && !lan_guest && l.host_endpoint[0] &&
        !std::strcmp(l.host_endpoint, l.guest_endpoint)) {
      p.force_input_relay = 1;
      std::fprintf(stderr, "corvael: launch force_input_relay inferred (host_endpoint==guest_endpoint=%s)\n",
                   l.host_endpoint);
    }
  } else {
    p.force_input_relay = 1;
  }
  p.force_turn = view.force_turn ? 1 : 0;
  p.guest_memcard = view.guest_memcard_active ? 1 : 0;
  p.rollback = view.rollback ? 1 : 0;
  // Done after the last refusal, so a refused launch leaves the session BIOS setting alone.
  if (view.session_bios[0]) lan_set_session_bios(view.session_bios, view.session_bios_crc);
  return 1;
}

}  // namespace

int launch_netplay_from_lobby(NetplayLaunchSettings* out) {
  if (!out) return 0;
  // A pending LAN launch wins outright: the online lobby is not consulted, and the record is
  // copied without being cleared here.
  const NetplayLaunchSettings& pending = pending_lan_launch();
  if (pending.active) {
    *out = pending;
    return 1;
  }
  // Built in a local because online_launch may refuse halfway; the caller's record is written only
  // on success.
  NetplayLaunchSettings p{};
  if (!online_launch(&p)) return 0;
  *out = p;
  return 1;
}
