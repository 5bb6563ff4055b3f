// A firmware image as the command line hands it over: read from a file and checked
// before it goes into the flash, so that a wrong file is refused in one line at
// load instead of running as a stream of aborts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Empty when `image` can be firmware for the flash at address 0: at least the eight
// exception vectors, no larger than the flash, and a reset vector that is a branch
// (B/BL) or a load of the PC (LDR PC, ...), the only ways a vector table starts.
std::string image_problem(const std::vector<std::uint8_t>& image);

// Reads `path` as a firmware image and checks it; throws SimError (one line) when
// it is not a regular file, cannot be read, or image_problem() objects.
std::vector<std::uint8_t> read_firmware_image(const std::string& path);

}  // namespace sim
