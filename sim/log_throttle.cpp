#include "log_throttle.h"

#include <cctype>
#include <cstdlib>

namespace sim {

namespace {
// The stamp's seconds, or a negative value for a line without one.
double stamp_of(const std::string& l)
{
    if (l.size() < 4 || l[0] != '[') return -1;
    char* end = nullptr;
    const double t = std::strtod(l.c_str() + 1, &end);
    return end && *end == ' ' ? t : -1;
}
}  // namespace

std::string LogThrottle::kind_of(const std::string& l)
{
    std::size_t from = 0;
    if (stamp_of(l) >= 0)
        if (const auto close = l.find("] "); close != std::string::npos) from = close + 2;
    std::string k;
    for (std::size_t i = from; i < l.size();) {
        if (std::isxdigit(static_cast<unsigned char>(l[i]))) {
            // A run of hex digits counts as a number when it holds a decimal digit
            // ("0040" yes, "bad" no).
            std::size_t j = i;
            bool digit = false;
            while (j < l.size() && std::isxdigit(static_cast<unsigned char>(l[j])))
                digit |= std::isdigit(static_cast<unsigned char>(l[j++])) != 0;
            const bool inside_word = (i > from && std::isalpha(static_cast<unsigned char>(l[i - 1]))) ||
                (j < l.size() && std::isalpha(static_cast<unsigned char>(l[j])));
            if (digit && !inside_word)
                k += '#';
            else
                k.append(l, i, j - i);
            i = j;
        } else {
            k += l[i++];
        }
    }
    return k;
}

void LogThrottle::summarise(Kind& k)
{
    if (k.held == 0) return;
    out_("melvorn-sim: " + std::to_string(k.held) + " more line" + (k.held == 1 ? "" : "s") +
        " of this kind not shown, the last: " + k.last);
    held_total_ -= k.held;
    k.held = 0;
}

void LogThrottle::line(const std::string& l)
{
    const double t = stamp_of(l);
    if (t < 0) {
        out_(l);
        return;
    }
    Kind& k = kinds_[kind_of(l)];
    while (!k.recent.empty() && t - k.recent.front() > STORM_WINDOW) k.recent.pop_front();
    const bool storm = k.recent.size() >= static_cast<std::size_t>(STORM_LINES);
    k.recent.push_back(t);
    if (k.recent.size() > static_cast<std::size_t>(STORM_LINES)) k.recent.pop_front();
    if (storm) {
        ++k.held;
        ++held_total_;
        k.last = l;
        if (k.held % SUMMARY_EVERY == 0) summarise(k);
        return;
    }
    // Another kind of line: what the storms held back is told before it.
    flush();
    out_(l);
}

void LogThrottle::flush()
{
    if (held_total_ == 0) return;
    for (auto& [name, k] : kinds_) summarise(k);
}

}  // namespace sim
