#pragma once
// Services that tie plug-ins to the frame and report what the mod runtime did: the per-frame
// plug-in callbacks, the plug-in disc selector, a plug-in's own resource bytes, the named byte
// counters and the timing spans of content preparation and plug-in activation.
//
// IMPORTANT: main thread only, except the counters and the span ring, which take their own lock.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/mod_slots.h"

// ---- Frames ----
// From the GPU's VBlank step (run_mod_frame_callbacks, core/mod_slots.h): counts the frame in
// mod_frame_counter, then runs the plan's plug-in frame callbacks.
void run_mod_frame_callbacks_impl();

// ---- Disc selector ----
// Returns the disc number to change to (0: none) and sets *confirm when the change should be
// confirmed by the player.
using ModDiscSelector = uint32_t (*)(int* confirm);
// Accepted only from a plug-in's apply callback outside netplay; none clears.
void set_mod_disc_selector(ModDiscSelector selector);
void forget_mod_disc_selector();
uint32_t run_mod_disc_selector(int* confirm);

// ---- Resources ----
// The running plug-in's loaded resource of that id: 1 with its bytes, else 0 with both outs zero.
int get_plugin_resource(const char* resource, const uint8_t** data, uint64_t* size);
// The buffer behind get_plugin_resource, so that a user can keep it alive (null when none).
std::shared_ptr<const std::vector<uint8_t>> plugin_resource_buffer(const char* resource);

// ---- Named counters ----
inline constexpr uint32_t kNamedCounterSlots = 128;
// Adds `amount` to the counter of `name` (compared by pointer, then by text). The name is not
// copied: it must outlive the counters (a string literal). New names past 128 go to the overflow.
void account_named_bytes(const char* name, uint64_t amount);
// Copies the first min(maximum, count) counters; returns the number of counters.
uint64_t read_named_counters(const char** names, uint64_t* amounts, uint64_t* frames, uint64_t maximum,
                             uint64_t* overflow);
uint64_t named_bytes_total(const char* name);
void reset_named_bytes();

// ---- Timing spans ----
enum ModTimingStage : uint32_t {
  kStageProviderCommit = 0,
  kStageRuntimeCommit,
  kStageCommit,
  kStageDiscHash,
  kStagePrepareResources,
  kStageMediaProvider,
  kStageResolve,
  kStageOverlayVerify,
  kStageDerivedDisc,
  kStageSaveState,
  kStageBuildDiscIndex,
  kStageOverlayWorker,
  kStageOverlayJoin,
  kStagePluginActivation,
  kStagePluginCallback,
  kStageProviderNetplayCommit,
};

struct TimingSpan {
  uint64_t sequence;
  uint64_t scope_id;
  uint64_t parent_id;  // the span open around it on the same thread, 0 when none
  uint64_t start_us;   // steady clock
  uint64_t duration_us;
  uint32_t stage;
  uint32_t ok;
  uint32_t labels_truncated;
  char package[64];
  char feature[64];
};
static_assert(sizeof(TimingSpan) == 5 * 8 + 3 * 4 + 2 * 64 + 4, "span record layout");

inline constexpr uint32_t kTimingSpanRing = 256;

// A span open from construction to destruction; mark() makes it successful.
class ModTimingSpan {
 public:
  explicit ModTimingSpan(uint32_t stage, const char* package = nullptr, const char* feature = nullptr);
  ~ModTimingSpan();
  void mark() { ok_ = true; }
  ModTimingSpan(const ModTimingSpan&) = delete;
  ModTimingSpan& operator=(const ModTimingSpan&) = delete;

 private:
  TimingSpan record_;
  bool ok_ = false;
};

// The newest min(maximum, total, 256) spans, oldest first; *total counts every span ever
// recorded and *overwritten those that fell out of the ring.
uint32_t copy_mod_timing_spans(TimingSpan* out, uint32_t maximum, uint64_t* total, uint64_t* overwritten);
const char* mod_timing_stage_name(uint32_t stage);
void reset_mod_timing_spans();
