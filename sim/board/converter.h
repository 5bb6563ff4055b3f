// The external eight-channel 24-bit converter on the SSC's RK/RF/RD lines, with its SYNC,
// format-select (F0..F2) and mode-select (M0, M1) lines (pins.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board/pins.h"
#include "chip/chip.h"
#include "chip/model.h"
#include "chip/ssc.h"

namespace sim {

// What the converter measures, as --signal gives it.
struct Signal {
    enum class Kind { Sine, Ramp, Const, File };
    Kind kind = Kind::Sine;
    std::array<std::uint32_t, 8> values{};  // Const
    std::vector<std::uint32_t> words;  // File: eight per frame, channel 1 first
    std::string path;  // File
};

// Parses a --signal value (reading the file for file:PATH). On error returns nothing and
// sets 'error' to a one-line message.
std::optional<Signal> parse_signal(const std::string& text, std::string& error);

// The reading of channel c (0..7) at converter frame n, t seconds after power-on.
std::uint32_t signal_reading(const Signal& signal, unsigned channel, std::uint64_t frame, double seconds);

class Converter final : public SerialSource, public BoardPart {
public:
    static constexpr unsigned CHANNELS = 8, BITS = 24;

    Converter(Scheduler& sched, Lines& lines, Log& log, Signal signal = {});

    void set_signal(Signal signal);
    void reset() override { frame_since_sync_ = 0; }

    // SerialSource: the eight readings of one frame while SYNC is high and the converter
    // is clocked; RD stays low otherwise.
    Frame frame_pulse(bool clocked) override;

private:
    void on_sync(bool level);

    Scheduler& sched_;
    Lines& lines_;
    Log& log_;
    Signal signal_;
    std::uint64_t frame_since_sync_ = 0;  // frames delivered since SYNC last rose
    Subscription watching_;  // last: it goes first
};

}  // namespace sim
