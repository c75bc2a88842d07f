# Interrupt handler of the kernel-area wait program, installed behind the vector at 0x80000080: it
# acknowledges VBlank and counts it in mailbox word 4; then, when word 6 holds an address, it stores
# word 7 there once (rewriting code that the interrupted wait runs), else it copies the count into
# word 8. It keeps every register it uses (only k1 is clobbered) and returns through EPC with RFE
# in the delay slot.
    .set noreorder
    .set noat
    .text
    .globl irq_entry
irq_entry:
    addiu $sp, $sp, -16
    sw    $t0, 0($sp)
    sw    $t1, 4($sp)
    sw    $t2, 8($sp)
    lui   $t0, 0x1F80
    li    $t1, -2
    sw    $t1, 0x1070($t0)
    lui   $t0, 0x801F
    lw    $t1, 16($t0)
    nop
    addiu $t1, $t1, 1
    sw    $t1, 16($t0)
    lw    $t2, 24($t0)
    nop
    beqz  $t2, 1f
    nop
    lw    $t1, 28($t0)
    nop
    sw    $t1, 0($t2)
    b     2f
    sw    $zero, 24($t0)
1:  sw    $t1, 32($t0)
2:  mfc0  $k1, $14
    lw    $t0, 0($sp)
    lw    $t1, 4($sp)
    lw    $t2, 8($sp)
    addiu $sp, $sp, 16
    jr    $k1
    rfe

    .globl set_sr
set_sr:
    mtc0  $a0, $12
    nop
    jr    $ra
    nop
