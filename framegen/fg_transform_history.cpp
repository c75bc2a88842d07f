/*
 * Blends transforms between two frames along two separate paths that share transform_blend_matrix.
 * The history path reads values from guest memory into one of two tables, pairs them with the
 * previous frame's table by address and type, and writes the blends back or returns them on query;
 * its order is begin_frame, record, match, then apply or query. The capture path hooks the
 * coprocessor's vertex transforms: between arm and finish it records their matrices outside a
 * render pass, finish pairs them with the previous capture, and replay puts blended matrices into
 * the registers inside a pass. One hook is shared by all captures, so the last one armed or
 * replayed owns it.
 */
#include "framegen/fg_transform_history.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "core/cpu_context.h"
#include "framegen/render_pass_hooks.h"
#include "geometry/gte.h"
#include "modrt/mod_hooks.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2 * kPi;

struct Quat {
  double w, x, y, z;
};

// Callers use just the sign: a negative determinant means the matrix mirrors.
double determinant(const int16_t m[9]) {
  const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7], i = m[8];
  return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
}

// Trace-based conversion, taking the largest diagonal term when the trace is small.
Quat to_quat(const int16_t mi[9], bool negate_third_row) {
  double m[9];
  for (int k = 0; k < 9; ++k) m[k] = mi[k] / 4096.0;
  // A mirroring matrix has no quaternion. Negating its third row makes it a plain rotation, and
  // from_quat negates the row back when given the same flag.
  if (negate_third_row) m[6] = -m[6], m[7] = -m[7], m[8] = -m[8];
  Quat q;
  const double trace = m[0] + m[4] + m[8];
  if (trace > 0) {
    // For the identity the trace is 3, so s is 4 and the result is w = 1 with the rest 0. A half
    // turn about x has trace -1 and w = 0, so dividing by w would fail there; the next branch
    // divides by the x term instead.
    const double s = std::sqrt(trace + 1.0) * 2;
    q = {0.25 * s, (m[7] - m[5]) / s, (m[2] - m[6]) / s, (m[3] - m[1]) / s};
  } else if (m[0] > m[4] && m[0] > m[8]) {
    const double s = std::sqrt(1.0 + m[0] - m[4] - m[8]) * 2;
    q = {(m[7] - m[5]) / s, 0.25 * s, (m[1] + m[3]) / s, (m[2] + m[6]) / s};
  } else if (m[4] > m[8]) {
    const double s = std::sqrt(1.0 + m[4] - m[0] - m[8]) * 2;
    q = {(m[2] - m[6]) / s, (m[1] + m[3]) / s, 0.25 * s, (m[5] + m[7]) / s};
  } else {
    const double s = std::sqrt(1.0 + m[8] - m[0] - m[4]) * 2;
    q = {(m[3] - m[1]) / s, (m[2] + m[6]) / s, (m[5] + m[7]) / s, 0.25 * s};
  }
  // Fixed-point matrices are only nearly orthonormal, so the length is brought back to 1 before
  // any dot product is read as a cosine.
  const double n = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
  if (n > 0) q = {q.w / n, q.x / n, q.y / n, q.z / n};
  return q;
}

// Turns 1.0 into 4096. The clamp comes before the cast because a value outside the 16-bit range
// would not survive it.
int16_t fixed(double v) {
  const double r = std::nearbyint(v * 4096);
  return int16_t(std::clamp(r, -32768.0, 32767.0));
}

void from_quat(const Quat& q, bool negate_third_row, int16_t out[9]) {
  const double w = q.w, x = q.x, y = q.y, z = q.z;
  const double m[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - z * w),     2 * (x * z + y * w),
                       2 * (x * y + z * w),     1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
                       2 * (x * z - y * w),     2 * (y * z + x * w),     1 - 2 * (x * x + y * y)};
  for (int k = 0; k < 9; ++k) out[k] = fixed(m[k]);
  // The negation is done in 32 bits because the opposite of -32768 does not fit in 16; it becomes
  // 32767.
  if (negate_third_row)
    for (int k = 6; k < 9; ++k) out[k] = int16_t(std::clamp(-int32_t(out[k]), -32768, 32767));
}

// The arc cosine of |dot| of the two matrices' unit quaternions; the dot is clamped first, since
// rounding can push it just past 1 and the arc cosine would then be NaN.
double half_angle(const Quat& a, const Quat& b) {
  // A quaternion and its negative are the same rotation, so the sign is dropped. Two matrices 90
  // degrees apart give about 0.7071, hence 45 degrees, which the caller doubles.
  const double dot = std::fabs(a.w * b.w + a.x * b.x + a.y * b.y + a.z * b.z);
  return std::acos(std::clamp(dot, -1.0, 1.0));
}

