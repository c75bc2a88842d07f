// Neutral save-state services (see savestate_stub.h).
#include "savestate/savestate_stub.h"

#include <cstdio>

int hd_save_chunk(uint8_t** data, size_t* size) {
  if (data) *data = nullptr;
  if (size) *size = 0;
  return 0;
}
int hd_load_chunk(const uint8_t*, size_t) { return 0; }
