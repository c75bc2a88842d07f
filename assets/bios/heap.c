/* corvael boot ROM: the program's heap (A(39h) InitHeap, A(33h) malloc, A(34h) free, A(37h)
 * calloc, A(38h) realloc). Blocks follow one another, each after a header word holding its size
 * (a multiple of 4) with bit 0 set while it is free, as the console's free marks it. */
#include "kernel.h"

static u32 *heap_start, *heap_end;

void k_init_heap(u32 *addr, u32 size) {
  heap_start = (u32 *)(((u32)addr + 3) & ~3u);
  heap_end = (u32 *)(((u32)addr + size) & ~3u);
  if (heap_end < heap_start + 2) {
    heap_start = heap_end = 0;
    return;
  }
  *heap_start = ((u32)heap_end - (u32)heap_start - 4) | 1;
}

static u32 *next_block(u32 *h) { return (u32 *)((u32)h + 4 + (*h & ~3u)); }

void *k_malloc(u32 size) {
  size = (size + 3) & ~3u;
  for (u32 *h = heap_start; h && h < heap_end; h = next_block(h)) {
    if (!(*h & 1)) continue;
    /* Free neighbours join this block first. */
    for (u32 *n = next_block(h); n < heap_end && (*n & 1); n = next_block(h))
      *h = ((*h & ~3u) + 4 + (*n & ~3u)) | 1;
    const u32 have = *h & ~3u;
    if (have < size) continue;
    if (have >= size + 8) {
      *h = size;
      *next_block(h) = (have - size - 4) | 1;
    } else {
      *h = have;
    }
    return h + 1;
  }
  return 0;
}

void k_free(u32 *buf) {
  if (buf) buf[-1] |= 1;
}

void *k_calloc(u32 x, u32 y) {
  void *p = k_malloc(x * y);
  if (p) k_memset(p, 0, x * y);
  return p;
}

/* The console's realloc copies new_size bytes whatever the old block held; this one copies no
 * more than the old block has. */
void *k_realloc(u32 *old, u32 size) {
  if (!old) return k_malloc(size);
  if (!size) {
    k_free(old);
    return 0;
  }
  void *p = k_malloc(size);
  if (!p) return 0;
  const u32 have = old[-1] & ~3u;
  k_memcpy(p, old, have < size ? have : size);
  k_free(old);
  return p;
}
