// Input and host commands: pad overrides and input routes, the turbo switch, synthetic SDL events
// pushed into the host's queue, the pause stack, the disc menu, save-state requests and the status
// of the host menu, save states, the snapshot point and rewind.
//
// While a netplay match runs the pad overrides and routes are refused: they would bypass the
// match's input exchange. Host events still go through the host's normal event path.
#include <cstring>

#include "clock/sched.h"
#include "debug/debug_internal.h"
#include "debug/host_timing.h"
#include "debug/input_override.h"
#include "debug/json_fields.h"
#include "debug/request.h"
#include "debug/server.h"
#include "host/hotkeys.h"
#include "host/introspection.h"
#include "modrt/mod_neighbours.h"
#include "netplay/netplay_entry.h"
#include "savestate/disc_menu.h"
#include "savestate/rewind.h"
#include "savestate/slots.h"
#include "spu_sio/pad.h"

// Holds the one record of injected input, lets commands fill it and feeds it to the pads, and also
// runs commands that drive or query the host. Press, set_input and the route commands only store
// values; debug_input_apply, called once per host frame, reads them through the accessors and
// passes them to the pad ports. Values for the host's own controller layer take a separate way out
// through debug_host_input. The record has no lock, so all of this must stay on the emulation
// thread. The remaining commands call into the host and report its state as JSON.
DebugInputOverride g_debug_input;

namespace {

constexpr char kConnectedError[] = "connected must be -1 (automatic), 0, or 1";
constexpr char kPadTypeError[] = "pad_type must be -1 (automatic), 0, 1, or 2";
constexpr char kNetplayRefused[] = "refused during netplay (input goes through the match)";

// A missing key arrives as -1 and becomes the centre, 0x80, while 300 is cut to 255.
uint8_t stick_value(int32_t v) { return v < 0 ? 0x80 : v > 255 ? 255 : uint8_t(v); }
// Unlike a stick, a trigger rests at 0, so a missing one counts as released.
uint8_t trigger_value(int32_t v) { return v < 0 ? 0 : v > 255 ? 255 : uint8_t(v); }

// The four stick keys: analog override on when any is given (not negative), missing ones centred.
void set_sticks(const char* line) {
  DebugInputOverride& d = g_debug_input;
  const char* keys[4] = {"lx", "ly", "rx", "ry"};
  bool any = false;
  for (int i = 0; i < 4; ++i) {
    const int32_t v = arg_int(line, keys[i], -1);
    // 0 is a real position, the far end of the axis, so it counts as given.
    if (v >= 0) any = true;
    d.sticks[i] = stick_value(v);
  }
  // A request without stick keys also switches off an analog override left by an earlier one.
  d.analog_on = any ? 1 : 0;
}

// When this returns true the error reply has already been sent, so the caller must return without
// replying again.
bool refuse_in_match(int id) {
  if (!netplay_active()) return false;
  reply_error(id, kNetplayRefused);
  return true;
}

}  // namespace

// ---- accessors --------------------------------------------------------------------------------

int debug_pad1_buttons() {
  DebugInputOverride& d = g_debug_input;
  // A started route goes before the plain button word, but only from its start frame on. Until
  // then the code below answers.
  if (d.route_active && d.route_pos < d.route_steps && host_frame_counter() >= d.route_start_frame) {
    const int result = d.route[d.route_pos].buttons;
    // Guards the decrement below: remaining is unsigned and would wrap from 0 to a huge count.
    if (d.route_remaining == 0) return result;
    // Steps of 2 frames of A and 1 frame of B answer A, A, B on three reads. The second read loads
    // B's count, the third ends the route, and the fourth falls through to the plain word.
    if (--d.route_remaining == 0) {
      if (++d.route_pos < d.route_steps) {
        d.route_remaining = d.route[d.route_pos].frames;
      } else {
        // The steps stay in the record, so the same route can be started again.
        d.route_active = 0;
      }
    }
    return result;
  }
  const int result = d.port1_buttons;
  // The word is copied to result before the count can clear it, so frames=2 gives exactly two
  // reads of the word and then -1. A count of 0 is not touched, which holds the word.
  if (result >= 0 && d.port1_frames > 0 && --d.port1_frames == 0) d.port1_buttons = -1;
  return result;
}

