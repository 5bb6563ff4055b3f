// What C++ code may ask of the run-time beyond the compiler's own library.
#include "rt/rt.h"

// A pure virtual call means a broken object: stop where a debugger can see it.
extern "C" void __cxa_pure_virtual(void)
{
    for (;;) { }
}

// There is no heap, so nothing is ever deleted; virtual destructors still name
// these.
void operator delete(void*) noexcept
{
    for (;;) { }
}

void operator delete(void*, size_t) noexcept
{
    for (;;) { }
}
