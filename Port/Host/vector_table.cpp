#include "vector_table.h"

#include "hal_base.h"

// Weak: a handler the firmware does not define leaves its line dead, as the
// board's default handler would (an enabled line with no handler is a bug
// the board would hang on; here nothing is delivered).
extern "C" {
void FDCAN1_IT0_IRQHandler(void) __attribute__((weak));
void USART1_IRQHandler(void) __attribute__((weak));
void ETH_IRQHandler(void) __attribute__((weak));
void OTG_HS_IRQHandler(void) __attribute__((weak));
void OCTOSPI1_IRQHandler(void) __attribute__((weak));
void TIM6_DAC_IRQHandler(void) __attribute__((weak));
}

namespace {
const VectorEntry kVectors[] = {
    {FDCAN1_IT0_IRQn, FDCAN1_IT0_IRQHandler, "FDCAN1_IT0"},
    {USART1_IRQn, USART1_IRQHandler, "USART1"},
    {ETH_IRQn, ETH_IRQHandler, "ETH"},
    {OTG_HS_IRQn, OTG_HS_IRQHandler, "OTG_HS"},
    {OCTOSPI1_IRQn, OCTOSPI1_IRQHandler, "OCTOSPI1"},
    {TIM6_DAC_IRQn, TIM6_DAC_IRQHandler, "TIM6_DAC"},
};
} // namespace

const VectorEntry *vector_for(int irqn)
{
    for (const VectorEntry &v : kVectors)
        if (v.irqn == irqn) return &v;
    return nullptr;
}
