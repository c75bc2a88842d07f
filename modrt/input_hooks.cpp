// Controller sources, pad transforms and the pad pipeline.
#include "modrt/input_hooks.h"

#include <cstdio>
#include <initializer_list>

namespace {

// Lets plug-ins replace or reshape controller input, with one source slot and one transform slot
// per player. A source is polled at most once between frame starts and its answer cached; a
// transform rewrites a pad frame. Removing either leaves a pending release that delivers one
// neutral result, so held buttons do not stick. The pipeline reaches its surroundings through a
// table of optional callbacks: it takes source or host input, applies the transform, then updates
// or resets the pointer for player 0.
constexpr uint32_t kPlayers = 4;
constexpr uint32_t kReportEvery = 600;

// Buttons are active low, so 0xFFFF means nothing is pressed; 128 is a centred axis. The leading
// 28 is the size of the struct.
constexpr ControllerSourceState kNeutralState = {28, 0xFFFF, 128, 128, 128, 128, 1};

struct SourceSlot {
  ModControllerSource source = nullptr;
  bool enabled = false;
  // Set when a source is removed and cleared by the poll that delivers the neutral state for it.
  bool release_pending = false;
  // True once this frame's answer is in the cache; begin_mod_controller_frame clears it.
  bool polled = false;
  ControllerSourceState cached = kNeutralState;
  int cached_neutral = 0;
  uint32_t invalid = 0;
};

struct TransformSlot {
  PadTransformDesc desc = {};
  bool active = false;
  bool release_pending = false;
  uint32_t invalid = 0;
};

SourceSlot g_sources[kPlayers];
TransformSlot g_transforms[kPlayers];

PadFrame neutral_frame(uint32_t type) { return {40, 0xFFFF, type, 128, 128, 128, 128, 0, 0, 0}; }

// Common exit of a poll that produced a state: it hands out the state and caches it with its
// neutral flag, so later polls in the frame get the same answer without calling the plug-in again.
int deliver(SourceSlot& s, ControllerSourceState* out, const ControllerSourceState& state, int neutral, int* neutral_out) {
  *out = state;
  s.cached = state;
  s.cached_neutral = neutral;
  s.polled = true;
  if (neutral_out) *neutral_out = neutral;
  return 1;
}

bool valid_state(const ControllerSourceState& st) {
  return st.struct_size == 28 && st.buttons <= 0xFFFF && st.lx <= 255 && st.ly <= 255 && st.rx <= 255 &&
         st.ry <= 255 && st.analog <= 1;
}

bool valid_frame(const PadFrame& f, uint32_t allowed) {
  // The type is limited to 3 before it is used as a shift count. The mask has one bit per type: 5
  // allows types 0 and 2.
  if (f.struct_size != 40 || f.buttons > 0xFFFF || f.type > 3 || !(allowed & (1u << f.type))) return false;
  for (uint32_t v : {f.lx, f.ly, f.rx, f.ry, f.extra_a, f.extra_b, f.extra_c})
    if (v > 255) return false;
  return true;
}

// The sample's buttons, type and axes from a pad frame: type 0 centred, type 3 with the extras
// as the other three axes, types 1 and 2 the frame's own axes.
void apply_frame(ModPadSample* sample, const PadFrame& f) {
  sample->buttons = uint16_t(f.buttons);
  sample->type = uint8_t(f.type);
  if (f.type == 0) {
    sample->lx = sample->ly = sample->rx = sample->ry = 0x80;
  } else if (f.type == 3) {
    sample->lx = uint8_t(f.lx);
    sample->ly = uint8_t(f.extra_c);
    sample->rx = uint8_t(f.extra_a);
    sample->ry = uint8_t(f.extra_b);
  } else {
    sample->lx = uint8_t(f.lx);
    sample->ly = uint8_t(f.ly);
    sample->rx = uint8_t(f.rx);
    sample->ry = uint8_t(f.ry);
  }
}

}  // namespace

// ---- Controller sources ----

int set_mod_controller_source(uint32_t player, ModControllerSource source) {
  if (player >= kPlayers) return 0;
  SourceSlot& s = g_sources[player];
  // Removing from an already empty slot skips this, so a release still waiting for its poll is not
  // lost. Installing a new source cancels the release.
  if (s.source || source) s.release_pending = source == nullptr;
  s.source = source;
  s.enabled = source != nullptr;
  // Drops the cached answer, so a change in the middle of a frame shows at the next poll.
  s.polled = false;
  s.invalid = 0;
  return 1;
}

// Switches a source without removing it: when disabled, has_mod_controller_source still says yes
// while mod_controller_source_active says no. Values other than 0 and 1 are refused.
int enable_mod_controller_source(uint32_t player, int enabled) {
  if (player >= kPlayers || !g_sources[player].source || (enabled != 0 && enabled != 1)) return 0;
  g_sources[player].enabled = enabled == 1;
  return 1;
}

