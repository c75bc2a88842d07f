// Idle-loop skipping. The skipper itself comes later; the detector state is kept so that state
// loads can reset it.
#include "clock/idle_skip.h"

namespace {
struct IdleDetector {
  uint32_t candidate_pc;
  uint32_t streak;
  uint32_t armed;
  int32_t counter_slot;
  uint64_t reference_cycle;
};
IdleDetector s_detector = {0, 0, 0, -2, 0};
}  // namespace

void idle_skip_reset_detector(uint64_t reference_cycle) {
  s_detector = {0, 0, 0, -2, reference_cycle};
}
