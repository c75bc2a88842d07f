# Kernel calls of sdk_devices.c and sdk_hook.c (function number in t1), those of demo_bios.S
# aside.
#include "kernel_call.h"
    .set noreorder
    .text
    stub open, 0xA0, 0x00
    stub read, 0xA0, 0x02
    stub write, 0xA0, 0x03
    stub close, 0xA0, 0x04
    stub isatty, 0xA0, 0x07
    stub getchar, 0xA0, 0x3B
    stub return_from_exception, 0xB0, 0x17
    stub hook_entry_int, 0xB0, 0x19
    stub add_drv, 0xB0, 0x47
    stub del_drv, 0xB0, 0x48
    stub get_errno, 0xB0, 0x54
    stub change_clear_pad, 0xB0, 0x5B
    stub change_clear_rcnt, 0xC0, 0x0A

