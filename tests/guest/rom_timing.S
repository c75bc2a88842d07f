# A test boot ROM that times the ROM itself with timer 2 on the system clock. It starts at the reset
# vector with the ROM's power-on timing, then sets COM_DELAY and the ROM's delay/size register as a
# BIOS does (00031125h, 0013243Fh) and times again. Each loop is 100 passes.
# Mailbox at 0x801F0000 (see rom_timing_test.cpp):
#   0 addiu/bnez/nop run from KSEG1 ROM at power-on timing   1 the timer's reading overhead there
#   2 the same loop from KSEG1 ROM at the BIOS's timing        3 the overhead there
#   4 the loop through KSEG0 ROM (the instruction cache), cold 5 the same, warm
#   6 lw from the ROM + load delay slot + a use of the word, run warm from KSEG0 ROM
#   7 the same loop loading from the scratchpad                8 the same loop loading from RAM
#   9 0xD0E: the program ran to its end
#include "common/timer2.h"
    .set noreorder
    .set noat
    .section .text.start, "ax"
    .globl _start
_start:
    lui   $s0, 0x801F
    timer2_free_run
    la    $s1, loop100
    jalr  $s1
    nop
    sw    $v0, 0($s0)
    la    $s1, empty
    jalr  $s1
    nop
    sw    $v0, 4($s0)

    li    $t0, 0x00031125
    sw    $t0, 0x1020($t7)       # COM_DELAY
    li    $t0, 0x0013243F
    sw    $t0, 0x1010($t7)       # BIOS ROM delay/size: 8-bit bus, read delay 4, COM2 floating
    nop
    nop
    la    $s1, loop100
    jalr  $s1
    nop
    sw    $v0, 8($s0)
    la    $s1, empty
    jalr  $s1
    nop
    sw    $v0, 12($s0)

    li    $s2, 0xDFFFFFFF        # KSEG1 -> KSEG0
    la    $s1, loop100
    and   $s1, $s1, $s2
    jalr  $s1
    nop
    sw    $v0, 16($s0)
    jalr  $s1
    nop
    sw    $v0, 20($s0)

    la    $s1, loads100
    and   $s1, $s1, $s2
    lui   $a0, 0xBFC0            # a ROM word
    jalr  $s1                    # fills the lines
    nop
    jalr  $s1
    nop
    sw    $v0, 24($s0)
    lui   $a0, 0x1F80            # the scratchpad
    jalr  $s1
    nop
    sw    $v0, 28($s0)
    lui   $a0, 0x8000            # RAM
    jalr  $s1
    nop
    sw    $v0, 32($s0)

    li    $t0, 0x0D0E
    sw    $t0, 36($s0)
    jr    $zero
    nop

    timed_routine loop100, 100
1:  addiu $t0, $t0, -1
    bnez  $t0, 1b
    nop
    timed_return

    timed_empty empty

    timed_routine loads100, 100
1:  lw    $t3, 0($a0)
    nop
    addu  $t4, $t4, $t3
    addiu $t0, $t0, -1
    bnez  $t0, 1b
    nop
    timed_return
