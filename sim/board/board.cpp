// The status LEDs.
#include "board/board.h"

#include <string>

namespace sim {

Board::Board(Lines& lines, Log& log) : lines_(lines), log_(log)
{
    for (unsigned i = 0; i < board::LED_LINES; ++i) {
        lit_[i] = !lines_.level(i);
    }
    watching_ = lines_.watch([this](unsigned line, bool level) {
        if (line < board::LED_LINES) {
            const bool lit = !level;
            if (lit != lit_[line]) {
                lit_[line] = lit;
                led_changed(line, lit);
            }
        }
    });
}

void Board::led_changed(unsigned led, bool lit)
{
    const Picos now = sched_ ? sched_->now() : 0;
    if (led_changes_.size() >= 2 * LED_CHANGES_KEPT) {
        led_changes_.erase(led_changes_.begin(), led_changes_.begin() + static_cast<std::ptrdiff_t>(LED_CHANGES_KEPT));
    }
    led_changes_.push_back({now, led, lit});
    ++led_change_count_;

    // The activity light follows every USB interrupt, thousands of times a second
    // while data flows. A change that follows the LED's previous one within 1 ms is
    // counted rather than logged, and the count is logged once a second while the
    // light flickers, so the log says what happened without flooding.
    LedLog& l = led_log_[led];
    const bool quick = l.changed && now - l.last_change < QUICK_CHANGE;
    l.changed = true;
    l.last_change = now;
    const auto name = [&] { return "LED " + std::to_string(led) + (lit ? " on" : " off"); };
    if (!quick) {
        if (l.quick_changes > 0) {
            log_.info(name() + " (after " + std::to_string(l.quick_changes) + " quick changes not logged)");
        } else {
            log_.info(name());
        }
        l.quick_changes = 0;
        l.last_logged = now;
        return;
    }
    ++l.quick_changes;
    if (now - l.last_logged >= FLICKER_REPORT) {
        log_.info(name() + " (flickering: " + std::to_string(l.quick_changes) + " quick changes not logged)");
        l.quick_changes = 0;
        l.last_logged = now;
    }
}

}  // namespace sim
