# A RAM load after a RAM store, timed by timer 2 on the system clock: 1000 passes of loops on a
# RAM word (KSEG0), through the instruction cache (each loop runs twice: the first pass of its
# first run fills the lines; the second run's figure is kept).
#   0: lw/addu/addiu/sw/bne: the load reads the word the previous pass stored three instructions
#      before it, still in the write queue (memorymap.md, Write queue: it is written first).
#   1: the same loop without its store: nothing queued.
#   2: the store followed by four instructions of other work before the loop comes round: the
#      queue has written the word by the time the load reads it.
#   3: the store writes another word than the load reads: the load does not wait for it.
#   4: a byte store into the word the load reads (its first byte): the load waits for it.
#   5: the timer's reading overhead alone.
# Mailbox (see interp_cycles_test.cpp): the cycles of each, in this order; word 6 the loop's
# sum (1000 passes adding 3), word 7 the end mark.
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
    la    $a0, word
    li    $t4, 3

    la    $s1, store_load
    jalr  $s1
    nop
    sw    $zero, 0($a0)
    jalr  $s1
    nop
    sw    $v0, 0($s0)
    lw    $t0, 0($a0)
    nop
    sw    $t0, 24($s0)

    run_warm load_only, 4
    run_warm store_work, 8
    run_warm store_other, 12
    run_warm byte_store, 16
    run_warm empty, 20

    li    $t0, 0x0E0B
    sw    $t0, 28($s0)
    move  $v0, $zero
    lw    $ra, 12($sp)
    jr    $ra
    addiu $sp, $sp, 16

    timed_routine store_load, 1000
1:  lw    $t3, 0($a0)
    nop
    addu  $t3, $t3, $t4
    addiu $t0, $t0, -1
    sw    $t3, 0($a0)
    bne   $t0, $zero, 1b
    nop
    timed_return

    timed_routine load_only, 1000
1:  lw    $t3, 0($a0)
    nop
    addu  $t3, $t3, $t4
    addiu $t0, $t0, -1
    nop
    bne   $t0, $zero, 1b
    nop
    timed_return

    timed_routine store_work, 1000
1:  lw    $t3, 0($a0)
    nop
    addu  $t3, $t3, $t4
    addiu $t0, $t0, -1
    sw    $t3, 0($a0)
    addiu $t5, $t5, 1
    addiu $t6, $t6, 1
    addiu $t8, $t8, 1
    addiu $t9, $t9, 1
    bne   $t0, $zero, 1b
    nop
    timed_return

    timed_routine store_other, 1000
1:  lw    $t3, 0($a0)
    nop
    addu  $t3, $t3, $t4
    addiu $t0, $t0, -1
    sw    $t3, 4($a0)
    bne   $t0, $zero, 1b
    nop
    timed_return

    timed_routine byte_store, 1000
1:  lw    $t3, 0($a0)
    nop
    addu  $t3, $t3, $t4
    addiu $t0, $t0, -1
    sb    $t3, 0($a0)
    bne   $t0, $zero, 1b
    nop
    timed_return

    timed_empty empty

    .data
    .align 4
word:
    .word 0, 0
