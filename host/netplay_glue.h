#pragma once
// The host's side of a networked match: the match start of a game session, the per-frame wait
// that keeps window, network and local input alive until the match admits the next frame, the
// renderer forced for a match, the end of a match with its reason, and the lobby seat table.
//
// IMPORTANT: main thread only.
#include <cstdint>
#include <string>

struct StartupOptions;
struct PadRecord;
struct NetplayLaunchSettings;

// Starts the match the options ask for (after the devices and the window are up). 0 started,
// 1 refused or failed (the line is printed).
int host_netplay_start(StartupOptions* options, int game_players);
// Whether this title's matches negotiate their content (kept here and handed to the mod runtime).
// A match that does takes the lobby's content digest, else the mod plan's; under a guest cycle
// scale other than 1 the digest also carries the scale and the batch profile, so that peers with
// other timing settings never match.
void host_set_content_negotiation(bool on);
// The digest a negotiating match starts with: `digest` (empty or 64 hexadecimal digits) marked
// with the scale and batch profile when the scale is not 1; empty stays empty at scale 1.
std::string netplay_content_digest(const std::string& digest, uint32_t scale, int batch);
// Waits until the match admits the frame, the match ends or an exit is requested. buttons: the
// buttons the frame handler resolved, or -1 to read the host pads here. Nothing outside a match.
void netplay_frame_wait(int buttons);
// Software raster, CPU-authoritative, at scale 1: the VRAM every machine of a match agrees on.
void select_netplay_gpu_mode();
// Ends the match with a reason id. A match a room of the launcher (online or LAN) started goes
// back to that room when a rematch is possible (netplay_rematch_possible): the guest run is asked
// to exit and netplay_take_back_to_lobby says so afterwards. Otherwise the process exits with
// status 0.
void netplay_end(const char* reason);
// Marks the next match as started from a room of the launcher (or not).
void netplay_set_launcher_match(bool on);
// A rematch is possible after a match that ended with `reason`: the launcher's room started it,
// its player did not quit (closed the window, chose Quit) and the room is still there.
bool netplay_rematch_possible(const char* reason);
// Whether the lobby's TURN server answers a Binding request within a second (true without TURN
// credentials: then nothing says the relay failed). A peer gone silent over the relay ends the
// match as the relay lost only when the relay does not answer either.
bool netplay_relay_answers();
// Whether the last match ended back into its room; clears the answer.
bool netplay_take_back_to_lobby();
// The local input record of one frame (buttons as for netplay_frame_wait).
void netplay_build_local_input(int buttons, PadRecord* out);
// "PSX_NET_ADMIT_STALL_MS": 2,000..600,000, else 20,000.
uint32_t netplay_admit_stall_ms(const char* text);

// The seat table of a lobby start: the leading seat first, then the other seats (not negative,
// not repeated) in ascending order; the local index of a guest is its seat's position.
struct LobbySeatTable {
  int32_t local_index;
  int32_t count;
  uint32_t mask;
  int32_t seats[9];
};
void lobby_rules_build(const int32_t* seats, int count, int32_t leading_seat, int32_t local_seat, int host,
                       LobbySeatTable* table);

// The host's launch operation: the pending LAN launch while one is active, else the online
// lobby's accepted launch (its record, the lobby's match settings and its seats). 1 filled, 0
// nothing to launch or refused (a spectator without a relay slot, a peer missing from the seats;
// the line is printed).
int launch_netplay_from_lobby(NetplayLaunchSettings* out);