// The test for matrices that are not both rotations: no element may differ by more than 4096,
// which is 1.0 in their fixed-point scale.
bool close_elements(const int16_t a[9], const int16_t b[9]) {
  for (int k = 0; k < 9; ++k)
    if (std::abs(int32_t(a[k]) - int32_t(b[k])) > 4096) return false;
  return true;
}

// The difference is taken in doubles, so two far-apart 32-bit values cannot overflow. Halves round
// away from zero: 0 to -5 at 0.5 gives -3.
int32_t lerp_round(int32_t a, int32_t b, double x) {
  return int32_t(std::llround(double(a) + (double(b) - double(a)) * x));
}

// The shorter way round a circle of 4096 units, from -2047 to 2048. From 4000 to 100 the masked
// difference is 196; from 100 to 4000 it is 3900, which becomes -196.
int32_t angle_step(int32_t earlier, int32_t later) {
  int32_t d = (later - earlier) & 0xFFF;
  if (d > 2048) d -= 4096;
  return d;
}

// Parts a type does not use stay zero. Short vectors and angles sit in m[0..2], a scalar in t[0];
// write_value and blend_value rely on the same places.
void read_value(int type, uint32_t address, TransformValue* v) {
  std::memset(v, 0, sizeof *v);
  switch (type) {
    case kTransformMatrixTranslation:
    case kTransformTranslationOnly:
      transform_history_load(address, v);
      break;
    case kTransformMatrix:
      for (int k = 0; k < 9; ++k) v->m[k] = int16_t(guarded_read16(address + 2 * k));
      break;
    case kTransformVector32:
      for (int k = 0; k < 3; ++k) v->t[k] = int32_t(guarded_read32(address + 4 * k));
      break;
    case kTransformVector16:
    case kTransformAngles:
      for (int k = 0; k < 3; ++k) v->m[k] = int16_t(guarded_read16(address + 2 * k));
      break;
    case kTransformScalar:
      v->t[0] = int32_t(guarded_read32(address));
      break;
  }
}

// A translation-only entry writes its matrix back as well, which blend_value leaves as the later
// frame recorded it.
void write_value(int type, uint32_t address, const TransformValue& v) {
  switch (type) {
    case kTransformMatrixTranslation:
    case kTransformTranslationOnly:
      transform_history_store(address, &v);
      break;
    case kTransformMatrix:
      for (int k = 0; k < 9; ++k) guarded_write16(address + 2 * k, uint16_t(v.m[k]));
      break;
    case kTransformVector32:
      for (int k = 0; k < 3; ++k) guarded_write32(address + 4 * k, uint32_t(v.t[k]));
      break;
    case kTransformVector16:
    case kTransformAngles:
      for (int k = 0; k < 3; ++k) guarded_write16(address + 2 * k, uint16_t(v.m[k]));
      break;
    case kTransformScalar:
      guarded_write32(address, uint32_t(v.t[0]));
      break;
  }
}

// Blend of one paired entry at x (0 the earlier value, 1 the later).
TransformValue blend_value(int type, const TransformValue& earlier, const TransformValue& later, double x) {
  // Starting from the later value leaves whatever the type does not blend as it is in the current
  // frame.
  TransformValue out = later;
  switch (type) {
    case kTransformMatrixTranslation:
      // A limit of a full turn never refuses, since the short way round is at most half a turn.
      // The result can be ignored: when blending fails, out.m already holds the later matrix.
      transform_blend_matrix(earlier.m, later.m, x, kTwoPi, out.m);
      for (int k = 0; k < 3; ++k) out.t[k] = lerp_round(earlier.t[k], later.t[k], x);
      break;
    case kTransformTranslationOnly:
    case kTransformVector32:
      for (int k = 0; k < 3; ++k) out.t[k] = lerp_round(earlier.t[k], later.t[k], x);
      break;
    case kTransformMatrix:
      transform_blend_matrix(earlier.m, later.m, x, kTwoPi, out.m);
      break;
    case kTransformVector16:
      for (int k = 0; k < 3; ++k) out.m[k] = int16_t(lerp_round(earlier.m[k], later.m[k], x));
      break;
    case kTransformAngles:
      // The blend is wrapped to 0..4095, so an angle recorded as -10 comes back as 4086 even at x
      // = 1.
      for (int k = 0; k < 3; ++k) out.m[k] = int16_t(transform_blend_angle(earlier.m[k], later.m[k], x));
      break;
    case kTransformScalar:
      out.t[0] = lerp_round(earlier.t[0], later.t[0], x);
      break;
  }
  return out;
}

