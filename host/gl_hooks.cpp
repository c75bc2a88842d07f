// The host's table of OpenGL back-end services.
#include "host/gl_hooks.h"

namespace {
const HostGlHooks kEmpty = {};
const HostGlHooks* s_hooks = &kEmpty;
}  // namespace

const HostGlHooks& host_gl() { return *s_hooks; }
void host_gl_install(const HostGlHooks* hooks) { s_hooks = hooks ? hooks : &kEmpty; }
