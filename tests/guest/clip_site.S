# The screen-edge clip computation the clip-site analysis looks for: the horizontal position is
# loaded from the scratchpad halfword at 0x1F800176, divided with the reciprocal multiply by
# 0x66666667 (MFHI, SRA 5), and the left and right clip bounds are derived from the quotient with
# two ADDIUs. The routine then tests a point 60 pixels left of the position against the screen
# width (SLTI 320, with the height compare SLTI 224 beside it), the clip compare the automatic
# screen-x detection widens. main runs it once and leaves in the mailbox: word 0 the routine's
# address, words 1 and 2 the two bounds it computed, word 3 the width compare's result and word 4
# its address.
    .set noreorder
    .set noat
    .text
    .globl main
main:
    addiu $sp, $sp, -16
    sw    $ra, 12($sp)
    lui   $s0, 0x801F             # mailbox
    la    $t0, xclip_bounds
    sw    $t0, 0($s0)
    lui   $t0, 0x1F80
    li    $t1, 400
    sh    $t1, 0x176($t0)
    jal   xclip_bounds
    nop
    sw    $v0, 4($s0)
    sw    $v1, 8($s0)
    sw    $t6, 12($s0)
    la    $t0, xclip_compare
    sw    $t0, 16($s0)
    lw    $ra, 12($sp)
    addiu $sp, $sp, 16
    jr    $ra
    move  $v0, $zero

    .align 4
    .globl xclip_bounds
xclip_bounds:
    lui   $t0, 0x1F80             #  0
    lh    $t1, 0x176($t0)         #  1 position from the scratchpad
    lui   $t2, 0x6666             #  2
    ori   $t2, $t2, 0x6667        #  3 reciprocal of 5
    addiu $t1, $t1, 8             #  4
    mult  $t1, $t2                #  5
    nop                           #  6
    mfhi  $t3                     #  7
    nop                           #  8
    sra   $t4, $t3, 5             #  9
    nop                           # 10
    addiu $v0, $t4, -40           # 11 left bound
    nop                           # 12
    addiu $v1, $t4, 40            # 13 right bound
    addiu $t5, $t1, -60           # 14 408 - 60 = 348
xclip_compare:
    slti  $t6, $t5, 320           # 15 the width compare
    slti  $t7, $t1, 224           # 16 the height compare
    jr    $ra                     # 17
    nop                           # 18
