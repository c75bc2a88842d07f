/* Test boot ROM: reset code and ROM routines at 0xBFC00000, a kernel copied to low RAM at
 * 0x80000000 and a program copied to 0x80010000, both carried in the ROM. */
OUTPUT_ARCH(mips)
ENTRY(_reset)
MEMORY
{
  rom (rx)   : ORIGIN = 0xBFC00000, LENGTH = 512K
  kram (rwx) : ORIGIN = 0x80000000, LENGTH = 64K
  ram (rwx)  : ORIGIN = 0x80010000, LENGTH = 1M
}
SECTIONS
{
  .reset : { KEEP(*(.text.reset)) *(.text.rom) } > rom
  .kernel : { __kernel_vma = .; KEEP(*(.kernel)) . = ALIGN(16); __kernel_end = .; } > kram AT > rom
  __kernel_lma = LOADADDR(.kernel);
  .prog : { __prog_vma = .; KEEP(*(.prog)) . = ALIGN(16); __prog_end = .; } > ram AT > rom
  __prog_lma = LOADADDR(.prog);
  /DISCARD/ : { *(.reginfo) *(.MIPS.abiflags) *(.pdr) *(.comment) *(.gnu.attributes) *(.note*) }
}
