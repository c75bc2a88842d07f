// The present thread and its slot queue. Nothing here touches GL or the back end (its
// ThreadSanitizer test compiles it with the ring alone).
#include "render_gl/gl_present_thread.h"

#include <pthread.h>

#include "render_gl/gl_ring.h"

namespace {

// A slot goes from owned (the render thread draws) to queued, presenting and free, then is owned
// again. Submit makes the first and last steps, the present thread the others.
enum : int { kFree = 0, kOwned = 1, kQueued = 2, kPresenting = 3 };

struct PresentThread {
  int initialised;
  PresentThreadConfig config;
  pthread_mutex_t lock;
  pthread_cond_t cond;
  pthread_t thread;
  int running, stop, ready, context_result;
  int state[4];
  uint64_t item[4], result[4];
  // Ring of slot indices. A slot is queued at most once and there are at most four, so it cannot
  // overflow.
  int queue[4], head, count;
  int current;
  PresentThreadStats stats;
};
PresentThread s_pt;

// Reports the outcome of the context callback to the waiting starter, then shows slots until told
// to stop. A failed context ends the thread at once, without the exit callback.
void* present_thread_main(void*) {
  PresentThread& p = s_pt;
  const int ok = p.config.context(p.config.user, 1);
  pthread_mutex_lock(&p.lock);
  p.context_result = ok;
  p.ready = 1;
  pthread_cond_broadcast(&p.cond);
  if (!ok) {
    pthread_mutex_unlock(&p.lock);
    return nullptr;
  }
  for (;;) {
    // Looked at before `stop`, so slots already queued are still shown during a stop.
    if (p.count > 0) {
      const int slot = p.queue[p.head];
      --p.count;
      p.head = (p.head + 1) & 3;
      p.state[slot] = kPresenting;
      const uint64_t item = p.item[slot];
      p.item[slot] = 0;
      // The present may block for a whole refresh; with the lock released the render thread can go
      // on submitting.
      pthread_mutex_unlock(&p.lock);
      const uint64_t t0 = gl_monotonic_ns();
      const uint64_t result = p.config.present(p.config.user, slot, item);
      const uint64_t d = gl_monotonic_ns() - t0;
      pthread_mutex_lock(&p.lock);
      ++p.stats.presents;
      p.stats.present_ns_total += d;
      if (d > p.stats.present_ns_max) p.stats.present_ns_max = d;
      // The result is stored before the slot turns free, under one lock, so whoever takes the slot
      // finds its result.
      p.result[slot] = result;
      p.state[slot] = kFree;
      pthread_cond_broadcast(&p.cond);
      continue;
    }
    if (p.stop) {
      // Releasing must come before the exit callback, which gives up the context that the results
      // may need.
      for (int i = 0; i < p.config.slots; ++i) {
        if (p.result[i] && p.config.release) p.config.release(p.config.user, p.result[i]);
        p.result[i] = 0;
      }
      pthread_mutex_unlock(&p.lock);
      p.config.context(p.config.user, 0);
      return nullptr;
    }
    pthread_cond_wait(&p.cond, &p.lock);
  }
}

// Call with the lock held. The search starts after the current slot and tries that one last: with
// 3 slots and current 1 the order is 2, 0, 1.
int find_free() {
  const PresentThread& p = s_pt;
  for (int k = 1; k <= p.config.slots; ++k) {
    const int s = (p.current + k) % p.config.slots;
    if (p.state[s] == kFree) return s;
  }
  return -1;
}

}  // namespace

