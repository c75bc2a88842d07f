/* The interrupt set-up of programs built with a homebrew SDK (sdk_hook.c). */
#ifndef CORVAEL_SDK_HOOK_H
#define CORVAEL_SDK_HOOK_H

#include "guest.h"

/* In the critical section: the kernel's VBlank and pad handlers told to leave their interrupts
 * alone (ChangeClearRCnt(3, 0), ChangeClearPAD(0)), and a custom exception exit (B(19h)
 * HookEntryInt) that runs handler on a stack of its own with the program's gp. The handler ends
 * with ReturnFromException. */
void sdk_hook_interrupts(void (*handler)(void));

#endif
