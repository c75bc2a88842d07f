# Start-up and kernel calls of sdk_services.c. The start-up keeps the status register the program
# found in the mailbox's first word before it changes anything, then clears BSS and runs main.
    .set noreorder
    .section .text.start, "ax"
    .globl _start
_start:
    mfc0  $t0, $12
    lui   $t1, 0x801F            # the mailbox, 0x801F0000
    sw    $t0, 0($t1)
    addiu $sp, $sp, -16
    sw    $ra, 12($sp)
    la    $t0, __bss_start
    la    $t1, __bss_end
1:  beq   $t0, $t1, 2f
    nop
    sw    $zero, 0($t0)
    b     1b
    addiu $t0, $t0, 4
2:  jal   main
    nop
    lw    $ra, 12($sp)
    addiu $sp, $sp, 16
    jr    $ra
    nop

    .text
    .macro stub name, vector, number
    .globl \name
\name:
    li    $t2, \vector
    jr    $t2
    li    $t1, \number
    .endm
    stub ioctl, 0xA0, 0x05
    stub malloc, 0xA0, 0x33
    stub free, 0xA0, 0x34
    stub init_heap, 0xA0, 0x39
    stub printf, 0xA0, 0x3F
    stub cd_remove, 0xA0, 0x72
    stub init_timer, 0xB0, 0x02
    stub get_timer, 0xB0, 0x03
    stub enable_timer_irq, 0xB0, 0x04
    stub disable_timer_irq, 0xB0, 0x05
    stub deliver_event, 0xB0, 0x07
    stub open_event, 0xB0, 0x08
    stub close_event, 0xB0, 0x09
    stub test_event, 0xB0, 0x0B
    stub enable_event, 0xB0, 0x0C
    stub init_pad2, 0xB0, 0x12
    stub start_pad2, 0xB0, 0x13
    stub stop_pad2, 0xB0, 0x14
    stub return_from_exception, 0xB0, 0x17
    stub reset_entry_int, 0xB0, 0x18
    stub hook_entry_int, 0xB0, 0x19
    stub undeliver_event, 0xB0, 0x20

    .globl enter_critical, exit_critical, system_call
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
