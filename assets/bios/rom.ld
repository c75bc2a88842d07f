/* corvael boot ROM: 512 KiB at 0xBFC00000. The reset stub runs from ROM; it copies the kernel
 * (vectors, call tables, boot code) to low RAM at 0x80000000 and runs it there. */
OUTPUT_ARCH(mips)
ENTRY(_reset)
MEMORY
{
  rom (rx)  : ORIGIN = 0xBFC00000, LENGTH = 512K
  ram (rwx) : ORIGIN = 0x80000000, LENGTH = 64K
}
SECTIONS
{
  .reset : { KEEP(*(.text.reset)) } > rom
  .romonly : { *(.rom.rodata) *(.rom.text) . = ALIGN(16); } > rom
  .kernel : {
    __kernel_vma = .;
    KEEP(*(.kernel.vectors))
    KEEP(*(.kernel.a0table))
    *(.text .text.*)
    *(.rodata .rodata.* .rodata1)
    *(.data .data.* .sdata .sdata.*)
    . = ALIGN(16);
    __kernel_end = .;
  } > ram AT > rom
  __kernel_lma = LOADADDR(.kernel);
  ASSERT(a0_table == 0x80000200, "the A0h table must sit at 0x80000200")
  .kbss (NOLOAD) : { __kbss_start = .; *(.bss .bss.* .sbss .sbss.* COMMON) . = ALIGN(16); __kbss_end = .; } > ram
  /* The boot code's stack grows down from 0x8000F000 (rom_defs.h): 8 KiB kept free for it. */
  ASSERT(__kbss_end <= 0x8000D000, "the kernel's code and data reach into its stack")
  /DISCARD/ : { *(.reginfo) *(.MIPS.abiflags) *(.pdr) *(.comment) *(.gnu.attributes) *(.note*) }
}
