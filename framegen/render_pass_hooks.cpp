// The render-pass runner's entries in the bus table.
#include "framegen/render_pass_hooks.h"

void install_render_pass_slots() {
  g_render_pass_slots.device_guard = render_pass_runner_device_guard;
  g_render_pass_slots.checkpoint_store = render_pass_runner_checkpoint_store;
}
