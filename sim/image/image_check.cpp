#include "image/image_check.h"

#include "simulator.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace sim {

namespace {
constexpr std::size_t VECTOR_TABLE_BYTES = 8 * 4;
constexpr std::size_t FLASH_BYTES = 256 * 1024;

std::string hex8(std::uint32_t v)
{
    char b[9];
    std::snprintf(b, sizeof b, "%08X", v);
    return b;
}
}  // namespace

std::string image_problem(const std::vector<std::uint8_t>& image)
{
    if (image.empty()) return "the image is empty";
    if (image.size() > FLASH_BYTES)
        return "image of " + std::to_string(image.size()) + " bytes does not fit the " + std::to_string(FLASH_BYTES) +
            "-byte flash";
    if (image.size() < VECTOR_TABLE_BYTES)
        return "image of " + std::to_string(image.size()) + " bytes is shorter than the 32-byte exception vector table";
    const std::uint32_t reset = static_cast<std::uint32_t>(image[0]) | static_cast<std::uint32_t>(image[1]) << 8 |
        static_cast<std::uint32_t>(image[2]) << 16 | static_cast<std::uint32_t>(image[3]) << 24;
    // Always-executed only: a conditional first instruction is not a vector table.
    const bool always = (reset >> 28) == 0xE;
    const bool branch = (reset & 0x0E000000) == 0x0A000000;  // B, BL
    // LDR with the PC as destination: single data transfer, load, Rd = 15.
    const bool load_pc = (reset & 0x0C100000) == 0x04100000 && ((reset >> 12) & 0xF) == 15;
    if (always && (branch || load_pc)) return {};
    std::string what = "its first word " + hex8(reset) + " is not a reset vector (a branch or a load of the PC)";
    if (reset == 0x464C457F) what += "; it is an ELF file: give the .bin beside it";
    return "not a firmware image: " + what;
}

std::vector<std::uint8_t> read_firmware_image(const std::string& path)
{
    struct stat st { };
    if (::stat(path.c_str(), &st) != 0) throw SimError("cannot open " + path + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) throw SimError(path + " is a directory, not a firmware image");
    if (!S_ISREG(st.st_mode)) throw SimError(path + " is not a regular file, not a firmware image");
    std::ifstream f(path, std::ios::binary);
    if (!f) throw SimError("cannot open " + path);
    std::vector<std::uint8_t> image(std::istreambuf_iterator<char>(f), {});
    if (f.bad()) throw SimError("cannot read " + path);
    if (const std::string problem = image_problem(image); !problem.empty()) throw SimError(path + ": " + problem);
    return image;
}

}  // namespace sim
