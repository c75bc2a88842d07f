// The chat panel in headless frames over chat operations of the test's: which lines the log
// shows, the send rule through the field and the button, the scroll that follows new lines once
// and the log's least height.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../launcher/launcher_fixture.h"
#include "headless_frames.h"
#include "host/host_ops.h"
#include "launcher/launcher_theme.h"
#include "launcher_ui/launcher_chat_panel.h"
#include "launcher_ui/launcher_player_menu.h"
#include "launcher_ui/launcher_moderation.h"

namespace {

// State behind the fake chat host, kept in one global because the callbacks in ops() capture
// nothing and ignore their user pointer. SetUp replaces it with a fresh value, so lines, sent
// texts and recorded menus don't carry over between tests.
struct Chat {
  std::vector<HostChatLine> lines;
  std::vector<std::string> sent;
  // What the send callback answers after recording the text. The tests use 0 for accepted and -1
  // for refused, and a refused text still lands in `sent`.
  int send_result = 0;
  std::vector<std::string> menus;  // "account|name|message id" of each player menu drawn
};
Chat chat;

// Builds one host line; snprintf cuts each string to its field and terminates it. `seq` gives both
// the line number and the message id, so 5 yields "m5". A negative `seq` makes a line that the
// `line` callback in ops() reports as unfilled although `count` includes it.
HostChatLine line(const char* sender, const char* account, const char* text, int seq, int own = 0, int system = 0) {
  HostChatLine l{};
  std::snprintf(l.sender, sizeof l.sender, "%s", sender);
  std::snprintf(l.sender_account, sizeof l.sender_account, "%s", account);
  std::snprintf(l.message_id, sizeof l.message_id, "m%d", seq);
  std::snprintf(l.text, sizeof l.text, "%s", text);
  l.line_number = seq;
  l.own = own;
  l.system = system;
  return l;
}

ChatOps ops() {
  ChatOps o{};
  // The comma operator records the text first and then yields the configured result, so attempts
  // are counted even when refused.
  o.send = [](void*, const char* t) { return chat.sent.emplace_back(t), chat.send_result; };
  o.count = [](void*) { return (int)chat.lines.size(); };
  // Returns 0 without writing `out` for an index out of range or a negative line number, and 1
  // after copying the line.
  o.line = [](void*, int i, HostChatLine* out) {
    if (i < 0 || i >= (int)chat.lines.size() || chat.lines[i].line_number < 0) return 0;
    return *out = chat.lines[i], 1;
  };
  return o;
}

class ChatPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    chat = Chat{};
    m = launcher_test::model_of(cfg);
    // moderation_set takes no model, so the list lives outside this fixture. Reading it from the
    // test's own temporary folder keeps entries set by one test from deciding what another one
    // shows.
    read_moderation_list(cwd.at("").c_str());
    ctx = headless_frames::create_context();
    launcher_item_hook = headless_frames::on_item;
    // Swaps the player menu for a recorder, so a test can see which lines asked for one and with
    // what arguments. A null id is written as "(null)", because appending a null pointer to a
    // string is undefined.
    netplay_player_menu = [](LauncherModel*, const LauncherTheme&, const char* a, const char* n, const char* id) {
      chat.menus.push_back(std::string(a) + "|" + n + "|" + (id ? id : "(null)"));
    };
  }
  // The menu pointer and the item hook are globals that outlive the fixture, so both are put back
  // here for the next test.
  void TearDown() override {
    netplay_player_menu = draw_player_menu;
    launcher_item_hook = nullptr;
    ImGui::DestroyContext(ctx);
  }
  // The panel in a child of the given height, as the pages size it.
  std::function<void()> draw(float height = 300) {
    // The closure copies `height` but reaches the input buffer, `seen` and `refocus` through
    // `this`. The panel therefore finds what it left there in the frame before, even when a test
    // calls draw() anew for each step.
    return [this, height] {
      ImGui::BeginChild("region", ImVec2(0, height));
      draw_chat_panel(m.get(), theme, ops(), "test_chat",
                      {"SERVER CHAT", "Nobody has said anything yet.", "Say something", "Chat is not available."},
                      input, &seen, &refocus);
      ImGui::EndChild();
    };
  }
  launcher_test::Cwd cwd;
  LauncherHostConfig cfg = launcher_test::host_config();
  std::unique_ptr<LauncherModel> m;
  ImGuiContext* ctx = nullptr;
  LauncherTheme theme{};
  headless_frames::Frames f;
  char input[256] = {};
  // Sequence of the last line the panel has handled, written by the panel. It starts at -1, unlike
  // the 0 the panel leaves for an empty log.
  int32_t seen = -1;
  uint8_t refocus = 0;
};

