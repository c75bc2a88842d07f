# Edge cases of the interpreter that C cannot express: ADD/ADDI without overflow traps, the
# DIV/DIVU results for 0 and 0x80000000 / -1, branch and jump delay slots, linking, COP0 moves,
# address errors through the exception vector (also at a misaligned jump target and in a delay
# slot), and the load delay of kernel code.
# Results go to the mailbox (0x801F0000, word k at offset 4k); see interp_edge_test.cpp.
#include "install.h"
    .set noreorder
    .set noat
    .text
    .globl main
main:
    addiu $sp, $sp, -16
    sw    $ra, 12($sp)
    lui   $s0, 0x801F             # mailbox

    # Install the exception handler at 0x80000080 and the kernel routine at 0x80008000.
    install_words edge_handler, edge_handler_end, 0x80000080
    install_words edge_kernel, edge_kernel_end, 0x80008000

    # 0, 1: no overflow trap.
    lui   $t0, 0x7FFF
    ori   $t0, $t0, 0xFFFF
    li    $t1, 1
    add   $t2, $t0, $t1
    sw    $t2, 0($s0)
    addi  $t2, $t0, 1
    sw    $t2, 4($s0)

    # 2-9: division corner cases (HI then LO).
    li    $t0, 7
    div   $zero, $t0, $zero
    mfhi  $t2
    mflo  $t3
    sw    $t2, 8($s0)
    sw    $t3, 12($s0)
    li    $t0, -7
    div   $zero, $t0, $zero
    mfhi  $t2
    mflo  $t3
    sw    $t2, 16($s0)
    sw    $t3, 20($s0)
    lui   $t0, 0x8000
    li    $t1, -1
    div   $zero, $t0, $t1
    mfhi  $t2
    mflo  $t3
    sw    $t2, 24($s0)
    sw    $t3, 28($s0)
    li    $t0, 5
    divu  $zero, $t0, $zero
    mfhi  $t2
    mflo  $t3
    sw    $t2, 32($s0)
    sw    $t3, 36($s0)

    # 10: taken BEQ runs its delay slot and skips the fall-through: 0x11.
    li    $t2, 0
    beq   $zero, $zero, 2f
    addiu $t2, $t2, 0x01
    addiu $t2, $t2, 0x100
2:  addiu $t2, $t2, 0x10
    sw    $t2, 40($s0)
    # 11: untaken BNE runs its delay slot and the fall-through: 0x111. The condition uses the
    # registers before the slot changes them.
    li    $t2, 0
    li    $t3, 5
    bne   $t3, $t3, 2f
    addiu $t3, $t3, 1
    addiu $t2, $t2, 0x100
2:  addiu $t2, $t2, 0x11
    addu  $t2, $t2, $t3
    addiu $t2, $t2, -6
    sw    $t2, 44($s0)
    # 12: BLTZAL not taken still links: ra - label = 8.
    li    $t0, 1
3:  bltzal $t0, 4f
    nop
    la    $t1, 3b
    subu  $t2, $ra, $t1
    sw    $t2, 48($s0)
    # 13: JAL links to its own address + 8 and runs the delay slot first.
    li    $t2, 0
5:  jal   edge_leaf
    addiu $t2, $t2, 3
    la    $t1, 5b
    subu  $t3, $v1, $t1          # edge_leaf returns ra in v1
    sll   $t3, $t3, 8
    or    $t3, $t3, $v0          # and t2 as seen by the callee in v0
    sw    $t3, 52($s0)
    # 14: COP0 move round trip through EPC.
    lui   $t0, 0x1234
    ori   $t0, $t0, 0x5678
    mtc0  $t0, $14
    nop
    mfc0  $t2, $14
    nop
    sw    $t2, 56($s0)
4:
    # 15-18: JR to an address ending in binary 10: the jump completes with its delay slot, then
    # the fetch at the target raises the address error (code 4, EPC = BadVaddr = the target).
    la    $t0, 6f
    sw    $t0, 0x10C($s0)
    li    $t4, 0
    la    $t1, 6f
    addiu $t1, $t1, 2
    jr    $t1
    addiu $t4, $t4, 1            # runs
6:  lw    $t2, 0x100($s0)
    sw    $t2, 60($s0)           # CAUSE
    lw    $t2, 0x104($s0)
    subu  $t2, $t2, $t1
    sw    $t2, 64($s0)           # EPC - target (0)
    lw    $t2, 0x108($s0)
    subu  $t2, $t2, $t1
    sw    $t2, 68($s0)           # BadVaddr - target (0)
    sw    $t4, 72($s0)           # delay slot ran (1)
    # 30-32: JALR to an odd address links before the fetch at the target fails.
    la    $t0, 16f
    sw    $t0, 0x10C($s0)
    li    $t4, 0
    la    $t1, 16f
    addiu $t1, $t1, 1
17: jalr  $t1
    addiu $t4, $t4, 1            # runs
16: la    $t3, 17b
    subu  $t3, $ra, $t3
    sw    $t3, 120($s0)          # r31 - JALR address (8)
    lw    $t2, 0x104($s0)
    subu  $t2, $t2, $t1
    sw    $t2, 124($s0)          # EPC - target (0)
    sw    $t4, 128($s0)          # delay slot ran (1)
    # 19-21: misaligned SW: address error on store (code 5).
    la    $t0, 8f
    sw    $t0, 0x10C($s0)
    addiu $t1, $s0, 0x302
9:  sw    $zero, 0($t1)
    nop
