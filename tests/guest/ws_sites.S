# Widescreen site rows of the interpreter: a NEG, an always-taken BEQ and an SLTI against the
# screen width with a screen-height compare beside it, then a lone SLTI against the width more
# than 512 bytes from any height compare. Mailbox (0x801F0000): words 0-3 the addresses of the
# NEG, the BEQ and the two SLTIs; word 4 the NEG's result (rt = 10), word 5 1 when the BEQ
# branched and 2 when it fell through, words 6 and 7 the two SLTI results for x = 330.
    .set noreorder
    .set noat
    .text
    .globl main
main:
    lui   $s0, 0x801F
    la    $t0, neg_site
    sw    $t0, 0($s0)
    la    $t0, beq_site
    sw    $t0, 4($s0)
    la    $t0, slti_site
    sw    $t0, 8($s0)
    la    $t0, lone_site
    sw    $t0, 12($s0)

    li    $t1, 10
neg_site:
    subu  $t2, $zero, $t1
    sw    $t2, 16($s0)

    li    $t3, 1
beq_site:
    beq   $zero, $zero, taken
    nop
    li    $t3, 2
taken:
    sw    $t3, 20($s0)

    li    $t4, 330
slti_site:
    slti  $t5, $t4, 320
    sw    $t5, 24($s0)
    slti  $t6, $t4, 224           # the height compare of the pair
    j     lone
    nop

    .space 1024
lone:
lone_site:
    slti  $t5, $t4, 320
    sw    $t5, 28($s0)
    jr    $ra
    move  $v0, $zero