int debug_pad2_buttons() {
  DebugInputOverride& d = g_debug_input;
  const int result = d.port2_buttons;
  // Counts down as port 1 does, but no route plays on this port.
  if (result >= 0 && d.port2_frames > 0 && --d.port2_frames == 0) d.port2_buttons = -1;
  return result;
}

bool debug_pad_analog(uint32_t* sticks) {
  const DebugInputOverride& d = g_debug_input;
  if (!d.analog_on) return false;
  // Sticks 0x10, 0x20, 0x30, 0x40 pack to 0x40302010. The pointer may be null when only the answer
  // matters.
  if (sticks)
    *sticks = uint32_t(d.sticks[0]) | uint32_t(d.sticks[1]) << 8 | uint32_t(d.sticks[2]) << 16 |
              uint32_t(d.sticks[3]) << 24;
  return true;
}

bool debug_pad_triggers(uint8_t* left, uint8_t* right) {
  const DebugInputOverride& d = g_debug_input;
  // When this returns false the outputs are not written, so the caller's own values stand.
  if (!d.triggers_on) return false;
  if (left) *left = d.triggers[0];
  if (right) *right = d.triggers[1];
  return true;
}

bool debug_host_input(int* buttons, uint8_t* sticks, uint8_t* left, uint8_t* right) {
  const DebugInputOverride& d = g_debug_input;
  if (!d.host_on) return false;
  if (buttons) *buttons = d.host_buttons;
  if (sticks) std::memcpy(sticks, d.host_sticks, 4);
  if (left) *left = d.host_lt;
  if (right) *right = d.host_rt;
  return true;
}

int debug_pad_type() { return g_debug_input.pad_type; }
// Ports other than 0 and 1 answer -1, automatic, instead of indexing past the array.
int debug_pad_connected(int port) { return port == 0 || port == 1 ? g_debug_input.connected[port] : -1; }
bool debug_turbo_enabled() { return g_debug_input.turbo != 0; }

void debug_input_reset() {
  // The route array is large: reset the fields, not the whole record.
  DebugInputOverride& d = g_debug_input;
  d.port1_buttons = d.port2_buttons = -1;
  d.port1_frames = d.port2_frames = 0;
  d.connected[0] = d.connected[1] = -1;
  d.pad_type = -1;
  d.analog_on = d.triggers_on = d.host_on = 0;
  std::memset(d.sticks, 0x80, 4);
  std::memset(d.host_sticks, 0x80, 4);
  d.triggers[0] = d.triggers[1] = 0;
  d.host_buttons = -1;
  d.host_lt = d.host_rt = 0;
  // Zero steps is enough to forget the route, because entries at or past route_steps are not
  // played and append overwrites them.
  d.route_steps = d.route_pos = d.route_remaining = 0;
  d.route_start_frame = 0;
  d.route_active = 0;
  d.turbo = 0;
}

bool debug_input_overriding() {
  const DebugInputOverride& d = g_debug_input;
  // Lists only what debug_input_apply hands on, so the triggers, the host layer and turbo are left
  // out. A route counts as soon as it is active, even before its start frame.
  return d.port1_buttons >= 0 || d.port2_buttons >= 0 || d.route_active || d.pad_type >= 0 || d.connected[0] >= 0 ||
         d.connected[1] >= 0 || d.analog_on;
}

