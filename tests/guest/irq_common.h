/* Shared pieces of the interrupt and thread guest programs. */
#ifndef CORVAEL_IRQ_COMMON_H
#define CORVAEL_IRQ_COMMON_H

#include "guest.h"

void irq_entry(void);
void set_sr(u32 v);
void set_cause(u32 v);
void change_thread(u32 tcb);

/* Writes the exception vector as the kernel does: lui k0,hi / addiu k0,k0,lo / jr k0 / nop. */
static inline void irq_install(void) {
  u32 a = (u32)irq_entry;
  volatile u32 *v = (volatile u32 *)0x80000080u;
  v[0] = 0x3C1A0000u | ((a + 0x8000u) >> 16);
  v[1] = 0x275A0000u | (a & 0xFFFFu);
  v[2] = 0x03400008u;
  v[3] = 0;
}

#endif
