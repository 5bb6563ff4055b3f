// The run's log as the command line prints it: a program caught in a fault loop
// logs the same abort thousands of times a simulated second, which buries
// everything else. Lines of one kind (numbers aside) that come faster than
// STORM_LINES in STORM_WINDOW of simulated time are counted instead of printed,
// and each kind's count is printed as one summary line when the storm gives way to
// another line, every SUMMARY_EVERY lines while it lasts, and at the end.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>

namespace sim {

class LogThrottle {
public:
    static constexpr int STORM_LINES = 3;
    static constexpr double STORM_WINDOW = 0.1;  // simulated seconds
    static constexpr std::uint64_t SUMMARY_EVERY = 100000;

    explicit LogThrottle(std::function<void(const std::string&)> out) : out_(std::move(out)) { }
    // One line as the chip stamps it: "[12.000061 s] text" (no line feed).
    void line(const std::string& l);
    // Prints the summaries of lines held back so far.
    void flush();

    // The line with its stamp cut off and every number replaced by '#'.
    static std::string kind_of(const std::string& l);

private:
    struct Kind {
        std::deque<double> recent;  // stamps of its latest lines, STORM_LINES at most
        std::uint64_t held = 0;  // lines not printed since the last summary
        std::string last;  // the latest of them
    };
    void summarise(Kind& k);

    std::function<void(const std::string&)> out_;
    std::map<std::string, Kind> kinds_;
    std::uint64_t held_total_ = 0;
};

}  // namespace sim
