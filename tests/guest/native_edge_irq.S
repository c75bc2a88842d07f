# The interrupt handler of native_edge, its status-register helper and its written code page. The handler keeps every
# register but k0/k1, acknowledges everything, counts the interrupt in mailbox word 8, adds the
# interrupted address to mailbox word 9 (an interrupt taken one instruction late changes it; word
# 10 holds the address meanwhile) and returns through EPC with RFE in the delay slot.
    .set noreorder
    .set noat
    .text
    .globl ne_irq_entry
ne_irq_entry:
    lui   $k0, 0x1F80
    sw    $zero, 0x1070($k0)
    lui   $k0, 0x801F
    lw    $k1, 32($k0)
    nop
    addiu $k1, $k1, 1
    sw    $k1, 32($k0)
    mfc0  $k1, $14
    nop
    sw    $k1, 40($k0)
    lw    $k1, 36($k0)
    lw    $k0, 40($k0)
    nop
    addu  $k1, $k1, $k0
    lui   $k0, 0x801F
    sw    $k1, 36($k0)
    lw    $k1, 40($k0)
    nop
    jr    $k1
    rfe

# u32 ne_stall(u32 n, u32 x): a divide, a status read (the interpreter's step takes it) and the
# quotient read at once, n times: the read waits on the divider in a run entered behind the step.
    .globl ne_stall
ne_stall:
    move  $v0, $a1
    li    $t1, 7
1:  divu  $zero, $v0, $t1
    mfc0  $t0, $12
    mflo  $t2
    addu  $v0, $v0, $t2
    addiu $v0, $v0, 0x3F1
    addiu $a0, $a0, -1
    bnez  $a0, 1b
    addu  $v0, $v0, $t0
    jr    $ra
    nop

    .globl ne_set_sr
ne_set_sr:
    mtc0  $a0, $12
    nop
    jr    $ra
    nop

# A page of its own for code that is written: ne_touch runs before each store into
# ne_text_words, so the page holds executed code whenever the store comes (the store then takes
# the bus, which drops the page's marks).
    .section .text.zpage, "ax"
    .align 12
    .globl ne_touch
ne_touch:
    jr    $ra
    nop
    .globl ne_text_words
ne_text_words:
    .word 0, 0, 0, 0

# A page of its own that holds only ne_patched, whose delay-slot word the program rewrites before
# each call (addiu v0, zero, N): the page is plain data until the first call runs it, and each
# later store into it must take the bus, which drops the old code.
    .section .text.qpage, "ax"
    .align 12
    .globl ne_patched
ne_patched:
    jr    $ra
    addiu $v0, $zero, 0
    .balign 4096

# Two pages of their own: the first never holds code (ne_walk_lead: its last six words), the
# second begins with ne_walk_code, a
# routine of six words (four no-ops, then jr ra with v0 = 0) that runs once before the program
# writes a shorter one over it.
    .section .text.wpage, "ax"
    .align 12
    .space 4096 - 24
    .globl ne_walk_lead
ne_walk_lead:
    .space 24
    .globl ne_walk_code
ne_walk_code:
    nop
    nop
    nop
    nop
    jr    $ra
    addiu $v0, $zero, 0
    .balign 4096
