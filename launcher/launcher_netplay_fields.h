// The netplay pages' part of the launcher model: the status line, the name prompt, the lobby
// forms, the room the player sits in and the match timing choices. Plain fixed arrays; zero is the
// state of a freshly built model except where a comment says otherwise.
#pragma once

#include <cstdint>

struct LauncherLocalAddress {
  char address[64];
  char label[64];
};

struct LauncherNetplayFields {
  char status[160];  // the netplay status line; empty = none
  // display-name prompt
  uint8_t name_prompt_open, name_prompt_offered;
  char name_error[160];
  // "Host Lobby"
  uint8_t host_lobby_open;
  char lobby_name_error[160];
  char lobby_password[64];
  char preferred_ip[64];
  LauncherLocalAddress local_addresses[8];
  int32_t local_address_count;
  // "Join Direct" and the server list
  uint8_t join_direct_open;
  char join_password[64];
  int32_t selected_lobby;  // -1 none (set when the model is built)
  uint8_t password_prompt_open;
  uint8_t lobby_list_shown;
  // the Netplay page's server chat: unsent text, the last line the log scrolled to, focus request
  char server_chat_input[256];
  int32_t server_chat_seen;
  uint8_t server_chat_refocus;
  // the netplay mode: LAN/Direct IP rather than the online lobby server
  uint8_t lan_mode;
  // the room this player sits in
  uint8_t room_is_lan;
  int32_t room_max_players;
  char public_ip[64];
  uint8_t public_ip_probed;
  char match_relay[200];
  // the lobby view's modals, opened from the action bar
  uint8_t lobby_settings_open, lobby_mods_open;
  // the player chose these match timings: PLAY keeps them
  uint8_t delay_fixed, prediction_fixed;
  // "saves/netplay/network settings" was read in this launcher run
  uint8_t network_settings_read;
  // automatch: the "Match found" popup was opened for the offer now waiting
  uint8_t match_found_shown;
  // "Report Message": the chat line, the sender's shown name, the reason (an index of the reason
  // table), the player's note and the last send error
  uint8_t report_open;
  char report_message_id[40];
  char report_name[64];
  int32_t report_reason;
  char report_note[512];
  char report_error[160];
  // the footer's dialogs: "Network Settings", "Ignored & Blocked" and the automatch queue picker
  uint8_t network_settings_open, moderation_open, automatch_picker_open;
  // the Lobby page: the room's relay options as the Lobby Settings popup read them (cleared in a
  // LAN / direct room), and the room chat's field, last line seen and focus request
  uint8_t lobby_input_relay, lobby_force_turn;
  char lobby_chat_input[256];
  int32_t lobby_chat_seen;
  uint8_t lobby_chat_refocus;
  // the host's PLAY waits for the room's links to every player (retried from this time, in the
  // room page's clock's seconds)
  uint8_t play_held;
  double play_retry_at;
};
