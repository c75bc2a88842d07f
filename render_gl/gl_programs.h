#pragma once
// The primitive programs' vertex records, uniform setters and draw-state helpers, and the
// per-primitive state the GPU front end hands to the back end through the drawing-state slots.
//
// IMPORTANT: GL work here runs on the thread that owns the context.
#include <cstdint>

#include "render_gl/gl_funcs.h"

// 27 floats (108 bytes): attributes 0..13 of the textured program.
struct GlTexturedVertex {
  float pos[2];
  float uv[2];
  float col[4];
  float tpage[2];
  float clut[2];
  float depth;
  float raw;
  float limits[4];
  float semi;
  float q;
  float twin;
  float hd_source[4];
  float hd_mode;
  float filter;
};
static_assert(sizeof(GlTexturedVertex) == 108, "GlTexturedVertex is 27 floats");

// 6 floats (24 bytes): position and colour with the mask/depth code in alpha.
struct GlFlatVertex {
  float pos[2];
  float col[4];
};
static_assert(sizeof(GlFlatVertex) == 24, "GlFlatVertex is 6 floats");

struct GlPrimitiveState {
  int semi;
  int blend_mode;  // 0..3
  int window_mask_x, window_mask_y, window_offset_x, window_offset_y;
  int mod_r, mod_g, mod_b, raw;
  int precise_valid;
  float precise_xy[6];
  int weights_valid;
  float weights[3];
  int depths_valid;
  float depths[3];
  int uv_valid;  // precise texture coordinates (projected oversize polygons)
  float precise_uv[6];
  int dither;
};
extern GlPrimitiveState g_gl_prim;

// Quality settings pushed into uniforms.
struct GlQuality {
  int aniso;     // 1..16
  int accurate;  // 0/1
  int dither;    // 0 off, 1 native-pixel pattern, 2 surface-pixel pattern
  int lod;       // texture LOD for 3D primitives
};
extern GlQuality g_gl_quality;

// Cached uniform locations of the primitive programs (-1 = not yet looked up).
struct GlPrimitiveUniforms {
  GLint tex_vram, tex_palette, tex_hd, tex_semipass, tex_semimode, tex_maskset, tex_aniso, tex_accurate, tex_dither,
      tex_bcls, tex_shift, tex_xoff, tex_xhalf, tex_xscale, tex_xcenter, tex_zbias;
  GLint flat_bcls, flat_badd, flat_dither, flat_accurate, flat_shift, flat_xoff, flat_xhalf, flat_xscale,
      flat_xcenter, flat_zbias;
  GLint copy_src, copy_stp_pass, copy_maskset, copy_src_div, copy_src_off, copy_shift;
  GLint wide_src, wide_stp_pass, wide_maskset, wide_src_div, wide_src_off, wide_shift, wide_xoff, wide_xhalf;
  GLint readback_hr, readback_scale;
};
extern GlPrimitiveUniforms g_gl_uniforms;

// Resets every cached location to -1.
void gl_reset_uniform_cache();
// Looks up the locations of the six primitive programs and sets their start values.
void gl_init_primitive_uniforms(float vram_shift);
// 0.5 / scale - 1/64: the shift that puts GL's pixel centres on the console's integer grid.
float gl_shift_for_scale(int scale);

void gl_set_aniso_uniform();
void gl_set_accurate_uniform();
void gl_set_dither_uniform();

void gl_set_blend_mode(int mode);
// mode -1 turns blending off.
void gl_set_mask_state(int mode, int set_mask, int check_mask);
// The mask-bit stencil alone (stencil test on, write mask 1): with check-mask only pixels whose
// mask bit is clear pass; the written pixels' stencil follows set-mask. Texels with the STP bit
// write as if set-mask were on.
void gl_set_mask_stencil(int set_mask, int check_mask);
void gl_bind_primitive_textures(GLuint vram_texture, GLuint palette_texture, GLuint hd_texture);
void gl_bind_vram_target(int clip);

// ---- drawing-state slots of the direct table ----
void gl_direct_set_draw_mode(int semi, int mode);
void gl_direct_set_texture_window(uint32_t word);
void gl_direct_set_modulation(int r, int g, int b, int raw);
void gl_direct_set_pgxp_vertices(int valid, int x0, int y0, int x1, int y1, int x2, int y2);
void gl_direct_set_perspective_weights(int valid, float w0, float w1, float w2);
void gl_direct_set_dither(int on);
void gl_direct_get_draw_area(int* left, int* top, int* right, int* bottom);
void gl_direct_set_pgxp_depths(int valid, float z0, float z1, float z2);