void debug_input_apply() {
  DebugInputOverride& d = g_debug_input;
  if (!debug_input_overriding()) return;
  // The type is requested only when it differs from the current mode, so a held override does not
  // repeat the request each frame. The connection below follows the same rule.
  if (d.pad_type >= 0 && pad_get_mode(0) != d.pad_type) pad_request_type(0, uint32_t(d.pad_type));
  for (uint32_t port = 0; port < 2; ++port)
    if (d.connected[port] >= 0 && pad_is_connected(port) != d.connected[port]) pad_set_connected(port, d.connected[port]);
  // This read uses up one frame of the route or press, so a second call in the same frame would
  // make both run out early.
  const int p1 = debug_pad1_buttons();
  // 0 is a valid word, all buttons down in active-low form, so only negative values mean no
  // override.
  if (p1 >= 0) pad_set_buttons(0, uint16_t(p1));
  const int p2 = debug_pad2_buttons();
  if (p2 >= 0) pad_set_buttons(1, uint16_t(p2));
  if (d.analog_on) pad_set_axes(0, d.sticks[0], d.sticks[1], d.sticks[2], d.sticks[3]);
}

// ---- pad overrides and routes ------------------------------------------------------------------

void debug_cmd_press(int id, const char* line) {
  if (refuse_in_match(id)) return;
  DebugInputOverride& d = g_debug_input;
  const int32_t connected = arg_int(line, "connected", -1);
  // All checks come before the first store, so a rejected request leaves the record as it was.
  if (connected < -1 || connected > 1) return reply_error(id, kConnectedError);
  const int32_t buttons = arg_int(line, "buttons", -1);
  if (buttons < 0) return reply_error(id, "missing buttons");
  const int32_t pad_type = arg_int(line, "pad_type", -1);
  if (pad_type < -1 || pad_type > 2) return reply_error(id, kPadTypeError);
  // Only the button word runs out after these reads. Pad type, connection and sticks stay until
  // another command changes them.
  const int32_t frames = arg_int(line, "frames", 2);
  // Any port value other than 2 means port 1. Pad type and sticks exist for port 1 only, so port 2
  // ignores them.
  if (arg_int(line, "port", 1) == 2) {
    d.connected[1] = connected;
    d.port2_buttons = buttons & 0xFFFF;
    d.port2_frames = frames;
  } else {
    d.pad_type = pad_type;
    d.connected[0] = connected;
    // If a route is playing it still goes first, and this word's frames do not count down
    // meanwhile.
    d.port1_buttons = buttons & 0xFFFF;
    d.port1_frames = frames;
    set_sticks(line);
  }
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).raw("}"));
}

void debug_cmd_set_input(int id, const char* line) {
  if (refuse_in_match(id)) return;
  DebugInputOverride& d = g_debug_input;
  const int32_t connected = arg_int(line, "connected", -1);
  if (connected < -1 || connected > 1) return reply_error(id, kConnectedError);
  char layer[16] = "";
  arg_str(line, "layer", layer, sizeof layer);
  char text[32];
  const char* b = arg_str(line, "buttons", text, sizeof text);
  // -1 stands for a word that is absent or unreadable.
  long word = -1;
  if (b) {
    // With the prefix skipped, a bare "0x" leaves no digits and is rejected below; strtol given
    // the whole text would read it as 0.
    if (b[0] == '0' && (b[1] == 'x' || b[1] == 'X')) b += 2;
    char* end = nullptr;
    word = std::strtol(b, &end, 16);
    if (end == b) word = -1;
  }
  // The host layer replies and returns before the check for missing buttons, so a request may set
  // its sticks or triggers alone.
  if (std::strcmp(layer, "host") == 0) {
    d.host_buttons = word < 0 ? -1 : int(word & 0xFFFF);
    const char* keys[4] = {"lx", "ly", "rx", "ry"};
    for (int i = 0; i < 4; ++i) d.host_sticks[i] = stick_value(arg_int(line, keys[i], -1));
    d.host_lt = trigger_value(arg_int(line, "lt", -1));
    d.host_rt = trigger_value(arg_int(line, "rt", -1));
    // Stays on until debug_cmd_clear_input runs for a port other than 2, or until a full reset.
    d.host_on = 1;
    reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).raw("}"));
    return;
  }
  if (word < 0) return reply_error(id, "missing buttons");
  const int32_t pad_type = arg_int(line, "pad_type", -1);
  if (pad_type < -1 || pad_type > 2) return reply_error(id, kPadTypeError);
  if (arg_int(line, "port", 1) == 2) {
    d.connected[1] = connected;
    d.port2_buttons = int(word & 0xFFFF);
    // A count of 0 holds the word until it is replaced or cleared, where press lets it run out.
    d.port2_frames = 0;
  } else {
    d.pad_type = pad_type;
    d.connected[0] = connected;
    d.port1_buttons = int(word & 0xFFFF);
    d.port1_frames = 0;
    set_sticks(line);
    const int32_t lt = arg_int(line, "lt", -1), rt = arg_int(line, "rt", -1);
    // lt=0 counts as given, so a client can hold a trigger released.
    d.triggers_on = lt >= 0 || rt >= 0 ? 1 : 0;
    d.triggers[0] = trigger_value(lt);
    d.triggers[1] = trigger_value(rt);
  }
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).raw("}"));
}

