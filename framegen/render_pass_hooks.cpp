// The flag the bus tests before it hands a store or a device read to the render-pass runner.
#include "framegen/render_pass_hooks.h"

uint32_t render_pass_active;
