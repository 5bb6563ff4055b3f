/* melvorn memory map (AT91SAM7S256).
 *
 * Flash 256 KiB at 0x00100000: the 76-byte reset code in a 256-byte start-up
 * region, then code, constants and the load images of the vector table and of
 * the initialised variables.
 * SRAM 64 KiB at 0x00200000: the 136-byte vector table in a 256-byte region
 * (seen at address 0 once the SRAM is remapped there), then CSTACK, IRQ_STACK,
 * the code that runs from SRAM and the variables. No heap.
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(resetHandler)

CSTACK_SIZE = 4096;
IRQ_STACK_SIZE = 96;
HEAP_SIZE = 0;

MEMORY
{
    CSTARTUP (rx) : ORIGIN = 0x00100000, LENGTH = 256
    FLASH   (rx)  : ORIGIN = 0x00100100, LENGTH = 256K - 256
    VECTORS (rwx) : ORIGIN = 0x00200000, LENGTH = 256
    RAM     (rwx) : ORIGIN = 0x00200100, LENGTH = 64K - 256
}

SECTIONS
{
    .cstartup :
    {
        KEEP(*(.cstartup))
    } > CSTARTUP

    .text :
    {
        *(.text .text.* .gnu.linkonce.t.*)
        *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
        *(.rodata .rodata.* .gnu.linkonce.r.*)
        . = ALIGN(4);
        __preinit_array_start = .;
        KEEP(*(.preinit_array))
        __preinit_array_end = .;
        __init_array_start = .;
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array))
        __init_array_end = .;
        __fini_array_start = .;
        KEEP(*(SORT(.fini_array.*)))
        KEEP(*(.fini_array))
        __fini_array_end = .;
        . = ALIGN(4);
    } > FLASH

    .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > FLASH
    .ARM.exidx :
    {
        __exidx_start = .;
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
        __exidx_end = .;
    } > FLASH

    /* The vector table runs from SRAM; its image is copied there by the run-time. */
    .vectors : ALIGN(4)
    {
        __vectors_start = .;
        KEEP(*(.vectors))
        . = ALIGN(4);
        __vectors_end = .;
    } > VECTORS AT > FLASH
    __vectors_load = LOADADDR(.vectors);

    .cstack (NOLOAD) : ALIGN(8)
    {
        __cstack_bottom = .;
        . += CSTACK_SIZE;
        __cstack_top = .;
    } > RAM

    .irq_stack (NOLOAD) : ALIGN(8)
    {
        __irq_stack_bottom = .;
        . += IRQ_STACK_SIZE;
        __irq_stack_top = .;
    } > RAM

    /* Code run from SRAM (RAMFUNC) leads the initialised variables and is copied with
     * them; it has 4 KiB pages of its own, so that the variables' stores never share a
     * page with it (an emulator that translates code watches stores to its pages). */
    .data : ALIGN(4096)
    {
        __data_start = .;
        *(.ramfunc .ramfunc.*)
        . = ALIGN(4096);
        *(.data .data.* .gnu.linkonce.d.*)
        . = ALIGN(4);
        __data_end = .;
    } > RAM AT > FLASH
    __data_load = LOADADDR(.data);

    .bss (NOLOAD) : ALIGN(4)
    {
        __bss_start = .;
        *(.bss .bss.* .gnu.linkonce.b.*)
        *(COMMON)
        . = ALIGN(4);
        __bss_end = .;
    } > RAM

    __heap_size = HEAP_SIZE;
    __ram_end = ORIGIN(RAM) + LENGTH(RAM);

    ASSERT(SIZEOF(.cstartup) == 76, "the reset code must be 76 bytes")
    ASSERT(SIZEOF(.vectors) == 136, "the vector table must be 136 bytes")
    ASSERT(__cstack_bottom == ORIGIN(RAM), "CSTACK must follow the vectors region")
    ASSERT(__irq_stack_bottom == __cstack_top, "IRQ_STACK must follow CSTACK")

    /* Debug information, kept out of the image. */
    .comment 0 : { *(.comment) }
    .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
    .debug_aranges 0 : { *(.debug_aranges) }
    .debug_info 0 : { *(.debug_info .gnu.linkonce.wi.*) }
    .debug_abbrev 0 : { *(.debug_abbrev) }
    .debug_line 0 : { *(.debug_line .debug_line.* .debug_line_end) }
    .debug_frame 0 : { *(.debug_frame) }
    .debug_str 0 : { *(.debug_str) }
    .debug_loc 0 : { *(.debug_loc) }
    .debug_ranges 0 : { *(.debug_ranges) }
    .debug_rnglists 0 : { *(.debug_rnglists) }
    .debug_loclists 0 : { *(.debug_loclists) }
    .debug_line_str 0 : { *(.debug_line_str) }
    /DISCARD/ : { *(.note.GNU-stack) *(.gnu_debuglink) }
}
