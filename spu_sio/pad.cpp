// Pad protocol (digital, analog, JogCon, NeGcon; DualShock configuration commands) and the host
// side of the four pad ports.
#include "spu_sio/pad.h"

#include <cstring>

#include "spu_sio/sio.h"

// Bytes from the controller port enter through pad_handle_byte, which steps one exchange at a time
// through idle, address accepted and inside a command. The command byte makes command_byte build
// the whole reply in g_pad.proto; later bytes shift it out while take_parameter acts on what the
// console sends and may still alter reply bytes not yet sent. The host functions in the second
// half write buttons, sticks and pad kind into the same PadPort records and read the motor values
// back. A kind asked for with pad_request_type waits for an idle byte, while the other setters act
// at once.
PadState g_pad;

namespace {

constexpr uint8_t kFixedReplyCount = 7;
// A reply template. fixed_reply picks one of the two rows and patches it, and for a JogCon
// take_parameter may then overwrite bytes 4..7 once the first parameter is known.
struct FixedReply {
  uint8_t command;
  uint8_t normal[6];  // reply bytes 2..7 (bytes 0 and 1 are F3 5A)
  uint8_t jogcon[6];
};
// Byte 4 of the 0x45 reply is the LED state, patched per pad: 1 while the analog mode is on.
constexpr FixedReply kFixedReplies[kFixedReplyCount] = {
    {0x44, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
    // Pad type 01 (analog pad), 02, LED, 02, 01, 00.
    {0x45, {0x01, 0x02, 0x00, 0x02, 0x01, 0x00}, {0x01, 0x02, 0x01, 0x01, 0x01, 0x00}},
    {0x46, {0x00, 0x00, 0x01, 0x02, 0x00, 0x0A}, {0, 0, 0, 0, 0, 0}},
    {0x47, {0x00, 0x00, 0x02, 0x00, 0x01, 0x00}, {0x00, 0x00, 0x02, 0x00, 0x01, 0x00}},
    {0x4C, {0x00, 0x00, 0x00, 0x04, 0x00, 0x00}, {0, 0, 0, 0, 0, 0}},
    {0x4D, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},  // rumble map, filled per port
    {0x4F, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
};

const FixedReply* find_fixed(uint8_t command) {
  for (const FixedReply& r : kFixedReplies)
    if (r.command == command) return &r;
  return nullptr;
}

// The range test has to come first: it keeps the shift within the four port bits for whatever
// number a host caller passes.
bool is_connected(uint32_t port) { return port < kPadPorts && (g_pad.connected >> port) & 1; }

// The order of the tests matters: a NeGcon never reports F3, and configuration mode hides the
// analog and JogCon ids. The low digit counts the 16-bit words after the two header bytes, so it
// must agree with the reply length: 0x73 gives 2 + 3 * 2 = 8 bytes, 0x41 gives 2 + 1 * 2 = 4.
uint8_t identification(const PadPort& p) {
  if (p.type == kPadNeGcon) return 0x23;
  if (p.config_mode) return 0xF3;
  if (p.type == kPadJogCon) return 0xE3;
  if (p.type == kPadAnalog) return 0x73;
  return 0x41;
}

void reply(uint8_t byte, bool ack) { sio_device_reply(byte, ack); }

// Answers without an acknowledge and returns to idle, so the next byte is read as a new address.
void end_command(uint8_t byte) {
  g_pad.proto.state = 0;
  reply(byte, false);
}

void reset_rumble(PadPort& p) {
  // take_parameter acts only on map values 0x00 and 0x01, so 0xFF leaves every poll byte without a
  // motor.
  std::memset(p.rumble_map, 0xFF, sizeof p.rumble_map);
  p.small_motor = 0;
  p.large_motor = 0;
}

void clear_jog(PadPort& p) {
  p.jog_last = 0;
  p.jog_cmd = 0;
  p.jog_strength = 0;
}

// Reply bytes 4..7 of a poll (0x42, and 0x43 outside configuration mode); returns the length.
uint8_t fill_poll_extra(PadPort& p, uint8_t* r) {
  if (p.type == kPadJogCon) {
    // The wheel position is left X taken relative to its centre: 0x80 gives 0, 0x90 gives +16,
    // 0x70 gives -16. Byte 5 extends the sign, so -16 goes out as F0 FF.
    const int8_t pos = (int8_t)(uint8_t)(p.sticks[0] - 0x80);
    r[4] = (uint8_t)pos;
    r[5] = pos < 0 ? 0xFF : 0x00;
    // The high digit repeats the last motor command, the low bits tell which way the wheel moved
    // since the previous poll. With command 2, a move from 0 to +16 gives 0x21 and the move back
    // gives 0x22.
    r[6] = (uint8_t)(p.jog_cmd * 16 + (pos > p.jog_last ? 1 : 0) + (pos < p.jog_last ? 2 : 0));
    r[7] = 0;
    // Filling the reply has this side effect, so calling it twice for one poll would lose the
    // movement bits.
    p.jog_last = pos;
    return 8;
  }
  // A digital pad in configuration mode also sends its sticks, because its id is then F3 and
  // promises eight bytes. The right stick goes before the left.
  if (p.type == kPadAnalog || p.config_mode) {
    r[4] = p.sticks[2];
    r[5] = p.sticks[3];
    r[6] = p.sticks[0];
    r[7] = p.sticks[1];
    return 8;
  }
  return 4;
}

// The reply buffer must be filled before this call, since byte 0 leaves at once as the answer to
// the command byte. command_byte has set the index to 1, where pad_handle_byte carries on.
void start_reply(uint8_t length) {
  g_pad.proto.length = length;
  g_pad.proto.state = 2;
  reply(g_pad.proto.reply[0], true);
}

void fixed_reply(const PadPort& p, const FixedReply& f, bool jog_variants) {
  uint8_t* r = g_pad.proto.reply;
  r[0] = 0xF3;
  r[1] = 0x5A;
  // Forced configuration passes jog_variants as false, so a JogCon then gets the normal row.
  const bool jog = jog_variants && p.type == kPadJogCon;
  std::memcpy(r + 2, jog ? f.jogcon : f.normal, 6);
  if (f.command == 0x45 && !jog) r[4] = p.type != kPadDigital ? 1 : 0;
  // The map is copied before the parameters arrive, so the console receives the old map while
  // take_parameter stores the new one.
  if (f.command == 0x4D && jog_variants) std::memcpy(r + 2, p.rumble_map, 6);
}

void command_byte(uint8_t cmd) {
  PadProtocol& pr = g_pad.proto;
  pr.index = 1;
  // The host may have disconnected the pad between the address byte and this one.
  if (!is_connected(pr.port)) {
    end_command(0xFF);
    return;
  }
  PadPort& p = g_pad.port[pr.port];
  pr.command = cmd;
  // Reply bytes not filled below go out as 0, as in the 0x43 reply inside configuration mode.
  std::memset(pr.reply, 0, sizeof pr.reply);
  uint8_t* r = pr.reply;

  if (p.type == kPadNeGcon) {
    // A NeGcon answers polls only; any other command gets its id byte and ends there.
    if (cmd != 0x42) {
      end_command(0x23);
      return;
    }
    r[0] = 0x23;
    r[1] = 0x5A;
    r[2] = (uint8_t)p.buttons;
    r[3] = (uint8_t)(p.buttons >> 8);
    r[4] = p.sticks[0];
    r[5] = p.negcon[0];
    r[6] = p.negcon[1];
    r[7] = p.negcon[2];
    start_reply(8);
    return;
  }
  if (cmd == 0x42) {
    r[0] = identification(p);
    r[1] = 0x5A;
    r[2] = (uint8_t)p.buttons;
    r[3] = (uint8_t)(p.buttons >> 8);
    start_reply(fill_poll_extra(p, r));
    return;
  }
  // Without configuration support a digital pad still shows its id once, while the other kinds
  // answer 0xFF.
  if (!p.config_capable) {
    end_command(p.type == kPadDigital ? identification(p) : 0xFF);
    return;
  }
  if (cmd == 0x43) {
    // The console sees F3 and zeros, but config_mode stays as it is, because take_parameter stops
    // early when the force flag is set.
    if (g_pad.force_config) {
      r[0] = 0xF3;
      r[1] = 0x5A;
      start_reply(8);
      return;
    }
    r[0] = identification(p);
    r[1] = 0x5A;
    if (p.config_mode) {
      start_reply(8);
      return;
    }
    // Outside configuration mode 0x43 looks like a poll. The mode changes only when the first
    // parameter arrives, so this reply keeps the old id and length.
    r[2] = (uint8_t)p.buttons;
    r[3] = (uint8_t)(p.buttons >> 8);
    start_reply(fill_poll_extra(p, r));
    return;
  }
  const FixedReply* f = find_fixed(cmd);
  if (g_pad.force_config) {
    // These five commands are all in kFixedReplies, so f is not null here. Adding a command to
    // this list needs a table row as well; 0x44 and 0x4F have rows but are refused in this mode.
    if (cmd == 0x45 || cmd == 0x46 || cmd == 0x47 || cmd == 0x4C || cmd == 0x4D) {
      fixed_reply(p, *f, false);
      start_reply(8);
    } else {
      end_command(0xFF);
    }
    return;
  }
  // Outside configuration mode the table commands are refused with 0xFF, as are unknown commands
  // inside it.
  if (p.config_mode && f) {
    fixed_reply(p, *f, true);
    start_reply(8);
    return;
  }
  end_command(0xFF);
}

void take_parameter(uint8_t param) {
  PadProtocol& pr = g_pad.proto;
  // pad_handle_byte raises the index after this call, so k is the position of the reply byte going
  // out now. k = 1 pairs with 5A and k = 2 is the first parameter; reply bytes 4..7 can still be
  // changed at that point.
  const uint32_t k = pr.index;
  const uint32_t port = pr.port < kPadPorts ? pr.port : g_sio.slot;
  if (port >= kPadPorts) return;
  PadPort& p = g_pad.port[port];
  uint8_t* r = pr.reply;
  if (p.type == kPadJogCon) {
    // The parameter picks one of two tables for bytes 4..7; a value other than 0 or 1 leaves the
    // template bytes.
    if (k == 2 && pr.command == 0x46) {
      static const uint8_t a[4] = {0x01, 0x02, 0x00, 0x0A};
      static const uint8_t b[4] = {0x01, 0x01, 0x01, 0x14};
      if (param == 0) std::memcpy(r + 4, a, 4);
      else if (param == 1) std::memcpy(r + 4, b, 4);
    } else if (k == 2 && pr.command == 0x47) {
      if (param != 0) std::memset(r + 4, 0, 4);
    } else if (k == 2 && pr.command == 0x4C) {
      if (param == 0) r[5] = 4;
      else if (param == 1) r[4] = 3;
    } else if (pr.command == 0x42 && k >= 2 && k <= 7) {
      // The map says what each poll byte drives. With a map starting 00 01, the byte at k = 2 goes
      // to the first motor and the one at k = 3 to the large motor. A four-byte reply ends after k
      // = 3, so later map entries have no effect there.
      const uint8_t m = p.rumble_map[k - 2];
      if (m == 0x00) {
        // On a JogCon the 0x00 entry drives the wheel motor: 0x2C gives command 2 and strength 12.
        p.jog_cmd = param >> 4;
        p.jog_strength = param & 0x0F;
      } else if (m == 0x01) {
        p.large_motor = param;
      }
    } else if (pr.command == 0x4D && k >= 2 && k <= 7) {
      p.rumble_map[k - 2] = param;
    }
  } else {
    if (pr.command == 0x4D && k >= 2 && k <= 7) {
      p.rumble_map[k - 2] = param;
    } else if (pr.command == 0x42 && p.type != kPadNeGcon && k >= 2 && k <= 7) {
      const uint8_t m = p.rumble_map[k - 2];
      if (m == 0x00) p.small_motor = param;
      else if (m == 0x01) p.large_motor = param;
    }
  }
  // Forced configuration stops here: rumble mapping and motor bytes above still count, but the
  // mode, kind and lock are left alone.
  if (g_pad.force_config) return;
  if (pr.command == 0x43 && k == 2) {
    p.config_mode = param == 1 ? 1 : 0;
  } else if (pr.command == 0x44 && k == 2) {
    pad_apply_kind(port, param == 1 ? p.analog_type : (uint8_t)kPadDigital);
    // The console's choice drops a waiting host request, which would otherwise replace it at a
    // later idle byte.
    p.pending_type = kPadNoPendingType;
  } else if (pr.command == 0x44 && k == 3) {
    // Other values leave the lock unchanged. The lock holds back host requests in
    // apply_pending_kinds, not this command.
    if (param == 3) p.mode_locked = 1;
    else if (param == 2) p.mode_locked = 0;
  }
}

// Runs on idle bytes only, so a pad never changes kind, and with it id and reply length, in the
// middle of a command.
void apply_pending_kinds() {
  for (uint32_t i = 0; i < kPadPorts; i++) {
    PadPort& p = g_pad.port[i];
    if (p.pending_type == kPadNoPendingType || p.config_mode) continue;
    const bool crosses_negcon = (p.pending_type == kPadNeGcon) != (p.type == kPadNeGcon);
    // A locked analog pad keeps a request for digital waiting, and it is tried again at each idle
    // byte. A request for NeGcon passes, and pad_apply_kind then clears the lock.
    if (p.mode_locked && !crosses_negcon) continue;
    pad_apply_kind(i, p.pending_type);
    p.pending_type = kPadNoPendingType;
  }
}

void port_power_on(PadPort& p) {
  std::memset(&p, 0, sizeof p);
  p.pending_type = kPadNoPendingType;
  p.config_capable = 1;
  // Command 0x44 needs an analog kind to select even if the host has never set one.
  p.analog_type = 1;
  std::memset(p.rumble_map, 0xFF, sizeof p.rumble_map);
  p.buttons = 0xFFFF;
  std::memset(p.sticks, 0x80, sizeof p.sticks);
}

}  // namespace

void pad_reset_all() {
  // The two options are host settings and must outlive the clear; connections and the force flag
  // do not.
  const uint8_t option = g_pad.option_flag, port_option = g_pad.port_option;
  std::memset(&g_pad, 0, sizeof g_pad);
  for (PadPort& p : g_pad.port) port_power_on(p);
  g_pad.option_flag = option;
  g_pad.port_option = port_option;
}

void pad_protocol_idle() { std::memset(&g_pad.proto, 0, sizeof g_pad.proto); }

void pad_apply_kind(uint32_t port, uint8_t kind) {
  if (port >= kPadPorts) return;
  PadPort& p = g_pad.port[port];
  // This must compare with the old kind, so it comes before the type is stored. The lock and
  // rumble map survive a change between digital, analog and JogCon.
  if (kind != p.type) {
    clear_jog(p);
    // A NeGcon refuses 0x43, so configuration mode could not be left by command if it were carried
    // over.
    if (kind == kPadNeGcon || p.type == kPadNeGcon) {
      p.config_mode = 0;
      p.mode_locked = 0;
      reset_rumble(p);
    }
  }
  p.type = kind;
  // Remembered so that a JogCon switched to digital by command 0x44 comes back as a JogCon.
  if (kind == kPadAnalog || kind == kPadJogCon) p.analog_type = kind;
}

void pad_handle_byte(uint8_t byte) {
  PadProtocol& pr = g_pad.proto;
  switch (pr.state) {
    case 0:
      apply_pending_kinds();
      // Only slots 0 and 1 can be addressed here. The slot is kept in the protocol record for the
      // rest of the exchange.
      if (byte == 0x01 && g_sio.slot <= 1 && is_connected(g_sio.slot)) {
        pr.port = g_sio.slot;
        pr.state = 1;
        reply(0xFF, true);
      } else {
        reply(0xFF, false);
      }
      break;
    case 1:
      command_byte(byte);
      break;
    default:
      take_parameter(byte);
      // For an eight-byte reply the command byte returned byte 0; seven more calls return bytes
      // 1..7. The last goes without an acknowledge, which ends the exchange.
      if (pr.index < pr.length) {
        const uint8_t out = pr.reply[pr.index++];
        if (pr.index < pr.length) {
          reply(out, true);
        } else {
          pr.state = 0;
          reply(out, false);
        }
      } else {
        end_command(0xFF);
      }
      break;
  }
  g_sio.stat |= 7;
}

// ---- Host pad ports ---------------------------------------------------------------------------

void pad_reset_ports(int count) {
  if (count < 2) count = 2;
  if (count > 4) count = 4;
  pad_protocol_idle();
  // The protocol has just gone idle, so the controller port must forget its pad selection too and
  // route the next byte as a first one.
  if (g_sio.active_device == kSioDevicePad) g_sio.active_device = kSioDeviceNone;
  for (uint32_t i = 0; i < kPadPorts; i++) {
    PadPort& p = g_pad.port[i];
    pad_apply_kind(i, kPadDigital);
    p.pending_type = kPadNoPendingType;
    p.buttons = 0xFFFF;
    std::memset(p.sticks, 0x80, sizeof p.sticks);
    p.config_mode = 0;
    p.small_motor = p.large_motor = 0;
    // The count is held to 2..4, so 0 still connects ports 0 and 1. Ports above the count are
    // disconnected but keep their lock, rumble map and configuration support.
    if ((int)i < count) {
      g_pad.connected |= (uint8_t)(1u << i);
      p.config_capable = 1;
      p.mode_locked = 0;
      p.analog_type = 1;
      std::memset(p.rumble_map, 0xFF, sizeof p.rumble_map);
    } else {
      g_pad.connected &= (uint8_t)~(1u << i);
      clear_jog(p);
    }
  }
}

void pad_set_connected(uint32_t port, int on) {
  if (port >= kPadPorts) return;
  if (on) {
    g_pad.connected |= (uint8_t)(1u << port);
  } else {
    g_pad.connected &= (uint8_t)~(1u << port);
    PadPort& p = g_pad.port[port];
    // Clears the motors so that old values do not show again when the port is reconnected.
    p.small_motor = p.large_motor = 0;
    clear_jog(p);
  }
}

void pad_mark_connected(uint32_t port) {
  if (port < kPadPorts) g_pad.connected |= (uint8_t)(1u << port);
}

void pad_set_analog_capable(uint32_t port, int on) {
  if (port >= kPadPorts) return;
  PadPort& p = g_pad.port[port];
  p.config_capable = on ? 1 : 0;
  if (!on) {
    // command_byte refuses 0x43 once support is off, so the console could not leave configuration
    // mode itself.
    p.config_mode = 0;
    p.small_motor = p.large_motor = 0;
  }
}

void pad_set_force_config(int on) {
  g_pad.force_config = on ? 1 : 0;
  // Both switching on and switching off take all ports out of configuration mode.
  for (PadPort& p : g_pad.port) p.config_mode = 0;
}

int pad_get_force_config() { return g_pad.force_config; }

void pad_set_buttons(uint32_t port, uint16_t word) {
  if (port < kPadPorts) g_pad.port[port].buttons = word;
}

void pad_set_buttons0(uint16_t word) { pad_set_buttons(0, word); }

void pad_set_axes(uint32_t port, uint8_t left_x, uint8_t left_y, uint8_t right_x, uint8_t right_y) {
  if (port >= kPadPorts) return;
  uint8_t* s = g_pad.port[port].sticks;
  s[0] = left_x;
  s[1] = left_y;
  s[2] = right_x;
  s[3] = right_y;
}

void pad_set_negcon(uint32_t port, uint8_t first, uint8_t second, uint8_t third) {
  if (port >= kPadPorts) return;
  uint8_t* n = g_pad.port[port].negcon;
  n[0] = first;
  n[1] = second;
  n[2] = third;
}

void pad_request_type(uint32_t port, uint32_t kind) {
  if (port >= kPadPorts) return;
  PadPort& p = g_pad.port[port];
  const uint8_t k = kind > 3 ? (uint8_t)kPadDigital : (uint8_t)kind;
  // Set at once, although the kind itself may wait for an idle byte.
  if (k == kPadJogCon) p.config_capable = 1;
  // Asking for the current kind cancels an earlier request: on a digital pad, analog followed by
  // digital leaves nothing pending.
  p.pending_type = k == p.type ? kPadNoPendingType : k;
}

void pad_set_type_axes(uint32_t port, uint32_t kind, uint8_t left_x, uint8_t left_y,
                       uint8_t right_x, uint8_t right_y) {
  if (port >= kPadPorts) return;
  PadPort& p = g_pad.port[port];
  const uint8_t k = kind > 3 ? (uint8_t)kPadDigital : (uint8_t)kind;
  // Takes effect immediately, even with the mode locked or in configuration mode, and drops a
  // waiting request.
  pad_apply_kind(port, k);
  if (k == kPadJogCon) p.config_capable = 1;
  p.pending_type = kPadNoPendingType;
  pad_set_axes(port, left_x, left_y, right_x, right_y);
}

void pad_set_analog_state(uint32_t port, int analog, uint8_t left_x, uint8_t left_y,
                          uint8_t right_x, uint8_t right_y) {
  if (port >= kPadPorts) return;
  PadPort& p = g_pad.port[port];
  pad_apply_kind(port, analog ? kPadAnalog : kPadDigital);
  if (analog) p.analog_type = 1;
  p.pending_type = kPadNoPendingType;
  pad_set_axes(port, left_x, left_y, right_x, right_y);
}

uint16_t pad_get_buttons0() { return g_pad.port[0].buttons; }

// The wider signed result keeps -1 apart from every 16-bit button word.
int32_t pad_get_buttons(uint32_t port) { return port < kPadPorts ? g_pad.port[port].buttons : -1; }

void pad_get_axes(uint32_t port, uint8_t out[4]) {
  if (!out) return;
  if (port >= kPadPorts) {
    std::memset(out, 0x80, 4);
    return;
  }
  std::memcpy(out, g_pad.port[port].sticks, 4);
}

void pad_get_negcon(uint32_t port, uint8_t out[3]) {
  if (!out) return;
  if (port >= kPadPorts) {
    std::memset(out, 0, 3);
    return;
  }
  std::memcpy(out, g_pad.port[port].negcon, 3);
}

// A bad port answers 0, the same as a digital pad.
int pad_get_mode(uint32_t port) { return port < kPadPorts ? g_pad.port[port].type : 0; }
int pad_get_mode_locked(uint32_t port) {
  return port < kPadPorts ? g_pad.port[port].mode_locked : 0;
}
int pad_is_connected(uint32_t port) { return is_connected(port) ? 1 : 0; }

void pad_get_rumble(uint32_t port, uint8_t* small_motor, uint8_t* large_motor) {
  // A disconnected port reads as motors off. Either pointer may be null if the caller does not
  // need that value.
  const bool on = is_connected(port);
  if (small_motor) *small_motor = on ? g_pad.port[port].small_motor : 0;
  if (large_motor) *large_motor = on ? g_pad.port[port].large_motor : 0;
}

void pad_get_jog_motor(uint32_t port, uint8_t* command, uint8_t* strength) {
  const bool on = is_connected(port) && g_pad.port[port].type == kPadJogCon;
  if (command) *command = on ? g_pad.port[port].jog_cmd : 0;
  if (strength) *strength = on ? g_pad.port[port].jog_strength : 0;
}

void sio_set_option_flag(int on) { g_pad.option_flag = on ? 1 : 0; }
int sio_get_option_flag() { return g_pad.option_flag; }
void sio_set_port_option(int on) { g_pad.port_option = on ? 1 : 0; }
int sio_get_port_option() { return g_pad.port_option; }
int sio_feature_stub() { return 0; }
void sio_trace_noop(uint32_t) {}
int sio_stub_zero() { return 0; }
