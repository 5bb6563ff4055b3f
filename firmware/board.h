// The board's wiring: what the lines of PIO controller A are connected to, and the
// master clock that LowLevelInit sets up. Every pin assignment of the firmware is here;
// the kit's drivers reach the board's lines only through board_pins.cpp.
#pragma once

#include <stdint.h>

#include "at91/pio.h"

// The master clock the drivers are told: the nominal 48 MHz. LowLevelInit runs MCK at
// MAINCK x 73 / 28, exactly 48 MHz only with a crystal of 48 MHz x 28 / 73 = 18.411 MHz;
// an 18.432 MHz crystal (the simulated board's) gives 48.055 MHz, and what the drivers
// derive from this figure (the SSC's clock, the console's baud rate) runs 0.11 % faster.
constexpr unsigned int BOARD_MCK = 48000000;

// A line of PIO controller A.
constexpr Pin board_pin(unsigned int line, uint8_t type)
{
    return {1u << line, PIOA_BASE, ID_PIOA, type, PIO_DEFAULT};
}

// LEDs on PA0..PA3, outputs starting high (dark); an LED is lit by driving its line low.
// The index of each in the LED utility's table (pinsLeds) and what it shows:
constexpr unsigned int LED_USB_POWER = 0;  // the bus is awake
constexpr unsigned int LED_USB_ACTIVITY = 1;  // a USB interrupt is being served
constexpr unsigned int LED_ERROR = 2;  // acquisition stopped by a bus reset
constexpr unsigned int LED_CAPTURE = 3;  // acquisition running
constexpr Pin PINS_LEDS[] = {
    board_pin(0, PIO_OUTPUT_1),
    board_pin(1, PIO_OUTPUT_1),
    board_pin(2, PIO_OUTPUT_1),
    board_pin(3, PIO_OUTPUT_1),
};

// USB: the D+ pull-up is switched by PA16 (high leaves it off, so the host does not see
// the device); PA17 senses bus power (high while the bus supplies it).
constexpr Pin PIN_USB_PULLUP = board_pin(16, PIO_OUTPUT_1);
constexpr Pin PIN_USB_VBUS = board_pin(17, PIO_INPUT);

// The debug console: DRXD on PA9, DTXD on PA10 (peripheral A).
constexpr Pin PINS_DBGU = {(1u << 9) | (1u << 10), PIOA_BASE, ID_PIOA, PIO_PERIPH_A, PIO_DEFAULT};

// The converter: its serial interface on the SSC's receiver (peripheral A), its format
// and mode selects, PA26 held high, and SYNC, which shares PA10 with the console's
// transmit line: once SYNC is set up, console text no longer reaches the pin.
constexpr Pin PIN_CONVERTER_RD = board_pin(18, PIO_PERIPH_A);  // data from the converter
constexpr Pin PIN_CONVERTER_RK = board_pin(19, PIO_PERIPH_A);  // receive clock, out
constexpr Pin PIN_CONVERTER_RF = board_pin(20, PIO_PERIPH_A);  // frame sync, out
constexpr Pin PIN_CONVERTER_M0 = board_pin(21, PIO_OUTPUT_1);
constexpr Pin PIN_CONVERTER_M1 = board_pin(22, PIO_OUTPUT_1);
constexpr Pin PIN_CONVERTER_F0 = board_pin(23, PIO_OUTPUT_1);
constexpr Pin PIN_CONVERTER_F1 = board_pin(24, PIO_OUTPUT_1);
constexpr Pin PIN_CONVERTER_F2 = board_pin(25, PIO_OUTPUT_1);
constexpr Pin PIN_CONVERTER_PA26 = board_pin(26, PIO_OUTPUT_1);
constexpr Pin PIN_CONVERTER_SYNC = board_pin(10, PIO_OUTPUT_1);
