#pragma once
// Render passes in the geometry state. A pass re-runs guest code speculatively; everything the
// geometry keeps (the coprocessor registers of the given context, the perspective and camera
// state, the depth statistics, the NCLIP latches and counters, the widescreen decision, hooks,
// rings and frame records, the precision shadows, the screen-vertex table and the vertex cache)
// is put back as it was when the outermost pass ends. Diagnostics (the precision rings and
// statistics, the screen-table counters) keep what passes did. Emulation thread only.
#include <cstdint>

struct CpuContext;

// Nestable; only the outermost begin saves and only the outermost end restores. `cpu` (may be
// null) names the context whose coprocessor registers belong to the pass; the outermost end
// writes the saved registers into the context it is given (when both are non-null). While a pass
// is open the widescreen site hooks answer even when the sites are suspended.
void geom_pass_begin(const CpuContext* cpu);
void geom_pass_end(CpuContext* cpu);
// How many passes are open.
int geom_pass_depth();

// Whether a local-view pass runs (set by the pass runner around such a pass).
void geom_set_local_view(int on);
int geom_local_view();
