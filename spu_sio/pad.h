// Pads behind the controller port: digital pad, DualShock in analog mode, JogCon and NeGcon, with
// the DualShock configuration commands (escape mode, analog on/off with lock, status and table
// queries, rumble mapping). Four PadPort records exist; the controller port reaches ports 0 and 1,
// ports 2 and 3 exist for the host interface. The host feeds buttons and sticks and reads back
// the motor values through the pad_* functions below, on the emulation thread between frames.
#pragma once

#include <cstdint>

enum : uint8_t { kPadDigital = 0, kPadAnalog = 1, kPadJogCon = 2, kPadNeGcon = 3 };
constexpr uint8_t kPadNoPendingType = 0xFF;
constexpr uint32_t kPadPorts = 4;

struct PadPort {
  uint8_t type;
  uint8_t pending_type;    // kind requested by the host, applied at the next idle byte
  uint8_t config_capable;  // answers commands other than 0x42
  uint8_t analog_type;     // kind that command 0x44 "analog" selects: 1 or 2
  uint8_t config_mode;
  uint8_t mode_locked;
  uint8_t rumble_map[6];   // 0x00 small motor, 0x01 large motor, other values nothing
  uint8_t small_motor;
  uint8_t large_motor;
  int8_t jog_last;
  uint8_t jog_cmd;
  uint8_t jog_strength;
  uint16_t buttons;        // 0 = pressed
  uint8_t sticks[4];       // left X, left Y, right X, right Y
  uint8_t negcon[3];
};

struct PadProtocol {
  uint8_t state;  // 0 idle, 1 address accepted, 2 inside a command
  uint8_t port;
  uint8_t command;
  uint8_t index;
  uint8_t length;
  uint8_t reply[8];
};

struct PadState {
  PadPort port[kPadPorts];
  uint8_t connected;  // bit per port
  uint8_t force_config;
  PadProtocol proto;
  uint8_t option_flag;  // host option stored at start-up, never saved
  uint8_t port_option;  // the game's multitap sits on port 2 (set at start-up, never saved)
};
extern PadState g_pad;

// Power-on values of the four ports (none connected) and the protocol.
void pad_reset_all();
// Protocol back to idle (reply buffer cleared).
void pad_protocol_idle();
// One byte routed to the pad by the controller port.
void pad_handle_byte(uint8_t byte);
// Applies a kind to a port (pending requests and host setters).
void pad_apply_kind(uint32_t port, uint8_t kind);

// ---- Host pad ports ---------------------------------------------------------------------------
// Ports are 0..3; a larger number is ignored (getters answer as stated).
void pad_reset_ports(int count);
void pad_set_connected(uint32_t port, int on);
void pad_mark_connected(uint32_t port);
void pad_set_analog_capable(uint32_t port, int on);
void pad_set_force_config(int on);
int pad_get_force_config();

void pad_set_buttons(uint32_t port, uint16_t word);
void pad_set_buttons0(uint16_t word);
void pad_set_axes(uint32_t port, uint8_t left_x, uint8_t left_y, uint8_t right_x, uint8_t right_y);
void pad_set_negcon(uint32_t port, uint8_t first, uint8_t second, uint8_t third);
void pad_request_type(uint32_t port, uint32_t kind);
void pad_set_type_axes(uint32_t port, uint32_t kind, uint8_t left_x, uint8_t left_y,
                       uint8_t right_x, uint8_t right_y);
void pad_set_analog_state(uint32_t port, int analog, uint8_t left_x, uint8_t left_y,
                          uint8_t right_x, uint8_t right_y);

uint16_t pad_get_buttons0();
int32_t pad_get_buttons(uint32_t port);  // -1 for a bad port
void pad_get_axes(uint32_t port, uint8_t out[4]);
void pad_get_negcon(uint32_t port, uint8_t out[3]);
int pad_get_mode(uint32_t port);
int pad_get_mode_locked(uint32_t port);
int pad_is_connected(uint32_t port);
void pad_get_rumble(uint32_t port, uint8_t* small_motor, uint8_t* large_motor);
void pad_get_jog_motor(uint32_t port, uint8_t* command, uint8_t* strength);

// Start-up and frame hooks.
void sio_set_option_flag(int on);
int sio_get_option_flag();
void sio_set_port_option(int on);
int sio_get_port_option();
int sio_feature_stub();
void sio_trace_noop(uint32_t value);
int sio_stub_zero();