TEST_F(ChatPanel, IgnoredAndBlockedLinesAreHiddenButOwnLinesAndNoticesStay) {
  moderation_set("acct-ign", "Ig", 1);
  moderation_set("acct-blk", "Bl", 2);
  // The own line carries the ignored account on purpose: only its `own` flag can keep it visible.
  // The last entry has sequence -1, so the host counts six lines but fills five.
  chat.lines = {line("Ig", "acct-ign", "from the ignored", 1), line("Bl", "acct-blk", "from the blocked", 2),
                line("Me", "acct-ign", "my own line", 3, 1), line("", "", "server notice", 4, 0, 1),
                line("", "", "a guest without account", 5), line("Lost", "x", "never filled", -1)};
  f.frames(2, draw());
  EXPECT_FALSE(f.has("chat:from the ignored"));
  EXPECT_FALSE(f.has("chat:from the blocked"));
  EXPECT_TRUE(f.has("chat:my own line")) << "own lines are never hidden, whatever the list says";
  EXPECT_TRUE(f.has("chat:server notice"));
  EXPECT_TRUE(f.has("chat:a guest without account"));
  EXPECT_TRUE(f.has("?")) << "an empty sender shows as ?";
  EXPECT_FALSE(f.has("chat:never filled")) << "a line the host cannot fill is left out";
  EXPECT_EQ(seen, 5) << "the last filled line's sequence is remembered";
  // Only another player's line gets the player menu, with its account, sender and message id.
  ASSERT_FALSE(chat.menus.empty());
  // Empty account, empty name, id m5. The log displays "?" for this sender, but the menu must
  // receive the empty name itself.
  EXPECT_EQ(chat.menus.back(), "||m5") << "the menu gets the sender as sent";
  // `menus` gathers entries over both frames, so a menu for the own line, the notice or a hidden
  // line in either frame would show up here with another id.
  for (const std::string& s : chat.menus) EXPECT_EQ(s, "||m5");

  // With no lines left the placeholder text appears and the remembered sequence falls back from 5
  // to 0, so numbering may start again from 1.
  chat.lines.clear();
  f.frames(1, draw());
  EXPECT_TRUE(f.has("Nobody has said anything yet."));
  EXPECT_EQ(seen, 0);
}

TEST_F(ChatPanel, SendTrimsTheTextAndARefusalKeepsItOnTheField) {
  f.frames(2, draw());
  // The text is written straight into the buffer the panel edits. The field has no focus at this
  // point, so Dear ImGui holds no editing copy of its own that could overwrite it.
  std::snprintf(input, sizeof input, "   ");
  f.click("Send", draw());
  EXPECT_TRUE(chat.sent.empty()) << "only spaces: nothing is sent";
  EXPECT_STREQ(input, "   ") << "and the field keeps them";

  chat.send_result = -1;
  std::snprintf(input, sizeof input, "  hi  ");
  f.click("Send", draw());
  ASSERT_EQ(chat.sent.size(), 1u);
  EXPECT_EQ(chat.sent[0], "hi");
  // "  hi  " is sent as "hi", but only the trailing spaces are cut in the buffer itself; the
  // leading two are skipped just for the send.
  EXPECT_STREQ(input, "  hi") << "a refused send keeps the text without its trailing spaces";
  EXPECT_STREQ(m->net.status, "Chat is not available.");

  // This second attempt starts from the "  hi" that the refusal left behind, so it also shows that
  // kept text can be sent again as it stands.
  chat.send_result = 0;
  f.click("Send", draw());
  ASSERT_EQ(chat.sent.size(), 2u);
  EXPECT_EQ(chat.sent[1], "hi");
  EXPECT_STREQ(input, "") << "an accepted send empties the field";
}

