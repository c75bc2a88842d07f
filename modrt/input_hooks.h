#pragma once
// Controller input hooks for mods, per pad port (players 0-3): a controller source replaces the
// player's physical input with a state the mod produces each frame, and a pad transform rewrites
// the pad frame the host built (for example to change the pad type the game sees). Every record
// is checked every time; a malformed one gives the player the neutral pad (buttons released,
// sticks centred) and a message at most once per 600 failures. Removing a hook delivers one
// neutral state first, so that the game sees the buttons released.
//
// The pad pipeline builds each player's pad sample from the host pad, the mod source and the mod
// transform; it reaches the host only through PadPipelineOps.
//
// IMPORTANT: main thread only (the frame handler and the game reset); the arrays have no lock.
#include <cstdint>

// ---- Records exchanged with mods (the first field holds the record's own size) ----
struct ControllerSourceState {
  uint32_t struct_size;  // 28
  uint32_t buttons;      // 16 bits used; a set bit means released
  uint32_t lx, ly, rx, ry;
  uint32_t analog;  // 0 or 1; with 0 the sticks read centred
};
static_assert(sizeof(ControllerSourceState) == 28);

struct PadTransformInput {
  uint32_t struct_size;  // 44
  uint32_t player;
  uint32_t buttons;
  uint32_t lx, ly, rx, ry;
  uint32_t type;
  uint32_t flags;  // bit 3: the sample came from a mod controller source
  uint32_t extra1, extra2;
};
static_assert(sizeof(PadTransformInput) == 44);

struct PadFrame {
  uint32_t struct_size;  // 40
  uint32_t buttons;      // at most 0xFFFF
  uint32_t type;         // 0..3
  uint32_t lx, ly, rx, ry;
  uint32_t extra_a, extra_b, extra_c;  // with the four axes each 0..255
};
static_assert(sizeof(PadFrame) == 40);

// Fills `out` (already neutral) and returns nonzero, or returns 0 for no state this frame.
using ModControllerSource = int (*)(ControllerSourceState* out);
// Rewrites `frame` and returns nonzero, or returns 0 to keep it.
using ModPadTransform = int (*)(const PadTransformInput* input, PadFrame* frame);

struct PadTransformDesc {
  uint32_t struct_size;    // 24
  uint32_t allowed_types;  // bit mask over types 0..3, 1..15
  uint32_t initial_type;   // 0..3, allowed
  ModPadTransform transform;
};
static_assert(sizeof(PadTransformDesc) == 24);

// ---- Controller sources ----
int set_mod_controller_source(uint32_t player, ModControllerSource source);  // 0 for a player above 3
int enable_mod_controller_source(uint32_t player, int enabled);
bool mod_controller_source_active(uint32_t player);
bool has_mod_controller_source(uint32_t player);
void clear_mod_controller_sources();
void begin_mod_controller_frame();
// 1 when a state was delivered; *neutral is 1 for the release after a removal.
int poll_mod_controller_source(uint32_t player, ControllerSourceState* out, int* neutral);

// ---- Pad transforms ----
int set_mod_pad_transform(uint32_t player, const PadTransformDesc* desc);
void clear_mod_pad_transforms();
uint32_t mod_pad_transform_initial_type(uint32_t player);  // 0xFFFFFFFF when none
// 1 when `out` was produced (the transform's frame, the candidate, or the neutral frame).
int apply_mod_pad_transform(uint32_t player, const PadTransformInput* input, const PadFrame* candidate, PadFrame* out);

// ---- The pad pipeline ----
// The pipeline's per-player output; laid out as the host's own pad sample, whose last byte says
// instead whether the sample is valid.
struct ModPadSample {
  uint16_t buttons;
  uint8_t lx, ly, rx, ry;
  uint8_t type;
  uint8_t source_marker;  // the axes came from a mod source or the neutral operation
};
static_assert(sizeof(ModPadSample) == 8);

// The host's side of the pipeline; a null operation is skipped (no input blocking, no pointer).
struct PadPipelineOps {
  void* user;
  int (*input_blocked)(void* user);
  int (*read_host_pad)(void* user, uint32_t player, int blocked, ModPadSample* out);
  int (*poll_source)(void* user, uint32_t player, ControllerSourceState* out, int* neutral);
  void (*neutral_sample)(void* user, uint32_t player, ModPadSample* out);
  void (*merge_source)(void* user, uint32_t player, const ControllerSourceState* state, ModPadSample* sample);
  void (*pointer_reset)(void* user);
  void (*pointer_update)(void* user, uint8_t source_marker, uint8_t type, uint16_t buttons, uint8_t rx, uint8_t ry);
  void (*transform_extras)(void* user, uint32_t player, PadTransformInput* input);
  int (*pad_transform)(void* user, uint32_t player, const PadTransformInput* input, const PadFrame* candidate,
                       PadFrame* out);
  int (*read_raw_host_pad)(void* user, uint32_t player, uint16_t* buttons, uint8_t* axes4);
};

// 1 when `sample` was produced.
int run_pad_pipeline(const PadPipelineOps* ops, uint32_t player, ModPadSample* sample);

// The host's input-gate record (eleven reasons); true when no reason holds.
bool input_gate_clear(const uint32_t (&gate)[11]);
