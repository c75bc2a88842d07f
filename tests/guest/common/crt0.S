# Start-up of guest test programs: enable the GTE (SR.CU2, as a program's start-up code does before
# its first GTE instruction), clear BSS, call main, store its result in the mailbox word and
# return to the caller (the runner sets ra = 0, so the run ends there).
    .set noreorder
    .section .text.start, "ax"
    .globl _start
_start:
    addiu $sp, $sp, -16
    sw    $ra, 12($sp)
    mfc0  $t0, $12
    lui   $t1, 0x4000
    or    $t0, $t0, $t1
    mtc0  $t0, $12
    la    $t0, __bss_start
    la    $t1, __bss_end
1:  beq   $t0, $t1, 2f
    nop
    sw    $zero, 0($t0)
    b     1b
    addiu $t0, $t0, 4
2:  jal   main
    nop
    la    $t0, guest_result
    sw    $v0, 0($t0)
    lw    $ra, 12($sp)
    addiu $sp, $sp, 16
    jr    $ra
    nop

    .section .data
    .align 2
    .globl guest_result
guest_result:
    .word 0