void debug_cmd_clear_input(int id, const char* line) {
  DebugInputOverride& d = g_debug_input;
  const int32_t port = arg_int(line, "port", 0);
  // Without a port both blocks run. Clearing is accepted during a match too, since it only removes
  // overrides.
  if (port == 0 || port == 2) {
    d.connected[1] = -1;
    d.port2_buttons = -1;
    d.port2_frames = 0;
  }
  // Port 1 also owns the route and the host layer, so they go with it. The route's steps are kept
  // and can be started again.
  if (port != 2) {
    d.route_active = 0;
    d.route_pos = d.route_remaining = 0;
    d.port1_buttons = -1;
    d.port1_frames = 0;
    d.analog_on = 0;
    d.pad_type = -1;
    d.connected[0] = -1;
    std::memset(d.sticks, 0x80, 4);
    d.host_on = 0;
    d.host_buttons = -1;
    std::memset(d.host_sticks, 0x80, 4);
    d.host_lt = d.host_rt = 0;
  }
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).raw("}"));
}

void debug_cmd_input_route_append(int id, const char* line) {
  if (refuse_in_match(id)) return;
  DebugInputOverride& d = g_debug_input;
  // Steps are added only while the route is idle, so the list does not change under playback.
  if (d.route_active) return reply_error(id, "input route is active");
  const int32_t frames = arg_int(line, "frames", -1);
  // A positive length keeps route_remaining above 0 while a route plays, which the countdown in
  // debug_pad1_buttons needs to advance.
  if (frames <= 0) return reply_error(id, "frames must be positive");
  const int32_t buttons = arg_int(line, "buttons", -1);
  if (buttons < 0 || buttons > 0xFFFF) return reply_error(id, "buttons must be a 16-bit pad word");
  if (d.route_steps >= kInputRouteMax) return reply_error(id, "input route is full");
  d.route[d.route_steps++] = InputRouteStep{uint32_t(frames), uint16_t(buttons)};
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u("steps", d.route_steps).raw("}"));
}

void debug_cmd_input_route_start(int id, const char* line) {
  if (refuse_in_match(id)) return;
  DebugInputOverride& d = g_debug_input;
  if (d.route_steps == 0) return reply_error(id, "input route is empty");
  const int32_t at = arg_int(line, "at_frame", 0);
  // The first step's length has to be loaded here, because the accessor loads a length only when
  // it moves to the next step. Starting a running route takes it back to step 0.
  d.route_remaining = d.route[0].frames;
  d.route_pos = 0;
  // Clears the plain port 1 override, so reads before the start frame and after the last step
  // answer -1 and not an old word. Port 2 keeps its override.
  d.port1_buttons = -1;
  d.port1_frames = 0;
  d.analog_on = 0;
  d.pad_type = -1;
  d.connected[0] = -1;
  const uint64_t now = host_frame_counter();
  uint64_t reported;
  // At frame 500, at_frame=600 waits for frame 600. With at_frame=400 or none the route plays from
  // the next read, and the reply gives 500 as the start.
  if (at > 0 && uint64_t(at) > now) {
    d.route_start_frame = uint64_t(at);
    reported = uint64_t(at);
  } else {
    d.route_start_frame = 0;
    reported = now;
  }
  d.route_active = 1;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u("steps", d.route_steps).u64("start_frame", reported)
      .raw("}"));
}

