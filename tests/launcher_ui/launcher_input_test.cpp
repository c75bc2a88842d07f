// Input routing on synthetic SDL events: what reaches Dear ImGui (a counter stands in for the
// back end), what each capture stores through the real binding operations, and what it refuses.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../launcher/launcher_fixture.h"
#include "launcher/launcher_bindings.h"
#include "launcher/launcher_platform.h"
#include "launcher_ui/launcher_commit_job.h"
#include "launcher_ui/launcher_input.h"

namespace {

int imgui_events = 0;
bool count_event(const SDL_Event*) {
  ++imgui_events;
  return true;
}

// An arbitrary instance id. Events carry it in `which`, and SetUp gives the same id to player 1;
// kPad + 1 then serves as a pad that isn't theirs.
constexpr uint32_t kPad = 4242;

class Routing : public ::testing::Test {
 protected:
  launcher_test::Cwd cwd;
  LauncherHostConfig cfg = launcher_test::host_config(2);
  // Initialised from `cwd`, so they must stay declared after it. The configuration points into
  // them, so they have to last as long as the model is in use.
  std::string config_ini = cwd.at("config.ini"), keybinds = cwd.at("keybinds.ini");
  std::unique_ptr<LauncherModel> m;
  LauncherPlatform window{};
  void SetUp() override {
    cfg.hotkey_map_path = config_ini.c_str();
    cfg.keybinds_path = keybinds.c_str();
    m = launcher_test::model_of(cfg);
    // Loads the bindings through the same two paths the configuration names, so whatever a capture
    // stores goes to this test's temporary folder.
    launcher_load_bindings(m.get(), config_ini.c_str(), keybinds.c_str());
    // The sink only counts, so the tests can tell a routed event from a swallowed one without a
    // Dear ImGui context.
    launcher_imgui_event_sink = count_event;
    imgui_events = 0;
    // No pad is opened; the button and axis events are made up and tied to player 1 by the
    // instance id alone.
    launcher_pad_count = 0;
    // Player 1 on a gamepad of its own.
    m->settings.port_kind[0] = 2;
    std::snprintf(m->settings.gamepad_identifier[0], 40, "%s", "03000000feed0000beef000001000000");
    m->gamepad_instance[0] = (int32_t)kPad;
  }
  void TearDown() override { launcher_imgui_event_sink = nullptr; }
  // Routes with a null job, which means no commit is under way, so a close request takes effect at
  // once.
  void send(SDL_Event e) { route_launcher_event(&e, nullptr, &window, m.get()); }
  void button(int b, uint32_t which = kPad) {
    SDL_Event e{};
    e.type = SDL_EVENT_GAMEPAD_BUTTON_DOWN;
    e.gbutton.which = which;
    e.gbutton.button = (Uint8)b;
    e.gbutton.down = true;
    send(e);
  }
  void axis(int a, int value) {
    SDL_Event e{};
    e.type = SDL_EVENT_GAMEPAD_AXIS_MOTION;
    e.gaxis.which = kPad;
    e.gaxis.axis = (Uint8)a;
    e.gaxis.value = (Sint16)value;
    send(e);
  }
  void key(SDL_Keycode k, SDL_Scancode sc, SDL_Keymod mod = 0, bool repeat = false) {
    SDL_Event e{};
    e.type = SDL_EVENT_KEY_DOWN;
    e.key.key = k;
    e.key.scancode = sc;
    e.key.mod = mod;
    e.key.repeat = repeat;
    e.key.down = true;
    send(e);
  }
  // Returns a copy, so a text taken before an event can be compared with the one after it.
  std::string pad_text(int input) { return m->pad_binding_texts[0][input]; }
};

TEST_F(Routing, PadCaptureTakesOnlyWhatTheInputAccepts) {
  const struct {
    int input;
    const char* event;  // b<n>: button n; a<axis>:<value>
    bool binds;
  } cases[] = {
      {0, "b0", false},         {0, "b12", false},        {0, "b11", true},  // input 0 (Up): D-pad up only
      {4, "b11", false},        {4, "b0", true},                             // other inputs refuse the D-pad
      {16, "a0:19999", false},  {16, "a0:-19999", false},                    // half a stick binds nothing
      {16, "a0:32767", true},   {4, "a1:-32768", false},                     // a full stick only 16..23
      {4, "a5:32767", true},    {0, "a4:30000", true},                       // a trigger binds any input
  };
  for (const auto& c : cases) {
    // Players count from 1 in this call but from 0 in the model's arrays: player 1 here is row 0
    // in pad_text().
    launcher_set_pad_binding(m.get(), 1, c.input, 0, 0, 0);  // cleared: a stored binding shows
    model_begin_pad_capture(m.get(), c.input);
    ASSERT_TRUE(m->capture_active);
    const std::string before = pad_text(c.input);
    int n = 0, v = 0;
    // "b11" sends button 11; "a0:-19999" is read as axis 0 with value -19999.
    if (c.event[0] == 'b') {
      button(std::atoi(c.event + 1));
    } else {
      std::sscanf(c.event + 1, "%d:%d", &n, &v);
      axis(n, v);
    }
    // A capture ends only once something is stored, so its active flag tells whether the event was
    // accepted. The text check below makes sure a refused event changed nothing either.
    EXPECT_EQ(!m->capture_active, c.binds) << c.input << " " << c.event;
    if (!c.binds) {
      EXPECT_EQ(pad_text(c.input), before) << c.input << " " << c.event;
    }
    // Ends the capture that a refused event leaves open, so the next case starts clean.
    model_end_capture(m.get());
  }
  EXPECT_EQ(imgui_events, 0) << "nothing reaches Dear ImGui during a capture";
  model_begin_pad_capture(m.get(), 0);
  // Button 11 is the one input 0 accepts in the table above, so only the foreign instance id can
  // be the reason it is ignored.
  button(11, kPad + 1);
  EXPECT_TRUE(m->capture_active) << "another player's pad does not count";
}

TEST_F(Routing, ReleaseWaitClearsAtRestAndStoresNothing) {
  model_begin_pad_capture(m.get(), 4);
  // Set by hand, as if a button were still held when the capture began. The first press is used up
  // clearing the wait; the second, the same button, is the one that binds.
  m->capture_release_wait = 1;
  const std::string before = pad_text(4);
  button(0);  // the pad is not open: launcher_gamepad_at_rest reports it at rest
  EXPECT_FALSE(m->capture_release_wait);
  EXPECT_TRUE(m->capture_active);
  EXPECT_EQ(pad_text(4), before);
  button(0);
  EXPECT_FALSE(m->capture_active);
}

TEST_F(Routing, BackspaceInMapAllClearsOnceAndRepeatsDoNothing) {
  m->settings.port_kind[0] = 1;  // keyboard: Map All walks key captures
  m->gamepad_instance[0] = 0;
  model_begin_map_all(m.get());
  ASSERT_TRUE(m->map_all_active);
  ASSERT_FALSE(m->capture_pad);
  // Taken from the model, so the test doesn't depend on the order in which Map All visits the
  // inputs.
  const int first = m->capture_index;
  key(SDLK_BACKSPACE, SDL_SCANCODE_BACKSPACE);
  EXPECT_EQ(m->settings.key_codes[0][first], 0) << "the input is cleared";
  EXPECT_STREQ(m->first_key_texts[0][first], "(unbound)");
  // Read after the first Backspace has already moved on, so these are the values the repeats must
  // leave alone.
  const int step = m->map_all_step, second = m->capture_index;
  EXPECT_NE(second, first);
  const std::string second_text = m->first_key_texts[0][second];
  // Imitates a held key. If repeats counted, these five would clear the next five inputs before
  // the player could let go.
  for (int i = 0; i < 5; ++i) key(SDLK_BACKSPACE, SDL_SCANCODE_BACKSPACE, 0, true);
  EXPECT_EQ(m->map_all_step, step) << "key repeats neither clear nor advance";
  EXPECT_EQ(std::string(m->first_key_texts[0][second]), second_text);
  key(SDLK_Q, SDL_SCANCODE_Q);
  EXPECT_STREQ(m->first_key_texts[0][second], "Q");
  EXPECT_EQ(m->map_all_step, step + 1);
  key(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE);
  EXPECT_FALSE(m->capture_active);
  EXPECT_FALSE(m->map_all_active);
}

TEST_F(Routing, HotkeyCaptureIgnoresModifiersAloneAndClicks) {
  model_begin_hotkey_capture(m.get(), 3);
  const std::string before = m->hotkey_texts[3];
  // A modifier's own key press arrives with its modifier bit set, so the capture has to recognise
  // the key itself and wait for another.
  key(SDLK_LSHIFT, SDL_SCANCODE_LSHIFT, SDL_KMOD_LSHIFT);
  EXPECT_TRUE(m->hotkey_capture_active) << "Shift alone stores nothing";
  EXPECT_EQ(std::string(m->hotkey_texts[3]), before);
  SDL_Event click{};
  click.type = SDL_EVENT_MOUSE_BUTTON_DOWN;
  click.button.button = 1;
  send(click);
  EXPECT_TRUE(m->hotkey_capture_active);
  EXPECT_EQ(imgui_events, 0) << "a click reaches neither Dear ImGui nor the capture";
  key(SDLK_F5, SDL_SCANCODE_F5, SDL_KMOD_LSHIFT);
  EXPECT_FALSE(m->hotkey_capture_active);
  EXPECT_STREQ(m->hotkey_texts[3], "Shift+F5");
  // Read back from disc right after the key, so the capture must have written the file itself,
  // with no separate save.
  EXPECT_NE(corvael_test::read_text(config_ini).find("Shift+F5"), std::string::npos) << "stored in config.ini";
}

TEST_F(Routing, ClosesAndEventsOutsideACapture) {
  model_begin_key_capture(m.get(), 2, 0);
  SDL_Event close{};
  close.type = SDL_EVENT_WINDOW_CLOSE_REQUESTED;
  // The close is noted but leaves the capture open: the mouse button sent next still binds.
  send(close);
  EXPECT_TRUE(window.close_requested);
  EXPECT_EQ(imgui_events, 0) << "a close during a capture skips Dear ImGui";
  SDL_Event mouse{};
  mouse.type = SDL_EVENT_MOUSE_BUTTON_DOWN;
  mouse.button.button = 4;
  send(mouse);
  EXPECT_FALSE(m->capture_active);
  EXPECT_STREQ(m->first_key_texts[0][2], "Mouse4") << "a mouse button binds a player key";

  // A global that an earlier test may have set, so it is reset before checking that a press turns
  // it on.
  gamepad_nav_armed = false;
  button(0);
  EXPECT_EQ(imgui_events, 1);
  EXPECT_TRUE(gamepad_nav_armed) << "the first pad press arms gamepad navigation";
  // The job is never queued. Handing the router a non-null job is enough to have the close put off
  // until the job is done.
  LauncherModCommitJob job;
  // Still set from the close request above; without the reset the check below couldn't tell
  // whether the quit had set it again.
  window.close_requested = 0;
  SDL_Event quit{};
  quit.type = SDL_EVENT_QUIT;
  route_launcher_event(&quit, &job, &window, m.get());
  EXPECT_TRUE(job.close_when_done) << "a close while a job runs waits for the job";
  EXPECT_FALSE(window.close_requested);
  // One for the button and one for the quit: outside a capture a close does reach Dear ImGui.
  EXPECT_EQ(imgui_events, 2);
}

TEST_F(Routing, ShortcutPadCaptureStoresChordsAndCodes) {
  m->shortcut_count = 4;
  m->shortcut_chord_slot = -1;
  launcher_set_pending_slot_action(m.get(), 1, 1);
  button(4);  // Select alone keeps waiting
  EXPECT_TRUE(m->capture_active);
  button(0);
  EXPECT_FALSE(m->capture_active);
  // Button 0 is stored as 1, not as its own number.
  EXPECT_EQ(m->settings.shortcut_pads[1], 1);
  launcher_set_pending_slot_action(m.get(), 2, 1);
  axis(1, 32000);
  // Axis codes start at 100 with two per axis, one for each direction: axis 1 pushed to 32000
  // gives 100 + 2 + 1 = 103.
  EXPECT_EQ(m->settings.shortcut_pads[2], 100 + 2 * 1 + 1);
}

}  // namespace
