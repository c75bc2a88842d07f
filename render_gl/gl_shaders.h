#pragma once
// GLSL text of the back end's built-in programs (GLSL 3.30 core).
extern const char* const kGlFullscreenVertex;     // full-screen triangle, u_uv_rect -> v_uv (flipped)
extern const char* const kGlPresentFragment;      // sharp scaling, chroma smoothing, scanlines, gamma
extern const char* const kGlTemporalFragment;     // mixes u_prev and u_curr by u_alpha
extern const char* const kGlTexturedVertex;
extern const char* const kGlTexturedFragment;     // linked with dual-source blending
extern const char* const kGlUntexturedVertex;
extern const char* const kGlUntexturedFragment;
extern const char* const kGlCopyVertex;
extern const char* const kGlWideCopyVertex;
extern const char* const kGlCopyFragment;
extern const char* const kGlIndexTriangleVertex;  // full-screen triangle from the vertex index
extern const char* const kGlReadbackFragment;
extern const char* const kGlStencilFragment;
