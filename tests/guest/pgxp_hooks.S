# Precision-tracker cases run by the interpreter with tracking on: a precise SXY stored with SWC2
# and with SW, a byte store into its high half, halfword, byte and partial loads, a register move,
# CFC2 and ADDU of two registers, a partial SWL. The shadow records of the words at 0x80180000
# are read back by tests/geometry/pgxp_guest_test.cpp.
    .set noreorder
    .set noat
    .text
    .globl main
main:
    lui   $s0, 0x8018             # word k of the case buffer at offset 4k

    # Identity rotation, no translation, H = 200, screen offset (160.25, 120.5).
    li    $t0, 0x1000
    ctc2  $t0, $0
    ctc2  $zero, $1
    ctc2  $t0, $2
    ctc2  $zero, $3
    ctc2  $t0, $4
    ctc2  $zero, $5
    ctc2  $zero, $6
    ctc2  $zero, $7
    li    $t0, 200
    ctc2  $t0, $26                # H
    li    $t0, 0x00A04000
    ctc2  $t0, $24                # OFX
    li    $t0, 0x00788000
    ctc2  $t0, $25                # OFY

    # V0 = (37, -23, 1000), RTPS (sf = 1).
    li    $t0, 0xFFE90025
    mtc2  $t0, $0
    li    $t0, 1000
    mtc2  $t0, $1
    nop
    .word 0x4A180001              # RTPS
    nop
    nop
    swc2  $14, 0($s0)             # 0: SXY2 stored by SWC2
    mfc2  $t0, $14
    nop
    sw    $t0, 4($s0)             # 1: the same word through a register and SW ...
    li    $t1, 0x5A
    sb    $t1, 6($s0)             #    ... then a byte into its high half
    lh    $t2, 6($s0)             # 2: LH of the high half of the low-only record
    nop
    sw    $t2, 8($s0)
    lb    $t3, 0($s0)             # 3: LB
    lbu   $t4, 0($s0)             # 4: LBU
    lwl   $t5, 1($s0)             # 5: partial LWL
    nop
    sw    $t3, 12($s0)
    sw    $t4, 16($s0)
    sw    $t5, 20($s0)
    addiu $t6, $t0, 0             # 6: register move
    sw    $t6, 24($s0)
    cfc2  $t7, $26                # 7: CFC2
    nop
    sw    $t7, 28($s0)
    addu  $t8, $t0, $t6           # 8: ADDU of two non-zero registers
    sw    $t8, 32($s0)
    swc2  $14, 36($s0)            # 9: precise word, then a partial SWL over it
    swl   $t0, 37($s0)
    lw    $t9, 0($s0)             # 10: LW and SW of the precise word
    nop
    sw    $t9, 40($s0)
    jr    $ra
    move  $v0, $zero
