/*
 * Turns the bytes of a results file into a header and line values, turns values back into text,
 * and judges the step between two set numbers. parse_header has to succeed first, because its
 * data_offset tells where the lines start that parse_result_line then takes one at a time.
 * name_index and digits read a fixed number of bytes unchecked, so the length tests in front of
 * their calls must stay.
 */
#include "results_format.h"

#include <cstdio>
#include <cstring>

namespace view {

namespace {

constexpr const char* WEEKDAYS[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::size_t LONGEST_TIME_LINE = 40;  // a quote, 24 characters, a longer year, CR LF

int name_index(const char* p, const char* const* names, int count)
{
    for (int i = 0; i < count; ++i) {
        if (std::memcmp(p, names[i], 3) == 0) return i;
    }
    return -1;
}

// `n` decimal digits at p, or -1.
int digits(const char* p, int n)
{
    int v = 0;
    for (int i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return -1;
        v = v * 10 + (p[i] - '0');
    }
    return v;
}

// The time text "Www Mmm dd hh:mm:ss yyyy" between b and e.
bool parse_time(const char* b, const char* e, std::tm& t)
{
    if (e - b < 24) return false;
    t = {};
    t.tm_wday = name_index(b, WEEKDAYS, 7);
    t.tm_mon = name_index(b + 4, MONTHS, 12);
    t.tm_mday = digits(b + 8, 2);
    t.tm_hour = digits(b + 11, 2);
    t.tm_min = digits(b + 14, 2);
    t.tm_sec = digits(b + 17, 2);
    // Failed lookups and digits arrive here as -1, which the lower bounds refuse; second 60 is let
    // through as a leap second.
    if (t.tm_wday < 0 || t.tm_mon < 0 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour < 0 || t.tm_hour > 23 ||
        t.tm_min < 0 || t.tm_min > 59 || t.tm_sec < 0 || t.tm_sec > 60)
        return false;
    if (b[3] != ' ' || b[7] != ' ' || b[10] != ' ' || b[13] != ':' || b[16] != ':' || b[19] != ' ') return false;
    const char* y = b + 20;
    if (e - y < 4 || e - y > 9) return false;
    const int year = digits(y, static_cast<int>(e - y));
    if (year < 0) return false;
    t.tm_year = year - 1900;
    t.tm_isdst = -1;
    return true;
}

const char* line_end(const char* b, const char* e)
{
    const void* lf = std::memchr(b, '\n', static_cast<std::size_t>(e - b));
    return lf == nullptr ? nullptr : static_cast<const char*>(lf);
}

const char* strip_cr(const char* b, const char* e)
{
    return e > b && e[-1] == '\r' ? e - 1 : e;
}

}  // namespace

HeaderState parse_header(const char* text, std::size_t n, Header& header)
{
    const char* end = text + n;
    if (n == 0) return HeaderState::incomplete;
    if (text[0] != '"') return HeaderState::not_results;
    const char* lf1 = line_end(text, end);
    // Even with a nine-digit year the line takes 32 bytes, so 40 without a line end cannot become
    // a header; fewer may still be growing.
    if (lf1 == nullptr) return n < LONGEST_TIME_LINE ? HeaderState::incomplete : HeaderState::not_results;
    if (!parse_time(text + 1, strip_cr(text, lf1), header.start)) return HeaderState::not_results;
    static constexpr char SECOND[] = "\" LC";
    const char* l2 = lf1 + 1;
    const char* lf2 = line_end(l2, end);
    if (lf2 == nullptr) {
        // The bytes so far are compared with as much of the second line as they cover, so three
        // matching ones wait for more; five leave room for a CR, a sixth is refused.
        const auto have = static_cast<std::size_t>(end - l2);
        const std::size_t cmp = have < 4 ? have : 4;
        if (std::memcmp(l2, SECOND, cmp) != 0 || have > 5) return HeaderState::not_results;
        return HeaderState::incomplete;
    }
    const char* e2 = strip_cr(l2, lf2);
    if (e2 - l2 != 4 || std::memcmp(l2, SECOND, 4) != 0) return HeaderState::not_results;
    header.data_offset = static_cast<std::size_t>(lf2 + 1 - text);
    return HeaderState::complete;
}

// Only ok makes out usable: a line that breaks off at a later channel has already overwritten the
// earlier units, while set_number is written last.
LineState parse_result_line(const char* p, const char* end, ResultLine& out)
{
    end = strip_cr(p, end);
    // The set number: 1 to 3 digits (trasken's tag / 10 is at most 25).
    int set = 0, nd = 0;
    while (p < end && *p >= '0' && *p <= '9' && nd < 4) {
        set = set * 10 + (*p++ - '0');
        ++nd;
    }
    if (nd == 0 || nd > 3) return LineState::damaged;
    for (int c = 0; c < CHANNELS; ++c) {
        // Two blanks before each value, as written.
        if (end - p < 2 || p[0] != ' ' || p[1] != ' ') return LineState::damaged;
        p += 2;
        bool negative = false;
        if (p < end && *p == '-') {
            negative = true;
            ++p;
        }
        std::int32_t whole = 0;
        int wd = 0;
        // Three digits at most keep whole * 100000 + frac inside 32 bits; a fourth is then met
        // where the point should be and the line is damaged.
        while (p < end && *p >= '0' && *p <= '9' && wd < 3) {
            whole = whole * 10 + (*p++ - '0');
            ++wd;
        }
        if (wd == 0 || end - p < 6 || *p != '.') return LineState::damaged;
        const int frac = digits(p + 1, 5);
        if (frac < 0) return LineState::damaged;
        p += 6;
        // "-1.23456" gives 1 * 100000 + 23456 = 123456, negated after the range check, so 5.00000
        // passes and 5.00001 does not, with either sign.
        const std::int32_t units = whole * 100000 + frac;
        if (units > MAX_UNITS) return LineState::damaged;
        out.units[static_cast<std::size_t>(c)] = negative ? -units : units;
    }
    if (p != end) return LineState::damaged;
    out.set_number = set;
    return LineState::ok;
}

std::string format_units(std::int32_t units)
{
    char text[16];
    // The sign is written apart because the whole part alone would lose it: -5000 / 100000 is 0,
    // yet the text must be "-0.05000".
    const std::int32_t a = units < 0 ? -units : units;
    std::snprintf(text, sizeof text, "%s%d.%05d", units < 0 ? "-" : "", a / 100000, a % 100000);
    return text;
}

std::string format_start(const std::tm& t)
{
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
        t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

Step set_number_step(int previous, int next)
{
    constexpr int CYCLE = 22;
    if (previous < 1 || previous > CYCLE || next < 1 || next > CYCLE) return {StepKind::unknown, 0};
    const int expected = previous % CYCLE + 1;
    if (next == expected) return {StepKind::in_order, 0};
    // The step from 22 to 1 has already returned as in order; any other arrival at 1 counts as a
    // restart, even where lost lines could explain it.
    if (next == 1) return {StepKind::restart, 0};
    const int lines_missing = (next - expected + CYCLE) % CYCLE;
    return {StepKind::lost, (lines_missing + 1) / 2};
}

}  // namespace view