TEST_F(ChatPanel, EnterSendsAndKeepsTheFieldFocused) {
  f.frames(2, draw());
  // Clicking the field gives it the keyboard; characters and keys fed to later frames go nowhere
  // without that focus.
  f.click("##chat_edit", draw());
  f.frame(draw(), [](ImGuiIO& io) { io.AddInputCharactersUTF8("hello"); });
  f.frame(draw(), [](ImGuiIO& io) { io.AddKeyEvent(ImGuiKey_Enter, true); });
  // Press and release go in separate frames. The single entry expected in `sent` shows that one
  // stroke sends once, not again on release.
  f.frame(draw(), [](ImGuiIO& io) { io.AddKeyEvent(ImGuiKey_Enter, false); });
  ASSERT_EQ(chat.sent.size(), 1u);
  EXPECT_EQ(chat.sent[0], "hello");
  EXPECT_STREQ(input, "");
  f.frames(2, draw());
  EXPECT_EQ(refocus, 0) << "the request is taken by the next frame";
  f.frame(draw(), [](ImGuiIO& io) { io.AddInputCharactersUTF8("again"); });
  f.frames(1, draw());
  EXPECT_STREQ(input, "again") << "the field still has the keyboard after Enter";
}

TEST_F(ChatPanel, ANewLineScrollsToTheBottomOnceAndScrollingUpStays) {
  for (int i = 1; i <= 60; ++i) chat.lines.push_back(line("Ann", "", ("line " + std::to_string(i)).c_str(), i));
  const auto d = draw(240);
  f.frames(3, d);
  // An item may be reported while scrolled out of view, so being found isn't enough: its rectangle
  // must lie within the log's. The bottom edge gets one unit of slack, and an unreported label
  // counts as not visible.
  const auto visible = [&](const char* label) {
    const headless_frames::Seen* log = f.find("##chat_log");
    const headless_frames::Seen* s = f.find(std::string("chat:") + label);
    return log && s && s->y0 >= log->y0 && s->y1 <= log->y1 + 1;
  };
  EXPECT_TRUE(visible("line 60")) << "the first lines scroll the log to its bottom";
  EXPECT_FALSE(visible("line 1"));

  const headless_frames::Seen* log = f.find("##chat_log");
  const float x = (log->x0 + log->x1) / 2, y = (log->y0 + log->y1) / 2;
  // Dear ImGui sends the wheel to the window under the mouse, so the pointer has to rest on the
  // log before the wheel events.
  f.frame(d, [&](ImGuiIO& io) { io.AddMousePosEvent(x, y); });
  for (int i = 0; i < 20; ++i) f.frame(d, [](ImGuiIO& io) { io.AddMouseWheelEvent(0, 5); });
  f.frames(3, d);
  EXPECT_TRUE(visible("line 1")) << "scrolled to the top";
  EXPECT_FALSE(visible("line 60")) << "and no frame without a new line undoes it";

  // Sequence 61 is above the remembered 60, which is what makes the panel scroll again; the frames
  // before it had no such line.
  chat.lines.push_back(line("Bob", "", "line 61", 61));
  f.frames(3, d);
  EXPECT_TRUE(visible("line 61")) << "a new line scrolls to the bottom again";
  EXPECT_EQ(seen, 61);
}

TEST_F(ChatPanel, TheLogKeeps80UnitsInASmallRegion) {
  f.frames(2, draw(40));
  const headless_frames::Seen* log = f.find("##chat_log");
  ASSERT_NE(log, nullptr);
  EXPECT_FLOAT_EQ(log->y1 - log->y0, 80);
  f.frames(2, draw(400));
  // Looked up again because each frame replaces `f.items`, which leaves the earlier pointer
  // dangling.
  log = f.find("##chat_log");
  // One frame height plus 10 units stands for the row with the field and the button; the log has
  // to end short of the region by more than that.
  const float reserve = ImGui::GetFrameHeight() + 10;
  EXPECT_GT(log->y1 - log->y0, 80);
  EXPECT_LT(log->y1 - log->y0, 400 - reserve);
}

}  // namespace
