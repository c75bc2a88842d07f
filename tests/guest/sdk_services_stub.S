# Kernel calls of sdk_services.c (those of demo_bios.S aside) and its faults.
#include "kernel_call.h"
    .set noreorder
    .text
    stub ioctl, 0xA0, 0x05
    stub malloc, 0xA0, 0x33
    stub free, 0xA0, 0x34
    stub init_heap, 0xA0, 0x39
    stub cd_remove, 0xA0, 0x72
    stub init_timer, 0xB0, 0x02
    stub get_timer, 0xB0, 0x03
    stub enable_timer_irq, 0xB0, 0x04
    stub disable_timer_irq, 0xB0, 0x05
    stub restart_timer, 0xB0, 0x06
    stub deliver_event, 0xB0, 0x07
    stub close_event, 0xB0, 0x09
    stub test_event, 0xB0, 0x0B
    stub open_thread, 0xB0, 0x0E
    stub close_thread, 0xB0, 0x0F
    stub change_thread, 0xB0, 0x10
    stub init_pad2, 0xB0, 0x12
    stub start_pad2, 0xB0, 0x13
    stub stop_pad2, 0xB0, 0x14
    stub return_from_exception, 0xB0, 0x17
    stub reset_entry_int, 0xB0, 0x18
    stub hook_entry_int, 0xB0, 0x19
    stub undeliver_event, 0xB0, 0x20

    .globl system_call
system_call:                     # system_call(n): SYSCALL with a0 = n
    syscall
    jr    $ra
    nop

# fault_load(): a word load from an odd address (address error, code 4); a handler that moves
# the saved EPC past it returns to the li, so the answer is 0x600D. s0 and a1 hold values the
# exception must leave as they were: the answer is 0xBAD when they changed.
    .globl fault_load, fault_store
fault_load:
    li    $t3, 0x12345678
    move  $a1, $t3
    move  $t4, $s0
    move  $s0, $t3
    li    $t0, 0x80010001
    lw    $t1, 0($t0)
    li    $v0, 0x600D
    bne   $a1, $t3, 1f
    nop
    beq   $s0, $t3, 2f
    nop
1:  li    $v0, 0xBAD
2:  jr    $ra
    move  $s0, $t4

# fault_store(): the same with a word store to an odd address (code 5).
fault_store:
    li    $t0, 0x80010003
    sw    $zero, 0($t0)
    li    $v0, 0x600D
    jr    $ra
    nop
