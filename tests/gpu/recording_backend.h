#pragma once
// A RendererOps table that records every call, so tests can check what a GP0 word stream asks the
// back end to do. Reads come from the front end's VRAM shadow.
#include <string>
#include <vector>

#include "gpu/renderer.h"

struct RecordedCall {
  std::string op;
  std::vector<int> args;
};

extern std::vector<RecordedCall> g_recorded;
extern const RendererOps g_recording_ops;
// Pixel reads asked of the back end (slot 27); they are counted, not recorded.
extern int g_recorded_vram_reads;

// Calls named `op`, in order.
std::vector<RecordedCall> recorded(const std::string& op);
// Draw calls only (slots 13-23), in order.
std::vector<RecordedCall> recorded_draws();
