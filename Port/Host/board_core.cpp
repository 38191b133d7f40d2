// Processor basics of the simulated board: library tick and delay, interrupt
// masking and context, the interrupt controller's enable lines, busy loops
// and system reset.
#include "hal_base.h"
#include "host_kernel.h"
#include "kernel_glue.h"
#include "vector_table.h"

extern "C" {

HAL_StatusTypeDef HAL_Init(void) { return HAL_OK; }

uint32_t HAL_GetTick(void) { return hostk::tick(); }

void HAL_Delay(uint32_t ms)
{
    // The library's delay polls its tick: the CPU stays busy.
    hostk::busy(hostk::TimeNs(ms) * hostk::kNsPerMs);
    hostk::safe_point();
}

void __disable_irq(void) { hostk::set_masked(true); }

void __enable_irq(void)
{
    hostk::set_masked(false);
    hostk::safe_point();
}

uint32_t __get_PRIMASK(void) { return hostk::irq_masked() ? 1u : 0u; }

uint32_t __get_IPSR(void) { return hostk::in_isr() ? 16u : 0u; }

void port_busy_wait_us(uint32_t us)
{
    hostk::busy(hostk::TimeNs(us) * hostk::kNsPerUs);
    hostk::safe_point();
}

void NVIC_SystemReset(void) { hostk::reset_system(); }

void HAL_NVIC_SetPriority(IRQn_Type, uint32_t, uint32_t) {}

void HAL_NVIC_EnableIRQ(IRQn_Type irqn)
{
    const VectorEntry *v = vector_for(int(irqn));
    if (v && v->handler) hostk::irq_register(int(irqn), v->handler, v->name);
}

void HAL_NVIC_DisableIRQ(IRQn_Type irqn) { hostk::irq_disable(int(irqn)); }

} // extern "C"
