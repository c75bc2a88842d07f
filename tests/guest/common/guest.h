/* Shared helpers of guest test programs (R3000A, freestanding). */
#ifndef CORVAEL_GUEST_H
#define CORVAEL_GUEST_H

typedef unsigned int u32;
typedef int s32;
typedef unsigned short u16;
typedef short s16;
typedef unsigned char u8;
typedef signed char s8;

#define MMIO32(a) (*(volatile u32 *)(a))
#define MMIO16(a) (*(volatile u16 *)(a))
#define MMIO8(a) (*(volatile u8 *)(a))

/* The result word crt0 stores main's return value into. */
extern volatile u32 guest_result;

/* The mailbox the host reads after a run: 1024 words at a fixed place near the top of 2 MiB RAM,
 * below the default stack (0x801FFFF0) and clear of the kernel area and of the program image. */
#define GUEST_MAILBOX_ADDR 0x801F0000u
#define GUEST_MAILBOX ((volatile u32 *)GUEST_MAILBOX_ADDR)

#endif
