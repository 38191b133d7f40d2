/*
 * Reset and vector table of the board. The reset entry turns the FPU on
 * before any compiled code can touch it, then board_reset copies the
 * initialised data from flash, zeroes bss, switches the D2 SRAM banks'
 * clocks on and zeroes what the memory map places there, runs the static
 * constructors and enters main. Memory protection, caches and the clock
 * tree are main's business (the platform's bring-up), not this file's.
 */
#include <stdint.h>

#include "hal_base.h"
#include "kernel_vectors.h"

/* From the linker script. */
extern uint32_t _sidata, _sdata, _edata, _sbss, _ebss, _sd2, _ed2, _estack;
extern void __libc_init_array(void);
extern int main(void);

void Reset_Handler(void);
void Default_Handler(void);
void board_reset(void) __attribute__((noreturn, used));

/* The firmware's fault and interrupt entries (Core/Src, USB_DEVICE). */
void NMI_Handler(void);
void HardFault_Handler(void);
void MemManage_Handler(void);
void BusFault_Handler(void);
void UsageFault_Handler(void);
void DebugMon_Handler(void);
void FDCAN1_IT0_IRQHandler(void);
void USART1_IRQHandler(void);
void ETH_IRQHandler(void);
void OTG_HS_IRQHandler(void);
void OCTOSPI1_IRQHandler(void);
/* The library's time-base timer: its entry belongs to whoever sets the
 * time base up; until then a stray interrupt stops in the default entry. */
void TIM6_DAC_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));

#define SCB_VTOR (*(volatile uint32_t *)0xE000ED08u)
/* RCC AHB2 peripheral clock enable: SRAM1 (bit 29) and SRAM2 (bit 30). */
#define RCC_AHB2ENR (*(volatile uint32_t *)0x580244DCu)
#define RCC_AHB2ENR_SRAM12 ((1u << 29) | (1u << 30))

/* Lines 0 to 162 of the part's interrupt controller. */
#define BOARD_IRQ_LINES 163
#define VECTOR_IRQ(n) (16 + (n))

typedef void (*vector_t)(void);

/* Every line starts as the default entry; the lines the firmware serves are
 * then named over it (which is what the warning below would flag). */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Woverride-init"
__attribute__((section(".isr_vector"), used)) const vector_t board_vectors[16 + BOARD_IRQ_LINES] = {
    [0] = (vector_t)&_estack,
    [1] = Reset_Handler,
    [2] = NMI_Handler,
    [3] = HardFault_Handler,
    [4] = MemManage_Handler,
    [5] = BusFault_Handler,
    [6] = UsageFault_Handler,
    [11] = SVC_Handler,
    [12] = DebugMon_Handler,
    [14] = PendSV_Handler,
    [15] = SysTick_Handler,
    [VECTOR_IRQ(0)... VECTOR_IRQ(BOARD_IRQ_LINES - 1)] = Default_Handler,
    [VECTOR_IRQ(FDCAN1_IT0_IRQn)] = FDCAN1_IT0_IRQHandler,
    [VECTOR_IRQ(USART1_IRQn)] = USART1_IRQHandler,
    [VECTOR_IRQ(TIM6_DAC_IRQn)] = TIM6_DAC_IRQHandler,
    [VECTOR_IRQ(ETH_IRQn)] = ETH_IRQHandler,
    [VECTOR_IRQ(OTG_HS_IRQn)] = OTG_HS_IRQHandler,
    [VECTOR_IRQ(OCTOSPI1_IRQn)] = OCTOSPI1_IRQHandler,
    /* The real-time clock's alarm is never enabled: default entry. */
    [VECTOR_IRQ(RTC_Alarm_IRQn)] = Default_Handler,
};
#pragma GCC diagnostic pop

/* Full access to coprocessors 10 and 11 (the FPU) comes first: the compiled
 * code after it may use the floating-point registers anywhere. */
__attribute__((naked)) void Reset_Handler(void)
{
    __asm volatile("ldr r0, =0xE000ED88\n\t"
                   "ldr r1, [r0]\n\t"
                   "orr r1, r1, #(0xF << 20)\n\t"
                   "str r1, [r0]\n\t"
                   "dsb\n\t"
                   "isb\n\t"
                   "b board_reset\n\t");
}

static void fill_zero(uint32_t *from, uint32_t *to)
{
    for (volatile uint32_t *p = from; p < to;)
        *p++ = 0;
}

void board_reset(void)
{
    SCB_VTOR = (uint32_t)board_vectors;

    const uint32_t *src = &_sidata;
    for (volatile uint32_t *dst = &_sdata; dst < &_edata;)
        *dst++ = *src++;
    fill_zero(&_sbss, &_ebss);

    RCC_AHB2ENR |= RCC_AHB2ENR_SRAM12;
    (void)RCC_AHB2ENR; /* the write has reached the clock controller */
    fill_zero(&_sd2, &_ed2);

    __libc_init_array();
    (void)main();
    for (;;) {
    }
}

/* Every vector without an entry of its own. */
void Default_Handler(void)
{
    for (;;) {
    }
}

/* The C library's constructor walk calls these around the init arrays. */
void _init(void) {}
void _fini(void) {}

/* The handle that static objects' destructors are registered under; they
 * never run, since the firmware never returns from main. */
void *__dso_handle = 0;
