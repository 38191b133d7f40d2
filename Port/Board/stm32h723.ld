/*
 * Memory map of the board's STM32H723 (the default split of its shared
 * RAM: 64 KB instruction TCM, 320 KB AXI SRAM).
 *
 *   flash     0x08000000  1 MB; the last 4 KB page holds the version record
 *   DTCM      0x20000000  128 KB, the core's own, no DMA: main stack, C heap
 *   AXI SRAM  0x24000000  320 KB, reachable by every DMA: data and bss
 *   D2 SRAM   0x30000000  32 KB (SRAM1 and SRAM2): the Ethernet DMA's
 *                         descriptors and receive pool, the stack's heap
 *
 * The instruction TCM, SRAM4 and the backup RAM are not used.
 *
 * Fixed places in the D2 SRAM, which the memory-protection set-up of the
 * reset code gives their attributes (descriptors: shareable, not cacheable;
 * 0x30004000..0x30008000: not cacheable):
 *   0x30000000  receive descriptors (8 x 24 bytes)
 *   0x300000C0  transmit descriptors (8 x 24 bytes)
 *   0x30000200  receive pool (12 buffers of 1568 bytes, to 0x30004B80)
 *   0x30005000  the network stack's heap (12272 bytes and its two 8-byte
 *               end markers: exactly to the end of SRAM2)
 * A firmware file asks for one of them by the section name below; objects
 * of the Ethernet interface compiled with -fdata-sections are also found by
 * their own names (.bss.DMARxDscrTab ...), so the file needs no attribute.
 * The checks at the end fail the link if an object lands anywhere else.
 */
ENTRY(Reset_Handler)

MEMORY
{
  FLASH   (rx)  : ORIGIN = 0x08000000, LENGTH = 1020K
  VERINFO (r)   : ORIGIN = 0x080FF000, LENGTH = 4K
  DTCM    (rw)  : ORIGIN = 0x20000000, LENGTH = 128K
  AXI     (rwx) : ORIGIN = 0x24000000, LENGTH = 320K
  D2      (rw)  : ORIGIN = 0x30000000, LENGTH = 32K
}

/* Main stack: reset code, kernel start and every interrupt. */
_main_stack_size = 8K;
/* C library heap (the few objects built at start-up, stdio buffers). */
_c_heap_size = 32K;

SECTIONS
{
  .isr_vector :
  {
    . = ALIGN(1024);
    KEEP(*(.isr_vector))
  } > FLASH

  .text :
  {
    *(.text .text.*)
    *(.glue_7) *(.glue_7t)
    KEEP(*(.init)) KEEP(*(.fini))
  } > FLASH

  .rodata : { *(.rodata .rodata.*) . = ALIGN(8); } > FLASH

  .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > FLASH
  .ARM.exidx :
  {
    __exidx_start = .;
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    __exidx_end = .;
  } > FLASH

  .preinit_array : { PROVIDE_HIDDEN(__preinit_array_start = .); KEEP(*(.preinit_array*)); PROVIDE_HIDDEN(__preinit_array_end = .); } > FLASH
  .init_array : { PROVIDE_HIDDEN(__init_array_start = .); KEEP(*(SORT(.init_array.*))); KEEP(*(.init_array*)); PROVIDE_HIDDEN(__init_array_end = .); } > FLASH
  .fini_array : { PROVIDE_HIDDEN(__fini_array_start = .); KEEP(*(SORT(.fini_array.*))); KEEP(*(.fini_array*)); PROVIDE_HIDDEN(__fini_array_end = .); } > FLASH

  /* The 64-byte version record, first in the last page of the flash. */
  .version_info :
  {
    KEEP(*(.version_info))
  } > VERINFO

  /* ---- D2 SRAM, zeroed by the reset code once its clocks are on. These
   * come before .bss, which would otherwise take their objects. -------- */
  .eth_descriptors 0x30000000 (NOLOAD) :
  {
    _sd2 = .;
    KEEP(*(.eth_rx_descriptors)) *(.bss.DMARxDscrTab)
    . = 0xC0;
    KEEP(*(.eth_tx_descriptors)) *(.bss.DMATxDscrTab)
  } > D2

  .eth_rx_pool 0x30000200 (NOLOAD) :
  {
    KEEP(*(.eth_rx_pool)) *(.bss.RX_POOL)
  } > D2

  .net_heap 0x30005000 (NOLOAD) :
  {
    board_net_heap = .;
    KEEP(*(.net_heap)) *(.bss.ram_heap)
    /* Reserved whole even when the stack takes its heap by address. */
    . = MAX(., 12288);
    _ed2 = .;
  } > D2

  /* ---- AXI SRAM: initialised data (loaded from flash), then zeroed data */
  _sidata = LOADADDR(.data);
  .data :
  {
    . = ALIGN(8);
    _sdata = .;
    *(.data .data.*)
    . = ALIGN(8);
    _edata = .;
  } > AXI AT > FLASH

  .bss (NOLOAD) :
  {
    . = ALIGN(8);
    _sbss = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(8);
    _ebss = .;
  } > AXI

  /* ---- DTCM: C heap, then the main stack ------------------------------ */
  .c_heap (NOLOAD) :
  {
    . = ALIGN(8);
    _heap_start = .;
    end = .;
    . += _c_heap_size;
    _heap_end = .;
  } > DTCM

  .main_stack (NOLOAD) :
  {
    . = ALIGN(8);
    _sstack = .;
    . += _main_stack_size;
    . = ALIGN(8);
    _estack = .;
  } > DTCM

  /DISCARD/ : { *(.note.GNU-stack) *(.gnu_debuglink) *(.comment) }
}

/* What the board relies on: a link that breaks one of these fails. */
ASSERT(ADDR(.isr_vector) == 0x08000000, "the vector table must open the flash")
ASSERT(DEFINED(bin_version) && bin_version == 0x080FF000, "the version record must sit at 0x080FF000")
ASSERT(!DEFINED(DMARxDscrTab) || DMARxDscrTab == 0x30000000, "receive descriptors must sit at 0x30000000")
ASSERT(!DEFINED(DMATxDscrTab) || DMATxDscrTab == 0x300000C0, "transmit descriptors must sit at 0x300000C0")
ASSERT(board_net_heap == 0x30005000, "the stack's heap must sit at 0x30005000")
ASSERT(SIZEOF(.eth_descriptors) <= 0x200, "the descriptors must fit the 512-byte protected area")
ASSERT(ADDR(.eth_rx_pool) + SIZEOF(.eth_rx_pool) <= 0x30005000, "the receive pool runs into the stack's heap")
