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
    # 0x80000100-0x800001FF: the kernel's pointer table (process and thread control blocks,
    # event control blocks...). Programs and the machine read it: this kernel keeps no threads, so
    # every pointer stays 0.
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

# Exception entry: save the interrupted registers, switch to the kernel stack, let C decide.
    .globl exception_entry
exception_entry:
    la    $k0, exception_frame
    sw    $at, 4($k0)
    sw    $v0, 8($k0)
    sw    $v1, 12($k0)
    sw    $a0, 16($k0)
    sw    $a1, 20($k0)
    sw    $a2, 24($k0)
    sw    $a3, 28($k0)
    sw    $t0, 32($k0)
    sw    $t1, 36($k0)
    sw    $t2, 40($k0)
    sw    $t3, 44($k0)
    sw    $t4, 48($k0)
    sw    $t5, 52($k0)
    sw    $t6, 56($k0)
    sw    $t7, 60($k0)
    sw    $s0, 64($k0)
    sw    $s1, 68($k0)
    sw    $s2, 72($k0)
    sw    $s3, 76($k0)
    sw    $s4, 80($k0)
    sw    $s5, 84($k0)
    sw    $s6, 88($k0)
    sw    $s7, 92($k0)
    sw    $t8, 96($k0)
    sw    $t9, 100($k0)
    sw    $gp, 112($k0)
    sw    $sp, 116($k0)
    sw    $fp, 120($k0)
    sw    $ra, 124($k0)
    mfhi  $t0
    sw    $t0, 128($k0)
    mflo  $t0
    sw    $t0, 132($k0)
    mfc0  $t0, $12               # coprocessor reads arrive one instruction late, like loads
    nop
    sw    $t0, 136($k0)          # SR
    mfc0  $t0, $13
    nop
    sw    $t0, 140($k0)          # CAUSE
    mfc0  $t0, $14
    nop
    sw    $t0, 144($k0)          # EPC
    li    $sp, EXCEPTION_STACK_TOP
    jal   kernel_exception       # may change the saved SR, EPC and v0 in the frame
    move  $a0, $k0
    bnez  $v0, take_exit         # v0: the exit buffer to leave through, 0 to return
    nop
# B0h:17h ReturnFromException: the interrupted code's registers back from the frame, and RFE.
    .globl return_from_exception
return_from_exception:
    la    $k0, exception_frame
    lw    $t0, 128($k0)
    nop                          # load delay
    mthi  $t0
    lw    $t0, 132($k0)
    nop
    mtlo  $t0
    lw    $t0, 136($k0)
    nop
    mtc0  $t0, $12
    lw    $at, 4($k0)
    lw    $v0, 8($k0)
    lw    $v1, 12($k0)
    lw    $a0, 16($k0)
    lw    $a1, 20($k0)
    lw    $a2, 24($k0)
    lw    $a3, 28($k0)
    lw    $t0, 32($k0)
    lw    $t1, 36($k0)
    lw    $t2, 40($k0)
    lw    $t3, 44($k0)
    lw    $t4, 48($k0)
    lw    $t5, 52($k0)
    lw    $t6, 56($k0)
    lw    $t7, 60($k0)
    lw    $s0, 64($k0)
    lw    $s1, 68($k0)
    lw    $s2, 72($k0)
    lw    $s3, 76($k0)
    lw    $s4, 80($k0)
    lw    $s5, 84($k0)
    lw    $s6, 88($k0)
    lw    $s7, 92($k0)
    lw    $t8, 96($k0)
    lw    $t9, 100($k0)
    lw    $gp, 112($k0)
    lw    $sp, 116($k0)
    lw    $fp, 120($k0)
    lw    $ra, 124($k0)
    lw    $k0, 144($k0)          # resume address
    nop                          # load delay: jr must see the new k0
    jr    $k0
    rfe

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

# Runs a loaded program: a0 = entry, a1 = gp, a2 = sp.
    .globl kernel_exec_program
kernel_exec_program:
    move  $gp, $a1
    move  $sp, $a2
    move  $fp, $a2
    move  $ra, $zero
    jr    $a0
    nop