double distance3(const int32_t* a, const int32_t* b) {
  double s = 0;
  for (int k = 0; k < 3; ++k) {
    const double d = double(a[k]) - double(b[k]);
    s += d * d;
  }
  return std::sqrt(s);
}

// Decides whether two paired values are near enough to blend. A move limit of 0 or less switches
// the distance test off, but the angle or element test still applies.
bool continuous(int type, const TransformValue& prev, const TransformValue& cur, double move, double angle) {
  const bool unlimited = !(move > 0);
  auto moved_ok = [&](double d) { return unlimited || d <= move; };
  switch (type) {
    case kTransformTranslationOnly:
    case kTransformVector32:
      return moved_ok(distance3(prev.t, cur.t));
    case kTransformVector16: {
      const int32_t a[3] = {prev.m[0], prev.m[1], prev.m[2]}, b[3] = {cur.m[0], cur.m[1], cur.m[2]};
      return moved_ok(distance3(a, b));
    }
    case kTransformScalar:
      return moved_ok(std::fabs(double(cur.t[0]) - double(prev.t[0])));
    case kTransformAngles: {
      // Converts radians to 4096ths of a turn. The default limit of pi gives 2048, the largest
      // step angle_step returns, so no angle is refused by it.
      const double units = angle * 4096 / kTwoPi;
      for (int k = 0; k < 3; ++k)
        if (std::abs(angle_step(prev.m[k], cur.m[k])) > units) return false;
      return true;
    }
    // Both matrix types leave the switch and are judged below.
    default:
      break;
  }
  // Matrices.
  if (transform_is_rotation(prev.m) && transform_is_rotation(cur.m)) {
    // A change of handedness cannot be reached by turning, so it passes only under a limit of a
    // full turn or more; the blend then takes the later matrix as it is.
    const bool ra = determinant(prev.m) < 0, rb = determinant(cur.m) < 0;
    if (ra != rb) {
      if (angle < kTwoPi) return false;
    } else if (2 * half_angle(to_quat(prev.m, ra), to_quat(cur.m, rb)) > angle) {
      return false;
    }
  } else if (!close_elements(prev.m, cur.m)) {
    return false;
  }
  // A plain matrix is finished here, while one with a translation must also pass the distance
  // test.
  return type != kTransformMatrixTranslation || moved_ok(distance3(prev.t, cur.t));
}

// The sequence number settles ties, so repeated records of one address and type stay in recording
// order although std::sort is not stable.
bool entry_less(const TransformEntry& a, const TransformEntry& b) {
  if (a.address != b.address) return a.address < b.address;
  if (a.type != b.type) return a.type < b.type;
  return a.sequence < b.sequence;
}

// Sorts by (address, type, sequence) and keeps the last entry of each (address, type).
void sort_table(TransformHistory* h, int t) {
  if (h->sorted[t]) return;
  TransformEntry* e = h->tables[t];
  std::sort(e, e + h->count[t], entry_less);
  uint32_t kept = 0;
  for (uint32_t i = 0; i < h->count[t]; ++i) {
    // An entry is dropped when its successor has the same address and type. Of sequences 3, 7 and
    // 9 only 9 remains, the value recorded last.
    if (i + 1 < h->count[t] && e[i + 1].address == e[i].address && e[i + 1].type == e[i].type) continue;
    e[kept++] = e[i];
  }
  h->count[t] = kept;
  h->sorted[t] = 1;
}

// Gives the same entry whether or not the table is sorted. Null when there is none, and index is
// then not written.
const TransformEntry* find(const TransformHistory* h, int t, int type, uint32_t address, uint32_t* index) {
  const TransformEntry* e = h->tables[t];
  const uint32_t n = h->count[t];
  if (h->sorted[t]) {
    TransformEntry key{};
    // Sequence 0 sorts no later than any real entry of the same address and type, so the lower
    // bound lands on it.
    key.address = address, key.type = uint8_t(type), key.sequence = 0;
    const TransformEntry* it = std::lower_bound(e, e + n, key, entry_less);
    if (it != e + n && it->address == address && it->type == type) {
      if (index) *index = uint32_t(it - e);
      return it;
    }
    return nullptr;
  }
  // An unsorted table may still hold duplicates, so the scan runs to the end and keeps the last,
  // as sort_table would.
  const TransformEntry* last = nullptr;
  for (uint32_t i = 0; i < n; ++i)
    if (e[i].address == address && e[i].type == type) {
      last = &e[i];
      if (index) *index = i;
    }
  return last;
}

}  // namespace

