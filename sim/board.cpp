// Board wiring.
#include "board.h"

#include <stdexcept>
#include <string>

#include "converter.h"
#include "pio.h"
#include "ssc.h"

namespace sim {

Board::Board(Lines& lines, Log& log, bool vbus) : lines_(lines), log_(log), vbus_(vbus)
{
    for (unsigned i = 0; i < kLeds; ++i) {
        lit_[i] = !lines_.level(i);
    }
    lines_.drive_external(kVbus, vbus_ ? 1 : 0);
    lines_.watch([this](unsigned line, bool level) {
        if (line < kLeds) {
            const bool lit = !level;
            if (lit != lit_[line]) {
                lit_[line] = lit;
                led_changes_.push_back({sched_ ? sched_->now() : 0, line, lit});
                log_.info("LED " + std::to_string(line) + (lit ? " on" : " off"));
            }
        } else if (line == kPullup) {
            for (auto& fn : pullup_watchers_) {
                fn(!level);
            }
        }
    });
}

void Board::set_vbus(bool on)
{
    vbus_ = on;
    lines_.drive_external(kVbus, on ? 1 : 0);
}

void install_board(Chip& chip)
{
    Services& s = chip.services();
    const auto& settings = chip.config().settings;
    Signal signal;
    if (auto it = settings.find("signal"); it != settings.end()) {
        std::string error;
        auto parsed = parse_signal(it->second, error);
        if (!parsed) {
            throw std::invalid_argument(error);
        }
        signal = std::move(*parsed);
    }
    bool vbus = true;
    if (auto it = settings.find("vbus"); it != settings.end()) {
        vbus = it->second != "off";
    }

    // The PIO first: the other parts watch and drive the lines through it.
    auto pio = std::make_unique<Pio>(s.irq, s.clocks, s.log);
    chip.set_lines(pio.get());
    chip.add(std::move(pio));
    auto board = std::make_unique<Board>(s.lines, s.log, vbus);
    board->set_clock(&s.sched);
    chip.add_part(std::move(board));
    auto converter = std::make_unique<Converter>(s.sched, s.lines, s.log, std::move(signal));
    chip.add(std::make_unique<Ssc>(s, *converter));
    chip.add_part(std::move(converter));
}

}  // namespace sim
