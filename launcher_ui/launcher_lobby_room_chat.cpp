// The room chat of the Lobby page's side area: the shared chat panel over the lobby's chat slots
// and the model's lobby chat fields.
#include "host/host_ops.h"
#include "launcher/launcher_model.h"
#include "launcher_ui/launcher_chat_panel.h"
#include "launcher_ui/launcher_lobby_room.h"

void draw_lobby_room_chat(LauncherModel* m, const LauncherTheme& t, HostOps* h) {
  LauncherNetplayFields& n = m->net;
  const ChatPanelTexts texts = {"CHAT", "Say hello \xE2\x80\x94 everyone in the room sees this.",
                                "Message the lobby\xE2\x80\xA6", "Chat is not available in this room."};
  draw_chat_panel(m, t, room_chat_ops(h), "lobby_chat", texts, n.lobby_chat_input, &n.lobby_chat_seen,
                  &n.lobby_chat_refocus);
}
