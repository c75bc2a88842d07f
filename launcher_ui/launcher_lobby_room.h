// The Lobby page: the player and spectator seats with their member rows (drag to move, kick, the
// P2 memory-card toggle), the room's notices (BIOS agreement, seat swaps, the card P2 brings), the
// room chat beside or under the seats, and the room's popups ("Swap seats?", "Lobby Settings").
// The rules behind the rows are plain functions over one frame's room view, so that they can be
// checked without drawing.
//
// IMPORTANT: UI thread only; the draw functions run between ImGui::NewFrame and ImGui::Render.
#pragma once

#include <cstdint>

#include "launcher_ui/launcher_netplay.h"

struct HostOps;
struct LauncherModel;
struct LauncherTheme;

// ---- seat tables -------------------------------------------------------------------------------

// One table of seat rows built for a frame: row i is seat number `first + i`, labelled
// `prefix` and i + 1.
struct SeatTable {
  const LobbyMember* members;
  const bool* present;
  int32_t rows;
  int32_t first;
  bool spectators;
  const char* prefix;  // "P" or "S"
};

// The room's tables in drawing order: the player seats (split in two for linked consoles), then the
// spectator seats when the room has them. Returns the count.
int lobby_seat_tables(const LobbySnapshot& room, SeatTable out[3]);
// The table and row of seat number `seat`; false when no table holds it.
bool lobby_find_seat(const SeatTable* tables, int count, int seat, int* table, int* row);

// ---- member rows --------------------------------------------------------------------------------

enum LobbyColorRole { kLobbyText, kLobbyDim, kLobbyGood, kLobbyWarning };

struct MemberStatus {
  const char* text;
  LobbyColorRole color;
  char tip[160];  // "" for none
};
// `files` is the readable list of the files the member still has to select (its refs described
// with this machine's packages; null or empty: none known).
MemberStatus lobby_member_status(const LobbyMember& member, bool spectator_table, const char* files = nullptr);

// The connection type under a member's latency, from the path it reported ("direct", "relay",
// "fail"); word null when it has reported none.
struct ConnectionKind {
  const char* word;
  LobbyColorRole color;
  const char* tip;
};
ConnectionKind lobby_connection_kind(const LobbyMember& member);

// The kick cell: active, or the reason it is not (shown also while disabled).
struct KickCell {
  bool active;
  const char* tip;
};
KickCell lobby_kick_cell(const HostOps* h, bool taken, const LobbyMember& member, bool spectator_table,
                         bool local_is_host);

// Whether the row's drag handle can pick the member up.
bool lobby_row_draggable(const HostOps* h, bool taken, const LobbyMember& member, bool local_is_host);

// The drop of the member of seat `from` onto the row of seat `to`: moves through the host, asks
// for the seat, or asks the seat's member to swap; refusals go to the status line.
void lobby_drop_member(LauncherModel* m, HostOps* h, const SeatTable* tables, int count, int from, int to,
                       bool local_is_host);

// The BIOS line under the seats ("" when none is shown) and its colour.
struct BiosNotice {
  const char* text;
  LobbyColorRole color;
};
BiosNotice lobby_bios_notice(const LobbySnapshot& room);

// Whether the linked-consoles room has nobody at its second console.
bool lobby_console_b_empty(const LobbySnapshot& room);

// The P2 memory-card toggle of a row.
struct MemcardToggle {
  bool on;
  bool clickable;
  bool allowed;
  bool card;
  char tip[400];
};
MemcardToggle lobby_memcard_toggle(const HostOps* h, const LobbyMember& member, bool local_is_host);

// The offer this machine makes for its slot-1 card: 1 inserted and not yet probed, else the probe's
// formatted flag; 0 with no card in slot 1.
int lobby_local_card_offer(const LauncherModel* m);

// ---- the page -----------------------------------------------------------------------------------

// The clock of the swap-decline countdown in seconds; null: ImGui's time.
extern double (*lobby_room_clock)();
// "Keep my seat" declines swap requests until this time (0: none).
extern double lobby_swap_decline_until;
// The seat whose member a press on its handle picked up to move without a mouse (-1 none).
extern int lobby_picked_seat;

void draw_lobby_view(LauncherModel* m, const LauncherTheme& theme);
void draw_member_row(LauncherModel* m, const LauncherTheme& theme, HostOps* h, const SeatTable& table, int row,
                     const SeatTable* tables, int table_count, float font_size, bool local_is_host);

// The room chat in the side area (the lobby's chat slots are present).
void draw_lobby_room_chat(LauncherModel* m, const LauncherTheme& theme, HostOps* h);

// ---- Lobby Settings ------------------------------------------------------------------------------

// The host's values were read since the Lobby page was entered; the launcher frame clears it
// whenever it switches to the Lobby page.
extern uint8_t lobby_settings_loaded;

// Reads the room's match settings into the model: a guest every frame, the host once per visit.
void lobby_settings_read(LauncherModel* m, HostOps* h, bool is_host);
// Stores a typed delay or prediction clamped to its range and hands it to the host.
void lobby_settings_set_delay(LauncherModel* m, HostOps* h, int value);
void lobby_settings_set_prediction(LauncherModel* m, HostOps* h, int value);

void draw_lobby_settings_popup(LauncherModel* m, const LauncherTheme& theme, HostOps* h, bool is_host);
