/* Shared constants of the boot ROM's assembly and C parts. */
#ifndef CORVAEL_ROM_DEFS_H
#define CORVAEL_ROM_DEFS_H

#define KERNEL_STACK_TOP     0x8000F000  /* boot code's stack, inside the kernel area */
#define EXCEPTION_STACK_TOP  0x8000FF00  /* exception handler's own stack */
#define DEFAULT_PROGRAM_SP   0x801FFFF0

#define A0_COUNT 0xC0
#define B0_COUNT 0x60
#define C0_COUNT 0x20

#endif
