#pragma once
// The GL entry points of the back end. The GL 1.x ones (glTexImage2D, glReadPixels, glDrawArrays,
// glViewport ...) are linked from libOpenGL; every later one is looked up by name through SDL when
// a context is created and lives in `g_gl` (g_gl.CreateShader, g_gl.UseProgram ...).
//
// IMPORTANT: only the thread that owns the GL context calls through these.
#include <GL/gl.h>
#include <GL/glext.h>

// Required entry points: one missing fails start-up.
#define CORVAEL_GL_REQUIRED(X)                                                                       \
  X(PFNGLCREATESHADERPROC, CreateShader)                                                           \
  X(PFNGLSHADERSOURCEPROC, ShaderSource)                                                           \
  X(PFNGLCOMPILESHADERPROC, CompileShader)                                                         \
  X(PFNGLGETSHADERIVPROC, GetShaderiv)                                                             \
  X(PFNGLGETSHADERINFOLOGPROC, GetShaderInfoLog)                                                   \
  X(PFNGLDELETESHADERPROC, DeleteShader)                                                           \
  X(PFNGLCREATEPROGRAMPROC, CreateProgram)                                                         \
  X(PFNGLATTACHSHADERPROC, AttachShader)                                                           \
  X(PFNGLLINKPROGRAMPROC, LinkProgram)                                                             \
  X(PFNGLGETPROGRAMIVPROC, GetProgramiv)                                                           \
  X(PFNGLGETPROGRAMINFOLOGPROC, GetProgramInfoLog)                                                 \
  X(PFNGLUSEPROGRAMPROC, UseProgram)                                                               \
  X(PFNGLGETUNIFORMLOCATIONPROC, GetUniformLocation)                                               \
  X(PFNGLBINDFRAGDATALOCATIONINDEXEDPROC, BindFragDataLocationIndexed)                             \
  X(PFNGLUNIFORM1IPROC, Uniform1i)                                                                 \
  X(PFNGLUNIFORM1FPROC, Uniform1f)                                                                 \
  X(PFNGLUNIFORM2IPROC, Uniform2i)                                                                 \
  X(PFNGLUNIFORM4IPROC, Uniform4i)                                                                 \
  X(PFNGLUNIFORM2FPROC, Uniform2f)                                                                 \
  X(PFNGLUNIFORM4FPROC, Uniform4f)                                                                 \
  X(PFNGLUNIFORM3FPROC, Uniform3f)                                                                 \
  X(PFNGLUNIFORM4FVPROC, Uniform4fv)                                                               \
  X(PFNGLBLENDCOLORPROC, BlendColor)                                                               \
  X(PFNGLBLENDFUNCSEPARATEPROC, BlendFuncSeparate)                                                 \
  X(PFNGLBLENDEQUATIONSEPARATEPROC, BlendEquationSeparate)                                         \
  X(PFNGLGENVERTEXARRAYSPROC, GenVertexArrays)                                                     \
  X(PFNGLBINDVERTEXARRAYPROC, BindVertexArray)                                                     \
  X(PFNGLDELETEVERTEXARRAYSPROC, DeleteVertexArrays)                                               \
  X(PFNGLACTIVETEXTUREPROC, ActiveTexture)                                                         \
  X(PFNGLGENBUFFERSPROC, GenBuffers)                                                               \
  X(PFNGLDELETEBUFFERSPROC, DeleteBuffers)                                                         \
  X(PFNGLBINDBUFFERPROC, BindBuffer)                                                               \
  X(PFNGLBUFFERDATAPROC, BufferData)                                                               \
  X(PFNGLVERTEXATTRIBPOINTERPROC, VertexAttribPointer)                                             \
  X(PFNGLENABLEVERTEXATTRIBARRAYPROC, EnableVertexAttribArray)                                     \
  X(PFNGLGENFRAMEBUFFERSPROC, GenFramebuffers)                                                     \
  X(PFNGLBINDFRAMEBUFFERPROC, BindFramebuffer)                                                     \
  X(PFNGLDELETEFRAMEBUFFERSPROC, DeleteFramebuffers)                                               \
  X(PFNGLFRAMEBUFFERTEXTURE2DPROC, FramebufferTexture2D)                                           \
  X(PFNGLCHECKFRAMEBUFFERSTATUSPROC, CheckFramebufferStatus)                                       \
  X(PFNGLBLITFRAMEBUFFERPROC, BlitFramebuffer)                                                     \
  X(PFNGLGENRENDERBUFFERSPROC, GenRenderbuffers)                                                   \
  X(PFNGLDELETERENDERBUFFERSPROC, DeleteRenderbuffers)                                             \
  X(PFNGLBINDRENDERBUFFERPROC, BindRenderbuffer)                                                   \
  X(PFNGLRENDERBUFFERSTORAGEPROC, RenderbufferStorage)                                             \
  X(PFNGLFRAMEBUFFERRENDERBUFFERPROC, FramebufferRenderbuffer)

// Optional entry points: null is tolerated, the features that use them check.
#define CORVAEL_GL_OPTIONAL(X)                                                                       \
  X(PFNGLGENQUERIESPROC, GenQueries)                                                               \
  X(PFNGLBEGINQUERYPROC, BeginQuery)                                                               \
  X(PFNGLENDQUERYPROC, EndQuery)                                                                   \
  X(PFNGLGETQUERYOBJECTUI64VPROC, GetQueryObjectui64v)                                             \
  X(PFNGLDELETEQUERIESPROC, DeleteQueries)                                                         \
  X(PFNGLQUERYCOUNTERPROC, QueryCounter)                                                           \
  X(PFNGLDELETEPROGRAMPROC, DeleteProgram)                                                         \
  X(PFNGLFENCESYNCPROC, FenceSync)                                                                 \
  X(PFNGLWAITSYNCPROC, WaitSync)                                                                   \
  X(PFNGLCLIENTWAITSYNCPROC, ClientWaitSync)                                                       \
  X(PFNGLDELETESYNCPROC, DeleteSync)

struct GlFunctions {
#define CORVAEL_GL_FIELD(type, name) type name;
  CORVAEL_GL_REQUIRED(CORVAEL_GL_FIELD)
  CORVAEL_GL_OPTIONAL(CORVAEL_GL_FIELD)
#undef CORVAEL_GL_FIELD
  // The driver's own glBindFramebuffer; `BindFramebuffer` above is the back end's wrapper.
  PFNGLBINDFRAMEBUFFERPROC DriverBindFramebuffer;
};
extern GlFunctions g_gl;
// While set, binds of framebuffer 0 through `g_gl.BindFramebuffer` bind what it returns instead
// (the current present slot while the present thread runs).
extern GLuint (*g_gl_redirect_zero)();

// Looks every entry point up through SDL (the context must be current) and installs the
// framebuffer-binding wrapper. Returns the name of the first missing required entry point, or
// null when all are there.
const char* gl_load_functions();
// Forgets every entry point (teardown).
void gl_clear_functions();
// Reads and discards every pending GL error; returns the first one (GL_NO_ERROR when none).
GLenum gl_drain_errors();