// Accepts rows whose length is within 4% of 4096 and whose dot products stay within 4% of 4096
// squared. The determinant is not looked at, so mirroring matrices pass and callers test for them
// separately.
bool transform_is_rotation(const int16_t m[9]) {
  for (int r = 0; r < 3; ++r) {
    const double a = m[3 * r], b = m[3 * r + 1], c = m[3 * r + 2];
    if (std::fabs(std::sqrt(a * a + b * b + c * c) - 4096) > 163.84) return false;
  }
  for (int r = 0; r < 3; ++r)
    for (int s = r + 1; s < 3; ++s) {
      double dot = 0;
      for (int k = 0; k < 3; ++k) dot += double(m[3 * r + k]) * double(m[3 * s + k]);
      if (std::fabs(dot) > 671088.64) return false;
    }
  return true;
}

bool transform_blend_matrix(const int16_t earlier[9], const int16_t later[9], double x, double max_angle,
                            int16_t out[9]) {
  // Two rotations are blended along the arc between them; any other pair is blended element by
  // element. On each refusal out receives the later matrix, 18 bytes, so it is filled whatever is
  // returned.
  if (transform_is_rotation(earlier) && transform_is_rotation(later)) {
    const bool ra = determinant(earlier) < 0, rb = determinant(later) < 0;
    if (ra != rb) {
      std::memcpy(out, later, 18);
      return false;
    }
    Quat a = to_quat(earlier, ra), b = to_quat(later, rb);
    double dot = a.w * b.w + a.x * b.x + a.y * b.y + a.z * b.z;
    // Flipping one quaternion keeps its rotation but picks the shorter arc, so the blend never
    // turns more than half a turn.
    if (dot < 0) b = {-b.w, -b.x, -b.y, -b.z}, dot = -dot;
    const double angle = std::acos(std::clamp(dot, -1.0, 1.0));
    if (2 * angle > max_angle) {
      std::memcpy(out, later, 18);
      return false;
    }
    double wa = 1 - x, wb = x;
    // Near zero the sine would make the division meaningless, so nearly equal rotations keep the
    // linear weights. For matrices 90 degrees apart, angle is 45 degrees and both weights at x =
    // 0.5 are about 0.541.
    if (angle > 1e-6) {
      const double s = std::sin(angle);
      wa = std::sin((1 - x) * angle) / s, wb = std::sin(x * angle) / s;
    }
    Quat q = {wa * a.w + wb * b.w, wa * a.x + wb * b.x, wa * a.y + wb * b.y, wa * a.z + wb * b.z};
    const double n = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
    if (n > 0) q = {q.w / n, q.x / n, q.y / n, q.z / n};
    from_quat(q, ra, out);
    return true;
  }
  if (!close_elements(earlier, later)) {
    std::memcpy(out, later, 18);
    return false;
  }
  for (int k = 0; k < 9; ++k) out[k] = int16_t(lerp_round(earlier[k], later[k], x));
  return true;
}

// From 4000 to 100 at x = 0.5 the step is 196, the sum 4098, and the mask gives 2, so the blend
// passes through zero instead of going back round the circle.
int32_t transform_blend_angle(int32_t earlier, int32_t later, double x) {
  const int32_t d = angle_step(earlier, later);
  return int32_t(std::llround(double(earlier) + d * x)) & 0xFFF;
}

// The zeroed allocation leaves both tables invalid, so nothing can be recorded before the first
// begin_frame.
TransformHistory* transform_history_create(uint32_t capacity) {
  if (capacity == 0) return nullptr;
  auto* h = static_cast<TransformHistory*>(std::calloc(1, sizeof(TransformHistory)));
  if (!h) return nullptr;
  h->capacity = capacity;
  h->tables[0] = static_cast<TransformEntry*>(std::calloc(capacity, sizeof(TransformEntry)));
  h->tables[1] = static_cast<TransformEntry*>(std::calloc(capacity, sizeof(TransformEntry)));
  // Each current entry is paired at most once, so capacity pairs are enough.
  h->matches = static_cast<int32_t(*)[2]>(std::calloc(capacity, sizeof(int32_t[2])));
  // The free function accepts members that are still null, so it also cleans up a partial
  // allocation.
  if (!h->tables[0] || !h->tables[1] || !h->matches) {
    transform_history_free(h);
    return nullptr;
  }
  return h;
}

