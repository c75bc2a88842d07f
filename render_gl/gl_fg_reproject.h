#pragma once
// Depth reprojection in the OpenGL back end: from the kept pictures of the two most recent real
// frames (g_gl_fg_kept), the tag image rebuilt once per real frame from the base frame's captured triangles, and
// the warp that draws a generated frame from them (grid pass, then fill pass).
//
// IMPORTANT: render thread only, with the context current. The capture records of a slot's list
// name the slot's recorded operation that drew them in `op_index`.
#include <cstdint>

#include "framegen/fg_reproject.h"
#include "render_gl/gl_funcs.h"

struct GlFgReprojectState {
  GLuint tag_texture, tag_framebuffer;
  int tag_width, tag_height;
  int tag_slot;  // -1 none
  uint64_t tag_frame;  // the kept-picture count the tag image was made at
  FgTagBuffer tags;
  uint32_t vbo_vertices;  // room in the tag vertex buffer
  FgTagOp *ops, *other_ops;  // the drawing operations of the base and the other frame
  uint32_t op_capacity, other_op_capacity;
  // Moved flat primitives of the base list, kept for the redraw.
  uint8_t* marks;
  uint32_t mark_count, mark_capacity;
  const FgCaptureList* marks_list;
  uint64_t reprojected, fallbacks;
  double tag_ms, warp_ms;
};
extern GlFgReprojectState g_gl_fg_rp;

// Keeps the display area (x, y, w, h in console pixels, at `scale`) of `source` as the picture of
// `slot`, in place of the older kept one. 1 done, 0 when a texture could not be made.
int fg_save_real_image(int slot, GLuint source, int x, int y, int w, int h, int scale);
// The generated frame at fraction f of the way from the other slot's frame to the base slot's,
// drawn into `target`'s display area (x0, y0, w, h in console pixels, at scale s). 1 drawn; 0
// (and a fallback counted) when it cannot be, and the caller redraws instead.
int fg_render_generated(float f, float wide_offset, int base_slot, int other_slot, GLuint target, int x0, int y0,
                        int w, int h, int s);
// Frees the tag image and the work arrays.
void fg_release_reproject();
