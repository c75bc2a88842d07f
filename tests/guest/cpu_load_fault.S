# A load whose delay slot holds a load of the same register that raises an address error: the
# first load's value still arrives (the faulting load writes nothing). Run in the kernel area,
# where loads take the delay slot. Mailbox words (see interp_guest_test.cpp):
#   0: the register as the handler saw it    1: the register after the return
#   2: CAUSE code of the fault               3: the same with LH, 4: with LHU (register after)
#   5: a plain slot write still wins (0x7777), the delay-slot rule unchanged
#include "install.h"
    .set noreorder
    .set noat
    .text
    .globl main
main:
    addiu $sp, $sp, -16
    sw    $ra, 12($sp)
    lui   $s0, 0x801F

    install_words lf_handler, lf_handler_end, 0x80000080
    install_words lf_kernel, lf_kernel_end, 0x80008000

    lui   $t0, 0x8000
    ori   $t0, $t0, 0x8000
    jalr  $t0
    nop

    li    $v0, 0x0ED6
    lw    $ra, 12($sp)
    jr    $ra
    addiu $sp, $sp, 16

# Copied to 0x80000080: files t2 as the handler sees it and CAUSE, resumes after the word.
lf_handler:
    lui   $k0, 0x801F
    sw    $t2, 0($k0)
    mfc0  $k1, $13
    nop
    andi  $k1, $k1, 0x7C
    srl   $k1, $k1, 2
    sw    $k1, 8($k0)
    mfc0  $k1, $14
    nop
    addiu $k1, $k1, 4
    jr    $k1
    rfe
lf_handler_end:

# Copied to 0x80008000.
lf_kernel:
    lui   $t0, 0x801F
    li    $t1, 0x1111
    sw    $t1, 0x200($t0)
    li    $t2, 0x5555
    lw    $t2, 0x200($t0)
    lw    $t2, 0x201($t0)        # misaligned: AdEL
    nop
    sw    $t2, 4($t0)
    li    $t3, 0x2222
    sw    $t3, 0x204($t0)
    li    $t3, 0x5555
    lw    $t3, 0x204($t0)
    lh    $t3, 0x205($t0)        # misaligned
    nop
    sw    $t3, 12($t0)
    li    $t3, 0x5555
    lw    $t3, 0x204($t0)
    lhu   $t3, 0x207($t0)        # misaligned
    nop
    sw    $t3, 16($t0)
    li    $t5, 0x4444
    sw    $t5, 0x208($t0)
    li    $t5, 1
    lw    $t5, 0x208($t0)
    li    $t5, 0x7777
    nop
    sw    $t5, 20($t0)
    jr    $ra
    nop
lf_kernel_end:
