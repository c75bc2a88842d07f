# Cycles of a tight loop in RAM, timed by timer 2 on the system clock: 1000 passes of
# addiu/bnez/nop run from KSEG0 (through the instruction cache: the first pass fills its lines,
# every later fetch hits), from KSEG1 (every fetch reads RAM) and from KSEG0 again with the
# instruction cache disabled (cache control register FFFE0130h bit 11 clear: every fetch reads
# RAM as from KSEG1).
# Mailbox (see interp_cycles_test.cpp): 0 KSEG0 cycles (cold cache), 1 KSEG0 again (warm),
# 2 KSEG1 cycles, 3 the timer's reading overhead alone, 4 KSEG0 cycles with the cache disabled,
# 5 the cache control register as the program found it, 6 KSEG0 cycles with the cache enabled
# again, 7 the same loop through its KUSEG address (the lines KSEG0 filled serve it: the cache
# tags hold physical addresses), 8 KSEG0 once more after the KUSEG run.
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

    la    $s1, loop1000
    jalr  $s1
    nop
    sw    $v0, 0($s0)
    jalr  $s1
    nop
    sw    $v0, 4($s0)
    lui   $t0, 0xA000
    or    $s1, $s1, $t0
    jalr  $s1
    nop
    sw    $v0, 8($s0)
    la    $s1, empty
    jalr  $s1
    nop
    sw    $v0, 12($s0)

    lui   $s2, 0xFFFE
    lw    $s3, 0x130($s2)        # the cache control register as the program found it
    li    $t0, 0xFFFFF7FF
    and   $t0, $s3, $t0
    sw    $t0, 0x130($s2)        # bit 11 clear: the instruction cache off
    la    $s1, loop1000
    jalr  $s1
    nop
    sw    $v0, 16($s0)
    sw    $s3, 0x130($s2)        # the cache on again
    sw    $s3, 20($s0)
    jalr  $s1
    nop
    sw    $v0, 24($s0)
    lui   $t0, 0x7FFF
    ori   $t0, $t0, 0xFFFF
    and   $s4, $s1, $t0          # loop1000 through KUSEG
    jalr  $s4
    nop
    sw    $v0, 28($s0)
    jalr  $s1
    nop
    sw    $v0, 32($s0)

    li    $v0, 0x0ED6
    lw    $ra, 12($sp)
    jr    $ra
    addiu $sp, $sp, 16

    .align 4
loop1000:
    li    $t0, 1000
    lhu   $t1, 0x1120($t7)
1:  addiu $t0, $t0, -1
    bnez  $t0, 1b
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
