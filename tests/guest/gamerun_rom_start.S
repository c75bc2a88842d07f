# Reset entry of the game-run test ROM: a stack in RAM, main, then a jump to address 0, which ends
# the run.
    .set noreorder
    .section .text.start, "ax"
    .globl _start
_start:
    la    $sp, 0x801FFF00
    jal   main
    nop
    jr    $zero
    nop
