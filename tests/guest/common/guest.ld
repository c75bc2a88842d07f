/* Guest programs: one contiguous image at __load_addr (default 0x80010000). */
OUTPUT_ARCH(mips)
ENTRY(_start)
SECTIONS
{
  . = __load_addr;
  __text_start = .;
  .text : { KEEP(*(.text.start)) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.* .rodata1) }
  .data : { *(.data .data.* .sdata .sdata.*) }
  . = ALIGN(4);
  __image_end = .;
  .bss (NOLOAD) : { __bss_start = .; *(.bss .bss.* .sbss .sbss.* COMMON) . = ALIGN(4); __bss_end = .; }
  /DISCARD/ : { *(.reginfo) *(.MIPS.abiflags) *(.pdr) *(.comment) *(.gnu.attributes) *(.note*) }
}
