// The netplay forms and the lobby bar: the status texts of the lobby's error codes, the network
// settings file and the free-port probes, "Host Lobby", "Join Direct", the ROOM block, the lobby
// snapshot and the action bar at the lobby page's foot. Every lobby action goes through the
// model's HostOps table; an absent slot skips its step.
//
// IMPORTANT: UI thread only; the draw functions run between ImGui::NewFrame and ImGui::Render.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "lobby/lobby_client.h"

struct HostOps;
struct LauncherModel;
struct LauncherTheme;

// ---- status texts and small actions -------------------------------------------------------------

// Reads the host's lobby error code once, turns it into its text (status line, name prompt or
// "Host Lobby" error) and clears it.
void netplay_error_text(LauncherModel* m, HostOps* h);
// Takes over a launch the lobby has ready: refused (and the session reset) while play is not
// allowed, else the match settings are kept and play is requested.
void accept_lobby_launch(LauncherModel* m);
// Once a frame on the lobby pages: asks the host whether a started lobby's launch waits (it
// prepares one when asked) and takes it over.
void take_lobby_launch(LauncherModel* m, HostOps* h);
void connect_lobby_server(LauncherModel* m);
void join_automatch_queue(LauncherModel* m, const char* ruleset_id);
const char* effective_player_name(const LauncherModel* m);
void open_name_prompt(LauncherModel* m);
// The reason the content is not ready for netplay ("" when there is none).
const char* netplay_content_hint(const LauncherModel* m);

// ---- network settings and ports ------------------------------------------------------------------

// "<data folder>/saves/netplay/network settings" ("." without a data folder).
std::string network_settings_path(const LauncherModel* m);
// Publishes the three lines whole; on failure the status line reads "cannot save <path>: <reason>"
// and -1 is returned.
int write_network_settings(LauncherModel* m);
// Reads the file once per launcher run; an old copy under the working directory is taken over
// when the data folder has none. True when this call read the file.
bool read_network_settings(LauncherModel* m);
void refresh_local_addresses(LauncherModel* m);
int probe_udp_port_from(int start, int tries);
int find_free_udp_port(char* buffer, size_t size);
bool udp_port_is_free(int port);
int endpoint_port(const char* text);
int set_endpoint_port(char* buffer, size_t size, int port);
// A port text of digits only with a value 1..65535.
bool port_text_valid(const char* text);
bool identity_section_visible(const LauncherModel* m);
void draw_identity_section(LauncherModel* m, const LauncherTheme& theme);

// ---- lobby forms ---------------------------------------------------------------------------------

void draw_host_lobby(LauncherModel* m, const LauncherTheme& theme);
void draw_join_direct(LauncherModel* m, const LauncherTheme& theme);
void join_selected_lobby(LauncherModel* m);
// The password prompt of a passworded server-list row; "Join" continues the join with it.
void draw_lobby_password_prompt(LauncherModel* m, const LauncherTheme& theme);
void draw_room_info(LauncherModel* m, const LauncherTheme& theme, HostOps* h);
// A room address split at its last ":" (port "7777" without one).
void split_room_address(const char* address, char ip[64], char port[16]);

// ---- the lobby snapshot and the action bar ---------------------------------------------------------

struct LobbySnapshot {
  LobbyMember seats[8];
  bool seat_taken[8];
  LobbyMember spectators[4];
  bool spectator_taken[4];
  int32_t room_seat_count;
  int32_t spectator_capacity;
  int32_t first_spectator_seat;
  int32_t taken_count;
  int32_t waiting_count;
  char waiting_names[160];
  int32_t missing_files_count;
  char missing_files_text[256];
  int32_t needed_files_count;
  char needed_files_text[160];
  bool play_blocked;
  bool is_host;
  bool linked_consoles;
  int32_t unlinked_count;  // other players whose link reported no path at all
  char unlinked_names[160];
  int32_t pathless_count;  // other players whose link has reported no path yet
};

void read_lobby_snapshot(LauncherModel* m, HostOps* h, LobbySnapshot* out);
// The labels of the files that ";"-separated "package/feature" references require, joined by ", ".
std::string describe_mod_ref_list(const LauncherModel* m, const char* refs);

// The match timing PLAY settles from the worst round trip (milliseconds, 0 unknown).
int lobby_delay_for(int worst_rtt_ms, bool rollback);
int lobby_prediction_for(int delay);
// Why the host's PLAY is disabled ("" when it is enabled).
const char* lobby_play_block_reason(const LobbySnapshot& s);
// What the host should know before PLAY when some player's link found no path ("" when none did).
std::string lobby_play_link_warning(const LobbySnapshot& s);
// The host pressed PLAY: settles the timing, marks ready and asks the host to start.
void start_lobby_match(LauncherModel* m);
void draw_lobby_actions(LauncherModel* m, const LauncherTheme& theme, float left, float top, float width);
// "Your display": the view choice at the top of the netplay pages, drawn only when the model has
// more than one view.
void draw_netplay_view_choice(LauncherModel* m);
