// The board around the chip: four LEDs on PA0..PA3 (lit while their line is low), the
// USB D+ pull-up switched by PA16 (low = on), bus power sensed on PA17, and the
// converter's SYNC, format and mode lines (see converter.h).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "chip/chip.h"
#include "chip/model.h"

namespace sim {

class Board final : public BoardPart {
public:
    static constexpr unsigned LEDS = 4, PULLUP = 16, VBUS = 17;

    Board(Lines& lines, Log& log, bool vbus = true);

    void set_vbus(bool on);
    bool vbus() const { return vbus_; }
    // The D+ pull-up is on (the host sees the device attached).
    bool pullup_on() const { return !lines_.level(PULLUP); }
    void on_pullup(std::function<void(bool on)> fn) { pullup_watchers_.push_back(std::move(fn)); }
    bool led_lit(unsigned led) const { return led < LEDS && !lines_.level(led); }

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
    bool vbus_;
    std::array<bool, LEDS> lit_{};
    std::vector<LedChange> led_changes_;
    std::uint64_t led_change_count_ = 0;
    std::array<LedLog, LEDS> led_log_{};
    std::vector<std::function<void(bool)>> pullup_watchers_;
};

// Adds the PIO controller (taking over the board's lines), the board wiring, the
// converter and the SSC to the chip, with the options of the run (settings "signal",
// "vbus"). Throws std::invalid_argument with a one-line message for a bad --signal.
void install_board(Chip& chip);
// The board installed on the chip, or nullptr.
inline Board* board_of(Chip& chip)
{
    return chip.find_part<Board>();
}

}  // namespace sim
