#pragma once
// The command-ring records of the renderer operations: one codec table (op, payload bytes, the
// argument words in order), the recording table the front end calls in threaded mode, and the
// executor that the render thread runs for every command record: it decodes the words and calls
// the same operation of the direct table.
//
// Payloads are little-endian 32-bit words; an 'h' word carries a 16-bit value in its low half.
// The Gouraud and line colours of this front end are 24-bit words, so they travel as whole words.
#include <cstdint>

#include "render_gl/gl_ring.h"

struct RendererOps;

// Ops of the renderer slots.
enum GlRingOp : uint16_t {
  kOpDrawMode = 1,
  kOpMaskBits = 2,
  kOpTextureWindow = 3,
  kOpModulation = 4,
  kOpPreciseVertices = 5,
  kOpPerspectiveWeights = 6,
  kOpFill = 7,
  kOpCopy = 8,
  kOpFlatTriangle = 9,
  kOpShadedTriangle = 10,
  kOpTexturedTriangle = 11,
  kOpShadedTexturedTriangle = 12,
  kOpFlatRect = 13,
  kOpTexturedRect = 14,
  kOpScaledTexturedRect = 15,
  kOpFlatLine = 16,
  kOpShadedLine = 17,
  kOpPoke = 18,
  kOpUpload = 19,
  kOpDrawArea = 20,
  kOpDrawOffset = 21,
  kOpWideSize = 22,
  kOpWideParams = 23,
  kOpWideSelect = 24,
  kOpWideDeselect = 25,
  kOpWideFillRows = 26,
  kOpWideFillMargins = 27,
  kOpProjectedOversize = 28,
  kOpOversizeNote = 29,  // gl_note_oversize_triangle's set flag
  kOpInterpReset = 30,
  kOpPresentArea = 31,
  kOpPresentWide = 32,
  kOpWideState = 33,   // the widescreen triple, sent before a record when it changed
  kOpFboPeek = 34,         // x, y, w, h and the destination: the VRAM words read on the render thread
  kOpUnused = 35,
  kOpFrameMarker = 37,    // the end of a real frame (its timing closes)
  kOpVertexCapture = 38,  // the projected vertices of a polygon (frame generation)
  kOpPreciseDepths = 39,
  kOpHdEvent = 40,
  kOpDither = 41,
  kOpWideRect = 42,
};

// Flags of the draw records (ops 9..17): the native-wide classification's inputs of the packet
// the producer was decoding. 0 unless a native-wide width is set and backdrop stretching is on.
constexpr uint16_t kGlTagValid = 1, kGlTagSite = 2, kGlTagSpriteShift = 2, kGlTagSpriteMask = 0xC;

struct GlOpCodec {
  uint16_t op;
  uint16_t payload_bytes;  // the upload adds 2 bytes per pixel
  const char* words;       // one letter per word: i int, u unsigned, f float, h 16-bit, d half a double
};
// The table, ended by an entry with op 0.
extern const GlOpCodec kGlOpCodecs[];
const GlOpCodec* gl_op_codec(uint16_t op);

// The recording table (name "opengl"): each operation records when `gl_can_record` holds and
// runs the direct form otherwise; reads synchronise first.
const RendererOps* gl_recording_ops_table();
// The table the executor runs the records with (the direct table; tests put their own).
extern const RendererOps* g_gl_exec_table;
// Whether a recording operation records now: threaded mode, not the render thread, and the
// producer does not hold the context. While the display is 24-bit it synchronises as "depth24"
// and returns 0 (the caller runs the direct form). Before a 1 it sends the widescreen triple
// (op 33) when a native-wide width is set and the triple differs from the one last sent.
int gl_can_record();

// The producer's copies of render-thread state, seeded when threaded mode starts and refreshed at
// every frame-end release (the triple last sent is reset only at the start).
void gl_ring_ops_seed(int reset_sent_triple);
// Records a projected oversize polygon (op 28, 216 bytes: three vertices of eight doubles, then
// page, palette x and y, raw flag, semi-transparency and the weights flag): 1 recorded, 0 when the
// caller draws it directly (not recording, or the ring refused it after a synchronisation).
// Records op 29 (the flag) when recording applies: 1 recorded, 0 run it directly.
int gl_record_oversize_note(int flag);
int gl_record_projected_oversize(const double* vertices, int page, int clut_x, int clut_y, int raw, int semi,
                                 int weights);
// The producer's native-wide width mirror (slot 33's recording variant keeps it).
int gl_ring_wide_width();
// The producer's copy of the wide parameters' active flag (the widening flag).
int gl_ring_wide_active();

// The render thread's view of producer-side widescreen state: on the render thread the copies the
// executor took from op 33 and from the running record's flags, elsewhere the live values.
int gl_ws_render_option();
int gl_ws_split_view_width();
int gl_ws_wide_output();
// Puts the render thread's widescreen triple (a replayed capture's).
void gl_ws_set_render_triple(const int triple[3]);
// Diagnostic switches of the native-wide classification (both on by default).
extern int g_gl_backdrop_stretch;
extern int g_gl_sprite_tag_mode;
// The backdrop-stretch class of the draw being made into the selected native-wide surface: 0 not
// stretched, 1 widened about the picture's centre, 2 its sides widened (sprite-tag mode only).
int gl_wide_stretch_class();
// Tests: the widescreen triple (render option, split-view width, wide output) in place of the
// geometry code's.
extern void (*g_gl_test_ws_triple)(int out[3]);
// Drains the ring and takes the context on the caller's thread (nothing unless threaded, on the
// render thread or while the context is already held); the front end's VRAM then holds what the
// render thread's copy held.
void gl_sync(const char* reason);
// The executor callback of the ring.
void gl_execute_record(void* user, const GlRingRecordHeader* header, const void* payload);
// What the executor does with one record after timing and capture: its flags set the render
// thread's tags, and the operation runs through the execution table (generated frames replay a
// frame's recorded operations with it).
void gl_run_record(uint16_t op, uint16_t flags, const void* payload, uint32_t bytes);