bool mod_controller_source_active(uint32_t player) {
  return player < kPlayers && g_sources[player].source && g_sources[player].enabled;
}

bool has_mod_controller_source(uint32_t player) { return player < kPlayers && g_sources[player].source; }

void clear_mod_controller_sources() {
  for (SourceSlot& s : g_sources) {
    // Only set, never cleared here, so a release left from an earlier removal survives a second
    // clear.
    if (s.source) s.release_pending = true;
    s.source = nullptr;
    s.enabled = false;
    s.polled = false;
    s.invalid = 0;
  }
}

void begin_mod_controller_frame() {
  // Without this call at the start of a frame, polls would keep returning the old cached state.
  for (SourceSlot& s : g_sources) s.polled = false;
}

// Returns 1 whenever a state was delivered, even a neutral one, and 0 when the slot has nothing to
// say. The neutral flag is 1 only for the release after a removal; a source that declines or
// returns bad data gives the neutral state with the flag at 0.
int poll_mod_controller_source(uint32_t player, ControllerSourceState* out, int* neutral) {
  if (neutral) *neutral = 0;
  if (!out || player >= kPlayers) return 0;
  SourceSlot& s = g_sources[player];
  if (s.polled) {
    *out = s.cached;
    if (neutral) *neutral = s.cached_neutral;
    return 1;
  }
  if (!s.source) {
    // After the single release the slot goes silent, but further polls in the same frame still get
    // the neutral state from the cache.
    if (!s.release_pending) return 0;
    s.release_pending = false;
    return deliver(s, out, kNeutralState, 1, neutral);
  }
  *out = kNeutralState;
  if (s.release_pending) {
    s.release_pending = false;
    return deliver(s, out, kNeutralState, 1, neutral);
  }
  ControllerSourceState st = kNeutralState;
  if (!s.source(&st)) return deliver(s, out, kNeutralState, 0, neutral);
  if (valid_state(st)) {
    // A source reporting a digital pad cannot move the sticks, whatever axes it filled in.
    if (st.analog == 0) st.lx = st.ly = st.rx = st.ry = 128;
    return deliver(s, out, st, 0, neutral);
  }
  // Reports the first bad state and then one in 600: the 1st, the 601st and so on. Installing
  // another source restarts the count.
  if (s.invalid++ % kReportEvery == 0)
    std::fprintf(stderr,
                 "corvael: mod controller source (player %u) returned an invalid state (struct_size %u, expected %u; "
                 "buttons 0x%x lx %u ly %u rx %u ry %u analog %u); delivering neutral (%u so far)\n",
                 player, st.struct_size, 28u, st.buttons, st.lx, st.ly, st.rx, st.ry, st.analog, s.invalid);
  return deliver(s, out, kNeutralState, 0, neutral);
}

// ---- Pad transforms ----

int set_mod_pad_transform(uint32_t player, const PadTransformDesc* desc) {
  if (player >= kPlayers) return 0;
  TransformSlot& t = g_transforms[player];
  if (!desc) {
    if (t.active) t.release_pending = true;
    t.desc = {};
    t.active = false;
    return 1;
  }
  // The initial type must be among the allowed ones: with allowed_types 6, types 1 and 2 pass,
  // while type 0 tests bit 1 and is refused.
  if (desc->struct_size != 24 || !desc->transform || desc->allowed_types < 1 || desc->allowed_types > 15 ||
      desc->initial_type > 3 || !(desc->allowed_types & (1u << desc->initial_type))) {
    std::fprintf(stderr,
                 "corvael: mod pad transform (player %u) rejected: struct_size %u (expected %u), callback %s, "
                 "allowed_types 0x%x, initial_type %u\n",
                 player, desc->struct_size, 24u, desc->transform ? "set" : "NULL", desc->allowed_types,
                 desc->initial_type);
    return 0;
  }
  t.desc = *desc;
  t.active = true;
  t.release_pending = false;
  t.invalid = 0;
  return 1;
}

void clear_mod_pad_transforms() {
  for (TransformSlot& t : g_transforms) {
    // A release already pending stays pending when the slot is empty.
    if (t.active) t.release_pending = true;
    t.desc = {};
    t.active = false;
    t.invalid = 0;
  }
}

uint32_t mod_pad_transform_initial_type(uint32_t player) {
  // All bits set means no transform is installed, which cannot be mistaken for a type from 0 to 3.
  return player < kPlayers && g_transforms[player].active ? g_transforms[player].desc.initial_type : 0xFFFFFFFFu;
}

