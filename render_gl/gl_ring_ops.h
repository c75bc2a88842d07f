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
  kOpUnused = 35,
  kOpPreciseDepths = 39,
  kOpDither = 41,
};

struct GlOpCodec {
  uint16_t op;
  uint16_t payload_bytes;  // the upload adds 2 bytes per pixel
  const char* words;       // one letter per word: i int, u unsigned, f float, h 16-bit
};
// The table, ended by an entry with op 0.
extern const GlOpCodec kGlOpCodecs[];
const GlOpCodec* gl_op_codec(uint16_t op);

// The recording table (name "opengl"): each operation records when `gl_can_record` holds and
// runs the direct form otherwise; reads synchronise first.
const RendererOps* gl_recording_ops_table();
// The table the executor runs the records with (the direct table; tests put their own).
extern const RendererOps* g_gl_exec_table;
// Threaded mode, not the render thread, and the producer does not hold the context.
int gl_can_record();
// Drains the ring and takes the context on the caller's thread (nothing unless threaded, on the
// render thread or while the context is already held); the front end's VRAM then holds what the
// render thread's copy held.
void gl_sync(const char* reason);
// The executor callback of the ring.
void gl_execute_record(void* user, const GlRingRecordHeader* header, const void* payload);
