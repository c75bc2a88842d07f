# GTE transfers and commands issued through COP2 by guest code: CTC2/CFC2, MTC2/MFC2, LWC2/SWC2
# and RTPS, NCLIP, AVSZ3 and GPL command words. Results go to the mailbox (0x801F0000, word k at
# offset 4k); see tests/geometry/gte_guest_test.cpp for the expected values.
    .set noreorder
    .set noat
    .text
    .globl main
main:
    lui   $s0, 0x801F             # mailbox

    # Identity rotation, TR = (10, -20, 0x100), H = 0x80, screen offset (160, 120),
    # depth cue DQA = -0x100, DQB = 0x01000000.
    li    $t0, 0x1000
    ctc2  $t0, $0                 # RT11RT12
    ctc2  $zero, $1               # RT13RT21
    ctc2  $t0, $2                 # RT22RT23
    ctc2  $zero, $3               # RT31RT32
    ctc2  $t0, $4                 # RT33
    li    $t0, 10
    ctc2  $t0, $5                 # TRX
    li    $t0, -20
    ctc2  $t0, $6                 # TRY
    li    $t0, 0x100
    ctc2  $t0, $7                 # TRZ
    li    $t0, 0x80
    ctc2  $t0, $26                # H
    lui   $t0, 160
    ctc2  $t0, $24                # OFX
    lui   $t0, 120
    ctc2  $t0, $25                # OFY
    li    $t0, 0xFF00
    ctc2  $t0, $27                # DQA = -0x100
    lui   $t0, 0x0100
    ctc2  $t0, $28                # DQB

    # V0 = (100, 50, 0), then RTPS (sf = 1).
    li    $t0, 0x00320064
    mtc2  $t0, $0
    mtc2  $zero, $1
    nop
    .word 0x4A180001              # RTPS
    nop
    nop
    mfc2  $t0, $14                # SXY2
    nop
    sw    $t0, 0($s0)
    swc2  $14, 4($s0)             # SXY2 stored directly
    mfc2  $t0, $19                # SZ3
    nop
    sw    $t0, 8($s0)
    mfc2  $t0, $24                # MAC0
    nop
    sw    $t0, 12($s0)
    mfc2  $t0, $8                 # IR0
    nop
    sw    $t0, 16($s0)
    cfc2  $t0, $31                # FLAG
    nop
    sw    $t0, 20($s0)

    # NCLIP of (0, 0), (10, 0), (0, 10), the screen FIFO loaded with LWC2.
    la    $t1, tri
    lwc2  $12, 0($t1)
    lwc2  $13, 4($t1)
    lwc2  $14, 8($t1)
    nop
    .word 0x4A001406              # NCLIP
    nop
    nop
    mfc2  $t0, $24
    nop
    sw    $t0, 24($s0)

    # AVSZ3 saturating: ZSF3 = 0x7FFF, SZ1..SZ3 = 0xFFFF.
    li    $t0, 0x7FFF
    ctc2  $t0, $29
    li    $t0, 0xFFFF
    mtc2  $t0, $17
    mtc2  $t0, $18
    mtc2  $t0, $19
    nop
    .word 0x4A58002D              # AVSZ3
    nop
    nop
    mfc2  $t0, $7                 # OTZ
    nop
    sw    $t0, 28($s0)
    cfc2  $t0, $31
    nop
    sw    $t0, 32($s0)

    # FLAG write derives the summary bit.
    li    $t0, 0x2000
    ctc2  $t0, $31
    nop
    cfc2  $t0, $31
    nop
    sw    $t0, 36($s0)

    # IRGB write expands to IR1..IR3.
    li    $t0, 0x7FFF
    mtc2  $t0, $28
    nop
    mfc2  $t0, $9
    nop
    sw    $t0, 40($s0)

    # Leading count.
    li    $t0, 1
    mtc2  $t0, $30
    nop
    mfc2  $t0, $31
    nop
    sw    $t0, 44($s0)

    # GPL wraps MAC1 in 32 bits: 0x7FFFFFFF + (0x1000 x 0x1000 >> 12).
    lui   $t0, 0x7FFF
    ori   $t0, $t0, 0xFFFF
    mtc2  $t0, $25
    mtc2  $zero, $26
    mtc2  $zero, $27
    li    $t0, 0x1000
    mtc2  $t0, $8
    mtc2  $t0, $9
    mtc2  $zero, $10
    mtc2  $zero, $11
    nop
    .word 0x4A1A003E              # GPL, sf = 1
    nop
    nop
    mfc2  $t0, $25
    nop
    sw    $t0, 48($s0)

    # H reads back sign-extended.
    li    $t0, 0xFFFF
    ctc2  $t0, $26
    nop
    cfc2  $t0, $26
    nop
    sw    $t0, 52($s0)

    jr    $ra
    move  $v0, $zero

    .data
    .align 2
tri:
    .word 0x00000000, 0x0000000A, 0x000A0000
