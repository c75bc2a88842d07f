/* corvael boot ROM: events (B(07h)-B(0Dh), B(20h)) and the root counters (B(02h)-B(06h),
 * C(0Ah) ChangeClearRCnt), with the counter and VBlank interrupts that deliver their events. */
#include "kernel.h"

/* ---- Event control blocks ---------------------------------------------------------------- */
/* The console's layout (kernelbios.md, EvCB), published at 0x120 for programs that walk it.
 * Status 0x1000 disabled, 0x2000 enabled and busy, 0x4000 ready; mode 0x1000 calls the function
 * at delivery and stays busy, 0x2000 marks the event ready. */
#define EVENT_COUNT 16
#define EV_FREE 0
#define EV_DISABLED 0x1000
#define EV_BUSY 0x2000
#define EV_READY 0x4000
#define EV_MODE_CALL 0x1000
#define EV_MODE_MARK 0x2000

struct Event {
  u32 cls, status, spec, mode;
  void (*func)(void);
  u32 unused[2];
};
static struct Event events[EVENT_COUNT];

void events_init(void) {
  volatile u32 *tables = (volatile u32 *)0x80000100;
  tables[8] = (u32)events; /* 0x120 */
  tables[9] = sizeof events;
}

/* The block of a handle, or 0. */
static struct Event *event_of(u32 handle) {
  if ((handle & 0xFFFF0000u) != 0xF1000000u) return 0;
  const u32 i = handle & 0xFFFF;
  return i < EVENT_COUNT ? &events[i] : 0;
}

u32 k_open_event(u32 cls, u32 spec, u32 mode, void (*func)(void)) {
  for (u32 i = 0; i < EVENT_COUNT; ++i) {
    struct Event *e = &events[i];
    if (e->status != EV_FREE) continue;
    e->cls = cls;
    e->spec = spec;
    e->mode = mode;
    e->func = func;
    e->status = EV_DISABLED;
    return 0xF1000000u | i;
  }
  return 0xFFFFFFFFu;
}

/* CloseEvent, EnableEvent and DisableEvent answer 1 whatever the handle. */
int k_close_event(u32 h) {
  struct Event *e = event_of(h);
  if (e) e->status = EV_FREE;
  return 1;
}

int k_enable_event(u32 h) {
  struct Event *e = event_of(h);
  if (e && e->status != EV_FREE) e->status = EV_BUSY;
  return 1;
}

int k_disable_event(u32 h) {
  struct Event *e = event_of(h);
  if (e && e->status != EV_FREE) e->status = EV_DISABLED;
  return 1;
}

int k_test_event(u32 h) {
  struct Event *e = event_of(h);
  if (!e || e->status != EV_READY) return 0;
  e->status = EV_BUSY;
  return 1;
}

int k_wait_event(u32 h) {
  struct Event *e = event_of(h);
  if (!e) return 0;
  volatile u32 *st = &e->status;
  if (*st != EV_BUSY && *st != EV_READY) return 0;
  while (*st != EV_READY) {}
  *st = EV_BUSY;
  return 1;
}

int k_deliver_event(u32 cls, u32 spec) {
  for (u32 i = 0; i < EVENT_COUNT; ++i) {
    struct Event *e = &events[i];
    if (e->status != EV_BUSY || e->cls != cls || e->spec != spec) continue;
    if (e->mode == EV_MODE_MARK) e->status = EV_READY;
    else if (e->mode == EV_MODE_CALL && e->func) e->func();
  }
  return 0;
}

int k_undeliver_event(u32 cls, u32 spec) {
  for (u32 i = 0; i < EVENT_COUNT; ++i) {
    struct Event *e = &events[i];
    if (e->status == EV_READY && e->mode == EV_MODE_MARK && e->cls == cls && e->spec == spec)
      e->status = EV_BUSY;
  }
  return 0;
}

/* ---- Root counters ----------------------------------------------------------------------- */

#define COUNTER_VALUE(t) MMIO32(0x1F801100 + (t) * 16)
#define COUNTER_MODE(t) MMIO32(0x1F801104 + (t) * 16)
#define COUNTER_TARGET(t) MMIO32(0x1F801108 + (t) * 16)

/* The interrupt enable bit of counter t (0-2) or of VBlank (3). */
static u32 counter_irq_bit(u32 t) { return t == 3 ? 1u : 0x10u << t; }

/* The counter a root-counter call names. Programs built with an SDK pass the counter's event
 * class, F2000000h + n (F2000003h VBlank); the console's kernel serves them as n, which is how
 * such programs run on it. The bare numbers stand for themselves; anything else stays out of
 * range. */
static u32 counter_number(u32 t) { return (t & ~3u) == EV_CLASS_COUNTER(0) ? t & 3 : t; }

/* B(02h) init_timer(t, reload, flags): counting to the reload value and restarting there, with
 * a repeated interrupt; flags bit 4 synchronises, bit 0 clear picks the counter's second clock
 * source, bit 12 raises the interrupt at the target. */
int k_init_timer(u32 t, u32 reload, u32 flags) {
  t = counter_number(t);
  if (t > 2) return 0;
  COUNTER_MODE(t) = 0;
  COUNTER_TARGET(t) = reload;
  u32 mode = (flags & 0x10) ? 0x49 : 0x48;
  if (!(flags & 1)) mode |= 0x100;
  if (flags & 0x1000) mode |= 0x10;
  COUNTER_MODE(t) = mode;
  return 1;
}

u32 k_get_timer(u32 t) {
  t = counter_number(t);
  return t > 2 ? 0 : COUNTER_VALUE(t) & 0xFFFF;
}

int k_enable_timer_irq(u32 t) {
  t = counter_number(t);
  if (t > 3) return 0;
  I_MASK |= counter_irq_bit(t);
  return t < 3;
}

int k_disable_timer_irq(u32 t) {
  t = counter_number(t);
  if (t <= 3) I_MASK &= ~counter_irq_bit(t);
  return 1;
}

int k_restart_timer(u32 t) {
  t = counter_number(t);
  if (t > 2) return 0;
  COUNTER_VALUE(t) = 0;
  return 1;
}

/* C(0Ah) ChangeClearRCnt(t, flag): whether the counter (0-2) and VBlank (3) handlers acknowledge
 * their interrupt and end the exception themselves (1, the power-on setting) or leave it to the
 * program's exit hook (0). Answers the previous flag. */
static u32 clear_rcnt_flag[4] = {1, 1, 1, 1};

u32 k_change_clear_rcnt(u32 t, u32 flag) {
  if (t > 3) return 0;
  const u32 old = clear_rcnt_flag[t];
  clear_rcnt_flag[t] = flag;
  return old;
}

int counters_interrupt(u32 pending) {
  for (u32 t = 0; t < 4; ++t) {
    /* VBlank first: it also reads the pads. */
    const u32 n = t == 0 ? 3 : t - 1;
    const u32 bit = counter_irq_bit(n);
    if (!(pending & bit)) continue;
    if (n == 3) pads_vblank();
    k_deliver_event(EV_CLASS_COUNTER(n), EV_SPEC_INTERRUPT);
    if (clear_rcnt_flag[n]) {
      I_STAT = ~bit;
      return 1;
    }
  }
  return 0;
}
