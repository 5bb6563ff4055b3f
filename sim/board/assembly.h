// The board as it is built: the chip, and round it the status LEDs, the converter and
// the USB cable, each connected to the chip by the chip's own interfaces (its lines,
// the SSC's serial source, the UDP's bus host). The wiring is in one place
// (assembly.cpp); the command line and the tests reach the board through it.
#pragma once

#include "chip/chip.h"

#include <memory>

namespace sim {

class BoardAssembly {
public:
    // Builds the board with the options of the run (settings "signal" and the USB
    // cable's, usb/usb_board.h) and powers it on. Throws std::invalid_argument with a
    // one-line message for a bad --signal or a USB file or link it cannot make, and
    // std::runtime_error for a trace file it cannot write.
    explicit BoardAssembly(Config cfg);
    ~BoardAssembly();
    BoardAssembly(const BoardAssembly&) = delete;
    BoardAssembly& operator=(const BoardAssembly&) = delete;

    Chip& chip() { return *chip_; }

private:
    std::unique_ptr<Chip> chip_;
};

}  // namespace sim
