// The board's USB cable: the host at the other end, on the chip's UDP and the board's
// USB lines, and, on request, the pty bridge or the usbredir server, with the options
// of the run (settings "vbus", "usb-log", "port", "pty-link", "usbredir",
// "usbredir-hold") and the host signals (SIGUSR1 toggles bus power, SIGUSR2 resets
// the bus).
#pragma once

#include "chip/chip.h"

namespace sim {

class PtyBridge;
class UsbHost;

// Plugs the cable into the chip's UDP (after the board's lines exist). Throws
// std::invalid_argument with a one-line message for a file or link it cannot make.
void connect_usb_cable(Chip& chip);

// The pty bridge of --port/--pty-link, if the run has one.
const PtyBridge* board_pty_bridge(Chip& chip);

// The host on the chip's USB port (the board's, or one a test put there), if any.
UsbHost* board_usb_host(Chip& chip);

}  // namespace sim
