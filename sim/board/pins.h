// The board's wiring to the lines of PIO controller A: one definition of each line
// the board uses, and what it is on the board.
#pragma once

namespace sim::board {

// The four status LEDs, LED n on PAn (PA0..PA3), each lit while its line is low.
constexpr unsigned LED_LINES = 4;

// The converter's control lines (its data comes on the SSC's RK/RF/RD): SYNC on PA10,
// high while acquisition runs (the pin is also the DBGU's TXD, which the firmware
// takes over as a plain output); mode select M0, M1 on PA21, PA22; format select
// F0..F2 on PA23..PA25.
constexpr unsigned SYNC_LINE = 10;
constexpr unsigned M0_LINE = 21, M1_LINE = 22;
constexpr unsigned F0_LINE = 23, F1_LINE = 24, F2_LINE = 25;

// The USB connector: PA16 switches the D+ pull-up (low: on, the host sees the device
// attach), PA17 senses bus power (high while the cable gives it; the host's side of
// the cable drives it).
constexpr unsigned USB_PULLUP_LINE = 16;
constexpr unsigned VBUS_LINE = 17;

}  // namespace sim::board
