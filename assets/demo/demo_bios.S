# Calls into the boot ROM's (or any console BIOS's) A0h/B0h vectors.
    .set noreorder
    .text
    .macro bios_fn name, vector, number
    .globl \name
\name:
    li    $t2, \vector
    jr    $t2
    li    $t1, \number
    .endm

    bios_fn bios_printf,        0xA0, 0x3F
    bios_fn bios_open_event,    0xB0, 0x08
    bios_fn bios_wait_event,    0xB0, 0x0A
    bios_fn bios_enable_event,  0xB0, 0x0C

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
