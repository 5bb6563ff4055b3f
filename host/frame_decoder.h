// Decoding of received blocks: data frames into result lines, test replies into
// log text. Pure functions: no port, no file, no window, so that every byte of
// the results file can be checked without threads.
//
// A data frame is 64 bytes of sixteen little-endian 32-bit sample words. Bytes
// 0..2 of a word are a 24-bit two's-complement reading, byte 3 the tag byte:
// tag div 10 is the set number, tag mod 10 the channel (1..8; 0 and 9 carry
// no value). Words 0..7 form the first half, words 8..15 the second; each half
// becomes one result line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Volts per converter count; close to 5 / 2^23, so that the extremes give
// 4.99995 and -4.99995.
inline constexpr double VOLTS_PER_COUNT = 5.9604e-7;

inline constexpr std::size_t SAMPLE_WORD_SIZE = 4;
inline constexpr std::size_t WORDS_PER_HALF = 8;
inline constexpr std::size_t FRAME_SIZE = 64;
inline constexpr int CHANNEL_COUNT = 8;

// The handler's copy of a block: at most 511 bytes of it and a NUL behind them.
inline constexpr std::size_t BLOCK_COPY_SIZE = 512;
inline constexpr std::size_t BLOCK_COPY_MAX = BLOCK_COPY_SIZE - 1;

// A test reply is 52 bytes; the log shows at most one byte more than that.
inline constexpr std::size_t TEST_DISPLAY_MAX = 53;

// The printf format whose output a result line reproduces byte for byte.
inline constexpr char RESULT_LINE_FORMAT[] = "%d  %1.5f  %1.5f  %1.5f  %1.5f  %1.5f  %1.5f  %1.5f  %1.5f\n";

// Room for "%1.5f" of any double (sign, 309 digits, point, five decimals), NUL included.
inline constexpr std::size_t FIXED5_CAPACITY = 320;
// Room for any result line, NUL included.
inline constexpr std::size_t RESULT_LINE_CAPACITY = 12 + CHANNEL_COUNT * (2 + FIXED5_CAPACITY);

// 24-bit two's-complement reading of a sample word: -8388608..8388607.
constexpr std::int32_t sample_reading(const unsigned char* word)
{
    const std::int32_t raw = word[0] + 256 * word[1] + 65536 * word[2];
    return raw <= 8388607 ? raw : raw - 16777216;
}

// Volts of one reading, in double precision.
constexpr double reading_volts(std::int32_t reading)
{
    return reading * VOLTS_PER_COUNT;
}

// One sample word into the decoding state: every word sets the set number;
// channels 1..8 store their value in volts[channel - 1], 0 and 9 store nothing.
void decode_word(const unsigned char* word, double (&volts)[CHANNEL_COUNT], std::int32_t& set_number);

// A half-frame's eight words into one result line, starting from zeros.
struct ResultLine {
    std::int32_t set_number = 0;
    double channel_volts[CHANNEL_COUNT] = {};
};
ResultLine decode_half(const unsigned char* words);

// "%1.5f" of v into out (at least FIXED5_CAPACITY bytes); returns the length. Exact for every
// double (correctly rounded, ties to even, "-0.00000" for small negatives),
// fast for the magnitudes that readings give. No NUL is promised behind the text.
std::size_t format_fixed5(char* out, double v);

// RESULT_LINE_FORMAT of the set number and the eight values into out
// (at least RESULT_LINE_CAPACITY bytes); returns the length. No NUL is
// promised behind the text.
std::size_t format_result_line(char* out, std::int32_t set_number, const double (&volts)[CHANNEL_COUNT]);

// The log line of a test-mode block copy: its bytes up to the first NUL, at
// most TEST_DISPLAY_MAX of them, read as Windows code page 1250 (the text
// the device's bytes have always been shown as) and returned as UTF-8.
std::string test_display_line(const char* block_copy);
