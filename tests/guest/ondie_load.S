# Loads from the on-die I/O registers (interrupt control, DMA, timers), timed by timer 2 on the
# system clock (cpuspecifications.md, Load Timing and Load Shadow: 5 cycles back-to-back; a load
# followed by enough independent work about 3).
#   0-6: eight back-to-back reads of timer 2's count, each the timer as the load found it.
#   7-10: 250 passes of sixteen loads of I_MASK, each followed by N nops (N = 0, 1, 4, 7), and
#   11-14: the same with eight loads a pass (the difference is eight loads in the middle of a run
#   of them, away from the loop's own instructions; each loop runs twice, the second run's figure
#   kept).
#   15: the end mark.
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

    la    $s1, counts
    jalr  $s1
    nop
    jalr  $s1
    nop

    .macro RUN label, slot
    la    $s1, \label
    jalr  $s1
    nop
    jalr  $s1
    nop
    sw    $v0, \slot($s0)
    .endm
    RUN l0, 28
    RUN l1, 32
    RUN l4, 36
    RUN l7, 40
    RUN n0, 44
    RUN n1, 48
    RUN n4, 52
    RUN n7, 56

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
    .align 4
\label:
    li    $t0, 250
    lhu   $t1, 0x1120($t7)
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
    lhu   $t2, 0x1120($t7)
    nop
    subu  $v0, $t2, $t1
    jr    $ra
    andi  $v0, $v0, 0xFFFF
    .endm
    LOOP l0, 16, 0
    LOOP l1, 16, 1
    LOOP l4, 16, 4
    LOOP l7, 16, 7
    LOOP n0, 8, 0
    LOOP n1, 8, 1
    LOOP n4, 8, 4
    LOOP n7, 8, 7
