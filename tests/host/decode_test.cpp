// Decoding of data frames and test replies, and the exactness of the fast
// line formatter against printf.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "frame_decoder.h"
#include "frames.h"

namespace {

std::string line_of(const ResultLine& line)
{
    char text[RESULT_LINE_CAPACITY];
    return std::string(text, format_result_line(text, line.set_number, line.channel_volts));
}

std::string printf_line(const ResultLine& line)
{
    const double* v = line.channel_volts;
    char text[RESULT_LINE_CAPACITY];
    const int n = std::snprintf(
        text, sizeof text, RESULT_LINE_FORMAT, line.set_number, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
    return std::string(text, static_cast<std::size_t>(n));
}

std::string fixed5(double v)
{
    char text[FIXED5_CAPACITY];
    return std::string(text, format_fixed5(text, v));
}

std::string printf_fixed5(double v)
{
    char text[FIXED5_CAPACITY];
    const int n = std::snprintf(text, sizeof text, "%1.5f", v);
    return std::string(text, static_cast<std::size_t>(n));
}

struct HalfCase {
    const char* name;
    std::vector<unsigned char> words;  // eight sample words
    const char* line;
};

class DecodeHalf : public testing::TestWithParam<HalfCase> { };

TEST_P(DecodeHalf, GivesTheLine)
{
    const HalfCase& c = GetParam();
    ASSERT_EQ(c.words.size(), WORDS_PER_HALF * SAMPLE_WORD_SIZE);
    const ResultLine line = decode_half(c.words.data());
    EXPECT_EQ(line_of(line), c.line);
    EXPECT_EQ(line_of(line), printf_line(line));
}

const HalfCase HALF_CASES[] = {
    {"Extremes",
        support::data_frame({{0x7FFFFF, 11}, {0x800000, 12}, {0x400000, 13}, {0x123456, 14}, {0, 15}, {0xFFFFFF, 16},
            {0x000001, 17}, {0x000009, 18}}),
        "1  4.99995  -4.99995  2.49997  0.71110  0.00000  -0.00000  0.00000  0.00001\n"},
    {"SecondHalfOfFirstFrame",
        support::data_frame({{0x400000, 21}, {0xC00000, 22}, {0x200000, 23}, {0xE00000, 24}, {0x100000, 25},
            {0xF00000, 26}, {0x080000, 27}, {0xF80000, 28}}),
        "2  2.49997  -2.49997  1.24999  -1.24999  0.62499  -0.62499  0.31250  -0.31250\n"},
    {"MissingChannelIsZero",  // channel 5's slot holds a word tagged 19: set number only
        support::data_frame({{0x400000, 11}, {0x400000, 12}, {0x400000, 13}, {0x400000, 14}, {0x400000, 19},
            {0x400000, 16}, {0x400000, 17}, {0x400000, 18}}),
        "1  2.49997  2.49997  2.49997  2.49997  0.00000  2.49997  2.49997  2.49997\n"},
    {"DoubledChannelKeepsTheLater",
        support::data_frame({{0x400000, 11}, {0x400000, 12}, {0x800000, 13}, {0x400000, 14}, {0x400000, 15},
            {0x400000, 16}, {0x400000, 17}, {0x123456, 13}}),
        "1  2.49997  2.49997  0.71110  2.49997  2.49997  2.49997  2.49997  0.00000\n"},
    {"TagTwentyLastSetsTheNumberOnly",
        support::data_frame({{0x400000, 11}, {0x400000, 12}, {0x400000, 13}, {0x400000, 14}, {0x400000, 15},
            {0x400000, 16}, {0x400000, 17}, {0x7FFFFF, 20}}),
        "2  2.49997  2.49997  2.49997  2.49997  2.49997  2.49997  2.49997  0.00000\n"},
    {"SetNumberFromTheLastWord",
        support::data_frame({{0x400000, 221}, {0x400000, 92}, {0x400000, 13}, {0x400000, 104}, {0x400000, 35},
            {0x400000, 16}, {0x400000, 77}, {0x400000, 58}}),
        "5  2.49997  2.49997  2.49997  2.49997  2.49997  2.49997  2.49997  2.49997\n"},
    {"HighestTagByte",  // 255: set number 25, channel 5
        support::data_frame({{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0x800000, 255}}),
        "25  0.00000  0.00000  0.00000  0.00000  -4.99995  0.00000  0.00000  0.00000\n"},
    {"AllZeroBytes", support::data_frame({{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}),
        "0  0.00000  0.00000  0.00000  0.00000  0.00000  0.00000  0.00000  0.00000\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, DecodeHalf, testing::ValuesIn(HALF_CASES),
    [](const testing::TestParamInfo<HalfCase>& p) { return std::string(p.param.name); });

TEST(DecodeWord, ChannelsZeroAndNineStoreNothingButSetTheNumber)
{
    double volts[CHANNEL_COUNT] = {1, 1, 1, 1, 1, 1, 1, 1};
    std::int32_t number = -1;
    for (int tag : {0, 9, 10, 19, 20, 229}) {
        const unsigned char word[4] = {0xFF, 0xFF, 0x7F, static_cast<unsigned char>(tag)};
        decode_word(word, volts, number);
        EXPECT_EQ(number, tag / 10);
    }
    for (double v : volts) {
        EXPECT_EQ(v, 1.0);
    }
}

TEST(DecodeWord, ReadingsAreTwentyFourBitTwosComplementTimesTheFactor)
{
    struct {
        unsigned char b0, b1, b2;
        std::int32_t reading;
    } const cases[] = {
        {0xFF, 0xFF, 0x7F, 8388607},
        {0x00, 0x00, 0x80, -8388608},
        {0xFF, 0xFF, 0xFF, -1},
        {0x56, 0x34, 0x12, 0x123456},
        {0x00, 0x00, 0x00, 0},
        {0x01, 0x00, 0x80, -8388607},
    };
    for (const auto& c : cases) {
        const unsigned char word[4] = {c.b0, c.b1, c.b2, 14};
        EXPECT_EQ(sample_reading(word), c.reading);
        double volts[CHANNEL_COUNT] = {};
        std::int32_t number = 0;
        decode_word(word, volts, number);
        EXPECT_EQ(volts[3], c.reading * 5.9604e-7);
    }
}

// Values a reading never gives still print as printf prints them.
TEST(FormatFixed5, MatchesPrintfForAnyDouble)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double values[] = {0.0, -0.0, 0.5, -0.5, 0.000005, 0.000015, 0.000025, 1.234565, 2.5e-6, -2.5e-6, 4.9999949,
        4.99995, 9.999995, 99999.999995, 123456.78, 1e12, -1e12, 1.5e12, 1e300, -1e300, inf, -inf, 4.9e-324, -4.9e-324,
        0.0000049999, 0.00000500001, 0.015625, 0.046875, std::numeric_limits<double>::max(),
        std::nextafter(0.000005, 0.0), std::nan(""), -std::nan("")};
    for (double v : values) {
        EXPECT_EQ(fixed5(v), printf_fixed5(v)) << v;
    }
}

// Every 61st reading and the neighbourhoods of zero and the extremes; the
// benchmark checks all 2^24 once.
TEST(FormatFixed5, MatchesPrintfOverTheReadings)
{
    auto check = [](std::int32_t reading) {
        const double v = reading_volts(reading);
        const std::string fast = fixed5(v);
        if (fast != printf_fixed5(v)) {
            ADD_FAILURE() << "reading " << reading << ": " << fast << " vs " << printf_fixed5(v);
            return false;
        }
        return true;
    };
    for (std::int32_t r = -8388608; r <= 8388607; r += 61) {
        if (!check(r)) return;
    }
    for (std::int32_t r = -20000; r <= 20000; ++r) {
        if (!check(r)) return;
    }
    for (std::int32_t r = 0; r < 2000; ++r) {
        if (!check(8388607 - r) || !check(-8388608 + r)) return;
    }
}

struct DisplayCase {
    const char* name;
    std::string block;  // the bytes received, before the copy's NUL
    std::string line;
};

class TestDisplay : public testing::TestWithParam<DisplayCase> { };

TEST_P(TestDisplay, ShowsTheLine)
{
    const DisplayCase& c = GetParam();
    char copy[BLOCK_COPY_SIZE];
    std::memcpy(copy, c.block.data(), c.block.size());
    copy[c.block.size()] = '\0';
    EXPECT_EQ(test_display_line(copy), c.line);
}

std::string test_reply()
{
    std::string s;
    for (char c = 'A'; c <= 'Z'; ++c) {
        s += c;
        s += static_cast<char>(c + 32);
    }
    return s;
}

const DisplayCase DISPLAY_CASES[] = {
    {"TestReply", test_reply(), test_reply()},
    {"StopsAtNul", std::string("AaBb\0CcDd", 9), "AaBb"},
    {"LeadingNulIsEmpty", std::string("\0Aa", 3), ""},
    {"SixtyFourBytesShowFiftyThree", std::string(64, 'x'), std::string(53, 'x')},
    {"CodePage1250", "\x8A\xE8\xF8\xE1 \x80\xFF",
        "Š"
        "č"
        "ř"
        "á"
        " "
        "€"
        "˙"},
};

INSTANTIATE_TEST_SUITE_P(Cases, TestDisplay, testing::ValuesIn(DISPLAY_CASES),
    [](const testing::TestParamInfo<DisplayCase>& p) { return std::string(p.param.name); });

}  // namespace