8:  lw    $t2, 0x100($s0)
    sw    $t2, 76($s0)
    lw    $t2, 0x104($s0)
    la    $t3, 9b
    subu  $t2, $t2, $t3
    sw    $t2, 80($s0)
    lw    $t2, 0x108($s0)
    sw    $t2, 84($s0)
    # 33-38: a load address error in the delay slot of a taken BEQ: CAUSE BD and BT, EPC = the
    # BEQ, TAR = its target. The handler returns to EPC with an aligned base, so the branch runs
    # again with its slot and goes to its target.
    sw    $zero, 0x10C($s0)      # resume at EPC
    addiu $t1, $s0, 0x220
    sw    $t1, 0x110($s0)        # the base register the handler sets
    li    $t2, 0x5A5A
    sw    $t2, 0x220($s0)
    addiu $t1, $s0, 0x221
    li    $t2, 0
    li    $t4, 0
18: beq   $zero, $zero, 19f
    lw    $t2, 0($t1)
    addiu $t4, $t4, 1            # fall-through: never
19: lw    $t3, 0x100($s0)
    lui   $t5, 0xC000
    ori   $t5, $t5, 0x7C
    and   $t3, $t3, $t5
    sw    $t3, 132($s0)          # CAUSE BD | BT | code
    la    $t5, 18b
    lw    $t3, 0x104($s0)
    subu  $t3, $t3, $t5
    sw    $t3, 136($s0)          # EPC - BEQ (0)
    lw    $t3, 0x108($s0)
    subu  $t3, $t3, $s0
    sw    $t3, 140($s0)          # BadVaddr - mailbox
    mfc0  $t3, $6
    la    $t5, 19b
    subu  $t3, $t3, $t5
    sw    $t3, 144($s0)          # TAR - target (0)
    sw    $t2, 148($s0)          # the slot's load on the second run
    sw    $t4, 152($s0)          # fall-through ran (0)
    # 22: a load in game RAM is visible to the next instruction.
    li    $t0, 0x2222
    sw    $t0, 0x200($s0)
    li    $t1, 0x1111
    lw    $t1, 0x200($s0)
    addu  $t2, $t1, $zero
    sw    $t2, 88($s0)
    # 23-27: the kernel routine (software load delay).
    lui   $t0, 0x8000
    ori   $t0, $t0, 0x8000
    jalr  $t0
    nop

    li    $v0, 0x0ED6
    lw    $ra, 12($sp)
    jr    $ra
    addiu $sp, $sp, 16

edge_leaf:
    move  $v0, $t2
    jr    $ra
    move  $v1, $ra

# Exception handler, copied to 0x80000080: records CAUSE, EPC and BadVaddr and resumes at the
# address the test left in mailbox word 0x10C; when that is 0, at EPC with t1 = word 0x110.
edge_handler:
    lui   $k0, 0x801F
    mfc0  $k1, $13
    sw    $k1, 0x100($k0)
    mfc0  $k1, $14
    sw    $k1, 0x104($k0)
    mfc0  $k1, $8
    sw    $k1, 0x108($k0)
    lw    $k1, 0x10C($k0)
    nop
    bne   $k1, $zero, 1f
    nop
    lw    $t1, 0x110($k0)
    mfc0  $k1, $14
    nop
1:  jr    $k1
    rfe
edge_handler_end:

# Kernel routine, copied to 0x80008000 (first 64 KiB: loads get the software delay slot).
edge_kernel:
    lui   $t0, 0x801F
    li    $t1, 0x3333
    sw    $t1, 0x200($t0)
    li    $t1, 0x1111
    lw    $t1, 0x200($t0)
    addu  $t2, $t1, $zero        # old value
    addu  $t3, $t1, $zero        # new value
    sw    $t2, 92($t0)
    sw    $t3, 96($t0)
    # LWL right after an LWR of the same register merges with the loaded value.
    li    $t1, 0x11223344
    sw    $t1, 0x210($t0)
    li    $t1, 0x55667788
    sw    $t1, 0x214($t0)
    li    $t4, 0
    lwr   $t4, 0x212($t0)
    lwl   $t4, 0x215($t0)
    nop
    sw    $t4, 100($t0)
    # An instruction in the load's delay slot that writes the load's register keeps its result.
    li    $t5, 0x4444
    sw    $t5, 0x204($t0)
    li    $t5, 1
    lw    $t5, 0x204($t0)
    li    $t5, 0x7777
    nop
    sw    $t5, 104($t0)
    # The same with an ALU result: lw r2, 0(r4) then addu r2, r3, r5.
    li    $t1, 0x99
    sw    $t1, 0x20C($t0)
    addiu $4, $t0, 0x20C
    li    $3, 5
    li    $5, 7
    lw    $2, 0($4)
    addu  $2, $3, $5
    nop
    sw    $2, 108($t0)
    # A load into r31 followed by JAL: the link stays (a 0 in r31 would end the program here).
    move  $t9, $ra
    sw    $zero, 0x208($t0)
    lw    $ra, 0x208($t0)
    jal   edge_leaf
    nop
1:  bgezal $zero, 2f             # r31 = 2f
    nop
2:  subu  $t2, $ra, $v1          # v1: the link the callee saw (1b)
    sw    $t2, 112($t0)
    move  $ra, $t9
    # The request-register sequence of a CD-ROM driver: li in the delay slot of lbu.
    lui   $t6, 0x8000
    li    $t1, 0x1F
    sw    $t1, 0x100($t6)
    lbu   $a0, 0x100($t6)
    li    $a0, -128
    sw    $a0, 0x104($t6)
    lw    $t1, 0x104($t6)
    nop
    sw    $t1, 116($t0)
    jr    $ra
    nop
edge_kernel_end:
