// Capture records, their list and the keys of drawing areas.
#include "framegen/fg_capture.h"

#include <cstdlib>

// Turns a triangle's drawing area into the two keys used for matching, and keeps the records in an
// array that is refilled without being freed.
uint32_t fg_hash_words(uint32_t hash, const uint32_t* words, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    for (int b = 0; b < 4; ++b) {
      hash ^= (words[i] >> (8 * b)) & 0xFFu;
      hash *= 16777619u;
    }
  return hash;
}

void fg_key_record(FgCaptureRecord* record, uint32_t own_key, const int32_t rect[4]) {
  uint32_t words[4];
  for (int i = 0; i < 4; ++i) {
    words[i] = uint32_t(rect[i]);
    record->view_rect[i] = float(rect[i]);
  }
  // Continuing from own_key gives the same primitive another key once its drawing area changes.
  record->prim_key = fg_hash_words(own_key, words, 4);
  record->view_key = fg_hash_words(kFgHashBasis, words, 4);
}

int fg_capture_append(FgCaptureList* list, const FgCaptureRecord* record) {
  if (list->count == list->capacity) {
    // At this limit the doubled array still takes less than 4 GiB, so the size cannot wrap.
    if (list->capacity > 0x7FFFFFFFu / sizeof(FgCaptureRecord)) return 0;
    const uint32_t cap = list->capacity ? 2 * list->capacity : 1024;
    // A failed realloc keeps the old block, so records is replaced only after the test.
    auto* grown = static_cast<FgCaptureRecord*>(std::realloc(list->records, size_t(cap) * sizeof(FgCaptureRecord)));
    if (!grown) return 0;
    list->records = grown;
    list->capacity = cap;
  }
  list->records[list->count++] = *record;
  return 1;
}

void fg_clear_capture(FgCaptureList* list) { list->count = 0; }

void fg_release_capture(FgCaptureList* list) {
  std::free(list->records);
  list->records = nullptr;
  list->count = list->capacity = 0;
}
