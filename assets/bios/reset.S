# corvael boot ROM: reset stub (ROM), exception vector and call vectors (RAM).
#include "rom_defs.h"
    .set noreorder
    .set noat

# ---- Reset, at 0xBFC00000 -------------------------------------------------------------------
    .section .text.reset, "ax"
    .globl _reset
_reset:
    lui   $t0, 0x0040            # BEV on, interrupts off while the machine is set up
    mtc0  $t0, $12
    mtc0  $zero, $13
    # Memory control: expansion bases, access timings and the RAM size register.
    lui   $t0, 0x1F80
    lui   $t1, 0x1F00
    sw    $t1, 0x1000($t0)       # EXP1 base
    lui   $t1, 0x1F80
    ori   $t1, $t1, 0x2000
    sw    $t1, 0x1004($t0)       # EXP2 base
    li    $t1, 0x0013243F
    sw    $t1, 0x1008($t0)       # EXP1 delay/size
    li    $t1, 0x00003022
    sw    $t1, 0x100C($t0)       # EXP3 delay/size
    li    $t1, 0x0013243F
    sw    $t1, 0x1010($t0)       # BIOS ROM delay/size
    li    $t1, 0x200931E1
    sw    $t1, 0x1014($t0)       # SPU delay
    li    $t1, 0x00020843
    sw    $t1, 0x1018($t0)       # CD-ROM delay
    li    $t1, 0x00070777
    sw    $t1, 0x101C($t0)       # EXP2 delay/size
    li    $t1, 0x00031125
    sw    $t1, 0x1020($t0)       # common delay
    li    $t1, 0x00000B88
    sw    $t1, 0x1060($t0)       # 2 MiB of RAM
    li    $t0, 0xFFFE0130
    li    $t1, 0x0001E988
    sw    $t1, 0($t0)            # cache control
    # No interrupt sources yet.
    lui   $t0, 0x1F80
    sw    $zero, 0x1074($t0)     # I_MASK
    sw    $zero, 0x1070($t0)     # I_STAT: acknowledge everything

    # Clear main RAM through KSEG1, eight words a step.
    lui   $t0, 0xA000
    lui   $t1, 0xA020
1:  sw    $zero, 0($t0)
    sw    $zero, 4($t0)
    sw    $zero, 8($t0)
    sw    $zero, 12($t0)
    sw    $zero, 16($t0)
    sw    $zero, 20($t0)
    sw    $zero, 24($t0)
    addiu $t0, $t0, 32
    bne   $t0, $t1, 1b
    sw    $zero, -4($t0)

    # Copy the kernel image from ROM to low RAM.
    la    $t0, __kernel_lma
    la    $t1, __kernel_vma
    la    $t2, __kernel_end
2:  lw    $t3, 0($t0)
    addiu $t0, $t0, 4
    sw    $t3, 0($t1)
    addiu $t1, $t1, 4
    sltu  $t4, $t1, $t2
    bnez  $t4, 2b
    nop

    # Exceptions now go to 0x80000080; the VBlank line may interrupt once the kernel enables it.
    li    $t0, 0x00000400        # IM2 (hardware interrupt line), BEV off, IEc off
    mtc0  $t0, $12
    li    $sp, KERNEL_STACK_TOP
    la    $t0, boot_main
    jr    $t0
    nop

# Exceptions taken while BEV is set land here (0xBFC00180): the machine is not set up yet.
    .org 0x180
    la    $a0, 0xBFC00180
    b     .
    nop

# The kernel's layout for the code generator (0xBFC001A0): "CVKL", a version word, where the
# kernel image sits in the ROM and in RAM, and the A0h/B0h/C0h call tables with their lengths.
# The generator translates the functions these tables name; the console never reads this.
    .org 0x1A0
    .ascii "CVKL"
    .word 1
    .word __kernel_lma, __kernel_vma, __kernel_end
    .word a0_table, A0_COUNT, b0_table, B0_COUNT, c0_table, C0_COUNT

# ---- Low RAM: exception vector and the A0h/B0h/C0h call vectors -------------------------------
    .section .kernel.vectors, "ax"
    .globl kernel_vectors
kernel_vectors:
    # 0x80000080: the handler address is built in k0 by the first two words (lui, addiu), the
    # form the console's own kernel uses and that the emulated machine reads to find the handler.
    .org 0x80
    lui   $k0, %hi(exception_entry)
    addiu $k0, $k0, %lo(exception_entry)
    jr    $k0
    nop
    .org 0xA0
    j     call_a0                # A0h functions, number in t1
    nop
    .org 0xB0
    j     call_b0
    nop
    .org 0xC0
    j     call_c0
    nop
    # 0x80000100-0x800001FF: the kernel's table of tables (exception chains, process and thread
    # control blocks, event control blocks), address and size each; programs and the machine read
    # it. exceptions.c and events.c fill it at boot.
    .org 0x100
    .fill 0x40, 4, 0
    .org 0x200
    # 0x80000200: the A0h table (kernel.c, section .kernel.a0table) follows, where programs
    # look for it.

