# Loads from the on-die I/O registers (interrupt control, DMA, timers), timed by timer 2 on the
# system clock (cpuspecifications.md, Load Timing and Load Shadow: 5 cycles back-to-back; a load
# followed by enough independent work about 3).
#   0-6: eight back-to-back reads of timer 2's count, each the timer as the load found it.
#   7-10: 250 passes of sixteen loads of I_MASK, each followed by N nops (N = 0, 1, 4, 7), and
#   11-14: the same with eight loads a pass (the difference is eight loads in the middle of a run
#   of them, away from the loop's own instructions; each loop runs twice, the second run's figure
#   kept).
#   15: the end mark.
#include "common/timer2.h"
    .set noreorder
    .set noat
    .text
    .globl main
main:
    addiu $sp, $sp, -16
    sw    $ra, 12($sp)
    lui   $s0, 0x801F
    timer2_free_run

    la    $s1, counts
    jalr  $s1
    nop
    jalr  $s1
    nop

    run_warm l0, 28
    run_warm l1, 32
    run_warm l4, 36
    run_warm l7, 40
    run_warm n0, 44
    run_warm n1, 48
    run_warm n4, 52
    run_warm n7, 56

    li    $t0, 0x0D1E
    sw    $t0, 60($s0)
    move  $v0, $zero
    lw    $ra, 12($sp)
    jr    $ra
    addiu $sp, $sp, 16

    .align 4
counts:
    lhu   $t0, 0x1120($t7)
    lhu   $t1, 0x1120($t7)
    lhu   $t2, 0x1120($t7)
    lhu   $t3, 0x1120($t7)
    lhu   $t4, 0x1120($t7)
    lhu   $t5, 0x1120($t7)
    lhu   $t6, 0x1120($t7)
    lhu   $t8, 0x1120($t7)
    nop
    subu  $t8, $t8, $t6
    sw    $t8, 24($s0)
    subu  $t6, $t6, $t5
    sw    $t6, 20($s0)
    subu  $t5, $t5, $t4
    sw    $t5, 16($s0)
    subu  $t4, $t4, $t3
    sw    $t4, 12($s0)
    subu  $t3, $t3, $t2
    sw    $t3, 8($s0)
    subu  $t2, $t2, $t1
    sw    $t2, 4($s0)
    subu  $t1, $t1, $t0
    jr    $ra
    sw    $t1, 0($s0)

    # A loop of 250 passes of k times a load of I_MASK and N nops, its cycles in v0.
    .macro LOOP label, k, n
    timed_routine \label, 250
1:
    .rept \k
    lw    $t3, 0x1074($t7)
    .rept \n
    nop
    .endr
    .endr
    addiu $t0, $t0, -1
    bne   $t0, $zero, 1b
    nop
    timed_return
    .endm
    LOOP l0, 16, 0
    LOOP l1, 16, 1
    LOOP l4, 16, 4
    LOOP l7, 16, 7
    LOOP n0, 8, 0
    LOOP n1, 8, 1
    LOOP n4, 8, 4
    LOOP n7, 8, 7
