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
    .set noreorder
    .set noat
    .text
    .globl main
main:
    addiu $sp, $sp, -16
    sw    $ra, 12($sp)
    lui   $s0, 0x801F
    lui   $t7, 0xBF80
    sw    $zero, 0x1124($t7)     # timer 2: system clock, free running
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

    la    $s1, load_only
    jalr  $s1
    nop
    jalr  $s1
    nop
    sw    $v0, 4($s0)

    la    $s1, store_work
    jalr  $s1
    nop
    jalr  $s1
    nop
    sw    $v0, 8($s0)

    la    $s1, store_other
    jalr  $s1
    nop
    jalr  $s1
    nop
    sw    $v0, 12($s0)

    la    $s1, byte_store
    jalr  $s1
    nop
    jalr  $s1
    nop
    sw    $v0, 16($s0)

    la    $s1, empty
    jalr  $s1
    nop
    jalr  $s1
    nop
    sw    $v0, 20($s0)

    li    $t0, 0x0E0B
    sw    $t0, 28($s0)
    move  $v0, $zero
    lw    $ra, 12($sp)
    jr    $ra
    addiu $sp, $sp, 16

    .align 4
store_load:
    li    $t0, 1000
    lhu   $t1, 0x1120($t7)
1:  lw    $t3, 0($a0)
    nop
    addu  $t3, $t3, $t4
    addiu $t0, $t0, -1
    sw    $t3, 0($a0)
    bne   $t0, $zero, 1b
    nop
    lhu   $t2, 0x1120($t7)
    nop
    subu  $v0, $t2, $t1
    jr    $ra
    andi  $v0, $v0, 0xFFFF

    .align 4
load_only:
    li    $t0, 1000
    lhu   $t1, 0x1120($t7)
1:  lw    $t3, 0($a0)
    nop
    addu  $t3, $t3, $t4
    addiu $t0, $t0, -1
    nop
    bne   $t0, $zero, 1b
    nop
    lhu   $t2, 0x1120($t7)
    nop
    subu  $v0, $t2, $t1
    jr    $ra
    andi  $v0, $v0, 0xFFFF

    .align 4
store_work:
    li    $t0, 1000
    lhu   $t1, 0x1120($t7)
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
    lhu   $t2, 0x1120($t7)
    nop
    subu  $v0, $t2, $t1
    jr    $ra
    andi  $v0, $v0, 0xFFFF

    .align 4
store_other:
    li    $t0, 1000
    lhu   $t1, 0x1120($t7)
1:  lw    $t3, 0($a0)
    nop
    addu  $t3, $t3, $t4
    addiu $t0, $t0, -1
    sw    $t3, 4($a0)
    bne   $t0, $zero, 1b
    nop
    lhu   $t2, 0x1120($t7)
    nop
    subu  $v0, $t2, $t1
    jr    $ra
    andi  $v0, $v0, 0xFFFF

    .align 4
byte_store:
    li    $t0, 1000
    lhu   $t1, 0x1120($t7)
1:  lw    $t3, 0($a0)
    nop
    addu  $t3, $t3, $t4
    addiu $t0, $t0, -1
    sb    $t3, 0($a0)
    bne   $t0, $zero, 1b
    nop
    lhu   $t2, 0x1120($t7)
    nop
    subu  $v0, $t2, $t1
    jr    $ra
    andi  $v0, $v0, 0xFFFF

    .align 4
empty:
    lhu   $t1, 0x1120($t7)
    lhu   $t2, 0x1120($t7)
    nop
    subu  $v0, $t2, $t1
    jr    $ra
    andi  $v0, $v0, 0xFFFF

    .data
    .align 4
word:
    .word 0, 0