# Call dispatch: t1 is the function number; the tables hold C functions taking a0-a3 as given.
    .text
    .globl call_a0, call_b0, call_c0
call_a0:
    la    $t0, a0_table
    b     call_table
    li    $t2, A0_COUNT
call_b0:
    la    $t0, b0_table
    b     call_table
    li    $t2, B0_COUNT
call_c0:
    la    $t0, c0_table
    li    $t2, C0_COUNT
call_table:
    sltu  $t3, $t1, $t2
    beqz  $t3, 1f
    sll   $t3, $t1, 2
    addu  $t3, $t0, $t3
    lw    $t3, 0($t3)
    nop                          # load delay
    beqz  $t3, 1f
    nop
    jr    $t3
    nop
1:  move  $a0, $t0               # unserved call: report it and answer an error
    la    $t3, kernel_unserved
    jr    $t3
    move  $a1, $t1

# Exception entry: the interrupted registers go to the current thread's TCB (kernelbios.md:
# r0-r31 from 08h, EPC 88h, HI 8Ch, LO 90h, SR 94h, CAUSE 98h), found through the process
# control block at 0x108; then the kernel stack, and C decides (exceptions.c).
    .globl exception_entry
exception_entry:
    lui   $k0, 0x8000
    lw    $k0, 0x108($k0)        # the process control block
    nop                          # load delay
    lw    $k0, 0($k0)            # its first word: the current TCB
    nop
    sw    $at, 12($k0)
    sw    $v0, 16($k0)
    sw    $v1, 20($k0)
    sw    $a0, 24($k0)
    sw    $a1, 28($k0)
    sw    $a2, 32($k0)
    sw    $a3, 36($k0)
    sw    $t0, 40($k0)
    sw    $t1, 44($k0)
    sw    $t2, 48($k0)
    sw    $t3, 52($k0)
    sw    $t4, 56($k0)
    sw    $t5, 60($k0)
    sw    $t6, 64($k0)
    sw    $t7, 68($k0)
    sw    $s0, 72($k0)
    sw    $s1, 76($k0)
    sw    $s2, 80($k0)
    sw    $s3, 84($k0)
    sw    $s4, 88($k0)
    sw    $s5, 92($k0)
    sw    $s6, 96($k0)
    sw    $s7, 100($k0)
    sw    $t8, 104($k0)
    sw    $t9, 108($k0)
    sw    $k1, 116($k0)
    sw    $gp, 120($k0)
    sw    $sp, 124($k0)
    sw    $fp, 128($k0)
    sw    $ra, 132($k0)
    mfhi  $t0
    sw    $t0, 0x8C($k0)
    mflo  $t0
    sw    $t0, 0x90($k0)
    mfc0  $t0, $12               # coprocessor reads arrive one instruction late, like loads
    nop
    sw    $t0, 0x94($k0)         # SR
    mfc0  $t0, $13
    nop
    sw    $t0, 0x98($k0)         # CAUSE
    mfc0  $t0, $14
    nop
    sw    $t0, 0x88($k0)         # EPC
    li    $sp, EXCEPTION_STACK_TOP
    jal   kernel_exception       # may change the saved registers, SR and EPC in the TCB
    move  $a0, $k0
    li    $t0, 1
    beq   $v0, $t0, unresolved   # v0: 1 for A(40h), an exit buffer to leave through, 0 to return
    nop
    bnez  $v0, take_exit
    nop
# B0h:17h ReturnFromException: the current TCB's registers back, and RFE at its EPC.
    .globl return_from_exception
return_from_exception:
    lui   $k0, 0x8000
    lw    $k0, 0x108($k0)
    nop
    lw    $k0, 0($k0)
    nop
    lw    $t0, 0x8C($k0)
    nop                          # load delay
    mthi  $t0
    lw    $t0, 0x90($k0)
    nop
    mtlo  $t0
    lw    $t0, 0x94($k0)
    nop
    mtc0  $t0, $12
    lw    $at, 12($k0)
    lw    $v0, 16($k0)
    lw    $v1, 20($k0)
    lw    $a0, 24($k0)
    lw    $a1, 28($k0)
    lw    $a2, 32($k0)
    lw    $a3, 36($k0)
    lw    $t0, 40($k0)
    lw    $t1, 44($k0)
    lw    $t2, 48($k0)
    lw    $t3, 52($k0)
    lw    $t4, 56($k0)
    lw    $t5, 60($k0)
    lw    $t6, 64($k0)
    lw    $t7, 68($k0)
    lw    $s0, 72($k0)
    lw    $s1, 76($k0)
    lw    $s2, 80($k0)
    lw    $s3, 84($k0)
    lw    $s4, 88($k0)
    lw    $s5, 92($k0)
    lw    $s6, 96($k0)
    lw    $s7, 100($k0)
    lw    $t8, 104($k0)
    lw    $t9, 108($k0)
    lw    $k1, 116($k0)
    lw    $gp, 120($k0)
    lw    $sp, 124($k0)
    lw    $fp, 128($k0)
    lw    $ra, 132($k0)
    lw    $k0, 0x88($k0)         # resume address
    nop                          # load delay: jr must see the new k0
    jr    $k0
    rfe

