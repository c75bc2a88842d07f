// One chat of the netplay pages: a title, the scrolling log the host keeps and the input field
// with its "Send" button. The caller hands in the host's three chat operations and the state it
// keeps for this chat (unsent text, the last line seen, the focus request), so the Netplay page's
// server chat and the lobby room's chat each keep their own, and the panel knows nothing of the
// transport behind them.
//
// IMPORTANT: UI thread only; drawn inside a child region the caller sizes.
#pragma once

#include <cstdint>

struct HostChatLine;
struct HostOps;
struct LauncherModel;
struct LauncherTheme;

// The host side of one chat. A null operation counts as absent: no send, no lines.
struct ChatOps {
  void* user;
  int (*send)(void* user, const char* text);                 // 0 = accepted
  int (*count)(void* user);                                  // lines kept
  int (*line)(void* user, int index, HostChatLine* out);     // non-zero when filled
};
// The lobby server's game-wide chat and the chat of the room the player sits in.
ChatOps server_chat_ops(const HostOps* h);
ChatOps room_chat_ops(const HostOps* h);

// The texts one chat shows.
struct ChatPanelTexts {
  const char* title;          // in the heading colour above the log
  const char* empty_log;      // while the host has no lines
  const char* hint;           // in the empty input field
  const char* send_failure;   // the status line's text when a send is refused
};

// Draws the chat under the ID `id` (each line's text is reported to the item hook as
// "chat:<text>"). `input` is the caller's 256-byte buffer, `seen` the last
// line sequence the log scrolled to (a new one scrolls it to the bottom once) and `refocus` asks
// for the keyboard focus in the field (Enter sets it so the field keeps focus). A refused send
// puts `texts.send_failure` on the netplay status line and keeps the text.
void draw_chat_panel(LauncherModel* m, const LauncherTheme& theme, const ChatOps& ops, const char* id,
                     const ChatPanelTexts& texts, char input[256], int32_t* seen, uint8_t* refocus);

// Whether a line is shown in the log: notices and the player's own lines always; another
// player's line unless the moderation list names its account (ignored or blocked).
bool chat_line_shown(const HostChatLine& line);

// The right-click menu drawn right after a player's name in the chats and the players-online
// table (account id, name, chat message id or null): the player menu; tests put a recorder here.
extern void (*netplay_player_menu)(LauncherModel* m, const LauncherTheme& theme, const char* account_id,
                                   const char* name, const char* message_id);
