# The visibility test of ws_wide_scene.c, the way a game clips an object against the screen:
# cull_visible(x, y) is 1 when 0 <= x < 320 (a BLTZ and an SLTI against the width) and y < 224
# (the height compare of the same routine). The host lists the BLTZ and the SLTI as sites.
    .set noreorder
    .set noat
    .text
    .globl cull_visible
    .globl cull_bltz
    .globl cull_slti
cull_visible:
cull_bltz:
    bltz  $a0, 1f
    nop
cull_slti:
    slti  $v0, $a0, 320
    beq   $v0, $zero, 1f
    nop
    slti  $v0, $a1, 224
    jr    $ra
    nop
1:
    jr    $ra
    move  $v0, $zero