# An exception no handler takes: A(40h) from the A0h table, with the interrupted code's gp, on
# the exception stack. It is entered by a jump, not a call, so that one that never returns (a
# program's crash handler jumping back into the program) leaves nothing behind; one that returns
# goes on to the exit hook.
unresolved:
    lui   $k0, 0x8000
    lw    $k0, 0x108($k0)
    nop
    lw    $k0, 0($k0)
    lui   $t0, 0x8000
    lw    $t0, 0x200 + 4 * 0x40($t0)
    lw    $gp, 0x78($k0)
    la    $ra, 1f
    jr    $t0
    nop
1:  la    $t0, exit_hook
    lw    $v0, 0($t0)
    nop
    b     take_exit
    nop

# The exit hook (B0h:19h): its buffer's ra, sp, fp, s0-s7 and gp, entered with v0 = 1 and the
# exception still in force; it ends with ReturnFromException.
take_exit:
    lw    $ra, 0($v0)
    lw    $sp, 4($v0)
    lw    $fp, 8($v0)
    lw    $s0, 12($v0)
    lw    $s1, 16($v0)
    lw    $s2, 20($v0)
    lw    $s3, 24($v0)
    lw    $s4, 28($v0)
    lw    $s5, 32($v0)
    lw    $s6, 36($v0)
    lw    $s7, 40($v0)
    lw    $gp, 44($v0)
    jr    $ra
    li    $v0, 1

# B0h:10h ChangeTh(handle): SYSCALL 3 with the thread's TCB (the table at 0x110, 0C0h bytes a
# block) in a1. The thread left answers 1 when it is changed back to.
    .globl k_change_thread
k_change_thread:
    andi  $a0, $a0, 0xFFFF
    sll   $t0, $a0, 6
    sll   $a1, $a0, 7
    addu  $a1, $a1, $t0          # handle x 0C0h
    lui   $t0, 0x8000
    lw    $t0, 0x110($t0)
    nop
    addu  $a1, $a1, $t0
    li    $a0, 3
    li    $v0, 1
    syscall
    jr    $ra
    nop

# A0h:44h FlushCache: every instruction-cache line invalidated the console's way (memorycontrol.md,
# BCC): with BCC's tag test mode and SR.IsC set, a zero stored at each line's base clears its
# valid bits; BCC and SR are restored. Interrupts stay off while the cache is isolated (SR holds
# IsC only), and the loop runs through KSEG1, so that its fetches bypass the cache it clears.
    .globl k_flush_cache
k_flush_cache:
    la    $t0, 1f
    lui   $t1, 0xA000
    or    $t0, $t0, $t1
    jr    $t0
    nop
1:  mfc0  $t3, $12               # SR, restored at the end
    lui   $t4, 0xFFFE
    lw    $t5, 0x130($t4)        # BCC, restored at the end
    li    $t0, 0x804             # TAG | IS1
    sw    $t0, 0x130($t4)
    lui   $t0, 1                 # IsC
    mtc0  $t0, $12
    nop
    move  $t0, $zero
    li    $t1, 0x1000
2:  sw    $zero, 0($t0)
    addiu $t0, $t0, 16
    bne   $t0, $t1, 2b
    nop
    mtc0  $zero, $12
    nop
    sw    $t5, 0x130($t4)
    mtc0  $t3, $12
    nop
    jr    $ra
    nop

# B0h:3Dh through the vector, so that every character of puts and printf takes the same road.
    .globl tty_putchar
tty_putchar:
    li    $t2, 0xB0
    jr    $t2
    li    $t1, 0x3D

# Runs a loaded program: a0 = entry, a1 = gp, a2 = sp. The program starts with COP2 usable,
# the hardware interrupt line unmasked and interrupts off until it leaves the critical section
# (SR 0x40000400), and with the arguments the console's boot passes through Exec(header, 1, 0):
# a0 = 1, a1 = 0. s0-s7 hold zero, nothing of the boot code's.
    .globl kernel_exec_program
kernel_exec_program:
    li    $t0, 0x40000400
    mtc0  $t0, $12
    move  $t0, $a0
    move  $gp, $a1
    move  $sp, $a2
    move  $fp, $a2
    li    $a0, 1
    move  $a1, $zero
    move  $s0, $zero
    move  $s1, $zero
    move  $s2, $zero
    move  $s3, $zero
    move  $s4, $zero
    move  $s5, $zero
    move  $s6, $zero
    move  $s7, $zero
    move  $ra, $zero
    jr    $t0
    nop
