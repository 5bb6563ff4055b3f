#include "rt/rt.h"

// Bounds from the linker script.
extern "C" {
extern uint32_t __bss_start[], __bss_end[];
extern uint32_t __data_start[], __data_end[], __data_load[];
extern uint32_t __vectors_start[], __vectors_end[], __vectors_load[];
extern void (*__preinit_array_start[])(void);
extern void (*__preinit_array_end[])(void);
extern void (*__init_array_start[])(void);
extern void (*__init_array_end[])(void);
}

namespace {

// Word loops of our own: the data initialisation must not depend on anything
// that itself needs initialised data.
void zero_words(uint32_t* begin, uint32_t* end)
{
    for (volatile uint32_t* p = begin; p < end; ++p) {
        *p = 0;
    }
}

void copy_words(const uint32_t* from, uint32_t* begin, uint32_t* end)
{
    volatile uint32_t* to = begin;
    while (to < end) {
        *to++ = *from++;
    }
}

void run_all(void (**begin)(void), void (**end)(void))
{
    for (void (**f)(void) = begin; f < end; ++f) {
        (*f)();
    }
}

}  // namespace

extern "C" void rt_init(void)
{
    zero_words(__bss_start, __bss_end);
    copy_words(__data_load, __data_start, __data_end);
    copy_words(__vectors_load, __vectors_start, __vectors_end);
    run_all(__preinit_array_start, __preinit_array_end);
    run_all(__init_array_start, __init_array_end);
}
