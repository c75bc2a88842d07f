// The device, input, host and overlay command families: one table per family through the
// dispatcher on a powered-on machine, the disc roster of three fixture discs through a forked
// server over loopback, and the headless demo's guest reading a pad press made over loopback.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <SDL3/SDL.h>

#include "cdrom/cdrom.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "debug/debug_internal.h"
#include "debug/input_override.h"
#include "debug/server.h"
#include "savestate/disc_menu.h"
#include "spu_sio/memcard.h"
#include "spu_sio/spu.h"
#include "support/test_support.h"
#include "tests/core/guest_runner.h"
#include "tests/debug/debug_client.h"

namespace {

using debug_test::ask;
using debug_test::Clock;
using debug_test::count_of;
using debug_test::dispatch;
using debug_test::number_after;
using debug_test::seconds_since;

// Holds one request line and the exact reply expected for it. The comparison is on the whole text,
// so the closing newline and the order of the JSON keys count too.
struct Case {
  const char* request;
  const char* reply;
};

// Sends the rows in table order to one machine, so a row sees what earlier rows changed: a
// "turbo_state" row reports what the "turbo" row before it set. EXPECT rather than ASSERT lets the
// remaining rows run after a mismatch, and the request is printed with the failure because the
// replies alone often do not tell which row it was.
void expect_table(const Case* cases, size_t n) {
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(dispatch(cases[i].request), cases[i].reply) << cases[i].request;
}
// Takes the table as an array reference so that N is deduced from it. A row can then be added or
// removed without a separate count to keep in step.
template <size_t N>
void expect_table(const Case (&cases)[N]) {
  // With two arguments the call picks the pointer overload above, so this forwards and does not
  // recurse.
  expect_table(cases, N);
}

// Plain substring search, used where a reply also carries values that differ from run to run. The
// pieces usually include the punctuation after a number, as in "\"total\":1,", so that 1 does not
// also match 10.
bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Gives the dispatcher tests a freshly reset guest machine, no input overrides and an output
// folder of their own. The commands work on process-wide state, so anything these resets do not
// cover has to be set or cleared by the test that depends on it, as the tray log is further down.
class DeviceCommands : public testing::Test {
 protected:
  // Runs before each test body. The input reset is what lets a test expect -1, meaning no
  // override, from a port it has not touched yet, whatever an earlier test left pressed.
  void SetUp() override {
    guest_machine_reset(&ctx_);
    debug_input_reset();
    // Points commands that write files at this test's folder, so the checks for a present or
    // absent file see what this test produced and nothing older.
    debug_set_output_dir(dir_.path().c_str());
  }
  // A member rather than a local of SetUp, because its address is given to guest_machine_reset and
  // the context has to last through the test body.
  CpuContext ctx_{};
  corvael_test::TempDir dir_;
};

// ---- input overrides and routes --------------------------------------------------------------------

TEST_F(DeviceCommands, PressAndSetInputCheckTheirKeysInOrder) {
  // The rows fix the order of the checks. A bad pad_type is reported although buttons is valid,
  // and a bad connected is reported although buttons is absent, so both are checked before
  // buttons. A buttons value of -1 counts as missing, while 0 is a valid word. For turbo, any
  // nonzero "on" is reported as 1, and "enabled" wins when both keys are given.
  const Case cases[] = {
      {R"({"id":1,"cmd":"press","buttons":5,"pad_type":3})",
       "{\"id\":1,\"ok\":false,\"error\":\"pad_type must be -1 (automatic), 0, 1, or 2\"}\n"},
      {R"({"id":1,"cmd":"press","connected":2})",
       "{\"id\":1,\"ok\":false,\"error\":\"connected must be -1 (automatic), 0, or 1\"}\n"},
      {R"({"id":1,"cmd":"press","buttons":-1})", "{\"id\":1,\"ok\":false,\"error\":\"missing buttons\"}\n"},
      {R"({"id":1,"cmd":"press"})", "{\"id\":1,\"ok\":false,\"error\":\"missing buttons\"}\n"},
      {R"({"id":1,"cmd":"press","buttons":0})", "{\"id\":1,\"ok\":true}\n"},
      {R"({"id":2,"cmd":"set_input","connected":5,"layer":"host"})",
       "{\"id\":2,\"ok\":false,\"error\":\"connected must be -1 (automatic), 0, or 1\"}\n"},
      {R"({"id":2,"cmd":"set_input"})", "{\"id\":2,\"ok\":false,\"error\":\"missing buttons\"}\n"},
      {R"({"id":2,"cmd":"set_input","buttons":"ffff","pad_type":7})",
       "{\"id\":2,\"ok\":false,\"error\":\"pad_type must be -1 (automatic), 0, 1, or 2\"}\n"},
      {R"({"id":3,"cmd":"turbo"})", "{\"id\":3,\"ok\":false,\"error\":\"missing enabled\"}\n"},
      {R"({"id":3,"cmd":"turbo","on":5})", "{\"id\":3,\"ok\":true,\"enabled\":1}\n"},
      {R"({"id":3,"cmd":"turbo","enabled":0,"on":1})", "{\"id\":3,\"ok\":true,\"enabled\":0}\n"},
      {R"({"id":3,"cmd":"turbo_state"})", "{\"id\":3,\"ok\":true,\"enabled\":0}\n"},
  };
  // The accepted press with buttons 0 leaves an override behind; the press below replaces it,
  // which is why the reads after it see 0xBFFF.
  expect_table(cases);

  // A press with frames 2 is seen by exactly two reads; only lx given centres the other sticks.
  EXPECT_EQ(dispatch(R"({"cmd":"press","buttons":"0xBFFF","lx":7})"), "{\"id\":0,\"ok\":true}\n");
  // The four sticks are packed one per byte with lx lowest: lx 7 gives 0x07, and the three not
  // given take the centre value 0x80, making 0x80808007.
  uint32_t sticks = 0;
  ASSERT_TRUE(debug_pad_analog(&sticks));
  EXPECT_EQ(sticks, 0x80808007u);
  // The request names no frames, so this also pins the default length of a press. Each button read
  // uses up one of the two, and the third returns -1. The stick query above did not use one up, or
  // the second read here would already fail.
  EXPECT_EQ(debug_pad1_buttons(), 0xBFFF);
  EXPECT_EQ(debug_pad1_buttons(), 0xBFFF);
  EXPECT_EQ(debug_pad1_buttons(), -1);
  // Port 2 leaves port 1 alone.
  dispatch(R"({"cmd":"press","port":2,"buttons":291,"frames":0})");
  // The press took 291 as a decimal number, which is 0x123. With frames 0 reads do not use it up,
  // and the word stays until the clear_input for port 2 below.
  EXPECT_EQ(debug_pad2_buttons(), 0x123);
  EXPECT_EQ(debug_pad2_buttons(), 0x123);

  // set_input reads hexadecimal text: a bare decimal number arrives as its hexadecimal form.
  dispatch(R"({"cmd":"set_input","buttons":"fffe","lt":300})");
  EXPECT_EQ(debug_pad1_buttons(), 0xFFFE);
  // Both start at 1, a value neither check expects, so a trigger that was not written would be
  // noticed. The lt of 300 is limited to 255, and rt, which was not given, reads 0.
  uint8_t lt = 1, rt = 1;
  ASSERT_TRUE(debug_pad_triggers(&lt, &rt));
  EXPECT_EQ(lt, 255);
  EXPECT_EQ(rt, 0);
  dispatch(R"({"cmd":"set_input","buttons":65534,"rt":5})");
  // 65534 is 0xFFFE. Taken as hexadecimal digits it would be 0x65534, which does not fit a 16-bit
  // pad word.
  EXPECT_EQ(debug_pad1_buttons(), 0xFFFE);
  // The host layer is separate from the port overrides, and sticks alone are enough for it: the
  // bare set_input in the table was refused for missing buttons, this one is not.
  EXPECT_EQ(dispatch(R"({"cmd":"set_input","layer":"host","lx":-4,"ry":999})"), "{\"id\":0,\"ok\":true}\n");
  int host_buttons = 0;
  uint8_t host_sticks[4];
  ASSERT_TRUE(debug_host_input(&host_buttons, host_sticks, nullptr, nullptr));
  // No buttons were given, so the host layer reports -1 for them, and an override of the sticks
  // does not disturb the buttons.
  EXPECT_EQ(host_buttons, -1);
  // Index 0 is lx and index 3 is ry. A negative stick value counts as not given and becomes the
  // centre 0x80, whereas 999 is limited to 255.
  EXPECT_EQ(host_sticks[0], 0x80);
  EXPECT_EQ(host_sticks[3], 255);

  // clear_input: port 2 alone, port 1 alone (the trigger override stays), then both.
  dispatch(R"({"cmd":"clear_input","port":2})");
  EXPECT_EQ(debug_pad2_buttons(), -1);
  EXPECT_EQ(debug_pad1_buttons(), 0xFFFE);
  // Puts a held word back on port 2, so that clearing port 1 next has something on the other port
  // that it must leave alone.
  dispatch(R"({"cmd":"press","port":2,"buttons":1,"frames":0})");
  dispatch(R"({"cmd":"clear_input","port":1})");
  EXPECT_EQ(debug_pad1_buttons(), -1);
  // Clearing port 1 also ends the host layer set earlier. The null pointers ask whether an
  // override exists without fetching its values.
  EXPECT_FALSE(debug_host_input(nullptr, nullptr, nullptr, nullptr));
  EXPECT_TRUE(debug_pad_triggers(nullptr, nullptr));
  EXPECT_EQ(debug_pad2_buttons(), 1);
  dispatch(R"({"cmd":"clear_input"})");
  // Without a port the command clears port 2 as well, which the clear for port 1 had left at 1.
  EXPECT_EQ(debug_pad2_buttons(), -1);
}

TEST_F(DeviceCommands, InputRoutePlaysItsStepsAndEnds) {
  // The order of the rows matters: start is refused while the route is empty, the two good appends
  // then build it, and append is refused once it is running. 65536 is the first value past a
  // 16-bit word, and leaving buttons out gives the same error. The last row shows that a start
  // consumes nothing, with 3 frames still remaining at step 0.
  const Case before[] = {
      {R"({"cmd":"input_route_start"})", "{\"id\":0,\"ok\":false,\"error\":\"input route is empty\"}\n"},
      {R"({"cmd":"input_route_append","frames":0,"buttons":1})",
       "{\"id\":0,\"ok\":false,\"error\":\"frames must be positive\"}\n"},
      {R"({"cmd":"input_route_append","frames":1,"buttons":65536})",
       "{\"id\":0,\"ok\":false,\"error\":\"buttons must be a 16-bit pad word\"}\n"},
      {R"({"cmd":"input_route_append","frames":1})",
       "{\"id\":0,\"ok\":false,\"error\":\"buttons must be a 16-bit pad word\"}\n"},
      {R"({"cmd":"input_route_append","frames":3,"buttons":"0xFFF0"})", "{\"id\":0,\"ok\":true,\"steps\":1}\n"},
      {R"({"cmd":"input_route_append","frames":1,"buttons":"0xFF0F"})", "{\"id\":0,\"ok\":true,\"steps\":2}\n"},
      // A start frame in the past starts at once and reports the current host frame.
      {R"({"cmd":"input_route_start","at_frame":-5})", "{\"id\":0,\"ok\":true,\"steps\":2,\"start_frame\":0}\n"},
      {R"({"cmd":"input_route_append","frames":1,"buttons":1})",
       "{\"id\":0,\"ok\":false,\"error\":\"input route is active\"}\n"},
      {R"({"cmd":"input_route_status"})", "{\"id\":0,\"ok\":true,\"active\":true,\"steps\":2,\"index\":0,\"remaining\":3}\n"},
  };
  expect_table(before);
  // Three reads of the first step, one of the second, then -1 as the route hands the port back.
  // The frames of a step are counted in button reads here, since no host frame passes between
  // these calls.
  const int want[] = {0xFFF0, 0xFFF0, 0xFFF0, 0xFF0F, -1};
  for (int w : want) EXPECT_EQ(debug_pad1_buttons(), w);
  // The finished route keeps its steps, with the index one past the last. That is why the next
  // start can play it again without new appends.
  EXPECT_EQ(dispatch(R"({"cmd":"input_route_status"})"),
            "{\"id\":0,\"ok\":true,\"active\":false,\"steps\":2,\"index\":2,\"remaining\":0}\n");

  // A start frame ahead waits for it.
  EXPECT_EQ(dispatch(R"({"cmd":"input_route_start","at_frame":1000000})"),
            "{\"id\":0,\"ok\":true,\"steps\":2,\"start_frame\":1000000}\n");
  // The route has been accepted but its start frame is far off, so the port still has no override
  // and this read takes nothing from the route.
  EXPECT_EQ(debug_pad1_buttons(), -1);
  dispatch(R"({"cmd":"input_route_stop"})");
  dispatch(R"({"cmd":"input_route_clear"})");
  // Fills the table directly instead of sending thousands of requests. Setting the count to one
  // below the maximum leaves a single free slot: the next append takes it and reports 4096 steps,
  // and the one after that is refused.
  for (uint32_t i = 0; i < kInputRouteMax; ++i) g_debug_input.route[i] = InputRouteStep{1, 0};
  g_debug_input.route_steps = kInputRouteMax - 1;
  EXPECT_EQ(dispatch(R"({"cmd":"input_route_append","frames":2,"buttons":2})"), "{\"id\":0,\"ok\":true,\"steps\":4096}\n");
  EXPECT_EQ(dispatch(R"({"cmd":"input_route_append","frames":2,"buttons":2})"),
            "{\"id\":0,\"ok\":false,\"error\":\"input route is full\"}\n");
  // Returns the count to 0, so the hand-filled steps are not left to be played.
  dispatch(R"({"cmd":"input_route_clear"})");
  EXPECT_EQ(dispatch(R"({"cmd":"input_route_status"})"),
            "{\"id\":0,\"ok\":true,\"active\":false,\"steps\":0,\"index\":0,\"remaining\":0}\n");
}

// ---- host control and state -----------------------------------------------------------------------

TEST_F(DeviceCommands, HostCommandsReportTheHostState) {
  // Each of these requests is refused or finds its feature idle, yet still answers in full:
  // runtime_menu lists its state even for an unknown op, and debug_key says why in "state" for key
  // 5 but leaves that text empty for key 50.
  const Case cases[] = {
      {R"({"cmd":"debug_key","key":5})",
       "{\"id\":0,\"ok\":false,\"state\":\"unavailable (debug tools not built)\"}\n"},
      {R"({"cmd":"debug_key","key":50})", "{\"id\":0,\"ok\":false,\"state\":\"\"}\n"},
      {R"({"cmd":"host_key","name":"NoSuchKey"})", "{\"id\":0,\"ok\":false}\n"},
      {R"({"cmd":"host_button"})", "{\"id\":0,\"ok\":false}\n"},
      {R"({"cmd":"runtime_menu","op":"bogus"})",
       "{\"id\":0,\"ok\":false,\"open\":false,\"selected\":0,\"mounted\":0,\"tray_events\":0,\"last_result\":0}\n"},
      {R"({"cmd":"rewind_status"})",
       "{\"id\":0,\"ok\":true,\"enabled\":false,\"open\":false,\"title_blocked\":false,\"snaps\":0}\n"},
  };
  // Must come before the table, because the runtime_menu row expects "tray_events":0 and
  // "last_result":0, and the log belongs to the process rather than to this test.
  disc_tray_log_clear();
  expect_table(cases);
  // The provider and mount values depend on the host, so the checks below cover the keys and not
  // the whole text.
  const std::string menu = dispatch(R"({"cmd":"menu_host"})");
  EXPECT_TRUE(has(menu, "{\"id\":0,\"ok\":true,\"provider\":")) << menu;
  EXPECT_TRUE(has(menu, "\"disc_mounted\":")) << menu;
  EXPECT_TRUE(has(dispatch(R"({"cmd":"savestate_status"})"), "\"generation\":"));
  EXPECT_TRUE(has(dispatch(R"({"cmd":"snapshot_status"})"), "\"callback_active\":false,\"host_call_depth\":0,"));
}

// Host keys, buttons and the mouse go into SDL's real event queue.
TEST_F(DeviceCommands, HostEventsReachTheSdlQueue) {
  ASSERT_TRUE(SDL_Init(SDL_INIT_EVENTS)) << SDL_GetError();
  SDL_Event e;
  // Empties the queue of whatever SDL posted while starting up. Without this the first drain would
  // return those events along with the ones from the command.
  while (SDL_PollEvent(&e)) {
  }
  // Takes everything queued since the last call and returns the event types in order. Emptying the
  // queue between commands is what allows an exact comparison of the sequence for each one.
  auto drain = [] {
    std::vector<uint32_t> types;
    SDL_Event ev;
    while (SDL_PollEvent(&ev)) types.push_back(ev.type);
    return types;
  };
  EXPECT_EQ(dispatch(R"({"cmd":"host_key","name":"Space"})"), "{\"id\":0,\"ok\":true}\n");
  // Without "down" a key request is a full tap, press then release. With "down" given, as in the
  // next request, just that half is queued.
  EXPECT_EQ(drain(), (std::vector<uint32_t>{SDL_EVENT_KEY_DOWN, SDL_EVENT_KEY_UP}));
  EXPECT_EQ(dispatch(R"({"cmd":"host_key","name":"Space","down":0})"), "{\"id\":0,\"ok\":true}\n");
  EXPECT_EQ(drain(), (std::vector<uint32_t>{SDL_EVENT_KEY_UP}));
  EXPECT_EQ(dispatch(R"({"cmd":"host_key","name":"NoSuchKey"})"), "{\"id\":0,\"ok\":false}\n");
  // A refused request must leave no half of a tap behind in the queue.
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(dispatch(R"({"cmd":"host_button","name":"a","down":1})"), "{\"id\":0,\"ok\":true}\n");
  EXPECT_EQ(drain(), (std::vector<uint32_t>{SDL_EVENT_GAMEPAD_BUTTON_DOWN}));
  EXPECT_EQ(dispatch(R"({"cmd":"host_mouse","x":10,"y":20})"), "{\"id\":0,\"ok\":true}\n");
  // The pointer is moved before the click, so the button events follow the motion to the new
  // position. Given a wheel value instead, the request below queues a motion and a wheel event
  // with no click.
  EXPECT_EQ(drain(), (std::vector<uint32_t>{SDL_EVENT_MOUSE_MOTION, SDL_EVENT_MOUSE_BUTTON_DOWN, SDL_EVENT_MOUSE_BUTTON_UP}));
  EXPECT_EQ(dispatch(R"({"cmd":"host_mouse","wheel":-1})"), "{\"id\":0,\"ok\":true}\n");
  EXPECT_EQ(drain(), (std::vector<uint32_t>{SDL_EVENT_MOUSE_MOTION, SDL_EVENT_MOUSE_WHEEL}));
  // Shuts the queue down again so that later tests in this process do not start with SDL's event
  // system running.
  SDL_Quit();
}

// ---- BIOS event table, sound, serial port -----------------------------------------------------------

TEST_F(DeviceCommands, EventTableIsClampedToThirtyTwoEntriesAndToRam) {
  // The guest keeps the address of its event table in the word at 0x120 and the size in bytes at
  // 0x124. An entry is 28 bytes, and its handler is the word at offset 16.
  const uint32_t base = 0x1000;
  host_write32(0x80000120u, 0x80000000u | base);
  host_write32(0x80001000u + 28 + 16, 0x80123456u);  // handler of entry 1
  // The entry count is the number of whole entries that fit the size, the limit of 32 and the rest
  // of RAM. 27 bytes hold none and 28 hold one; 2000 / 28 is 71, cut to 32; a table starting 40
  // bytes before the end of RAM has room for one, whatever its size word says.
  const struct {
    uint32_t base, bytes, entries;
  } cases[] = {{base, 27, 0}, {base, 28, 1}, {base, 2000, 32}, {g_mem.ram_mask + 1 - 40, 2000, 1}};
  for (const auto& c : cases) {
    host_write32(0x80000120u, 0x80000000u | c.base);
    host_write32(0x80000124u, c.bytes);
    const std::string got = dispatch(R"({"cmd":"evcb_snapshot"})");
    EXPECT_TRUE(has(got, "\"entry_count\":" + std::to_string(c.entries) + ",")) << c.bytes << " " << got;
    // Counts the listed entries as well, so the header number and the array cannot disagree.
    EXPECT_EQ(count_of(got, "{\"i\":"), c.entries) << got;
    if (c.entries == 0) {
      EXPECT_TRUE(has(got, "\"entries\":[\n]}")) << got;
    }
  }
  // The loop left the pointer near the end of RAM. Moving it back brings entry 1 into view again;
  // the size word is still 2000, which covers it.
  host_write32(0x80000120u, 0x80000000u | base);
  EXPECT_TRUE(has(dispatch(R"({"cmd":"evcb_snapshot"})"), "{\"i\":1,\"class\":\"0x00000000\",\"status\":\"0x00000000\","
                                                           "\"spec\":\"0x00000000\",\"mode\":\"0x00000000\","
                                                           "\"fhandler\":\"0x80123456\"}"));
  // Starts the walk ring before it is queried, so that the totals of 0 below describe a ring in a
  // known state. A count of 0 is accepted there and shows no snapshots.
  evcb_ring_start();
  EXPECT_EQ(dispatch(R"({"cmd":"evcb_walk_dump","count":0})"),
            "{\"id\":0,\"ok\":true,\"total\":0,\"entry_count\":0,\"exit_count\":0,\"shown\":0,\"snapshots\":[\n]}\n");
  EXPECT_EQ(dispatch(R"({"cmd":"evcb_walk_stats"})"),
            "{\"id\":0,\"ok\":true,\"total\":0,\"entry_count\":0,\"exit_count\":0,\"unwound_count\":0,"
            "\"pending_active\":0,\"ring_cap\":4096,\"max_entries\":32}\n");
}

TEST_F(DeviceCommands, SoundCommandsClampAndNameTheirErrorsBothWays) {
  // A failed sound command carries the same text under both "err" and "error", and the rows
  // compare the two together. A missing path is reported even though tap 9 was also given. The
  // reset row has to precede the spu_events row, which expects an empty ring.
  const Case cases[] = {
      {R"({"cmd":"audio_wav","tap":9})", "{\"id\":0,\"ok\":false,\"err\":\"missing path\",\"error\":\"missing path\"}\n"},
      {R"({"cmd":"audio_wav","path":"../x.wav"})",
       "{\"id\":0,\"ok\":false,\"err\":\"path must be a plain file name in the debug output folder\","
       "\"error\":\"path must be a plain file name in the debug output folder\"}\n"},
      {R"({"cmd":"audio_wav","path":"tap.wav"})",
       "{\"id\":0,\"ok\":false,\"err\":\"dump failed (bad tap/path or empty ring)\","
       "\"error\":\"dump failed (bad tap/path or empty ring)\"}\n"},
      {R"({"cmd":"spu_events_reset"})", "{\"id\":0,\"ok\":true}\n"},
      {R"({"cmd":"spu_events"})", "{\"id\":0,\"ok\":true,\"total\":0,\"count\":0,\"events\":[]}\n"},
  };
  expect_table(cases);
  // Logs more records than the reply can hold: of 9000, 8192 are shown, so 808 are left out. The
  // requested count of 100000 is limited in the same way.
  for (int i = 0; i < 9000; ++i) audio_event_log(kAudioEvReg, uint32_t(i), 0);
  const std::string events = dispatch(R"({"cmd":"audio_events","count":100000})");
  EXPECT_TRUE(has(events, ",\"count\":8192,")) << events.substr(0, 100);
  EXPECT_EQ(count_of(events, "\"kind\":\"REG\""), 8192u);
  // The argument is a mask with one bit per voice, so 1 keys on voice 0, which the record shows as
  // "v":0.
  spu_key_on(1);
  EXPECT_TRUE(has(dispatch(R"({"cmd":"spu_events"})"), "\"kind\":\"KEYON\",\"v\":0,"));
  const std::string voices = dispatch(R"({"cmd":"spu_voices"})");
  EXPECT_EQ(count_of(voices, "{\"v\":"), 24u);
  EXPECT_TRUE(has(dispatch(R"({"cmd":"audio_stats"})"), "\"taps\":[{\"name\":\"spu_out\","));
  EXPECT_TRUE(has(dispatch(R"({"cmd":"spu_status"})"), "\"ctrl\":\"0x"));
  // The failed dump of tap.wav must not leave an empty file in the output folder.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("tap.wav")));
}

TEST_F(DeviceCommands, CardAndPortCommands) {
  // Sets up slot 0 by hand: a zeroed image with the letters MC at the front and one marked byte
  // near the end, which the dump below should meet first.
  MemoryCardSlot& card = g_card_slots[0];
  card.present = 1;
  std::memset(card.image, 0, kCardSize);
  card.image[0] = 'M';
  card.image[1] = 'C';
  card.image[kCardSize - 72] = 0xAB;
  // 131000 is kCardSize - 72, so a request for 4096 bytes is cut to the 72 that remain, and the
  // hex starts with the marked byte, ab. Searching backwards from position 0 and expecting 0 tests
  // that the reply begins with this text.
  const std::string tail = dispatch(R"({"cmd":"card_buffer_dump","offset":131000,"len":4096})");
  EXPECT_EQ(tail.rfind("{\"id\":0,\"ok\":true,\"slot\":0,\"offset\":131000,\"len\":72,\"hex\":\"ab00", 0), 0u) << tail;
  EXPECT_TRUE(has(dispatch(R"({"cmd":"mc_status"})"), "\"slot0\":{\"present\":true,\"dirty\":false,\"path\":\"\","
                                                       "\"magic\":\"MC\",\"magic_hex\":\"4d43\","));
  card.image[0] = card.image[1] = 0;
  EXPECT_TRUE(has(dispatch(R"({"cmd":"mc_status"})"), "\"magic\":\"??\",\"magic_hex\":\"0000\""));
  // The slots are global, so the card is taken out again before the rest of the process uses them.
  card.present = 0;

  // A window request needs the key it is centred on: sio_irq_window refuses "seq" because it wants
  // "byte_seq". In the last row the count is limited to 65536, and giving addr_lo alone is enough
  // to switch the filter on.
  const Case cases[] = {
      {R"({"cmd":"sio_trace_window"})", "{\"id\":0,\"ok\":false,\"error\":\"missing seq\"}\n"},
      {R"({"cmd":"sio_irq_window","seq":4})", "{\"id\":0,\"ok\":false,\"error\":\"missing byte_seq\"}\n"},
      {R"({"cmd":"sio_ctrl_reg_window"})", "{\"id\":0,\"ok\":false,\"error\":\"missing byte_seq\"}\n"},
      {R"({"cmd":"sio_pc_window","byte_seq":3})",
       "{\"id\":0,\"ok\":true,\"total\":0,\"available\":0,\"byte_seq\":3,\"entries\":[],\"emitted\":0}\n"},
      {R"({"cmd":"card_handoff"})", "{\"id\":0,\"ok\":true,\"armed\":0,\"total\":0,\"count\":0,\"entries\":[]}\n"},
      {R"({"cmd":"card_trace_dump","count":99999,"addr_lo":"0x10"})",
       "{\"id\":0,\"ok\":true,\"total\":0,\"count\":65536,\"filtered\":1,\"entries\":[]}\n"},
  };
  expect_table(cases);
  EXPECT_TRUE(has(dispatch(R"({"cmd":"pace_state"})"), "\"sio_model\":\""));
  const std::string pads = dispatch(R"({"cmd":"pad_status"})");
  EXPECT_TRUE(has(pads, "\"slot1\":{\"buttons\":\"0x")) << pads;
  // These are the values of a port with no override, which SetUp's input reset provides.
  EXPECT_TRUE(has(pads, "\"override\":-1,\"override_frames\":0,\"override_pad_type\":-1,")) << pads;
}

// ---- DMA, interrupts, pacing, drive ----------------------------------------------------------------

TEST_F(DeviceCommands, ClockAndDriveCommands) {
  // The clear rows come before anything that expects an empty trace, both here and after the
  // table. The disc_select row relies on this process having no roster: the tests that register
  // one do it in a forked child, so it does not reach here.
  const Case cases[] = {
      {R"({"cmd":"overlay_native_event_granularity","mode":"fast"})",
       "{\"id\":0,\"ok\":true,\"event_granularity\":\"normal\"}\n"},
      {R"({"cmd":"overlay_native_event_granularity"})",
       "{\"id\":0,\"ok\":false,\"error\":\"missing mode (conservative|normal)\"}\n"},
      {R"({"cmd":"dma_trace_clear"})", "{\"id\":0,\"ok\":true}\n"},
      {R"({"cmd":"dma_trace_dump","count":0})", "{\"id\":0,\"ok\":true,\"total\":0,\"oldest\":0,\"entries\":[],\"emitted\":0}\n"},
      {R"({"cmd":"cdrom_trace_clear"})", "{\"id\":0,\"ok\":true}\n"},
      {R"({"cmd":"cdrom_sector_history_clear"})", "{\"id\":0,\"ok\":true}\n"},
      {R"({"cmd":"disc_select"})", "{\"id\":0,\"ok\":false,\"error\":\"no multi-disc roster registered\"}\n"},
  };
  expect_table(cases);
  // Idle skip: undecided until a safe point reads the environment, then as the command says.
  EXPECT_TRUE(has(dispatch(R"({"cmd":"idle_skip","enable":0})"), "\"enabled\":0,"));
  EXPECT_TRUE(has(dispatch(R"({"cmd":"idle_skip","enable":7})"), "\"enabled\":0,"));
  // Switches off one horizon alone and checks that the other switches in the same reply stay at 1.
  const std::string v = dispatch(R"({"cmd":"vsync_query_hle","horizon":0})");
  EXPECT_TRUE(has(v, "\"enabled\":1,\"horizon_enabled\":0,\"extra_horizon_enabled\":1,")) << v;
  // Turns the horizon back on, since the setting would otherwise remain off after this test.
  dispatch(R"({"cmd":"vsync_query_hle","horizon":1})");
  // The drive's trace is written by register accesses: a count of 0 shows one record.
  for (int i = 0; i < 3; ++i) cdrom_write_register(0x1F801800u, 0, 1);
  const std::string trace = dispatch(R"({"cmd":"cdrom_trace_dump","count":0})");
  EXPECT_EQ(count_of(trace, "{\"seq\":"), 1u) << trace;
  EXPECT_TRUE(has(trace, "\"kind\":\"write\"")) << trace;
  EXPECT_TRUE(has(trace, "\"emitted\":1}")) << trace;
  EXPECT_TRUE(has(dispatch(R"({"cmd":"cdrom_timing","reset":1})"), "\"records\":0,"));
  EXPECT_TRUE(has(dispatch(R"({"cmd":"cdrom_state"})"), "\"pending\":{\"cmd\":"));
  // The history was emptied by the table above, so the filter, given as hexadecimal text, has
  // nothing to match and the reply is fixed.
  EXPECT_EQ(dispatch(R"({"cmd":"cdrom_sector_history","lba":"1a"})"),
            "{\"id\":0,\"ok\":true,\"total\":0,\"oldest\":0,\"entries\":[],\"emitted\":0}\n");
  const std::string imask = dispatch(R"({"cmd":"imask_trace","only_b7c":1})");
  // The filter is tested by what must be absent: no listed record may have b7c 0. That holds for
  // an empty list as well, so the check does not depend on how many interrupts were recorded.
  EXPECT_EQ(count_of(imask, "\"b7c\":0"), 0u) << imask;
  EXPECT_EQ(count_of(dispatch(R"({"cmd":"timers_state"})"), "{\"ch\":"), 3u);
  EXPECT_TRUE(has(dispatch(R"({"cmd":"vblank_rate"})"), "\"video_standard\":\"NTSC\",\"vblank_cycles\":566121,"));
  EXPECT_TRUE(has(dispatch(R"({"cmd":"cycles_to_next_event"})"), "\"sio\":"));
  EXPECT_TRUE(has(dispatch(R"({"cmd":"mdec_state"})"), "\"trace_total\":0}"));
  EXPECT_TRUE(has(dispatch(R"({"cmd":"cd_read_log","tail":-1})"), "\"entries\":["));
}

// ---- overlays and background services ----------------------------------------------------------------

TEST_F(DeviceCommands, OverlaySwitchesAndDumps) {
  // Addresses are hexadecimal text and lose their segment bits: 80100000 and 00100000 both become
  // 0x00100000, so the second request adds no duplicate and the count stays 1. An n of 0 is raised
  // to 1. The rows also separate two treatments of a count of 0: resident_events refuses it, while
  // host_launch_timings accepts it and lists nothing.
  const Case cases[] = {
      {R"({"cmd":"overlay_native_block","clear":1,"addr":"80100000"})",
       "{\"id\":0,\"ok\":true,\"count\":1,\"hits\":0,\"blocked\":[\"0x00100000\"]}\n"},
      {R"({"cmd":"overlay_native_block","addr":"00100000"})",
       "{\"id\":0,\"ok\":true,\"count\":1,\"hits\":0,\"blocked\":[\"0x00100000\"]}\n"},
      {R"({"cmd":"overlay_native_block","clear":1})", "{\"id\":0,\"ok\":true,\"count\":0,\"hits\":0,\"blocked\":[]}\n"},
      {R"({"cmd":"overlay_irq_ratelimit","n":0})", "{\"id\":0,\"ok\":true,\"irq_suppress\":1,\"ratelimit\":1}\n"},
      {R"({"cmd":"overlay_irq_suppress_off"})", "{\"id\":0,\"ok\":true,\"irq_suppress\":0,\"was_suppressed\":0}\n"},
      {R"({"cmd":"overlay_cps_probe","addr":"80012340"})",
       "{\"id\":0,\"ok\":true,\"probe_pc\":\"0x00012340\",\"count\":0,\"chosen_addr\":\"0x00000000\",\"ci\":-2,"
       "\"chosen_nranges\":-1,\"cands_in_range\":0,\"crc_matched\":-1,\"outcome\":-1}\n"},
      {R"({"cmd":"overlay_dump","dir":"../out"})",
       "{\"id\":0,\"ok\":false,\"error\":\"path must be a plain file name in the debug output folder\"}\n"},
      {R"({"cmd":"overlay_fp_dump","path":"/tmp/fp.json"})",
       "{\"id\":0,\"ok\":false,\"error\":\"path must be a plain file name in the debug output folder\"}\n"},
      {R"({"cmd":"overlay_fp_dump"})", "{\"id\":0,\"ok\":true,\"file\":\"overlay_fp.json\",\"entries\":0}\n"},
      {R"({"cmd":"netplay_status"})",
       "{\"id\":0,\"ok\":true,\"active\":0,\"host\":0,\"rollback\":0,\"architecture\":\"off\",\"max_players\":0,"
       "\"players\":0,\"tick\":0,\"resolved_through\":0,\"stall\":\"inactive\",\"remote_lead\":0,\"desync\":0,\"desync_tick\":0,"
       "\"local_hash\":\"0x00000000\",\"remote_hash\":\"0x00000000\"}\n"},
      {R"({"cmd":"resident_events","count":0})", "{\"id\":0,\"ok\":false,\"error\":\"count must be positive\"}\n"},
      {R"({"cmd":"resident_events","frame_lo":-5})", "{\"id\":0,\"ok\":true,\"total\":0,\"capacity\":8192,\"entries\":[]}\n"},
      {R"({"cmd":"resident_status"})", "{\"id\":0,\"ok\":true,\"packs\":[]}\n"},
      {R"({"cmd":"host_launch_timings","count":0})",
       "{\"id\":0,\"ok\":true,\"clock\":\"steady_us\",\"nested_durations_overlap\":true,\"capacity\":256,\"total\":0,"
       "\"overwritten\":0,\"entries\":[]}\n"},
  };
  expect_table(cases);
  // The request gave no path, so the default name is used, and the file has to land in this test's
  // folder.
  EXPECT_TRUE(std::filesystem::exists(dir_.file("overlay_fp.json")));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/../out"));

  // All pages clean: no region and no file; pages 152..159 dirty: one 32,768-byte file.
  std::vector<uint32_t> bitmap(ram_dirty_bitmap_words(), 0);
  // Replaces the dirty map as a whole, because writes made while the machine was set up could have
  // marked pages and would show up as extra regions.
  ram_dirty_bitmap_restore(bitmap.data(), uint32_t(bitmap.size()));
  EXPECT_EQ(dispatch(R"({"cmd":"overlay_dump"})"), "{\"id\":0,\"ok\":true,\"regions\":[]}\n");
  // With nothing to dump, not even the folder is created.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("overlays")));
  // One bit stands for one 4096-byte page. Page 152 is bit 24 of word 4, so the eight pages fill
  // bits 24 to 31 of that word. They start at 152 * 4096 = 0x98000 and cover 8 * 4096 = 32768
  // bytes.
  bitmap[152 / 32] = 0xFFu << (152 % 32);
  ram_dirty_bitmap_restore(bitmap.data(), uint32_t(bitmap.size()));
  const std::string dump = dispatch(R"({"cmd":"overlay_dump","dir":"ov"})");
  EXPECT_TRUE(has(dump, "{\"addr\":\"0x00098000\",\"size\":32768,\"crc32\":\"0x")) << dump;
  // Neighbouring dirty pages are joined into one region; eight separate regions would mean that
  // the joining failed.
  EXPECT_EQ(count_of(dump, "\"addr\""), 1u);
  size_t files = 0;
  // Checks the files on disk and not just the reply: a single file, as long as the region
  // reported.
  for (const auto& e : std::filesystem::directory_iterator(dir_.file("ov"))) {
    ++files;
    EXPECT_EQ(std::filesystem::file_size(e.path()), 32768u);
  }
  EXPECT_EQ(files, 1u);
  EXPECT_TRUE(has(dispatch(R"({"cmd":"autocompile_run"})"), "\"started\":0,"));
  EXPECT_TRUE(has(dispatch(R"({"cmd":"autocompile_status"})"), "\"autocapture\":{\"wedged\":0,"));
  EXPECT_TRUE(has(dispatch(R"({"cmd":"game_options"})"), "{\"id\":0,\"ok\":true,\"go\":{\"count\":"));
}

// Odd and hostile values for every key these families read, on a powered machine with RAM and a
// CPU context: each request gets one reply and nothing is written outside the output folder.
TEST_F(DeviceCommands, HostileValuesOnAPoweredMachine) {
  const char* const names[] = {
      "press", "set_input", "clear_input", "input_route_append", "input_route_start", "turbo", "runtime_menu",
      "debug_key", "cdrom_trace_dump", "cdrom_command_history", "cdrom_sector_history", "cdrom_timing_dump",
      "cdrom_bursts", "cdrom_sector_dump", "cd_read_log", "dma_cdrom_history", "load_transitions", "dma_trace_dump",
      "dma_hold_ring", "mdec_trace", "imask_trace", "irqctx_ring", "evcb_walk_dump", "evcb_snapshot", "spu_events",
      "audio_events", "audio_wav", "spu_ram", "card_buffer_dump", "sio_trace_window", "sio_irq_window",
      "card_trace_dump", "overlay_native_block", "overlay_irq_ratelimit", "overlay_cps_probe", "overlay_fp_dump",
      "overlay_dump", "overlay_candidates", "resident_events", "host_launch_timings", "idle_skip", "vsync_query_hle",
      "warm_cd_route", "turbo_loads", "disc_select", "savestate"};
  const char* const keys[] = {"buttons", "frames", "port", "pad_type", "connected", "lx", "lt", "layer", "at_frame",
                              "enabled", "op", "n", "button", "key", "count", "frame_lo", "frame_hi", "lba", "tail",
                              "lba_lo", "offset", "len", "seq_lo", "seq_hi", "addr", "path", "tap", "start", "seq",
                              "before", "after", "byte_seq", "clear", "pc", "lazy", "lo", "dir", "slot", "enable"};
  // Each value is raw JSON text, so the strings bring their own quotes. The list holds the ends of
  // the signed 32-bit range, a number beyond it, path-like text, an empty string and null. Any
  // value can meet any key, so numbers also arrive where text is expected and the other way round.
  const char* const values[] = {"0",           "-1",           "2147483647", "-2147483648", "\"0xFFFFFFFF\"",
                                "\"../up\"", "\"a/b\"",    "\"\"",     "\"host\"",  "\"save\"",
                                "9999999999", "\"80100000\"", "524280",    "131000",      "null"};
  g_mem.ram[0x124] = 0xFF;  // a huge event table
  // A fixed seed makes the sequence the same on each run, so a failing request comes up again.
  uint32_t state = 12345;
  // A small linear congruential generator. It returns 0 to n - 1 from the upper half of the state,
  // because the low bits of such a generator repeat after very few steps.
  auto next = [&state](uint32_t n) {
    state = state * 1103515245u + 12345u;
    return (state >> 16) % n;
  };
  for (int i = 0; i < 3000; ++i) {
    std::string line = std::string("{\"cmd\":\"") + names[next(std::size(names))] + "\"";
    // Adds 0 to 4 keys. They are drawn independently, so a request may carry the same key twice.
    for (uint32_t k = next(5); k > 0; --k)
      line += std::string(",\"") + keys[next(std::size(keys))] + "\":" + values[next(std::size(values))];
    line += "}";
    const std::string reply = dispatch(line);
    // No request has an id, so each reply must start with id 0; whether it then says true or false
    // is left open. ASSERT stops at the first bad reply, since the state after it would make later
    // failures hard to read.
    ASSERT_EQ(reply.rfind("{\"id\":0,\"ok\":", 0), 0u) << line << " -> " << reply.substr(0, 200);
  }
  // The values "../up" and "a/b" would show up as these two paths if a command used them as given.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/../up"));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("a")));
}

// ---- the disc roster through a server over loopback ---------------------------------------------------

std::string fixture(const char* name) { return std::string(DEBUG_DISC_FIXTURE_DIR) + "/" + name; }

// A server in a child process on a machine with a roster of three fixture discs (disc 1 mounted);
// with `netplay` a match is reported to the disc-change door.
pid_t roster_server(int port, bool netplay) {
  // The parent returns at once with the child's pid and has to kill and reap it. The child does
  // not return from this function: it leaves through _exit, so it neither carries on with the test
  // list nor runs the test program's exit handlers.
  const pid_t pid = fork();
  if (pid == 0) {
    // The child shares the parent's standard output, and its messages would otherwise mix with the
    // test report.
    if (!std::freopen("/dev/null", "w", stdout)) _exit(97);
    CpuContext ctx{};
    guest_machine_reset(&ctx);
    const std::string cue = fixture("disc.cue"), iso = fixture("disc.iso");
    // Mounts the first disc before the roster is registered; the roster then names that same disc
    // as number 1, the selected one.
    cdrom_init(cue.c_str());
    // The entries point into the two local strings, which stay alive until the child exits. Discs
    // 1 and 3 are the same file, so a listing names disc.cue twice.
    const char* roster[] = {cue.c_str(), iso.c_str(), cue.c_str()};
    cdrom_set_disc_roster(roster, 3, 1);
    // Clears the log after the set-up and before the server answers, so the event numbers seen by
    // the tests start at 0 with their own requests.
    disc_tray_log_clear();
    if (netplay) disc_change_set_netplay_probe([] { return 1; });
    debug_server_start(port);
    // Requests are answered from this loop. The limit of 60 seconds ends the child by itself if
    // the test stops before it can kill it.
    for (const auto start = Clock::now(); seconds_since(start) < 60;) {
      debug_server_poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    _exit(0);
  }
  return pid;
}

TEST(DeviceCommandsServer, DiscRosterSelectAndTrayLog) {
  // The port is chosen before the fork, so parent and child both know it. No wait for the server
  // is needed, because ask keeps trying to connect for up to 20 seconds.
  const int port = corvael_test::free_loopback_port();
  const pid_t pid = roster_server(port, false);
  const std::string listed = ask(port, "{\"id\":2,\"cmd\":\"disc_select\"}\n");
  EXPECT_EQ(listed.rfind("{\"id\":2,\"ok\":true,\"count\":3,\"selected\":1,\"discs\":[\"", 0), 0u) << listed;
  EXPECT_EQ(count_of(listed, "disc.cue\""), 2u) << listed;
  EXPECT_TRUE(has(listed, "\"has_disc\":true,\"sectors\":")) << listed;
  // The discs are numbered from 1, so 4 is the first number past a roster of three. The request is
  // refused but still logged.
  EXPECT_TRUE(has(ask(port, "{\"id\":3,\"cmd\":\"disc_select\",\"n\":4}\n"), "{\"id\":3,\"ok\":false,\"count\":3,"));
  const std::string log = ask(port, "{\"cmd\":\"disc_tray_log\"}\n");
  // One event, from the refused request: the plain listing before it changes nothing and leaves no
  // record.
  EXPECT_TRUE(has(log, "\"total\":1,\"events\":[{\"seq\":0,")) << log;
  EXPECT_TRUE(has(log, "\"origin\":\"debug_select\",\"requested\":4,")) << log;
  EXPECT_TRUE(has(log, "\"result\":\"out_of_range\"")) << log;
  EXPECT_TRUE(has(ask(port, "{\"cmd\":\"disc_select\",\"n\":2}\n"), "{\"id\":0,\"ok\":true,\"count\":3,\"selected\":2,"));
  // The reply is sent while the tray still counts as open, hence no disc, although disc 2 stays
  // the selected one.
  EXPECT_EQ(ask(port, "{\"id\":5,\"cmd\":\"cd_reinsert\"}\n"), "{\"id\":5,\"ok\":true,\"has_disc\":false}\n");
  // The three events are the refused select, the select of disc 2 and the reinsert. The last
  // result is 0 again because the later two went through.
  EXPECT_TRUE(has(ask(port, "{\"cmd\":\"runtime_menu\"}\n"), "\"tray_events\":3,\"last_result\":0}"));
  // The child would otherwise poll until its time limit. The waitpid after the kill collects it,
  // so no zombie process remains.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// During a match the disc cannot be changed from a debug client: both requests are refused and
// logged with the reason.
TEST(DeviceCommandsServer, DiscChangesAreRefusedDuringNetplay) {
  const int port = corvael_test::free_loopback_port();
  const pid_t pid = roster_server(port, true);
  // A valid disc number is used here, so the match is the reason left for the refusal, and the
  // selected disc must still be 1.
  EXPECT_TRUE(has(ask(port, "{\"id\":1,\"cmd\":\"disc_select\",\"n\":2}\n"), "{\"id\":1,\"ok\":false,\"count\":3,\"selected\":1,"));
  // The disc must stay in the drive: has_disc is true here, while the same request outside a match
  // reports false.
  EXPECT_EQ(ask(port, "{\"id\":2,\"cmd\":\"cd_reinsert\"}\n"), "{\"id\":2,\"ok\":false,\"has_disc\":true}\n");
  const std::string log = ask(port, "{\"cmd\":\"disc_tray_log\"}\n");
  EXPECT_EQ(count_of(log, "\"result\":\"netplay\""), 2u) << log;
  EXPECT_TRUE(has(log, "\"origin\":\"debug_reinsert\"")) << log;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// ---- the headless demo reads a press made over loopback --------------------------------------------------

TEST(DeviceCommandsDemo, DemoGuestSeesThePressedButton) {
  corvael_test::TempDir dir;
  const int port = corvael_test::free_loopback_port();
  const std::string program = corvael_test::build_dir() + "/corvael";
  const std::string rom = corvael_test::build_dir() + "/bios/corvael-boot.bin";
  const pid_t pid = fork();
  if (pid == 0) {
    // The program runs in the temporary folder, so files it writes by relative path end up there
    // and not in the build tree.
    if (chdir(dir.path().c_str()) != 0) _exit(99);
    if (!std::freopen(dir.file("out.txt").c_str(), "w", stdout)) _exit(97);
    // The first argument names a path inside the temporary folder, while execl starts the real
    // program. A program that works out its own folder from that argument would get the temporary
    // one.
    const std::string p = std::to_string(port), argv0 = dir.file("corvael");
    execl(program.c_str(), argv0.c_str(), "--headless", "--bios", rom.c_str(), "--debug-port", p.c_str(),
          static_cast<char*>(nullptr));
    // Reached when execl fails, since a successful call does not return. The different exit codes
    // tell which step of the child's start went wrong.
    _exit(98);
  }
  // "demo: palette 1\n": the demo flips its palette on a Cross press.
  const std::string palette = "64656d6f3a2070616c6574746520310a";
  std::string tty;
  // Polls until the guest has printed its start line. A press sent earlier could be used up by pad
  // reads made before the demo is running.
  for (const auto start = Clock::now(); seconds_since(start) < 40;) {
    tty = ask(port, "{\"cmd\":\"guest_tty_dump\"}\n");
    if (has(tty, "64656d6f3a2073746172740a")) break;  // "demo: start\n"
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(has(tty, "64656d6f3a2073746172740a")) << tty.substr(0, 200);
  // The palette line must not be there yet, or finding it later would prove nothing about the
  // press.
  EXPECT_FALSE(has(tty, palette));
  // The pad word is active low: 0xFFFF is all buttons up, and 0xBFFF has bit 14 cleared, which is
  // Cross held down.
  EXPECT_EQ(ask(port, "{\"id\":1,\"cmd\":\"press\",\"buttons\":\"0xBFFF\",\"frames\":3,\"connected\":1}\n"),
            "{\"id\":1,\"ok\":true}\n");
  for (const auto start = Clock::now(); seconds_since(start) < 20 && !has(tty, palette);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    tty = ask(port, "{\"cmd\":\"guest_tty_dump\"}\n");
  }
  EXPECT_TRUE(has(tty, palette)) << tty.substr(0, 400);
  // Three reads, then the override ends by itself.
  std::string pads;
  // The guest reads the pad at its own pace, so the end of the override is polled for instead of
  // being expected at a fixed time.
  for (const auto start = Clock::now(); seconds_since(start) < 10 && !has(pads, "\"override\":-1,");) {
    pads = ask(port, "{\"cmd\":\"pad_status\"}\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(has(pads, "\"override\":-1,\"override_frames\":0,")) << pads;
  // A route of release, Cross, release, Cross flips the palette back and then again (the first
  // step makes sure the guest saw the button up, whenever it last read the pad).
  for (const char* step : {"0xFFFF", "0xBFFF", "0xFFFF", "0xBFFF"})
    ask(port, std::string("{\"cmd\":\"input_route_append\",\"frames\":3,\"buttons\":\"") + step + "\"}\n");
  EXPECT_TRUE(has(ask(port, "{\"cmd\":\"input_route_start\"}\n"), "\"steps\":4,"));
  const std::string palette0 = "64656d6f3a2070616c6574746520300a";  // "demo: palette 0\n"
  // The dump keeps earlier output, so the line from the first press still counts. A second one
  // appears when the last Cross of the route flips the palette from 0 back to 1, which shows that
  // the route played to its final step.
  auto palette1_twice = [&] { return count_of(tty, palette) >= 2; };
  for (const auto start = Clock::now(); seconds_since(start) < 20 && !palette1_twice();) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    tty = ask(port, "{\"cmd\":\"guest_tty_dump\"}\n");
  }
  EXPECT_TRUE(has(tty, palette0)) << tty.substr(0, 600);
  EXPECT_TRUE(palette1_twice()) << tty.substr(0, 600);
  // The route ends after its last step's frames.
  std::string status;
  for (const auto start = Clock::now(); seconds_since(start) < 10 && !has(status, "\"active\":false");) {
    status = ask(port, "{\"cmd\":\"input_route_status\"}\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The index equals the number of steps once the last one is used up: four steps of 3 frames, so
  // 12 pad reads in all.
  EXPECT_TRUE(has(status, "\"active\":false,\"steps\":4,\"index\":4,\"remaining\":0}")) << status;
  // A headless run has no SDL event queue: a host key cannot be queued.
  EXPECT_EQ(ask(port, "{\"id\":2,\"cmd\":\"host_key\",\"name\":\"Space\"}\n"), "{\"id\":2,\"ok\":false}\n");
  EXPECT_EQ(ask(port, "{\"id\":3,\"cmd\":\"quit\"}\n"), "{\"id\":3,\"ok\":true}\n");
  // Waits for the program to end after the quit request, before the temporary folder goes out of
  // scope.
  waitpid(pid, nullptr, 0);
}

// In a window the pads are read again after the pacing wait (low-latency input, on by default); a
// press made over loopback still holds the port until the guest has read it.
TEST(DeviceCommandsDemo, WindowedGuestSeesThePressThroughTheSecondPadRead) {
  corvael_test::TempDir dir;
  const int port = corvael_test::free_loopback_port();
  const std::string program = corvael_test::build_dir() + "/corvael";
  const std::string rom = corvael_test::build_dir() + "/bios/corvael-boot.bin";
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(99);
    if (!std::freopen(dir.file("out.txt").c_str(), "w", stdout)) _exit(97);
    // The variables are set in the child after the fork, so the test process keeps its own
    // environment. SDL's offscreen and dummy drivers give the program a window and a sound device
    // on a machine that has neither.
    setenv("SDL_VIDEO_DRIVER", "offscreen", 1);
    setenv("SDL_AUDIO_DRIVER", "dummy", 1);
    setenv("PSX_VSYNC", "0", 1);
    // Removes a value inherited from the caller's environment, so that the default setting is the
    // one tested.
    unsetenv("PSX_LOW_LATENCY_INPUT");
    const std::string p = std::to_string(port), argv0 = dir.file("corvael");
    execl(program.c_str(), argv0.c_str(), "--no-launcher", "--bios", rom.c_str(), "--debug-port", p.c_str(),
          static_cast<char*>(nullptr));
    _exit(98);
  }
  const std::string palette = "64656d6f3a2070616c6574746520310a";  // "demo: palette 1\n"
  std::string tty;
  for (const auto start = Clock::now(); seconds_since(start) < 40;) {
    tty = ask(port, "{\"cmd\":\"guest_tty_dump\"}\n");
    if (has(tty, "64656d6f3a2073746172740a")) break;  // "demo: start\n"
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(has(tty, "64656d6f3a2073746172740a")) << tty.substr(0, 200);
  // The request leaves "connected" out, so the connection state stays automatic, unlike in the
  // headless test.
  EXPECT_EQ(ask(port, "{\"id\":1,\"cmd\":\"press\",\"buttons\":\"0xBFFF\",\"frames\":3}\n"), "{\"id\":1,\"ok\":true}\n");
  for (const auto start = Clock::now(); seconds_since(start) < 20 && !has(tty, palette);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    tty = ask(port, "{\"cmd\":\"guest_tty_dump\"}\n");
  }
  // The press asks for 3 frames. If the second pad read of a frame replaced the override with the
  // real, idle pad, the guest would not see Cross and this line would be missing.
  EXPECT_TRUE(has(tty, palette)) << tty.substr(0, 400);
  EXPECT_EQ(ask(port, "{\"id\":2,\"cmd\":\"quit\"}\n"), "{\"id\":2,\"ok\":true}\n");
  waitpid(pid, nullptr, 0);
}

// ---- every command of these families answers one well-formed JSON object ------------------------------

// A strict reader of one JSON value (no duplicates check): true when text is exactly one object.
class JsonCheck {
 public:
  // Keeps a reference and copies nothing, so the text has to outlive the checker.
  explicit JsonCheck(const std::string& t) : t_(t) {}
  // Reads one value from the start, then allows nothing but white space, such as the newline that
  // ends a reply. Since the first character itself must be the brace, text with white space in
  // front is turned down, and so are two objects in a row.
  bool object_only() {
    ws();
    if (!value(0) || t_[0] != '{') return false;
    ws();
    return i_ == t_.size();
  }

 private:
  void ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\r' || t_[i_] == '\t')) ++i_;
  }
  // Matches a whole word at the current position and moves past it. When less text is left than
  // the word needs, the comparison fails, so there is no separate length check.
  bool lit(const char* w) {
    const size_t n = std::strlen(w);
    if (t_.compare(i_, n, w) != 0) return false;
    i_ += n;
    return true;
  }
  // May be called at the very end of the text: indexing a const string at its size yields a null
  // character, which is not a quote, so the answer is false.
  bool str() {
    if (t_[i_] != '"') return false;
    for (++i_; i_ < t_.size(); ++i_) {
      const unsigned char c = static_cast<unsigned char>(t_[i_]);
      // JSON does not allow raw control characters inside strings. This catches a reply that
      // copied a newline or a guest byte without escaping it.
      if (c < 0x20) return false;
      // Skips the character after a backslash, so an escaped quote does not end the string. If the
      // backslash is the last character, the loop runs out and the string counts as unfinished.
      if (c == '\\') {
        ++i_;
        continue;
      }
      if (c == '"') {
        ++i_;
        return true;
      }
    }
    return false;
  }
  // Takes the longest run of number characters and asks that it end in a digit: 12.5 and 1e5 pass,
  // while a lone minus sign and "1." fail. Words such as nan or inf, which printf can produce for
  // a double, fail here or as a misspelt null.
  bool num() {
    const size_t at = i_;
    if (t_[i_] == '-') ++i_;
    while (i_ < t_.size() && (std::isdigit(static_cast<unsigned char>(t_[i_])) || t_[i_] == '.' || t_[i_] == 'e' ||
                              t_[i_] == 'E' || t_[i_] == '+' || t_[i_] == '-'))
      ++i_;
    return i_ > at && std::isdigit(static_cast<unsigned char>(t_[i_ - 1]));
  }
  // Chooses the reader by the first character and calls itself for nested values. The depth limit
  // of 64 keeps a deeply nested reply from exhausting the stack, and the bounds check lets the
  // readers it calls look at the current character.
  bool value(int depth) {
    if (depth > 64 || i_ >= t_.size()) return false;
    const char c = t_[i_];
    if (c == '"') return str();
    if (c == 't') return lit("true");
    if (c == 'f') return lit("false");
    if (c == 'n') return lit("null");
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++i_;
      ws();
      // An empty object or array has to be accepted here, because the loop below demands at least
      // one value.
      if (i_ < t_.size() && t_[i_] == close) return ++i_, true;
      for (;;) {
        ws();
        if (c == '{') {
          if (!str()) return false;
          ws();
          if (i_ >= t_.size() || t_[i_++] != ':') return false;
          ws();
        }
        if (!value(depth + 1)) return false;
        ws();
        if (i_ >= t_.size()) return false;
        // After a comma the loop needs another value, so a trailing comma as in [1,] fails: the
        // bracket is not the start of a value.
        if (t_[i_] == ',') {
          ++i_;
          continue;
        }
        // The closing character must belong to the one that opened this level, so [1} is turned
        // down.
        return t_[i_++] == close;
      }
    }
    return num();
  }
  const std::string& t_;
  size_t i_ = 0;
};

TEST(DeviceCommandsDemo, EveryCommandAnswersOneJsonObject) {
  corvael_test::TempDir dir;
  const int port = corvael_test::free_loopback_port();
  const std::string program = corvael_test::build_dir() + "/corvael";
  const std::string rom = corvael_test::build_dir() + "/bios/corvael-boot.bin";
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(99);
    if (!std::freopen(dir.file("out.txt").c_str(), "w", stdout)) _exit(97);
    const std::string p = std::to_string(port), argv0 = dir.file("corvael");
    execl(program.c_str(), argv0.c_str(), "--headless", "--bios", rom.c_str(), "--debug-port", p.c_str(),
          static_cast<char*>(nullptr));
    _exit(98);
  }
  // Let the demo run a little so that the rings hold records.
  for (const auto start = Clock::now(); seconds_since(start) < 30;) {
    // number_after gives 0 when the key is absent, so a failed connection or a reply without a
    // frame number simply leads to another try.
    if (number_after(ask(port, "ping\n"), "frame") > 30) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The order keeps the program in a usable state: the input overrides are cleared after use, and
  // the route is appended, started, queried, stopped and cleared in turn. The drive trace is not
  // cleared by any request here, because the checks after the loop need its records.
  const char* const requests[] = {
      R"({"cmd":"press","buttons":65535,"frames":1})", R"({"cmd":"set_input","buttons":"ffff","lt":1})",
      R"({"cmd":"clear_input"})", R"({"cmd":"input_route_append","frames":1,"buttons":65535})",
      R"({"cmd":"input_route_start"})", R"({"cmd":"input_route_status"})", R"({"cmd":"input_route_stop"})",
      R"({"cmd":"input_route_clear"})", R"({"cmd":"turbo","enabled":0})", R"({"cmd":"turbo_state"})",
      R"({"cmd":"host_key","name":"A"})", R"({"cmd":"host_button","name":"a"})", R"({"cmd":"host_mouse"})",
      R"({"cmd":"debug_key","key":110})", R"({"cmd":"menu_host"})", R"({"cmd":"runtime_menu"})",
      R"({"cmd":"savestate_status"})", R"({"cmd":"snapshot_status"})", R"({"cmd":"rewind_status"})",
      R"({"cmd":"cdrom_state"})", R"({"cmd":"cdrom_timing"})", R"({"cmd":"warm_cd_route","enable":1})",
      R"({"cmd":"cd_overwrite"})", R"({"cmd":"turbo_loads","n":1})", R"({"cmd":"turbo_audio_sink","n":0})",
      R"({"cmd":"disc_select"})", R"({"cmd":"cdrom_trace_dump","count":64})",
      R"({"cmd":"cdrom_command_history"})", R"({"cmd":"cdrom_sector_history"})", R"({"cmd":"cdrom_timing_dump"})",
      R"({"cmd":"cdrom_bursts"})", R"({"cmd":"cdrom_sector_dump"})", R"({"cmd":"cd_read_log","tail":-1})",
      R"({"cmd":"dma_cdrom_history","newest":1})", R"({"cmd":"disc_tray_log"})", R"({"cmd":"load_transitions"})",
      R"({"cmd":"dma_trace_dump","count":64})", R"({"cmd":"dma_hold_stats"})", R"({"cmd":"dma_hold_ring"})",
      R"({"cmd":"mdec_state"})", R"({"cmd":"mdec_trace"})", R"({"cmd":"fmv_state"})", R"({"cmd":"cycles_to_next_event"})",
      R"({"cmd":"vblank_rate"})", R"({"cmd":"idle_skip"})", R"({"cmd":"vsync_query_hle"})",
      R"({"cmd":"imask_trace","count":4096})", R"({"cmd":"irqctx_ring","count":64})", R"({"cmd":"evcb_walk_stats"})",
      R"({"cmd":"evcb_walk_dump"})", R"({"cmd":"evcb_snapshot"})", R"({"cmd":"spu_status"})", R"({"cmd":"spu_voices"})",
      R"({"cmd":"spu_events","count":64})", R"({"cmd":"audio_events","count":64})", R"({"cmd":"audio_stats"})",
      R"({"cmd":"sio_state"})", R"({"cmd":"pace_state"})", R"({"cmd":"sio_burst_stats"})", R"({"cmd":"sio_arm_audit"})",
      R"({"cmd":"pad_status"})", R"({"cmd":"mc_status"})", R"({"cmd":"sio_trace"})",
      R"({"cmd":"sio_trace_window","seq":5})", R"({"cmd":"sio_irq_dump","src":1})",
      R"({"cmd":"sio_irq_window","byte_seq":1})", R"({"cmd":"sio_ctrl_reg_trace"})",
      R"({"cmd":"sio_ctrl_reg_window","byte_seq":1})", R"({"cmd":"sio_ctrl_reg_clear"})", R"({"cmd":"sio_pc_trace"})",
      R"({"cmd":"chain_trace"})", R"({"cmd":"card_handoff"})", R"({"cmd":"card_txn_dump"})",
      R"({"cmd":"card_mgr_trace"})", R"({"cmd":"card_mgr_clear"})", R"({"cmd":"card_trace_dump"})",
      R"({"cmd":"overlay_native_on"})", R"({"cmd":"overlay_native_off"})", R"({"cmd":"overlay_diff_on"})",
      R"({"cmd":"overlay_diff_off"})", R"({"cmd":"overlay_irq_suppress_on"})", R"({"cmd":"overlay_cps_probe"})",
      R"({"cmd":"overlay_rescan"})", R"({"cmd":"overlay_capture_dump"})", R"({"cmd":"overlay_shadow_detail"})",
      R"({"cmd":"overlay_shadow_dump"})", R"({"cmd":"overlay_native_ring"})", R"({"cmd":"overlay_candidates"})",
      R"({"cmd":"overlay_candidates","pc":"80010000","lazy":1})", R"({"cmd":"overlay_loader_status"})",
      R"({"cmd":"overlay_dump"})", R"({"cmd":"autocompile_status"})", R"({"cmd":"autocompile_run"})",
      R"({"cmd":"game_options"})", R"({"cmd":"mod_counters"})", R"({"cmd":"host_launch_timings"})",
      R"({"cmd":"resident_status"})", R"({"cmd":"resident_events"})", R"({"cmd":"netplay_status"})",
  };
  for (const char* r : requests) {
    const std::string reply = ask(port, std::string(r) + "\n");
    // Both outcomes are fine at this point, since some requests leave out a required key. What
    // counts is the common start of the reply and, on the next line, that the whole text is one
    // valid object.
    EXPECT_EQ(reply.rfind("{\"id\":0,\"ok\":", 0), 0u) << r << " -> " << reply.substr(0, 300);
    EXPECT_TRUE(JsonCheck(reply).object_only()) << r << " -> " << reply.substr(0, 2000);
  }
  // The boot ROM asked the drive for a disc and the demo waits for VBlank: the drive's trace and
  // the interrupt-entry ring hold records.
  const std::string drive = ask(port, "{\"cmd\":\"cdrom_trace_dump\",\"count\":2}\n");
  EXPECT_EQ(drive.find("\"total\":0,"), std::string::npos) << drive.substr(0, 300);
  // More than two records are expected in the trace by now, so a count of 2 must give exactly two.
  EXPECT_EQ(count_of(drive, "{\"seq\":"), 2u) << drive.substr(0, 300);
  EXPECT_EQ(ask(port, "{\"cmd\":\"irqctx_ring\",\"count\":1}\n").find("\"total\":0,"), std::string::npos);
  EXPECT_EQ(ask(port, "{\"id\":3,\"cmd\":\"quit\"}\n"), "{\"id\":3,\"ok\":true}\n");
  waitpid(pid, nullptr, 0);
}

}  // namespace
