// The Netplay page: the lobbies the player can join (LAN / Direct IP lobbies or the lobby
// server's), and online the players on the server for this game and the server-wide chat. The
// layout and the cell texts are kept apart from the drawing so that they can be checked alone.
//
// IMPORTANT: UI thread only.
#pragma once

#include <cstddef>

struct HostOps;
struct LauncherModel;
struct LauncherTheme;
struct LobbyRow;

struct LobbyListLayout {
  bool side_panel;    // the players-online panel, 300 wide, right of the list
  bool chat;          // the server chat, 230 high, under the list
  float list_width;   // the lobby list's child size; a height of 0 fills the rest
  float list_height;
  float gap;          // G: the space between the list and the chat
};
// The page's layout for a content region of width x height and the style's vertical item spacing.
LobbyListLayout lobby_list_layout(const LauncherModel* m, float width, float height, float item_spacing_y);

// The "Lobby" cell after the flag: the name ("Unnamed lobby" when empty) and its marks, at most
// 95 bytes.
void lobby_row_name_text(const LobbyRow& row, char* out, size_t size);
// The "Spectators" and "Latency" cells; true when the text is drawn dimmed.
bool lobby_spectators_text(const LobbyRow& row, char* out, size_t size);
bool lobby_latency_text(const LobbyRow& row, char* out, size_t size);

void draw_lobby_list(LauncherModel* m, const LauncherTheme& theme);