void transform_history_free(TransformHistory* h) {
  if (!h) return;
  std::free(h->tables[0]);
  std::free(h->tables[1]);
  std::free(h->matches);
  std::free(h);
}

// Keeps the buffers and the capacity; both tables need a new begin_frame before they count again.
void transform_history_clear(TransformHistory* h) {
  if (!h) return;
  h->count[0] = h->count[1] = 0;
  h->frame[0] = h->frame[1] = 0;
  h->valid[0] = h->valid[1] = 0;
  h->sorted[0] = h->sorted[1] = 0;
  h->current = 0;
  h->match_count = 0;
  h->frames_between = 0;
  h->next_sequence = 0;
}

void transform_history_begin_frame(TransformHistory* h, uint32_t frame_number) {
  if (!h) return;
  // The two tables alternate: the current one becomes the previous, and the oldest is overwritten.
  // The old pairs are dropped with it because they are indexes into these tables.
  const int t = h->current ^ 1;
  h->current = t;
  h->count[t] = 0;
  h->frame[t] = frame_number;
  h->valid[t] = 1;
  h->sorted[t] = 0;
  h->match_count = 0;
  h->frames_between = 0;
}

bool transform_history_record(TransformHistory* h, int type, uint32_t address, int32_t tag) {
  if (!h || type < 1 || type > 7) return false;
  const int t = h->current;
  // Refuses before the first begin_frame and when the table is full. Duplicates take up room too,
  // as they are removed only by the sort in match.
  if (!h->valid[t] || h->count[t] >= h->capacity) return false;
  TransformEntry& e = h->tables[t][h->count[t]++];
  std::memset(&e, 0, sizeof e);
  e.address = address, e.tag = tag, e.sequence = h->next_sequence++, e.type = uint8_t(type);
  read_value(type, address, &e.value);
  h->sorted[t] = 0;
  return true;
}

int transform_history_match(TransformHistory* h, const TransformLimits* limits, TransformMatchStats* stats_out) {
  if (stats_out) *stats_out = {};
  if (!h) return 0;
  const int cur = h->current, prev = cur ^ 1;
  // Both tables are sorted first because the pairs store positions, which sorting and removing
  // duplicates would shift.
  sort_table(h, cur);
  sort_table(h, prev);
  h->match_count = 0;
  h->frames_between = 0;
  uint32_t unmatched = h->count[cur];
  // Widened to 64 bits so that a frame number going backwards gives a negative gap, not a huge
  // one. Gaps outside 1 to 8 pair nothing, and every entry counts as unmatched.
  const int64_t between = int64_t(h->frame[cur]) - int64_t(h->frame[prev]);
  if (h->valid[cur] && h->valid[prev] && between >= 1 && between <= 8) {
    h->frames_between = int32_t(between);
    const double per_frame = limits ? limits->max_move : 0;
    // The move limit grows with the gap: 100 per frame allows 300 over three frames. The angle
    // limit is not scaled.
    const double move = per_frame > 0 ? per_frame * double(between) : 0;
    const double angle = limits && limits->max_angle > 0 ? limits->max_angle : kPi;
    for (uint32_t i = 0; i < h->count[cur]; ++i) {
      const TransformEntry& c = h->tables[cur][i];
      uint32_t j = 0;
      const TransformEntry* p = find(h, prev, c.type, c.address, &j);
      // Entries recorded with different tags are not blended even at the same address; apply
      // leaves the memory of a refused entry untouched.
      if (!p || p->tag != c.tag || !continuous(c.type, p->value, c.value, move, angle)) continue;
      h->matches[h->match_count][0] = int32_t(i);
      h->matches[h->match_count][1] = int32_t(j);
      ++h->match_count;
    }
    unmatched -= h->match_count;
  }
  if (stats_out) *stats_out = {h->match_count, unmatched, h->frames_between};
  return int(h->match_count);
}

