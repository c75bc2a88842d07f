# Calls into the boot ROM's A0h/B0h/C0h vectors (function number in t1) and the critical-section
# system calls, for bios_calls.c.
#include "kernel_call.h"
    .set noreorder
    .text
    stub bios_getchar, 0xA0, 0x3B
    stub bios_printf, 0xA0, 0x3F
    stub bios_flush_cache, 0xA0, 0x44
    stub bios_open_event, 0xB0, 0x08
    stub bios_close_event, 0xB0, 0x09
    stub bios_test_event, 0xB0, 0x0B
    stub bios_enable_event, 0xB0, 0x0C
    stub bios_change_clear_pad, 0xB0, 0x5B
    stub bios_change_clear_rcnt, 0xC0, 0x0A

    .globl enter_critical, exit_critical
enter_critical:
    li    $a0, 1
    syscall
    jr    $ra
    nop
exit_critical:
    li    $a0, 2
    syscall
    jr    $ra
    nop
