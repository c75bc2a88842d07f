/* The interrupt set-up of programs built with a homebrew SDK (sdk_hook.h). */
#include "sdk_hook.h"

void hook_entry_int(u32 *buffer);
void change_clear_pad(u32 flag);
u32 change_clear_rcnt(u32 t, u32 flag);

static u32 exit_buffer[12]; /* ra, sp, fp, s0-s7, gp */
static u32 hook_stack[512];

void sdk_hook_interrupts(void (*handler)(void)) {
  change_clear_pad(0);
  change_clear_rcnt(3, 0);
  u32 gp;
  __asm__ volatile("move %0, $gp" : "=r"(gp));
  exit_buffer[0] = (u32)handler;
  exit_buffer[1] = (u32)&hook_stack[510];
  exit_buffer[11] = gp;
  hook_entry_int(exit_buffer);
}
