/*
 * Turns a rate given as text into an exact reduced fraction and finds the shortest BDF record for
 * it. Integers are used throughout, so that no rounding error builds up over a long recording.
 */
#include "rate.h"

#include <numeric>

namespace view {

std::optional<Rate> parse_rate(const std::string& text)
{
    Rate r;
    const auto slash = text.find('/');
    auto whole = [](const std::string& s, std::int64_t& v) {
        // At most 12 digits, so neither the value nor its scaling by up to 1,000,000 below can
        // overflow 64 bits.
        if (s.empty() || s.size() > 12) return false;
        v = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        return true;
    };
    if (slash != std::string::npos) {
        if (!whole(text.substr(0, slash), r.num) || !whole(text.substr(slash + 1), r.den) || r.den == 0)
            return std::nullopt;
    } else {
        const auto dot = text.find('.');
        const std::string ip = text.substr(0, dot);
        const std::string fp = dot == std::string::npos ? "" : text.substr(dot + 1);
        if (fp.size() > 6 || (dot != std::string::npos && fp.empty())) return std::nullopt;
        std::int64_t i = 0, f = 0;
        if (!whole(ip, i) || (!fp.empty() && !whole(fp, f))) return std::nullopt;
        // The decimals become a power of ten below the line: "13172.9" gives 131729 / 10.
        r.den = 1;
        for (std::size_t k = 0; k < fp.size(); ++k) r.den *= 10;
        r.num = i * r.den + f;
    }
    const std::int64_t g = std::gcd(r.num, r.den);
    if (g == 0) return std::nullopt;
    r.num /= g;
    r.den /= g;
    if (r.hz() < 1.0 || r.hz() > 1e7) return std::nullopt;
    return r;
}

std::optional<RecordLayout> record_layout(const Rate& rate)
{
    // num * ms / (den * 1000) lines must be whole.
    const std::int64_t per = rate.den * 1000;
    // Dividing by the common divisor gives the shortest duration: for 250,000 / 19, per is 19,000
    // and the divisor 1,000, so 19 ms hold 250 lines.
    const std::int64_t ms = per / std::gcd(rate.num, per);
    if (ms > 60000) return std::nullopt;
    const std::int64_t samples = rate.num * ms / per;
    if (samples < 1 || samples > 1000000) return std::nullopt;
    return RecordLayout{static_cast<int>(ms), static_cast<int>(samples)};
}

}  // namespace view
