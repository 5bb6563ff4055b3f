// The rates of a board running the firmware, from its crystal, in one place:
// LowLevelInit runs MCK at crystal x 73 / 28, and the capture sends one data
// frame (two result lines) per 4 converter frames of 456 periods of the
// receive clock MCK / 4, that is per 7,296 master-clock cycles.
#pragma once

#include "chip/crystal.h"

namespace support {

constexpr double MCK_CYCLES_PER_DATA_FRAME = 4.0 * 456 * 4;

constexpr double mck_of_crystal(double crystal_hz)
{
    return crystal_hz * 73 / 28;
}

constexpr double data_frames_per_second(double mck_hz)
{
    return mck_hz / MCK_CYCLES_PER_DATA_FRAME;
}

// The figure for an exact 48 MHz master clock (a crystal of about 18.41 MHz),
// the clock the firmware's drivers are told: what a board whose crystal is
// not known is taken to send. 6,578.9 data frames a second.
constexpr double NOMINAL_MCK_HZ = 48e6;
constexpr double NOMINAL_FRAMES_PER_SECOND = data_frames_per_second(NOMINAL_MCK_HZ);

// The simulated board (melvorn-sim's crystal, 18.432 MHz): MCK 48,054,857 Hz,
// 6,586.47 data frames a second.
constexpr double SIMULATED_MCK_HZ = mck_of_crystal(static_cast<double>(sim::DEFAULT_CRYSTAL_HZ));
constexpr double SIMULATED_FRAMES_PER_SECOND = data_frames_per_second(SIMULATED_MCK_HZ);

}  // namespace support
