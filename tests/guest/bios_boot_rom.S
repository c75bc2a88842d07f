# Test boot ROM. Reset code in ROM copies a small kernel (a B0h call vector and two routines) to
# low RAM and a program to 0x80010000, calls the kernel, then jumps to the program with ra = 0.
# The program calls a ROM routine, prints "hi" through B0h:3Dh and fills the mailbox at
# 0x801F0000: [0] = ROM routine result (42), [1] = kernel marker, [2] = done marker.
    .set noreorder
    .set noat

    .section .text.reset, "ax"
    .globl _reset
_reset:
    lui   $sp, 0x801F
    ori   $sp, $sp, 0xFF00
    la    $t0, __kernel_lma
    la    $t1, __kernel_vma
    la    $t2, __kernel_end
1:  lw    $t3, 0($t0)
    addiu $t0, $t0, 4
    sw    $t3, 0($t1)
    addiu $t1, $t1, 4
    bne   $t1, $t2, 1b
    nop
    la    $t0, __prog_lma
    la    $t1, __prog_vma
    la    $t2, __prog_end
2:  lw    $t3, 0($t0)
    addiu $t0, $t0, 4
    sw    $t3, 0($t1)
    addiu $t1, $t1, 4
    bne   $t1, $t2, 2b
    nop
    la    $t0, kernel_init
    jalr  $t0
    nop
    la    $t0, prog_main
    move  $ra, $zero
    jr    $t0
    nop

    .section .text.rom, "ax"
    .globl rom_add
rom_add:                         # v0 = a0 + a1
    jr    $ra
    addu  $v0, $a0, $a1

# ---- kernel, at 0x80000000 in RAM ----
    .section .kernel, "ax"
    .org  0xB0
b0_vector:
    lui   $t0, %hi(b0_handler)
    addiu $t0, $t0, %lo(b0_handler)
    jr    $t0
    nop
    .org  0x200
b0_handler:                      # 3Dh putchar answers its character, anything else -1
    li    $t3, 0x3D
    bne   $t1, $t3, 1f
    li    $v0, -1
    move  $v0, $a0
1:  jr    $ra
    nop
kernel_init:
    lui   $t0, 0x801F
    li    $t1, 0x4B52
    jr    $ra
    sw    $t1, 4($t0)

# ---- program, at 0x80010000 in RAM ----
    .section .prog, "ax"
prog_main:
    addiu $sp, $sp, -8
    sw    $ra, 4($sp)
    li    $a0, 20
    li    $a1, 22
    la    $t0, rom_add
    jalr  $t0
    nop
    lui   $t0, 0x801F
    sw    $v0, 0($t0)
    li    $a0, 'h'
    li    $t2, 0xB0
    jalr  $t2
    li    $t1, 0x3D
    li    $a0, 'i'
    li    $t2, 0xB0
    jalr  $t2
    li    $t1, 0x3D
    li    $a0, 10
    li    $t2, 0xB0
    jalr  $t2
    li    $t1, 0x3D
    lui   $t0, 0x801F
    li    $t1, 0xD0E
    sw    $t1, 8($t0)
    lw    $ra, 4($sp)
    addiu $sp, $sp, 8
    jr    $ra
    nop
