# Every REGIMM encoding (rt 0-31) against a negative and a zero operand. The console decodes rt
# by its bits: bit 0 selects greater-or-equal (BGEZ) over less-than (BLTZ), and bits 4-1 equal
# to 1000b add the link to r31, taken or not. Mailbox word 2 * rt + k (k 0: operand -1, k 1:
# operand 0) = bit 0 set when the branch fell through, bit 1 set when r31 was written. Word 64:
# BLTZAL with rs = r31 compares the value from before the link (1: it fell through).
    .set noreorder
    .set noat
    .text
    .globl main
main:
    move  $t9, $ra
    lui   $s0, 0x801F             # mailbox

    .irp rt, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    .irp k, 0,1
    addiu $t0, $zero, \k - 1
    move  $ra, $zero
    .word (1 << 26) | (8 << 21) | (\rt << 16) | 2   # REGIMM $t0, rt, to the sltu below
    move  $t2, $zero              # delay slot
    addiu $t2, $zero, 1           # fall-through only
    sltu  $t4, $zero, $ra
    sll   $t4, $t4, 1
    or    $t2, $t2, $t4
    sw    $t2, (8 * \rt + 4 * \k)($s0)
    .endr
    .endr

    move  $ra, $zero              # 0 before the link, negative (KSEG0) after it
    li    $t2, 0
    .word (1 << 26) | (31 << 21) | (16 << 16) | 2   # BLTZAL $ra, 1f (assemblers refuse rs = $ra)
    nop
    addiu $t2, $zero, 1           # fall-through only
1:  sw    $t2, 256($s0)

    move  $ra, $t9
    jr    $ra
    li    $v0, 0x0ED6
