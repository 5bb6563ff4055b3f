// The memory controller's map (AT91SAM7S256): the flash, the SRAM, the remap alias at
// address 0 and the peripheral windows. Flash and SRAM are put in the core's page table,
// which serves them straight; every other access comes to the chip, which asks window()
// where it goes. The debugger's, the loader's and the DMA's accesses look up the same map.
#pragma once

#include "chip/model.h"
#include "cpu/arm7tdmi.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

constexpr std::uint32_t FLASH_BASE = 0x00100000, FLASH_SIZE = 256 * 1024;
constexpr std::uint32_t SRAM_BASE = 0x00200000, SRAM_SIZE = 64 * 1024;
constexpr std::uint32_t PERIPHERAL_BASE = 0xFFFA0000;

class MemoryMap {
public:
    // Erased flash, cleared SRAM, the flash at address 0.
    explicit MemoryMap(cpu::Arm7tdmi& core);
    MemoryMap(const MemoryMap&) = delete;
    MemoryMap& operator=(const MemoryMap&) = delete;

    std::uint8_t* flash() { return flash_.get(); }
    std::uint8_t* sram() { return sram_.get(); }
    // Places the image at the start of the flash. False (with `error`) if too large.
    bool load_flash(const std::vector<std::uint8_t>& image, std::string& error);

    // --- remap and wait states (MC_RCR, MC_FMR) ---------------------------------------
    bool sram_at_zero() const { return sram_at_zero_; }
    void toggle_remap();  // at once: the next fetch or access sees the new mapping
    void set_flash_wait(unsigned ws);
    void reset();  // the flash at 0, no wait states

    // --- lookups ----------------------------------------------------------------------
    // The n bytes at `address` in the flash or the SRAM (at their own addresses or at 0),
    // or null when they are not all in one of them. A writer tells the core
    // (code_written()).
    std::uint8_t* memory(std::uint32_t address, std::size_t n, bool& is_flash);
    // True when `address` is in the flash, at its own address or at 0.
    bool in_flash(std::uint32_t address) const
    {
        return address - FLASH_BASE < FLASH_SIZE || (!sram_at_zero_ && address < FLASH_SIZE);
    }
    // Peripheral windows: only in the peripheral area, one page table of 4 KiB pages.
    void add_window(Peripheral& p);
    Peripheral* window(std::uint32_t address) const
    {
        if (address < PERIPHERAL_BASE) return nullptr;
        for (Peripheral* p : pages_[(address - PERIPHERAL_BASE) / WINDOW_PAGE])
            if (address - p->base() < p->size()) return p;
        return nullptr;
    }

private:
    static constexpr std::uint32_t WINDOW_PAGE = 0x1000;
    void map_alias();

    cpu::Arm7tdmi& core_;
    std::unique_ptr<std::uint8_t[]> flash_;
    std::unique_ptr<std::uint8_t[]> sram_;
    bool sram_at_zero_ = false;
    unsigned fws_ = 0;  // flash wait states from MC_FMR
    std::array<std::vector<Peripheral*>, (0x1'0000'0000ull - PERIPHERAL_BASE) / WINDOW_PAGE> pages_;
};

}  // namespace sim
