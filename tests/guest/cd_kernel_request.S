# The data request of a kernel CD-ROM driver, copied by cd_read.c to 0x80008000 (the first
# 64 KiB, where a load's result arrives one instruction late) and called with a1 = destination
# and a2 = DMA block control word. The `li a0, -128` sits in the load delay slot of a dummy read
# into a0 and wins over it, so the request register gets 0x80 (want data); then DMA channel 3
# moves the sector. Returns the value written to the request register in v0 (0xFFFFFF80), or
# 0xDEAD when the transfer did not end.
    .set noreorder
    .set noat
    .text
    .globl cd_kernel_request, cd_kernel_request_end
cd_kernel_request:
    lui   $v0, 0x1F80
    sb    $zero, 0x1800($v0)      # index 0
    sb    $zero, 0x1803($v0)      # request register: 0
    lbu   $a0, 0x1803($v0)        # dummy read (the interrupt enable register)
    li    $a0, -128               # load delay slot: this value stays
    sb    $zero, 0x1800($v0)
    sb    $a0, 0x1803($v0)        # request register: 0x80, want data
    sw    $a1, 0x10B0($v0)        # channel 3 address
    sw    $a2, 0x10B4($v0)        # block control
    lui   $t0, 0x1100
    sw    $t0, 0x10B8($v0)        # to RAM, start and trigger
    lui   $t2, 0x0100
    lui   $t3, 0x0010             # spin limit
1:  lw    $t1, 0x10B8($v0)
    addiu $t3, $t3, -1
    beq   $t3, $zero, 2f
    and   $t1, $t1, $t2
    bne   $t1, $zero, 1b
    nop
    jr    $ra
    move  $v0, $a0
2:  jr    $ra
    li    $v0, 0xDEAD
cd_kernel_request_end:
