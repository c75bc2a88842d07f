#pragma once
// Render-pass runner: runs a guest render function once more outside the normal flow of
// emulation and puts the guest state back exactly afterwards. Nothing at start-up arms it; the
// bus reaches only the device-read guard and the store filter (framegen_stub.h), and only while
// a pass runs.
#include <cstdint>

struct CpuContext;

struct RenderPassRequest {
  uint32_t size;   // at least 16
  uint32_t param;  // interpolation: phase in 16.16 (1..65535)
  uint16_t x, y, width, height;
};

enum RenderPassMode : int {
  kRenderPassInterpolate = 0,
  kRenderPassLocalView = 1,
  kRenderPassStereoEye0 = 2,
  kRenderPassStereoEye1 = 3,
};

// The guest render function, called with the checkpointed context. It must keep no object with
// a destructor and take no lock across guest execution (a refused device read may jump back
// over it to the pass); non-zero means success.
using RenderPassFunction = int (*)(CpuContext* cpu, void* user, uint32_t param);

struct RenderPassOutcome {
  const char* reason;  // null after a pass that ran
  int refusal;
  const char* rollback;  // the rollback cause, or null
  char skipped[192];     // host nesting that the abort left unbalanced (restored)
};

struct RenderPassStats {
  uint64_t attempts, refused_arguments, refused_status, checkpoint_failures, successes;
  uint64_t rollbacks_device, rollbacks_leak, rollbacks_watchdog;
  uint64_t verify_runs, verify_mismatches;
  uint64_t faults;
  uint32_t last_device_address, last_device_width;
  double avg_checkpoint_s, avg_run_s, avg_restore_s;
};

// Runs one pass; true when the function succeeded and nothing had to be rolled back. The guest
// state afterwards is the state before, whatever happened. `seconds` (may be null) gets the time.
bool render_pass_run(CpuContext* cpu, const RenderPassRequest* request, RenderPassFunction function, void* user,
                     int mode, double* seconds);
bool render_pass_interpolate(CpuContext* cpu, const RenderPassRequest* request, RenderPassFunction function,
                             void* user);
bool render_pass_local_view(CpuContext* cpu, const RenderPassRequest* request, RenderPassFunction function,
                            void* user);

// 0 allowed, 3 disabled after faults, 5 fast-forward, 6 busy (a pass or an interrupt handler runs).
int render_pass_refusal();
int render_pass_local_view_refusal();
int render_pass_stereo_refusal();
bool render_pass_local_view_active();

// The store filter's classification without the write: -1 performed, else the refusal class.
int render_pass_store_class(uint32_t address, uint32_t value, uint32_t size);

// PSX_RENDER_PASS_VERIFY set, non-empty and not starting with "0" (read once).
bool render_pass_verify_enabled();

void render_pass_reset();
void render_pass_stats(RenderPassStats* out);
void render_pass_last_outcome(RenderPassOutcome* out);
