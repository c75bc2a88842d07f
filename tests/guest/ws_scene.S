# A small 3D scene for the widescreen tests: one RTPT of three vertices on the plane z = 0 seen
# from 0x200 in front, H = 0x100 (q = 1/2), screen centre (160, 120). The RTPT runs inside a
# subroutine, so its call site is the JAL below. Mailbox (0x801F0000): words 0-2 SXY0-SXY2, word 3
# the JAL's address, word 4 MAC0 of an NCLIP of the projected triangle.
    .set noreorder
    .set noat
    .text
    .globl main
main:
    addiu $sp, $sp, -16
    sw    $ra, 12($sp)
    lui   $s0, 0x801F             # mailbox

    li    $t0, 0x1000
    ctc2  $t0, $0                 # identity rotation
    ctc2  $zero, $1
    ctc2  $t0, $2
    ctc2  $zero, $3
    ctc2  $t0, $4
    ctc2  $zero, $5               # TR = (0, 0, 0x200)
    ctc2  $zero, $6
    li    $t0, 0x200
    ctc2  $t0, $7
    li    $t0, 0x100
    ctc2  $t0, $26                # H
    lui   $t0, 160
    ctc2  $t0, $24                # OFX
    lui   $t0, 120
    ctc2  $t0, $25                # OFY

    li    $t0, 0x0000FF38         # V0 = (-200, 0, 0)
    mtc2  $t0, $0
    mtc2  $zero, $1
    li    $t0, 0x00320064         # V1 = (100, 50, 0)
    mtc2  $t0, $2
    mtc2  $zero, $3
    li    $t0, 0xFFD8012C         # V2 = (300, -40, 0)
    mtc2  $t0, $4
    mtc2  $zero, $5

    la    $t0, scene_call
    sw    $t0, 12($s0)
scene_call:
    jal   project
    nop

    swc2  $12, 0($s0)
    swc2  $13, 4($s0)
    swc2  $14, 8($s0)
    .word 0x4A001406              # NCLIP
    nop
    nop
    swc2  $24, 16($s0)

    lw    $ra, 12($sp)
    addiu $sp, $sp, 16
    jr    $ra
    move  $v0, $zero

project:
    .word 0x4A280030              # RTPT (sf = 1)
    nop
    nop
    jr    $ra
    nop
