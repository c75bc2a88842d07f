# The instruction exceptions a program meets on purpose: N/A words of the opcode tables
# (Reserved Instruction), coprocessor words for coprocessors SR does not enable and the COP0
# loads, stores and condition branches (Coprocessor Unusable, CAUSE.CE the coprocessor), the
# nonexistent COP0 registers, an unassigned COP2 word, the TLB commands and BREAK; the GTE's
# words with SR.CU2 clear, and the COP0 loads and stores with CU0 set (SWC0 then raises nothing).
# Word 2k of the mailbox: CAUSE & 0x3000007C as the handler saw it (0: no exception); word 2k+1:
# EPC minus the probed word's address (0: EPC is the word). See interp_guest_test.cpp.
#include "install.h"
    .set noreorder
    .set noat
    .text
    .globl main

# Runs one word with the handler's record cleared, then files the record in slot k.
    .macro probe k, word
    sw    $zero, 0x100($s0)
    sw    $zero, 0x104($s0)
    la    $t9, .Lw\@
.Lw\@:
    .word \word
    lw    $t0, 0x100($s0)
    lw    $t1, 0x104($s0)
    li    $t2, 0x3000007C
    and   $t0, $t0, $t2
    subu  $t1, $t1, $t9
    sw    $t0, (8 * \k)($s0)
    sw    $t1, (8 * \k + 4)($s0)
    .endm

main:
    addiu $sp, $sp, -16
    sw    $ra, 12($sp)
    lui   $s0, 0x801F             # mailbox

    # The handler at 0x80000080.
    install_words exc_handler, exc_handler_end, 0x80000080

    probe 0, 0x00000001           # SPECIAL function 01h
    probe 1, 0x0000003F           # SPECIAL function 3Fh
    probe 2, 0x50000000           # primary 14h
    probe 3, 0xFC000000           # primary 3Fh
    probe 4, 0xC2000000           # LWC0 $0, 0($s0)
    probe 5, 0xE2000000           # SWC0 $0, 0($s0)
    probe 6, 0x44000000           # COP1: MFC1 $0, $0
    probe 7, 0xC6000000           # LWC1 $0, 0($s0)
    probe 8, 0x4C000000           # COP3: MFC3 $0, $0
    probe 9, 0xEE000000           # SWC3 $0, 0($s0)
    probe 10, 0x41000000          # BC0F
    probe 11, 0x40200000          # COP0 rs 01h
    probe 12, 0x40080000          # MFC0 $t0, cop0r0
    probe 13, 0x40486000          # CFC0 $t0, cop0 control register 12
    probe 14, 0x48200000          # COP2 rs 01h
    probe 15, 0x42000001          # TLBR
    probe 16, 0x0048D14D          # BREAK 0x12345

    # COP1 with its enable bit set: nothing answers and nothing happens.
    mfc0  $s1, $12
    lui   $t0, 0x2000
    or    $t0, $s1, $t0
    mtc0  $t0, $12
    nop
    probe 17, 0x44000000
    mtc0  $s1, $12
    nop

    # CU2 clear: every GTE word raises Coprocessor Unusable, CE 2.
    li    $t0, 0xBFFFFFFF
    and   $t0, $s1, $t0
    mtc0  $t0, $12
    nop
    probe 18, 0x4A180001          # RTPS
    probe 19, 0x48080000          # MFC2 $t0, $0
    probe 20, 0xCA000000          # LWC2 $0, 0($s0)
    probe 21, 0xEA000200          # SWC2 $0, 0x200($s0)
    # CU0 set: SWC0 raises nothing, LWC0 still raises Coprocessor Unusable, CE 0.
    lui   $t0, 0x1000
    or    $t0, $s1, $t0
    mtc0  $t0, $12
    nop
    probe 22, 0xE2000000          # SWC0 $0, 0($s0)
    probe 23, 0xC2000000          # LWC0 $0, 0($s0)
    mtc0  $s1, $12
    nop
    # CU2 set again: an unassigned GTE function does nothing.
    probe 24, 0x4A000000

    li    $v0, 0x0ED6
    lw    $ra, 12($sp)
    jr    $ra
    addiu $sp, $sp, 16

# Copied to 0x80000080: files CAUSE and EPC and resumes after the word.
exc_handler:
    lui   $k0, 0x801F
    mfc0  $k1, $13
    nop
    sw    $k1, 0x100($k0)
    mfc0  $k1, $14
    nop
    sw    $k1, 0x104($k0)
    addiu $k1, $k1, 4
    jr    $k1
    rfe
exc_handler_end:
