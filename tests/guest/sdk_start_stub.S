# Kernel calls of sdk_start.c (function number in t1), the critical-section system calls, and a
# jump buffer of the program's own for leaving its crash handler.
#include "kernel_call.h"
    .set noreorder
    .text
    stub return_from_exception, 0xB0, 0x17
    stub reset_entry_int, 0xB0, 0x18
    stub hook_entry_int, 0xB0, 0x19
    stub change_clear_pad, 0xB0, 0x5B
    stub change_clear_rcnt, 0xC0, 0x0A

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

# fault_mark(buf): keeps ra, sp, fp, s0-s7 and gp; answers 0.
    .globl fault_mark
fault_mark:
    sw    $ra, 0($a0)
    sw    $sp, 4($a0)
    sw    $fp, 8($a0)
    sw    $s0, 12($a0)
    sw    $s1, 16($a0)
    sw    $s2, 20($a0)
    sw    $s3, 24($a0)
    sw    $s4, 28($a0)
    sw    $s5, 32($a0)
    sw    $s6, 36($a0)
    sw    $s7, 40($a0)
    sw    $gp, 44($a0)
    jr    $ra
    move  $v0, $zero

# fault_resume(buf): back to where fault_mark was called, answering 1, leaving the exception
# (the RFE in the jump's delay slot restores the interrupt enable).
    .globl fault_resume
fault_resume:
    lw    $ra, 0($a0)
    lw    $sp, 4($a0)
    lw    $fp, 8($a0)
    lw    $s0, 12($a0)
    lw    $s1, 16($a0)
    lw    $s2, 20($a0)
    lw    $s3, 24($a0)
    lw    $s4, 28($a0)
    lw    $s5, 32($a0)
    lw    $s6, 36($a0)
    lw    $s7, 40($a0)
    lw    $gp, 44($a0)
    li    $v0, 1
    jr    $ra
    rfe

# The crash handler put in the A0h table: records the fault (crash_record, sdk_start.c) and
# leaves by jumps only, back to the last fault_mark.
    .globl crash_entry
crash_entry:
    jal   crash_record
    nop
    la    $a0, fault_buffer
    j     fault_resume
    nop
