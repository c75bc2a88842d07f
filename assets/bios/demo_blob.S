# The demo program, kept in ROM for machines without a disc.
    .section .rom.rodata, "a"
    .align 4
    .globl builtin_demo_exe, builtin_demo_exe_end
builtin_demo_exe:
    .incbin "corvael_demo.exe"
builtin_demo_exe_end:
