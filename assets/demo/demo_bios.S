# Calls into the boot ROM's (or any console BIOS's) A0h/B0h vectors.
#include "kernel_call.h"
    .set noreorder
    .text

    stub bios_printf,        0xA0, 0x3F
    stub bios_open_event,    0xB0, 0x08
    stub bios_wait_event,    0xB0, 0x0A
    stub bios_enable_event,  0xB0, 0x0C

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
