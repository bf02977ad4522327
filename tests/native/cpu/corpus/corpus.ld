/* The flat image of a corpus program for the translator test: start-up first, at the load address the
   test maps; the test zeroes the window before copying, so .bss needs no bytes in the image. */
ENTRY(_start)
SECTIONS
{
  . = 0x1000000;
  .text : { *(.text.start) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  .bss : { *(.bss .bss.*) *(COMMON) }
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
