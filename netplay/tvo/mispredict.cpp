/*
 * Grades the input a tick was played with against the real one. Records are first reduced to keys,
 * then the classifier runs a ladder of tests in which the first match decides: exact equality,
 * buttons, then stick distance by the strict or the lenient rules. Hooks are asked between the
 * tests, so moving a step changes which code wins. Nothing is kept between calls.
 */
#include "netplay/tvo/mispredict.h"

#include <algorithm>

#include "netplay/tvo/input_record.h"

namespace {

// Widened to int before negating, so -128 gives 128, which int8_t can't hold.
int mag(int8_t v) { return v < 0 ? -static_cast<int>(v) : v; }
int sign(int v) { return (v > 0) - (v < 0); }

bool inside(const InputKey& k, int zone) { return mag(k.axis0) <= zone && mag(k.axis1) <= zone; }

// One-sided: true when the played stick `a` went clearly further than the real one. With zone 12,
// 50 against 30 is over (50 > 42), 40 against 30 is not.
bool over_deflected(const InputKey& a, const InputKey& b, int zone) {
  if (inside(a, zone)) return false;
  if (inside(b, zone)) return true;
  return std::max(mag(a.axis0), mag(a.axis1)) > std::max(mag(b.axis0), mag(b.axis1)) + zone;
}

bool strict_different(const InputKey& a, const InputKey& b, int zone,
                      const MispredictTolerance& t) {
  if (a.buttons != b.buttons) return true;
  if (inside(a, zone) && !inside(b, zone)) return true;
  // Catches small reversals the distance test would pass: 5 against -5 differs by only 10, within
  // a zone of 12, but both exceed a sign_min of 4.
  if (mag(a.axis0) > t.sign_min && mag(b.axis0) > t.sign_min && sign(a.axis0) != sign(b.axis0))
    return true;
  const int dx = std::abs(a.axis0 - b.axis0);
  const int dy = std::abs(a.axis1 - b.axis1);
  if (dx > t.max_delta || dy > t.max_delta) return true;
  if (zone == 0) return dx != 0 || dy != 0;
  return std::max(dx, dy) > zone;
}

bool saturated(const InputKey& k, int8_t s) {
  return k.axis0 == s || k.axis0 == -s || k.axis1 == s || k.axis1 == -s;
}

// A value below `min` has no direction and agrees with anything: with min 8, 7 and -60 pass, 8 and
// -60 don't.
bool same_direction(int8_t a, int8_t b, int min) {
  if (mag(a) < min || mag(b) < min) return true;
  return sign(a) == sign(b);
}

// A centred pair on either side is refused, however small the difference.
bool compatible(const InputKey& a, const InputKey& b, const MispredictTolerance& t) {
  if (inside(a, t.dead_zone)) return false;
  if (t.saturation != 0 && (saturated(a, t.saturation) || saturated(b, t.saturation))) return false;
  if (inside(b, t.dead_zone)) return false;
  return same_direction(a.axis0, b.axis0, t.direction_min) &&
         same_direction(a.axis1, b.axis1, t.direction_min);
}

using Predicate = bool (*MispredictHooks::*)(void*);
// A null table and a null slot both answer false, so an absent hook never accepts, vetoes or
// rejects.
bool ask(const MispredictHooks* h, Predicate which) {
  return h && h->*which && (h->*which)(h->ctx);
}

}  // namespace

void input_key_make(const InputRecord* rec, InputKey* out) {
  if (!out) return;
  *out = InputKey{};
  if (!rec) return;
  out->tick = rec->tick;
  out->buttons = rec->buttons;
  out->axis0 = rec->axis0;
  out->axis1 = rec->axis1;
  out->predicted = rec->predicted ? 1 : 0;
}

void mispredict_tolerance_init(MispredictTolerance* tol) {
  if (!tol) return;
  *tol = MispredictTolerance{12, 14, 3, 12, 12, 8, 14, 4, 40, 56, 85};
}

int mispredict_classify(const InputKey* history, const InputKey* wire, bool lenient,
                        const MispredictTolerance* tol, const MispredictHooks* hooks) {
  if (!history || !wire) return kMispredictDifferent;
  MispredictTolerance defaults;
  if (!tol) {
    mispredict_tolerance_init(&defaults);
    tol = &defaults;
  }
  const InputKey& a = *history;
  const InputKey& b = *wire;
  const MispredictHooks* h = hooks;
  // The tick is part of equality, so equal inputs of different ticks go on down the ladder.
  if (a.tick == b.tick && a.buttons == b.buttons && a.axis0 == b.axis0 && a.axis1 == b.axis1)
    return a.predicted && ask(h, &MispredictHooks::identical_veto) ? kMispredictIdenticalVetoed
                                                                  : kMispredictIdentical;
  if (a.buttons != b.buttons) {
    if (lenient || !h) return kMispredictDifferent;
    if (!over_deflected(a, b, tol->shrink_zone) && ask(h, &MispredictHooks::over_accept))
      return kMispredictOverAccepted;
    return kMispredictDifferent;
  }
  if (ask(h, &MispredictHooks::buttons_equal_accept)) return kMispredictButtonsAccepted;
  if (!lenient) {
    if (over_deflected(a, b, tol->shrink_zone)) return kMispredictDifferent;
    if (ask(h, &MispredictHooks::over_accept)) return kMispredictOverAccepted;
    return strict_different(a, b, tol->shrink_zone, *tol) ? kMispredictDifferent
                                                           : kMispredictStrictEquivalent;
  }
  if (over_deflected(a, b, tol->shrink_zone)) return kMispredictDifferent;
  if (!compatible(a, b, *tol)) return kMispredictDifferent;
  if (tol->hard_push > 0) {
    // Crossing the threshold counts even when the values are close: with 56, 57 against 55 is
    // different.
    const bool ah = mag(a.axis0) >= tol->hard_push;
    const bool bh = mag(b.axis0) >= tol->hard_push;
    if (ah != bh) return kMispredictDifferent;
    if (ah && b.axis0 != 0 && sign(a.axis0) != sign(b.axis0)) return kMispredictDifferent;
  }
  const int dx = std::abs(a.axis0 - b.axis0);
  const int dy = std::abs(a.axis1 - b.axis1);
  if (h && h->near_accept && h->near_accept(h->ctx, dx, dy, tol->close_delta, a.predicted != 0))
    return kMispredictNearAccepted;
  if (ask(h, &MispredictHooks::reject)) return kMispredictDifferent;
  // A predicted row never reaches the plain distance codes below; without a `confirmed` hook it
  // ends as different.
  if (a.predicted) {
    if (std::max(dx, dy) > tol->near_delta) return kMispredictDifferent;
    return ask(h, &MispredictHooks::confirmed) ? kMispredictNearConfirmed : kMispredictDifferent;
  }
  // With the defaults 3 and 12, a largest difference of 3 is close, 4 to 12 is near and 13 is
  // different.
  if (tol->close_delta > 0 && dx <= tol->close_delta && dy <= tol->close_delta)
    return kMispredictClose;
  if (tol->close_delta < tol->near_delta && dx <= tol->near_delta && dy <= tol->near_delta)
    return kMispredictNear;
  return kMispredictDifferent;
}
