#include "chip/memory_map.h"

#include <cstring>
#include <stdexcept>

namespace sim {

MemoryMap::MemoryMap(cpu::Arm7tdmi& core)
    : core_(core), flash_(new std::uint8_t[FLASH_SIZE]), sram_(new std::uint8_t[SRAM_SIZE])
{
    std::memset(flash_.get(), 0xFF, FLASH_SIZE);  // erased flash
    std::memset(sram_.get(), 0, SRAM_SIZE);
    core_.map(FLASH_BASE, FLASH_SIZE, flash_.get(), nullptr, fws_);  // stores go to the chip
    core_.map(SRAM_BASE, SRAM_SIZE, sram_.get(), sram_.get(), 0);
    map_alias();
    // The memory changes only by the core's own stores, load_flash(), and writes through
    // memory() (the debugger's, the PDC's), and each of those tells the core.
    core_.set_code_writes_reported(true);
}

bool MemoryMap::load_flash(const std::vector<std::uint8_t>& image, std::string& error)
{
    if (image.size() > FLASH_SIZE) {
        error = "image of " + std::to_string(image.size()) + " bytes does not fit the " + std::to_string(FLASH_SIZE) +
            "-byte flash";
        return false;
    }
    std::memset(flash_.get(), 0xFF, FLASH_SIZE);
    std::memcpy(flash_.get(), image.data(), image.size());
    core_.code_written(FLASH_BASE, FLASH_SIZE);
    return true;
}

// Address 0 shows the same host buffer as the flash or the SRAM, so a write at
// 0x00200000 is seen at 0 at once (the remap test relies on it). Past the memory seen
// there the boot area is undefined (aborts).
void MemoryMap::map_alias()
{
    core_.map(0, FLASH_SIZE, nullptr, nullptr, 0);
    if (sram_at_zero_)
        core_.map(0, SRAM_SIZE, sram_.get(), sram_.get(), 0);
    else
        core_.map(0, FLASH_SIZE, flash_.get(), nullptr, fws_);
}

void MemoryMap::toggle_remap()
{
    sram_at_zero_ = !sram_at_zero_;
    map_alias();
}

void MemoryMap::set_flash_wait(unsigned ws)
{
    fws_ = ws;
    core_.set_wait(FLASH_BASE, FLASH_SIZE, ws);
    if (!sram_at_zero_) core_.set_wait(0, FLASH_SIZE, ws);
}

void MemoryMap::reset()
{
    sram_at_zero_ = false;
    map_alias();
    set_flash_wait(0);
}

std::uint8_t* MemoryMap::memory(std::uint32_t address, std::size_t n, bool& is_flash)
{
    auto in = [&](std::uint32_t base, std::uint32_t size) {
        return address >= base && address - base <= size && n <= size - (address - base);
    };
    is_flash = false;
    if (in(SRAM_BASE, SRAM_SIZE)) return sram_.get() + (address - SRAM_BASE);
    if (in(FLASH_BASE, FLASH_SIZE)) {
        is_flash = true;
        return flash_.get() + (address - FLASH_BASE);
    }
    if (sram_at_zero_ && in(0, SRAM_SIZE)) return sram_.get() + address;
    if (!sram_at_zero_ && in(0, FLASH_SIZE)) {
        is_flash = true;
        return flash_.get() + address;
    }
    return nullptr;
}

void MemoryMap::add_window(Peripheral& p)
{
    // Only the peripheral area goes through the windows; one elsewhere would never be reached.
    if (p.base() < PERIPHERAL_BASE || p.size() == 0 || p.size() - 1 > ~p.base())
        throw std::logic_error("the window " + p.name() + " is not in the peripheral area");
    const std::uint32_t first = (p.base() - PERIPHERAL_BASE) / WINDOW_PAGE;
    const std::uint32_t last = (p.base() + (p.size() - 1) - PERIPHERAL_BASE) / WINDOW_PAGE;
    for (std::uint32_t pg = first; pg <= last; ++pg) pages_[pg].push_back(&p);
}

}  // namespace sim
