/* What the boot ROM's C parts share: types, ports, and the functions one service group offers
 * another (kernel.c text and memory, events.c, pads.c, exceptions.c, files.c). */
#ifndef CORVAEL_KERNEL_H
#define CORVAEL_KERNEL_H

#include "rom_defs.h"

typedef unsigned int u32;
typedef int s32;
typedef unsigned short u16;
typedef unsigned char u8;

#define MMIO32(a) (*(volatile u32 *)(a))
#define MMIO16(a) (*(volatile u16 *)(a))
#define MMIO8(a) (*(volatile u8 *)(a))

#define I_STAT MMIO32(0x1F801070)
#define I_MASK MMIO32(0x1F801074)

/* kernel.c */
int k_printf(const char *fmt, ...);
void *k_memset(void *dst, int c, u32 n);
void *k_memcpy(void *dst, const void *src, u32 n);

/* events.c: the event table and the root counters' interrupt side. */
#define EV_CLASS_VBLANK 0xF2000003u
#define EV_CLASS_COUNTER(t) (0xF2000000u | (t))
#define EV_CLASS_EXCEPTION 0xF0000010u
#define EV_SPEC_INTERRUPT 0x0002u
#define EV_SPEC_UNKNOWN 0x1000u
#define EV_SPEC_SYSCALL 0x4000u
int k_deliver_event(u32 cls, u32 spec);
void events_init(void);
/* The counter and VBlank handlers: 1 when the interrupt was taken and the exception is to end
 * at once (ChangeClearRCnt's flag), 0 to go on. */
int counters_interrupt(u32 pending);

/* pads.c: the pad buffers, read at each VBlank once StartPAD2 ran. */
void pads_vblank(void);
int pads_interrupt(u32 pending);

/* exceptions.c */
void exceptions_init(void);

/* files.c: the device and file control blocks, with the console open as files 0 and 1. */
void files_init(void);

#endif
