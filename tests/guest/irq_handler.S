# Interrupt handler of the interrupt-delivery guest programs, installed behind the vector at
# 0x80000080. It keeps every register it uses (only k0/k1 are clobbered), counts deliveries and
# the nesting depth in the mailbox, and returns through EPC with RFE in the delay slot.
#
# Mailbox words: [0] deliveries, [1] current depth, [2] deepest depth, [3] mode, [4] VBlanks.
# Mode 1: acknowledge VBlank (I_STAT bit 0) and count it.
# Mode 2: re-enable interrupts inside the handler while software interrupt 0 is still pending
#         (a nested delivery), spin a little so that further safe points pass, then clear it.
    .set noreorder
    .set noat
    .text
    .globl irq_entry
irq_entry:
    addiu $sp, $sp, -32
    sw    $t0, 0($sp)
    sw    $t1, 4($sp)
    sw    $t2, 8($sp)
    sw    $t3, 12($sp)
    mfc0  $t0, $14
    nop
    sw    $t0, 16($sp)
    lui   $t1, 0x801F
    lw    $t2, 0($t1)
    nop
    addiu $t2, $t2, 1
    sw    $t2, 0($t1)
    lw    $t2, 4($t1)
    nop
    addiu $t2, $t2, 1
    sw    $t2, 4($t1)
    lw    $t3, 8($t1)
    nop
    slt   $t0, $t3, $t2
    beqz  $t0, 1f
    nop
    sw    $t2, 8($t1)
1:  lw    $t3, 12($t1)
    li    $t0, 2
    beq   $t3, $t0, nested
    nop
    # VBlank: acknowledge and count.
    lui   $t0, 0x1F80
    li    $t2, -2
    sw    $t2, 0x1070($t0)
    lw    $t2, 16($t1)
    nop
    addiu $t2, $t2, 1
    sw    $t2, 16($t1)
    b     done
    nop
nested:
    mfc0  $t0, $12
    nop
    ori   $t0, $t0, 1
    mtc0  $t0, $12
    nop
    li    $t2, 8
2:  addiu $t2, $t2, -1
    bnez  $t2, 2b
    nop
    mtc0  $zero, $13
    nop
done:
    lw    $t2, 4($t1)
    nop
    addiu $t2, $t2, -1
    sw    $t2, 4($t1)
    mfc0  $t0, $12
    li    $t2, -2
    and   $t0, $t0, $t2
    mtc0  $t0, $12
    lw    $k1, 16($sp)
    lw    $t0, 0($sp)
    lw    $t1, 4($sp)
    lw    $t2, 8($sp)
    lw    $t3, 12($sp)
    addiu $sp, $sp, 32
    jr    $k1
    rfe

# Small COP0 and SYSCALL helpers for the C side.
    .globl set_sr
set_sr:
    mtc0  $a0, $12
    nop
    jr    $ra
    nop
    .globl set_cause
set_cause:
    mtc0  $a0, $13
    nop
    jr    $ra
    nop
    .globl change_thread
change_thread:
    move  $a1, $a0
    li    $a0, 3
    syscall
    jr    $ra
    nop
