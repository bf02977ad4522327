/* The flat image of a corpus program for the translator test, and the static Linux program that the CPU
   benchmark runs natively and under qemu-i386: start-up first, at the load address the test maps; the
   test zeroes the window before copying, so .bss needs no bytes in the image. The program's own object
   comes first on both link lines and each section starts on a fresh line or page, so its code and data
   lie at the same offsets from a cache line and a page in both builds, whichever start-up they carry:
   the benchmark compares the two runs of the same instructions on the same layout. */
ENTRY(_start)
SECTIONS
{
  . = 0x1000000;
  .text : { *(.text.start) . = ALIGN(64); *(.text .text.*) }
  .rodata : ALIGN(4096) { *(.rodata .rodata.*) }
  .data : ALIGN(4096) { *(.data .data.*) }
  .bss : ALIGN(4096) { *(.bss .bss.*) *(COMMON) }
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