// Blends from the recorded values and not from what memory holds now, so it can be repeated with
// another x without errors adding up.
void transform_history_apply(TransformHistory* h, double x) {
  if (!h) return;
  const int cur = h->current, prev = cur ^ 1;
  for (uint32_t k = 0; k < h->match_count; ++k) {
    const TransformEntry& c = h->tables[cur][h->matches[k][0]];
    const TransformEntry& p = h->tables[prev][h->matches[k][1]];
    write_value(c.type, c.address, blend_value(c.type, p.value, c.value, x));
  }
}

// Returns 1 for a blended value, 0 for an entry without a pair, whose current value is handed out,
// and -1 when nothing was recorded, with value_out untouched.
int transform_history_query(const TransformHistory* h, int type, uint32_t address, TransformValue* value_out,
                            double x) {
  if (!h) return -1;
  const int cur = h->current, prev = cur ^ 1;
  uint32_t i = 0;
  const TransformEntry* c = find(h, cur, type, address, &i);
  if (!c) return -1;
  for (uint32_t k = 0; k < h->match_count; ++k)
    if (uint32_t(h->matches[k][0]) == i) {
      if (value_out) *value_out = blend_value(type, h->tables[prev][h->matches[k][1]].value, c->value, x);
      return 1;
    }
  if (value_out) *value_out = c->value;
  return 0;
}

// The matrix takes bytes 0 to 17 and the translation starts at 20; the two bytes between are
// neither read nor written by the store.
void transform_history_load(uint32_t address, TransformValue* out) {
  for (int k = 0; k < 9; ++k) out->m[k] = int16_t(guarded_read16(address + 2 * k));
  for (int k = 0; k < 3; ++k) out->t[k] = int32_t(guarded_read32(address + 20 + 4 * k));
}

void transform_history_store(uint32_t address, const TransformValue* value) {
  for (int k = 0; k < 9; ++k) guarded_write16(address + 2 * k, uint16_t(value->m[k]));
  for (int k = 0; k < 3; ++k) guarded_write32(address + 20 + 4 * k, uint32_t(value->t[k]));
}

// ---- Coprocessor captures ----------------------------------------------------------------------

struct TransformCapture {
  uint32_t capacity = 0;
  std::vector<TransformCaptureRecord> current, previous;
  // Key to index in previous. Equal commands share a key, so one key can lead to several records.
  std::unordered_multimap<uint64_t, uint32_t> by_key;
  // One byte per current record, set when a replay has used it.
  std::vector<uint8_t> taken;
  TransformCaptureStats stats{};
  double phase = 0;
  bool armed = false, replaying = false, have_previous = false;
  TransformCapture* next = nullptr;
};

