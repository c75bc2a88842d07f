#pragma once
// Judges a late real input against the prediction a tick was played with: "equivalent" (the
// history takes the real row) or "different" (a rollback is asked for). Strict for completed
// ticks, lenient for the current one.
#include <cstdint>

struct InputRecord;

struct InputKey {
  uint32_t tick;
  uint16_t buttons;
  int8_t axis0;
  int8_t axis1;
  uint8_t predicted;  // 0 or 1
};

struct MispredictTolerance {
  int32_t shrink_zone;      // dead zone of the over-deflection test
  int32_t strict_zone_alt;  // kept for the alternative strict test; unused here
  int32_t close_delta;      // lenient: both axis differences within it give code 5
  int32_t near_delta;       // lenient: within it give code 6 or 7
  int32_t dead_zone;        // lenient: an axis pair within it is centred
  int32_t direction_min;    // lenient: deflection before directions must agree
  int32_t near_delta_alt;   // unused by the classifier
  int32_t sign_min;         // strict: deflection before axis-0 directions must agree
  int32_t max_delta;        // strict: a larger difference is always different
  int32_t hard_push;        // lenient: axis-0 deflection that counts as a hard push
  int8_t saturation;        // lenient: an axis at exactly +/- this is always different; 0 = off
};

// Optional predicates; any may be null. Wire promotion supplies only `confirmed`.
struct MispredictHooks {
  void* ctx;
  bool (*identical_veto)(void* ctx);
  bool (*buttons_equal_accept)(void* ctx);
  bool (*near_accept)(void* ctx, int dx, int dy, int close_delta, bool predicted);
  bool (*reject)(void* ctx);
  bool (*confirmed)(void* ctx);
  bool (*over_accept)(void* ctx);
};

// Result codes; every code above 1 counts as equivalent.
enum : int {
  kMispredictDifferent = 0,
  kMispredictIdenticalVetoed = 1,
  kMispredictIdentical = 2,
  kMispredictButtonsAccepted = 3,
  kMispredictNearAccepted = 4,
  kMispredictClose = 5,
  kMispredictNear = 6,
  kMispredictNearConfirmed = 7,
  kMispredictOverAccepted = 8,
  kMispredictStrictEquivalent = 9,
};

void input_key_make(const InputRecord* rec, InputKey* out);
void mispredict_tolerance_init(MispredictTolerance* tol);
// `history` is the row the tick was played with, `wire` the real one. A null tolerance uses the
// defaults; null hooks skip every hook step.
int mispredict_classify(const InputKey* history, const InputKey* wire, bool lenient,
                        const MispredictTolerance* tol, const MispredictHooks* hooks);