// Returns 1 when out was filled and 0 when the player has neither a transform nor a pending
// release, in which case the caller keeps its own sample.
int apply_mod_pad_transform(uint32_t player, const PadTransformInput* input, const PadFrame* candidate, PadFrame* out) {
  if (player >= kPlayers || !input || !out) return 0;
  TransformSlot& t = g_transforms[player];
  if (!t.active && !t.release_pending) return 0;
  if (t.active) {
    const PadFrame given = candidate ? *candidate
                                     : PadFrame{40, input->buttons, input->type, input->lx, input->ly, input->rx,
                                                input->ry, 0, 0, 0};
    // The callback works on a prefilled copy, so it may change a few fields only. If it returns 0
    // its edits are dropped and the given frame goes out.
    PadFrame frame = given;
    if (!t.desc.transform(input, &frame)) {
      *out = given;
      return 1;
    }
    if (valid_frame(frame, t.desc.allowed_types)) {
      *out = frame;
      return 1;
    }
    if (t.invalid++ % kReportEvery == 0)
      std::fprintf(stderr,
                   "corvael: mod pad transform (player %u) returned an invalid frame (struct_size %u, type %u, "
                   "buttons 0x%x); delivering neutral (%u so far)\n",
                   player, frame.struct_size, frame.type, frame.buttons, t.invalid);
  } else {
    // The first call after a removal gives one neutral frame of the input's type; the next call
    // returns 0.
    t.release_pending = false;
  }
  *out = neutral_frame(input->type);
  return 1;
}

// ---- The pad pipeline ----

int run_pad_pipeline(const PadPipelineOps* ops, uint32_t player, ModPadSample* sample) {
  if (!ops || !sample) return 0;
  void* user = ops->user;
  // Read once, so the whole sample is built under one answer even if a callback changes the
  // blocking state.
  const bool blocked = ops->input_blocked && ops->input_blocked(user);
  auto pointer_reset = [&] {
    if (player == 0 && ops->pointer_reset) ops->pointer_reset(user);
  };
  bool from_source = false;
  ControllerSourceState state = kNeutralState;
  int neutral = 0;
  if (ops->poll_source && ops->poll_source(user, player, &state, &neutral)) {
    // A release ends the pipeline here: neither the host pad nor the transform may add input to
    // it.
    if (neutral) {
      if (ops->neutral_sample) ops->neutral_sample(user, player, sample);
      pointer_reset();
      return 1;
    }
    *sample = ModPadSample{};
    sample->buttons = uint16_t(state.buttons);
    ModPadSample host{};
    // A button pressed (bit clear) on either the host pad or the source is pressed.
    if (ops->read_host_pad && ops->read_host_pad(user, player, blocked ? 1 : 0, &host)) sample->buttons &= host.buttons;
    if (ops->merge_source) ops->merge_source(user, player, &state, sample);
    from_source = true;
  } else if (!ops->read_host_pad || !ops->read_host_pad(user, player, blocked ? 1 : 0, sample)) {
    pointer_reset();
    return 0;
  }

  if (ops->pad_transform) {
    PadTransformInput input = {44, player, sample->buttons, sample->lx, sample->ly, sample->rx, sample->ry,
                               sample->type, 0, 0, 0};
    const PadFrame candidate = {40, sample->buttons, sample->type, sample->lx, sample->ly, sample->rx, sample->ry, 0, 0, 0};
    // For type 0 the raw pad reading replaces the input's buttons and axes, so a transform can use
    // sticks that the sample lacks. The candidate was built earlier and keeps the sample's values.
    if (sample->type == 0 && !blocked && !from_source && ops->read_raw_host_pad) {
      uint16_t buttons = 0;
      uint8_t axes[4] = {};
      if (ops->read_raw_host_pad(user, player, &buttons, axes)) {
        input.buttons = buttons;
        input.lx = axes[0];
        input.ly = axes[1];
        input.rx = axes[2];
        input.ry = axes[3];
      }
    }
    if (ops->transform_extras) ops->transform_extras(user, player, &input);
    // Bit 8 tells the transform that the sample came from a source.
    if (from_source) input.flags |= 8;
    // Left unset, so the callback must fill it whenever it returns nonzero; it is not read
    // otherwise.
    PadFrame frame;
    // While input is blocked the transform still runs so that the pad type stays right, but only
    // its type is used: buttons and axes become neutral.
    if (blocked) {
      input.extra1 = input.extra2 = 0;
      if (!ops->pad_transform(user, player, &input, &candidate, &frame)) {
        pointer_reset();
        return 1;
      }
      apply_frame(sample, neutral_frame(frame.type));
    } else if (ops->pad_transform(user, player, &input, &candidate, &frame)) {
      apply_frame(sample, frame);
    }
  }
  if (player != 0) return 1;
  // Type 3 resets the pointer even when input is not blocked; the other types pass on the final,
  // transformed sample.
  if (!blocked && sample->type != 3) {
    if (ops->pointer_update)
      ops->pointer_update(user, sample->source_marker, sample->type, sample->buttons, sample->rx, sample->ry);
  } else {
    pointer_reset();
  }
  return 1;
}

// Open only when all reasons are zero. The array reference makes the compiler refuse a gate that
// does not have exactly 11 entries.
bool input_gate_clear(const uint32_t (&gate)[11]) {
  for (uint32_t reason : gate)
    if (reason) return false;
  return true;
}
