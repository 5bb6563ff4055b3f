// Pin-change interrupt dispatcher of PIO controller A (AIC source 2).
#pragma once

#include "at91/pio.h"

// Entries in the dispatcher's table; further registrations are ignored.
constexpr unsigned int PIO_IT_MAX_SOURCES = 7;

using PioItHandler = void (*)(const Pin* pin);

// Empties the table, switches the controller's clock on, drops pending changes, disables
// every change interrupt and installs the dispatcher at the given AIC priority, enabled.
void PIO_InitializeInterrupts(unsigned int priority);
// Appends (pin, handler): the dispatcher calls handler(pin) when a line of pin changed.
void PIO_ConfigureIt(const Pin* pin, PioItHandler handler);
// Drops pending changes and enables the change interrupt of the record's lines.
void PIO_EnableIt(const Pin* pin);
