// The board's USB side in the chip: the UDP model, the host at the other end of the
// cable and, on request, the pty bridge, with the options of the run (settings
// "vbus", "usb-log", "port", "pty-link") and the host signals (SIGUSR1 toggles bus
// power, SIGUSR2 resets the bus).
#pragma once

#include "chip/chip.h"

namespace sim {

class PtyBridge;
class UsbHost;

// Adds the UDP and the host (after the board's lines exist). Throws
// std::invalid_argument with a one-line message for a file or link it cannot make.
void install_usb(Chip& chip);

// The pty bridge of --port/--pty-link, if the run has one.
const PtyBridge* board_pty_bridge(Chip& chip);

// The host on the chip's USB port (the board's, or one a test put there), if any.
UsbHost* board_usb_host(Chip& chip);

}  // namespace sim