namespace {

// Lets transform_history_reset reach captures it is not handed.
TransformCapture* s_captures;       // every capture, linked
TransformCapture* s_hook_owner;     // the capture whose hook is installed

constexpr uint32_t kRtps = 0x01, kRtpt = 0x30;

// Feeds the four bytes of v into an FNV-1a hash, lowest first.
uint64_t fnv64(uint64_t h, uint32_t v) {
  for (int i = 0; i < 4; ++i) h = (h ^ ((v >> (8 * i)) & 0xFF)) * 0x100000001b3ull;
  return h;
}

// Control registers 0 to 4 hold the rotation, two elements to a word with the first in the low
// half and the ninth alone; 5 to 7 hold the translation.
void read_rt_tr(const CpuContext* ctx, int16_t m[9], int32_t t[3]) {
  const uint32_t* c = ctx->gte_ctrl;
  m[0] = int16_t(c[0]), m[1] = int16_t(c[0] >> 16), m[2] = int16_t(c[1]), m[3] = int16_t(c[1] >> 16);
  m[4] = int16_t(c[2]), m[5] = int16_t(c[2] >> 16), m[6] = int16_t(c[3]), m[7] = int16_t(c[3] >> 16);
  m[8] = int16_t(c[4]);
  for (int k = 0; k < 3; ++k) t[k] = int32_t(c[5 + k]);
}

void write_rt_tr(CpuContext* ctx, const int16_t m[9], const int32_t t[3]) {
  uint32_t* c = ctx->gte_ctrl;
  auto pair = [](int16_t lo, int16_t hi) { return uint32_t(uint16_t(lo)) | uint32_t(uint16_t(hi)) << 16; };
  c[0] = pair(m[0], m[1]), c[1] = pair(m[2], m[3]), c[2] = pair(m[4], m[5]), c[3] = pair(m[6], m[7]);
  c[4] = uint32_t(int32_t(m[8]));
  for (int k = 0; k < 3; ++k) c[5 + k] = uint32_t(t[k]);
}

int capture_hook(CpuContext* ctx, uint32_t word);

void install(TransformCapture* c) {
  s_hook_owner = c;
  gte_transform_hook = capture_hook;
}

// Does nothing unless c owns the hook, so stopping one capture does not disturb another. The hook
// pointer is cleared only while it still points here.
void uninstall(TransformCapture* c) {
  if (s_hook_owner != c) return;
  if (gte_transform_hook == capture_hook) gte_transform_hook = nullptr;
  s_hook_owner = nullptr;
}

bool same_transform(const TransformCaptureRecord& r) {
  return std::memcmp(r.m, r.prev_m, sizeof r.m) == 0 && std::memcmp(r.t, r.prev_t, sizeof r.t) == 0;
}

// Returns 1 only when it has replaced the transform registers, and 0 when the command runs with
// what is already there.
int capture_hook(CpuContext* ctx, uint32_t word) {
  TransformCapture* c = s_hook_owner;
  const uint32_t f = word & 0x3F;
  if (!c || (f != kRtps && f != kRtpt)) return 0;
  const bool in_pass = render_pass_active != 0;
  // A replay ends by itself: the first vertex transform seen after the pass removes the hook.
  if (c->replaying && !in_pass) {
    c->replaying = false;
    uninstall(c);
    return 0;
  }
  TransformCaptureRecord r{};
  r.command = word;
  // One vertex takes two data words, three take six. Unused inputs stay zero, so whole arrays can
  // be compared.
  const int words = f == kRtpt ? 6 : 2;
  for (int k = 0; k < words; ++k) r.inputs[k] = ctx->gte_data[k];
  // The key covers the program counter, command and vertices but not the matrix, so the same
  // vertex keeps its key while its transform moves between frames.
  uint64_t key = 0xcbf29ce484222325ull;
  key = fnv64(key, ctx->pc);
  key = fnv64(key, word);
  for (int k = 0; k < words; ++k) key = fnv64(key, r.inputs[k]);
  r.key = key;
  if (c->armed && !in_pass) {
    // An overflow is counted, and transform_capture_finish then rejects the whole capture.
    if (c->current.size() >= c->capacity) {
      ++c->stats.missed;
      return 0;
    }
    read_rt_tr(ctx, r.m, r.t);
    c->current.push_back(r);
    return 0;
  }
  if (!c->replaying || !in_pass) return 0;
  for (uint32_t i = 0; i < c->current.size(); ++i) {
    TransformCaptureRecord& rec = c->current[i];
    // The inputs are compared as well because different ones can share a hash.
    if (c->taken[i] || rec.key != key || rec.command != word || std::memcmp(rec.inputs, r.inputs, sizeof r.inputs))
      continue;
    // Marked even when the record is unusable, so the next identical command moves on to the next
    // record and repeats stay in capture order.
    c->taken[i] = 1;
    if (!rec.usable || same_transform(rec)) return 0;
    int16_t m[9];
    int32_t t[3];
    // Beyond 1.2 radians, about 69 degrees, m is the later matrix, and the later translation is
    // taken with it so that both belong to one frame.
    if (transform_blend_matrix(rec.prev_m, rec.m, c->phase, 1.2, m)) {
      for (int k = 0; k < 3; ++k) t[k] = lerp_round(rec.prev_t[k], rec.t[k], c->phase);
    } else {
      std::memcpy(t, rec.t, sizeof t);
    }
    write_rt_tr(ctx, m, t);
    ++c->stats.replayed;
    return 1;
  }
  return 0;
}

}  // namespace

TransformCapture* transform_capture_create(uint32_t capacity) {
  if (capacity < 1 || capacity > 0x40000) return nullptr;
  auto* c = new (std::nothrow) TransformCapture;
  if (!c) return nullptr;
  c->capacity = capacity;
  c->current.reserve(capacity);
  c->previous.reserve(capacity);
  c->next = s_captures;
  s_captures = c;
  return c;
}

void transform_capture_destroy(TransformCapture* c) {
  if (!c) return;
  // The hook must be released before the object is deleted, or it would keep a dangling owner.
  uninstall(c);
  for (TransformCapture** p = &s_captures; *p; p = &(*p)->next)
    if (*p == c) {
      *p = c->next;
      break;
    }
  delete c;
}

void transform_capture_clear(TransformCapture* c) {
  if (!c) return;
  uninstall(c);
  c->current.clear();
  c->previous.clear();
  c->by_key.clear();
  c->taken.clear();
  c->stats = {};
  c->phase = 0;
  c->armed = c->replaying = c->have_previous = false;
}