void debug_cmd_input_route_stop(int id, const char*) {
  if (refuse_in_match(id)) return;
  // Keeps the steps and the position, so status still shows where playback stopped, but the next
  // start begins at step 0.
  g_debug_input.route_active = 0;
  g_debug_input.route_remaining = 0;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).raw("}"));
}

void debug_cmd_input_route_clear(int id, const char*) {
  if (refuse_in_match(id)) return;
  DebugInputOverride& d = g_debug_input;
  d.route_active = 0;
  // Setting the step count to 0 is what sets clear apart from stop: a start after it is refused as
  // empty.
  d.route_steps = d.route_pos = d.route_remaining = 0;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).raw("}"));
}

void debug_cmd_input_route_status(int id, const char*) {
  const DebugInputOverride& d = g_debug_input;
  // After a route has played to its end, index equals steps and active is false.
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).json("active", d.route_active ? "true" : "false")
      .u("steps", d.route_steps).u("index", d.route_pos).u("remaining", d.route_remaining).raw("}"));
}

void debug_cmd_turbo(int id, const char* line) {
  // INT32_MIN marks "no number found", because -1 would be a valid non-zero value that switches
  // turbo on.
  int32_t v = arg_int(line, "enabled", INT32_MIN);
  if (v == INT32_MIN) v = arg_int(line, "on", INT32_MIN);
  if (v == INT32_MIN) {
    // Tells a missing key, which is an error, from a key whose value is not a number.
    if (!request_find_key(line, "enabled") && !request_find_key(line, "on")) return reply_error(id, "missing enabled");
    v = 0;  // a value that is not a number switches it off
  }
  g_debug_input.turbo = v != 0 ? 1 : 0;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("enabled", g_debug_input.turbo).raw("}"));
}

void debug_cmd_turbo_state(int id, const char*) {
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("enabled", g_debug_input.turbo).raw("}"));
}

// ---- host control -------------------------------------------------------------------------------

namespace {

void inject_pair(int id, const char* line, int (*push)(const char*, int)) {
  char name[64] = "";
  arg_str(line, "name", name, sizeof name);
  const int32_t down = arg_int(line, "down", -1);
  bool ok;
  // down=1 or down=0 pushes that single event, so a client can hold a key across requests. Any
  // other value pushes a press and a release.
  if (down == 0 || down == 1) {
    ok = push(name, down) != 0;
  } else {
    ok = push(name, 1) != 0;
    // The release is pushed only if the press went through, and ok needs both.
    ok = ok && push(name, 0) != 0;
  }
  reply_json(JsonFields().raw("{").i("id", id).json("ok", ok ? "true" : "false").raw("}"));
}

}  // namespace

void debug_cmd_host_key(int id, const char* line) { inject_pair(id, line, inject_key_event); }
void debug_cmd_host_button(int id, const char* line) { inject_pair(id, line, inject_pad_button_event); }

void debug_cmd_host_mouse(int id, const char* line) {
  // Missing keys count as 0, and positions are read as whole numbers before the conversion to
  // float.
  const int ok = inject_mouse_event(arg_int(line, "wheel", 0), float(arg_int(line, "x", 0)), float(arg_int(line, "y", 0)));
  reply_json(JsonFields().raw("{").i("id", id).json("ok", ok ? "true" : "false").raw("}"));
}