int gl_present_thread_start(const PresentThreadConfig* c) {
  PresentThread& p = s_pt;
  if (p.running || !c || !c->context || !c->present || c->slots < 2 || c->slots > 4) return 0;
  // The lock and condition are made once and kept across stops, so statistics can still be read
  // after the thread has ended.
  if (!p.initialised) {
    pthread_mutex_init(&p.lock, nullptr);
    pthread_cond_init(&p.cond, nullptr);
    p.initialised = 1;
  }
  pthread_mutex_lock(&p.lock);
  p.config = *c;
  for (int i = 0; i < 4; ++i) p.state[i] = kFree, p.item[i] = 0, p.result[i] = 0, p.queue[i] = 0;
  p.stats = PresentThreadStats{};
  p.head = p.count = 0;
  p.stop = p.ready = p.context_result = 0;
  // The caller starts out owning slot 0 and can draw before its first submit.
  p.state[0] = kOwned;
  p.current = 0;
  p.stats.slots = c->slots;
  pthread_mutex_unlock(&p.lock);
  if (pthread_create(&p.thread, nullptr, present_thread_main, nullptr) != 0) return 0;
  pthread_mutex_lock(&p.lock);
  while (!p.ready) pthread_cond_wait(&p.cond, &p.lock);
  const int ok = p.context_result;
  pthread_mutex_unlock(&p.lock);
  if (!ok) {
    // The thread has already returned by itself, but it still has to be joined to free its
    // resources.
    pthread_join(p.thread, nullptr);
    return 0;
  }
  p.running = 1;
  return 1;
}

void gl_present_thread_stop() {
  PresentThread& p = s_pt;
  if (!p.running) return;
  pthread_mutex_lock(&p.lock);
  p.stop = 1;
  pthread_cond_broadcast(&p.cond);
  pthread_mutex_unlock(&p.lock);
  pthread_join(p.thread, nullptr);
  p.running = 0;
}

int gl_present_submit(uint64_t item, uint64_t* result, uint64_t* wait_ns) {
  PresentThread& p = s_pt;
  if (result) *result = 0;
  if (wait_ns) *wait_ns = 0;
  if (!p.running) return -1;
  pthread_mutex_lock(&p.lock);
  ++p.stats.submits;
  p.item[p.current] = item;
  p.state[p.current] = kQueued;
  // The tail wraps at 4: head 3 with 2 queued gives (3 + 2) & 3 = 1.
  p.queue[(p.head + p.count) & 3] = p.current;
  ++p.count;
  if (p.count > p.stats.queued_high) p.stats.queued_high = p.count;
  pthread_cond_broadcast(&p.cond);
  // The slot just queued is not free, so it can come back only after it has been presented during
  // the wait below.
  int slot = find_free();
  uint64_t t0 = 0;
  if (slot < 0) {
    t0 = gl_monotonic_ns();
    ++p.stats.waits;
    while ((slot = find_free()) < 0) pthread_cond_wait(&p.cond, &p.lock);
    const uint64_t waited = gl_monotonic_ns() - t0;
    p.stats.wait_ns += waited;
    if (wait_ns) *wait_ns = waited;
  }
  p.state[slot] = kOwned;
  p.current = slot;
  if (result)
    *result = p.result[slot];
  else if (p.result[slot] && p.config.release)
    p.config.release(p.config.user, p.result[slot]);
  p.result[slot] = 0;
  pthread_mutex_unlock(&p.lock);
  return slot;
}

int gl_present_current_slot() {
  PresentThread& p = s_pt;
  if (!p.running) return -1;
  pthread_mutex_lock(&p.lock);
  const int s = p.current;
  pthread_mutex_unlock(&p.lock);
  return s;
}

void gl_present_wait_idle() {
  PresentThread& p = s_pt;
  if (!p.running) return;
  pthread_mutex_lock(&p.lock);
  for (;;) {
    bool busy = p.count > 0;
    // A slot being presented has already left the queue, so `count` alone would report idle too
    // early. The slot owned by the render thread does not count as busy.
    for (int i = 0; i < p.config.slots && !busy; ++i) busy = p.state[i] == kPresenting;
    if (!busy) break;
    pthread_cond_wait(&p.cond, &p.lock);
  }
  pthread_mutex_unlock(&p.lock);
}

int gl_present_thread_running() { return s_pt.running; }

void gl_present_get_stats(PresentThreadStats* out) {
  if (!out) return;
  PresentThread& p = s_pt;
  // Before the first start the lock does not exist yet, so zeros are returned without taking it.
  if (!p.initialised) {
    *out = PresentThreadStats{};
    return;
  }
  pthread_mutex_lock(&p.lock);
  *out = p.stats;
  pthread_mutex_unlock(&p.lock);
}