bool transform_capture_arm(TransformCapture* c) {
  if (!c || render_pass_active) return false;
  // The last capture becomes the previous one, and the buffers are swapped so their storage is
  // reused.
  c->current.swap(c->previous);
  c->current.clear();
  c->stats = {};
  c->replaying = false;
  c->armed = true;
  install(c);
  return true;
}

bool transform_capture_replay(TransformCapture* c, uint32_t phase_16_16) {
  if (!c || !render_pass_active) return false;
  // A 16.16 fraction: 32768 is 0.5, and anything above 65536 counts as 1.
  c->phase = double(phase_16_16 < 65536 ? phase_16_16 : 65536) / 65536;
  // Clearing the marks lets one capture be replayed several times at different phases.
  c->taken.assign(c->current.size(), 0);
  c->armed = false;
  c->replaying = true;
  install(c);
  return true;
}

void transform_capture_stop(TransformCapture* c) {
  if (!c) return;
  uninstall(c);
  c->armed = c->replaying = false;
}

// Must run before a replay, since records start out unusable and only this makes them usable.
void transform_capture_finish(TransformCapture* c, int frames_between, int32_t jump_limit) {
  if (!c) return;
  c->armed = false;
  const uint32_t n = uint32_t(c->current.size());
  // Without a complete previous capture at a gap of 1 to 8 frames nothing is paired. This capture
  // can still serve as the next one's previous if it is not empty and missed nothing.
  if (!c->have_previous || frames_between < 1 || frames_between > 8 || c->stats.missed) {
    for (auto& r : c->current) r.usable = 0;
    c->stats.unmatched += n;
    c->have_previous = n > 0 && c->stats.missed == 0;
    return;
  }
  c->by_key.clear();
  for (uint32_t i = 0; i < c->previous.size(); ++i) c->by_key.emplace(c->previous[i].key, i);
  std::vector<uint8_t> used(c->previous.size(), 0);
  // The limit applies to each axis and grows with the gap: 500 over two frames allows 1000.
  const double jump = double(frames_between) * double(jump_limit);
  for (auto& r : c->current) {
    r.usable = 0;
    int best = -1;
    double best_distance = 0;
    auto range = c->by_key.equal_range(r.key);
    for (auto it = range.first; it != range.second; ++it) {
      const TransformCaptureRecord& p = c->previous[it->second];
      if (used[it->second] || p.command != r.command || std::memcmp(p.inputs, r.inputs, sizeof r.inputs)) continue;
      double d = 0;
      for (int k = 0; k < 3; ++k) d += (double(r.t[k]) - p.t[k]) * (double(r.t[k]) - p.t[k]);
      for (int k = 0; k < 9; ++k) {
        // Dividing by 16 weighs a matrix change of 1.0 (4096) like a translation of 256 units.
        const double e = (double(r.m[k]) - p.m[k]) / 16;
        d += e * e;
      }
      // Among identical commands the nearest unused transform wins, and earlier records choose
      // first.
      if (best < 0 || d < best_distance) best = int(it->second), best_distance = d;
    }
    if (best < 0) {
      ++c->stats.unmatched;
      continue;
    }
    // Taken before the jump test, so a record that jumped still uses up its partner.
    used[best] = 1;
    const TransformCaptureRecord& p = c->previous[best];
    std::memcpy(r.prev_m, p.m, sizeof r.prev_m);
    std::memcpy(r.prev_t, p.t, sizeof r.prev_t);
    bool jumped = false;
    for (int k = 0; k < 3; ++k)
      if (std::fabs(double(r.t[k]) - p.t[k]) > jump) jumped = true;
    if (jumped) {
      ++c->stats.jumps;
      continue;
    }
    r.usable = 1;
    ++c->stats.matched;
    // Unmoved records count as matched, but a replay leaves their registers alone.
    if (!same_transform(r)) ++c->stats.moved;
  }
  c->have_previous = n > 0;
}

void transform_capture_stats(const TransformCapture* c, TransformCaptureStats* out) {
  if (c && out) *out = c->stats;
}

// Captures stay allocated and linked, and only their contents go.
void transform_history_reset() {
  for (TransformCapture* c = s_captures; c; c = c->next) transform_capture_clear(c);
  if (gte_transform_hook == capture_hook) gte_transform_hook = nullptr;
  s_hook_owner = nullptr;
}
