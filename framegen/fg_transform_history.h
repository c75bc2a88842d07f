#pragma once
// Transform history: transforms a game keeps in guest memory (matrices, vectors, angles at known
// addresses) are recorded each frame, paired with the same transform of an earlier frame, and
// blended values are written back before an extra view is drawn between two frames.
//
// Fixed point as the geometry coprocessor has it: rotation matrices are nine int16 in 4.12 row by
// row (4096 = 1.0), translations three int32, angles 12-bit (4096 = one turn).
#include <cstdint>

// Entry types, by the payload read at the address:
//   1 matrix (nine int16) with a translation (three int32 at +20, +24, +28)
//   2 the same layout, only the translation is blended
//   3 three int32      4 three int16      5 three int16 angles (wrapping)
//   6 one int32        7 matrix only
enum : uint8_t {
  kTransformMatrixTranslation = 1,
  kTransformTranslationOnly = 2,
  kTransformVector32 = 3,
  kTransformVector16 = 4,
  kTransformAngles = 5,
  kTransformScalar = 6,
  kTransformMatrix = 7,
};

// One transform's value. Types 3 and 6 use `t`, types 4 and 5 the first three of `m`.
struct TransformValue {
  int16_t m[9];
  int32_t t[3];
};

struct TransformEntry {
  uint32_t address;
  int32_t tag;
  uint32_t sequence;
  uint8_t type;
  uint8_t reserved0;
  TransformValue value;
  uint8_t reserved[16];
};
static_assert(sizeof(TransformEntry) == 64);

struct TransformHistory {
  uint32_t capacity;
  TransformEntry* tables[2];
  int32_t (*matches)[2];  // {index in the current table, index in the previous table}
  uint32_t count[2];
  uint32_t frame[2];
  uint8_t valid[2];
  uint8_t sorted[2];
  int32_t current;
  uint32_t match_count;
  int32_t frames_between;
  uint32_t next_sequence;
};

struct TransformLimits {
  double max_move;   // per frame; 0 or less: unlimited
  double max_angle;  // radians; 0 or less: pi
};

struct TransformMatchStats {
  uint32_t pairs;
  uint32_t unmatched;  // current entries without a continuous partner
  int32_t frames_between;
};

TransformHistory* transform_history_create(uint32_t capacity);
void transform_history_free(TransformHistory* h);
void transform_history_clear(TransformHistory* h);
void transform_history_begin_frame(TransformHistory* h, uint32_t frame_number);
bool transform_history_record(TransformHistory* h, int type, uint32_t address, int32_t tag);
int transform_history_match(TransformHistory* h, const TransformLimits* limits, TransformMatchStats* stats_out);
void transform_history_apply(TransformHistory* h, double x);
// -1 not recorded this frame, 0 the current value (no pair), 1 the blend at x.
int transform_history_query(const TransformHistory* h, int type, uint32_t address, TransformValue* value_out,
                            double x);
// One matrix with its translation at a guest address.
void transform_history_load(uint32_t address, TransformValue* out);
void transform_history_store(uint32_t address, const TransformValue* value);

// ---- Blending, shared with the coprocessor captures --------------------------------------------

// Rows 4096 long within 4 % and pairwise dot products within 4 % of 4096 squared.
bool transform_is_rotation(const int16_t m[9]);
// Blends `earlier` to `later` at x into `out`; returns true when a blend happened, false when the
// later matrix was taken.
bool transform_blend_matrix(const int16_t earlier[9], const int16_t later[9], double x, double max_angle,
                            int16_t out[9]);
// The shorter way around the 12-bit circle, masked to 12 bits.
int32_t transform_blend_angle(int32_t earlier, int32_t later, double x);

// ---- Coprocessor captures ----------------------------------------------------------------------
// The geometry coprocessor's rotation and translation at each perspective transform of one or
// three vertices are recorded outside a pass, matched with the previous frame's, and during a
// pass replaced by the blend of the two at the pass's phase.

struct TransformCaptureRecord {
  uint64_t key;        // over the program counter, the command and the vertex inputs
  uint32_t command;
  uint32_t inputs[6];  // vertex data words (one vertex: the first two)
  int16_t m[9];        // rotation as captured
  int32_t t[3];        // translation as captured
  int16_t prev_m[9];   // the matched predecessor's
  int32_t prev_t[3];
  uint8_t usable;
  uint8_t reserved[11];
};
static_assert(sizeof(TransformCaptureRecord) == 112);

struct TransformCaptureStats {
  uint32_t matched, moved, unmatched, jumps, replayed, missed;
};

struct TransformCapture;

// 1 .. 0x40000 records, else none.
TransformCapture* transform_capture_create(uint32_t capacity);
void transform_capture_destroy(TransformCapture* c);
void transform_capture_clear(TransformCapture* c);
// Outside a pass: starts recording a new frame (the last one becomes the previous).
bool transform_capture_arm(TransformCapture* c);
// Inside a pass: replays blends at the 16.16 phase.
bool transform_capture_replay(TransformCapture* c, uint32_t phase_16_16);
void transform_capture_stop(TransformCapture* c);
// Ends recording and matches this frame's records with the previous frame's.
void transform_capture_finish(TransformCapture* c, int frames_between, int32_t jump_limit);
void transform_capture_stats(const TransformCapture* c, TransformCaptureStats* out);
// Empties every capture and removes the hook (after a state load, when mod hooks are rebuilt).
void transform_history_reset();
