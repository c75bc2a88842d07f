// GL entry-point lookup through SDL and the framebuffer-binding wrapper.
#include "render_gl/gl_funcs.h"

#include <SDL3/SDL.h>

#include <cstring>

GlFunctions g_gl;

GLuint (*g_gl_redirect_zero)() = nullptr;

namespace {
// Binding framebuffer 0 goes to the window. The present thread, once it exists, hands out its
// slot framebuffer here instead; until then the wrapper binds what it is asked.
void APIENTRY bind_framebuffer_wrapper(GLenum target, GLuint framebuffer) {
  if (framebuffer == 0 && g_gl_redirect_zero) framebuffer = g_gl_redirect_zero();
  g_gl.DriverBindFramebuffer(target, framebuffer);
}
}  // namespace

const char* gl_load_functions() {
  const char* missing = nullptr;
#define CORVAEL_GL_LOOKUP_REQUIRED(type, name)                                        \
  g_gl.name = reinterpret_cast<type>(SDL_GL_GetProcAddress("gl" #name));              \
  if (!g_gl.name && !missing) missing = "gl" #name;
#define CORVAEL_GL_LOOKUP_OPTIONAL(type, name) \
  g_gl.name = reinterpret_cast<type>(SDL_GL_GetProcAddress("gl" #name));
  CORVAEL_GL_REQUIRED(CORVAEL_GL_LOOKUP_REQUIRED)
  CORVAEL_GL_OPTIONAL(CORVAEL_GL_LOOKUP_OPTIONAL)
#undef CORVAEL_GL_LOOKUP_REQUIRED
#undef CORVAEL_GL_LOOKUP_OPTIONAL
  g_gl.DriverBindFramebuffer = g_gl.BindFramebuffer;
  if (g_gl.BindFramebuffer) g_gl.BindFramebuffer = bind_framebuffer_wrapper;
  return missing;
}

void gl_clear_functions() { std::memset(&g_gl, 0, sizeof g_gl); }

GLenum gl_drain_errors() {
  GLenum first = GL_NO_ERROR;
  for (int i = 0; i < 64; ++i) {
    const GLenum e = glGetError();
    if (e == GL_NO_ERROR) break;
    if (first == GL_NO_ERROR) first = e;
  }
  return first;
}
