// The board's wiring.
#include "board/assembly.h"

#include "board/board.h"
#include "board/converter.h"
#include "chip/ssc.h"
#include "usb/usb_board.h"

#include <stdexcept>
#include <string>

namespace sim {

namespace {
Signal signal_setting(const Config& cfg)
{
    const auto it = cfg.settings.find("signal");
    if (it == cfg.settings.end()) return {};
    std::string error;
    auto parsed = parse_signal(it->second, error);
    if (!parsed) throw std::invalid_argument(error);
    return std::move(*parsed);
}
}  // namespace

BoardAssembly::BoardAssembly(Config cfg) : chip_(std::make_unique<Chip>(std::move(cfg)))
{
    Chip& chip = *chip_;
    Services& s = chip.services();
    Signal signal = signal_setting(chip.config());

    // The status LEDs on PA0..PA3.
    auto leds = std::make_unique<Board>(s.lines, s.log);
    leds->set_clock(&s.sched);
    chip.add_part(std::move(leds));

    // The converter: its data on the SSC's RD, its control lines on PIO A.
    auto converter = std::make_unique<Converter>(s.sched, s.lines, s.log, std::move(signal));
    chip.ssc().connect(*converter);
    chip.add_part(std::move(converter));

    // The USB connector: the cable to the host on the UDP and the board's USB lines.
    connect_usb_cable(chip);

    // Everything connected: power on.
    chip.power_on_reset();
}

BoardAssembly::~BoardAssembly() = default;

}  // namespace sim
