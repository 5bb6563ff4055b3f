// The board around the chip: its status LEDs (which line is what: pins.h). The
// converter is a part of its own (converter.h); the USB connector's lines belong to
// the host on the cable (usb/usb_board.h), which drives bus power. What is connected
// to what is in board/assembly.h.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "board/pins.h"
#include "chip/chip.h"
#include "chip/model.h"

namespace sim {

class Board final : public BoardPart {
public:
    Board(Lines& lines, Log& log);

    struct LedChange {
        Picos when;
        unsigned led;
        bool lit;
    };
    // The LED changes, in order: the most recent ones (at least LED_CHANGES_KEPT), so
    // that a long run does not grow without bound. The log has them too, but a change
    // within 1 ms of the same LED's previous one is only counted there.
    static constexpr std::size_t LED_CHANGES_KEPT = 100'000;
    const std::vector<LedChange>& led_changes() const { return led_changes_; }
    std::uint64_t led_change_count() const { return led_change_count_; }

    // Needed for the time stamps of led_changes(); the log stamps its own lines.
    void set_clock(const Scheduler* sched) { sched_ = sched; }

private:
    static constexpr Picos QUICK_CHANGE = 1'000'000'000;  // 1 ms
    static constexpr Picos FLICKER_REPORT = 1'000'000'000'000;  // 1 s
    struct LedLog {
        bool changed = false;
        Picos last_change = 0;
        Picos last_logged = 0;
        std::uint64_t quick_changes = 0;
    };
    void led_changed(unsigned led, bool lit);

    Lines& lines_;
    Log& log_;
    const Scheduler* sched_ = nullptr;
    std::array<bool, board::LED_LINES> lit_{};
    std::vector<LedChange> led_changes_;
    std::uint64_t led_change_count_ = 0;
    std::array<LedLog, board::LED_LINES> led_log_{};
    Subscription watching_;  // last: it goes first
};

// The status LEDs the board attached to the chip (board/assembly.h), or nullptr.
inline Board* board_of(Chip& chip)
{
    return chip.find_part<Board>();
}

}  // namespace sim
