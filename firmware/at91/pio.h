// PIO driver: configures and drives lines of a PIO controller from Pin records.
#pragma once

#include <stdint.h>

#include "at91/regs_pio.h"

// Pin.type
constexpr uint8_t PIO_PERIPH_A = 0;  // line handed to peripheral A
constexpr uint8_t PIO_PERIPH_B = 1;  // line handed to peripheral B
constexpr uint8_t PIO_INPUT = 2;  // PIO input
constexpr uint8_t PIO_OUTPUT_0 = 3;  // PIO output starting low
constexpr uint8_t PIO_OUTPUT_1 = 4;  // PIO output starting high

// Pin.attribute bits
constexpr uint8_t PIO_DEFAULT = 0;
constexpr uint8_t PIO_PULLUP = 1u << 0;
constexpr uint8_t PIO_DEGLITCH = 1u << 1;
constexpr uint8_t PIO_OPENDRAIN = 1u << 2;  // multi-drive

// One or more lines of one PIO controller, configured alike.
struct Pin {
    uint32_t mask;  // lines on the controller
    uint32_t pio;  // the controller's base address (PIOA_BASE)
    uint8_t id;  // its peripheral identifier (ID_PIOA)
    uint8_t type;  // PIO_PERIPH_A ... PIO_OUTPUT_1
    uint8_t attribute;  // PIO_PULLUP | PIO_DEGLITCH | PIO_OPENDRAIN
};

// Sets up 'size' records in order; returns 1.
unsigned char PIO_Configure(const Pin* list, unsigned int size);
// Drives every line of the record high (PIO_Set) or low (PIO_Clear).
void PIO_Set(const Pin* pin);
void PIO_Clear(const Pin* pin);
// 1 if any line of the record is high: the driven level for an output, the pin level otherwise.
unsigned char PIO_Get(const Pin* pin);
