#include "frame_decoder.h"

#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>

void decode_word(const unsigned char* word, double (&volts)[CHANNEL_COUNT], std::int32_t& set_number)
{
    const unsigned tag = word[3];
    set_number = static_cast<std::int32_t>(tag / 10);
    const unsigned channel = tag % 10;
    const double value = reading_volts(sample_reading(word));
    if (channel >= 1 && channel <= 8) {
        volts[channel - 1] = value;
    }
}

ResultLine decode_half(const unsigned char* words)
{
    ResultLine line;
    for (std::size_t i = 0; i < WORDS_PER_HALF; ++i) {
        decode_word(words + i * SAMPLE_WORD_SIZE, line.channel_volts, line.set_number);
    }
    return line;
}

namespace {

__extension__ typedef unsigned __int128 uint128;

constexpr std::uint64_t DECIMALS_SCALE = 100000;  // five digits after the point

// Below 2^-20 (about 9.5e-7) a value rounds to zero at five decimals; from 2^40
// on the scaled value would not fit 64 bits and printf's own digits are used.
constexpr unsigned EXPONENT_BIAS = 1023;
constexpr unsigned MIN_FAST_EXPONENT = EXPONENT_BIAS - 20;
constexpr unsigned MAX_FAST_EXPONENT = EXPONENT_BIAS + 40;

char* write_five_decimals(char* p, std::uint32_t frac)
{
    p[4] = static_cast<char>('0' + frac % 10);
    frac /= 10;
    p[3] = static_cast<char>('0' + frac % 10);
    frac /= 10;
    p[2] = static_cast<char>('0' + frac % 10);
    frac /= 10;
    p[1] = static_cast<char>('0' + frac % 10);
    frac /= 10;
    p[0] = static_cast<char>('0' + frac);
    return p + 5;
}

}  // namespace

std::size_t format_fixed5(char* out, double v)
{
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    const bool negative = (bits >> 63) != 0;
    const unsigned exponent = static_cast<unsigned>((bits >> 52) & 0x7ff);
    if (exponent >= MAX_FAST_EXPONENT) {
        // Infinities, NaNs and huge values: never produced by a reading.
        const int n = std::snprintf(out, FIXED5_CAPACITY, "%1.5f", v);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }

    // v = m * 2^-shift exactly; round m * 10^5 * 2^-shift to an integer, ties
    // to even, as printf does with the exact binary value.
    std::uint64_t scaled = 0;
    if (exponent >= MIN_FAST_EXPONENT) {
        const std::uint64_t m = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
        const unsigned shift = 1075 - exponent;  // 13 .. 72
        const uint128 product = static_cast<uint128>(m) * DECIMALS_SCALE;
        scaled = static_cast<std::uint64_t>(product >> shift);
        const uint128 rest = product & ((static_cast<uint128>(1) << shift) - 1);
        const uint128 half = static_cast<uint128>(1) << (shift - 1);
        if (rest > half || (rest == half && (scaled & 1) != 0)) {
            ++scaled;
        }
    }

    char* p = out;
    if (negative) {
        *p++ = '-';
    }
    const std::uint64_t whole = scaled / DECIMALS_SCALE;
    const auto frac = static_cast<std::uint32_t>(scaled % DECIMALS_SCALE);
    if (whole < 10) {
        *p++ = static_cast<char>('0' + whole);
    } else {
        p = std::to_chars(p, out + FIXED5_CAPACITY, whole).ptr;
    }
    *p++ = '.';
    p = write_five_decimals(p, frac);
    return static_cast<std::size_t>(p - out);
}

std::size_t format_result_line(char* out, std::int32_t set_number, const double (&volts)[CHANNEL_COUNT])
{
    char* p = std::to_chars(out, out + 12, set_number).ptr;
    for (double v : volts) {
        *p++ = ' ';
        *p++ = ' ';
        p += format_fixed5(p, v);
    }
    *p++ = '\n';
    return static_cast<std::size_t>(p - out);
}

namespace {

// Windows code page 1250, bytes 0x80..0xFF. The five bytes the code page
// leaves undefined map to the control code of the same value, as Windows does.
constexpr char16_t CP1250_HIGH[128] = {
    0x20AC, 0x0081, 0x201A, 0x0083, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x0088, 0x2030, 0x0160, 0x2039, 0x015A, 0x0164, 0x017D, 0x0179,  // 88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x0098, 0x2122, 0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A,  // 98
    0x00A0, 0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6, 0x00A7,  // A0
    0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B,  // A8
    0x00B0, 0x00B1, 0x02DB, 0x0142, 0x00B4, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C,  // B8
    0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7,  // C0
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E,  // C8
    0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7,  // D0
    0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF,  // D8
    0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7,  // E0
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F,  // E8
    0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7,  // F0
    0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,  // F8
};

void append_utf8(std::string& s, char16_t c)
{
    if (c < 0x80) {
        s.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        s.push_back(static_cast<char>(0xC0 | (c >> 6)));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        s.push_back(static_cast<char>(0xE0 | (c >> 12)));
        s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

std::string test_display_line(const char* block_copy)
{
    std::string line;
    line.reserve(TEST_DISPLAY_MAX);
    for (std::size_t i = 0; i < TEST_DISPLAY_MAX && block_copy[i] != '\0'; ++i) {
        const auto byte = static_cast<unsigned char>(block_copy[i]);
        append_utf8(line, byte < 0x80 ? char16_t{byte} : CP1250_HIGH[byte - 0x80]);
    }
    return line;
}