void debug_cmd_debug_key(int id, const char* line) {
  const int32_t key = arg_int(line, "key", -1);
  char state[256] = "";
  bool ok = false;
  // Any other key makes no call and answers ok false with an empty state.
  if ((key >= 0 && key <= 9) || (key >= 110 && key <= 112)) {
    ok = debug_key_unavailable(nullptr, state, sizeof state) != 0;
    // str() writes its text unescaped, so a quote or backslash would break the JSON. Both become
    // an apostrophe: "a\b" turns into 'a'b'.
    for (char* c = state; *c; ++c)
      if (*c == '"' || *c == '\\') *c = '\'';
  }
  reply_json(JsonFields().raw("{").i("id", id).json("ok", ok ? "true" : "false").str("state", state).raw("}"));
}

void debug_cmd_menu_host(int id, const char*) {
  char fields[768];
  menu_host_json(fields, sizeof fields);
  // fields holds bare key and value pairs without braces. add() puts in no comma of its own, so
  // the format brings both the comma and the closing brace.
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).add(",%s}", fields));
}

void debug_cmd_runtime_menu(int id, const char* line) {
  // The starting value "status" matches no action below, so it only reports. An unknown op also
  // gets the full report, but with ok false.
  char op[32] = "status";
  arg_str(line, "op", op, sizeof op);
  bool ok = true;
  if (std::strcmp(op, "open") == 0) {
    ok = open_game_menu() != 0;
  } else if (std::strcmp(op, "close") == 0) {
    close_game_menu();
  } else if (std::strcmp(op, "select") == 0) {
    ok = game_menu_select_disc(arg_int(line, "n", 0)) != 0;
  } else if (std::strcmp(op, "insert") == 0) {
    ok = game_menu_insert_disc() != 0;
  } else if (std::strcmp(op, "input") == 0) {
    // Neither this call nor the close above gives a result to test, so ok stays true for them.
    game_menu_input(arg_int(line, "button", -1), 0);
  } else if (std::strcmp(op, "status") != 0) {
    ok = false;
  }
  DiscTrayRecord log[32];
  const uint64_t events = get_disc_tray_log(log);
  // The log is a ring of 32, so after 33 events the newest sits at index 0. Zero events must be
  // tested first: the unsigned subtraction would wrap and pick entry 31, which holds no event.
  const int last = events ? log[(events - 1) % 32].result : 0;
  // The state is read after the op has run, so the reply shows its effect.
  reply_json(JsonFields().raw("{").i("id", id).json("ok", ok ? "true" : "false")
      .json("open", game_menu_is_open() ? "true" : "false").i("selected", game_menu_selected_disc())
      .i("mounted", get_mounted_disc_if_multi()).u64("tray_events", events).i("last_result", last).raw("}"));
}

void debug_cmd_savestate_status(int id, const char*) {
  char text[256];
  savestate_status_json(text, sizeof text);
  // The leading comma and closing brace are written here for the same reason as in
  // debug_cmd_menu_host.
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).add(",%s}", text));
}

void debug_cmd_snapshot_status(int id, const char*) {
  // Read once, so that the pc printed and the pc tested for "safe" are the same value.
  const uint32_t pc = sched_get_resume_pc();
  ModHookContext hook{};
  save_mod_hook_context(&hook);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true)
      .json("callback_active", hook.depth > 0 ? "true" : "false").u("host_call_depth", g_irq_delivery.hold_count)
      .i("site", int(sched_get_switch_state())).hex("pc", pc, 8)
      .json("safe", sched_is_safe_resume_pc(pc) ? "true" : "false").raw("}"));
}

void debug_cmd_rewind_status(int id, const char*) {
  // title_blocked is reported apart from enabled, so a client has to look at both.
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).json("enabled", rewind_is_active() ? "true" : "false")
      .json("open", rewind_menu_is_open() ? "true" : "false")
      .json("title_blocked", rewind_is_mode_disabled() ? "true" : "false").u("snaps", unsigned(rewind_snapshot_count()))
      .raw("}"));
}
