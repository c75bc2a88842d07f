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

# u32 ne_hilo(u32 n, u32 x): multiplies and divides read back inside one run at set distances:
# two words after the start (every latency still running: the read stalls to the ready cycle),
# six (one cycle short of the shortest latency: the read's one-cycle stall, which is not
# charged, or a longer one) and past the longest latency (no stall); then, in a second loop, a
# divide read soon and late. Each loop is a run that chains to itself. The multiplied operand's
# width moves through 0-32 bits with n, so the multiplier's early-out takes each of its
# latencies.
    .globl ne_hilo
ne_hilo:
    move  $v0, $a1
    move  $t4, $a0
1:  andi  $t3, $a0, 31
    srlv  $t0, $v0, $t3
    mult  $t0, $v0
    addiu $v0, $v0, 1
    mflo  $t1
    multu $t0, $a0
    addu  $v0, $v0, $t1
    addiu $v0, $v0, 3
    xor   $v0, $v0, $t0
    sll   $t2, $v0, 2
    subu  $t2, $t2, $t3
    mfhi  $t1
    mult  $t1, $t0
    addu  $v0, $v0, $t1
    addiu $t2, $t2, 1
    addiu $t2, $t2, 2
    addiu $t2, $t2, 3
    addiu $t2, $t2, 4
    addiu $t2, $t2, 5
    addiu $t2, $t2, 6
    addiu $t2, $t2, 7
    addiu $t2, $t2, 8
    addiu $t2, $t2, 9
    addiu $t2, $t2, 10
    addiu $t2, $t2, 11
    addiu $t2, $t2, 12
    addiu $t2, $t2, 13
    addiu $t2, $t2, 14
    mflo  $t1
    addiu $t3, $a0, -1
    bnez  $t3, 1b
    addiu $a0, $a0, -1
    move  $a0, $t4
2:  divu  $zero, $v0, $a0
    addu  $v0, $v0, $t2
    mfhi  $t2
    div   $zero, $t1, $a0
    addu  $v0, $v0, $t2
    addiu $t2, $t2, 1
    addiu $t2, $t2, 2
    addiu $t2, $t2, 3
    addiu $t2, $t2, 4
    addiu $t2, $t2, 5
    addiu $t2, $t2, 6
    addiu $t2, $t2, 7
    addiu $t2, $t2, 8
    addiu $t2, $t2, 9
    addiu $t2, $t2, 10
    addiu $t2, $t2, 11
    addiu $t2, $t2, 12
    addiu $t2, $t2, 13
    addiu $t2, $t2, 14
    addiu $t2, $t2, 15
    addiu $t2, $t2, 16
    addiu $t2, $t2, 17
    addiu $t2, $t2, 18
    addiu $t2, $t2, 19
    addiu $t2, $t2, 20
    addiu $t2, $t2, 21
    addiu $t2, $t2, 22
    addiu $t2, $t2, 23
    addiu $t2, $t2, 24
    addiu $t2, $t2, 25
    addiu $t2, $t2, 26
    addiu $t2, $t2, 27
    addiu $t2, $t2, 28
    addiu $t2, $t2, 29
    addiu $t2, $t2, 30
    addiu $t2, $t2, 31
    addiu $t2, $t2, 32
    addiu $t2, $t2, 33
    addiu $t2, $t2, 34
    addiu $t2, $t2, 35
    addiu $t2, $t2, 36
    mflo  $t1
    addu  $v0, $v0, $t2
    addiu $a0, $a0, -1
    bnez  $a0, 2b
    addu  $v0, $v0, $t1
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
