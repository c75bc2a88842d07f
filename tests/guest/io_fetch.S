# Code fetched from the I/O window: words held in SPU and DMA registers run as code; a fetch from
# the interrupt-control or MDEC registers raises an instruction bus error with EPC the address.
# Mailbox (see interp_guest_test.cpp): 0 v0 set by the SPU code, 1 v0 set by the DMA code,
# 2/3 CAUSE code and EPC for I_MASK, 4/5 the same for the MDEC status register.
#include "install.h"
    .set noreorder
    .set noat
    .text
    .globl main
main:
    addiu $sp, $sp, -16
    sw    $ra, 12($sp)
    lui   $s0, 0x801F

    install_words fetch_handler, fetch_handler_end, 0x80000080

    # SPU voice 0: pitch/start hold addiu v0, zero, 0x4321; the ADSR words jr ra; envelope and
    # repeat (0) the delay slot.
    lui   $t0, 0xBF80
    li    $t1, 0x4321
    sh    $t1, 0x1C04($t0)
    li    $t1, 0x2402
    sh    $t1, 0x1C06($t0)
    li    $t1, 0x0008
    sh    $t1, 0x1C08($t0)
    li    $t1, 0x03E0
    sh    $t1, 0x1C0A($t0)
    sh    $zero, 0x1C0E($t0)
    move  $v0, $zero
    ori   $t9, $t0, 0x1C04
    jalr  $t9
    nop
    sw    $v0, 0($s0)

    # DMA: channel 1's BCR holds addiu v0, zero, 0x1234, its CHCR (0) and CHCR mirror the next
    # words, channel 2's MADR 0, its BCR jr ra, its CHCR (0) the delay slot.
    li    $t1, 0x24021234
    sw    $t1, 0x1094($t0)
    sw    $zero, 0x10A0($t0)
    li    $t1, 0x03E00008
    sw    $t1, 0x10A4($t0)
    move  $v0, $zero
    ori   $t9, $t0, 0x1094
    jalr  $t9
    nop
    sw    $v0, 4($s0)

    # I_MASK: bus error at the fetch.
    la    $t1, 2f
    sw    $t1, 0x10C($s0)
    ori   $t9, $t0, 0x1074
    jr    $t9
    nop
2:  lw    $t1, 0x100($s0)
    lw    $t2, 0x104($s0)
    sw    $t1, 8($s0)
    sw    $t2, 12($s0)

    # MDEC status: the same.
    la    $t1, 3f
    sw    $t1, 0x10C($s0)
    ori   $t9, $t0, 0x1824
    jr    $t9
    nop
3:  lw    $t1, 0x100($s0)
    lw    $t2, 0x104($s0)
    sw    $t1, 16($s0)
    sw    $t2, 20($s0)

    li    $v0, 0x0ED6
    lw    $ra, 12($sp)
    jr    $ra
    addiu $sp, $sp, 16

# Copied to 0x80000080: files the CAUSE code and EPC, resumes at mailbox word 0x10C.
fetch_handler:
    lui   $k0, 0x801F
    mfc0  $k1, $13
    nop
    andi  $k1, $k1, 0x7C
    srl   $k1, $k1, 2
    sw    $k1, 0x100($k0)
    mfc0  $k1, $14
    nop
    sw    $k1, 0x104($k0)
    lw    $k1, 0x10C($k0)
    nop
    jr    $k1
    rfe
fetch_handler_end:
