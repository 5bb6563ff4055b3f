// Data frames as the board sends them and the result lines trasken must write
// for them, built from the link's and the results file's formats alone: nothing
// here uses the program's decoder, so that a fault in it cannot hide behind
// the same fault in the expectation.
//
// A reading is given by its low 24 bits (a two's-complement pattern): 0xFFFFFF
// and -1 are the same reading.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace support {

inline constexpr int CHANNELS = 8;

// Channel 1 first.
using Readings = std::array<std::int32_t, CHANNELS>;

// One sample word: a reading and its tag byte (frame counter + channel).
struct SampleWord {
    std::int32_t reading;
    int tag;
};

// The words' bytes: the reading's three low bytes, lowest first, then the tag.
std::vector<std::uint8_t> data_frame(const std::vector<SampleWord>& words);
std::vector<std::uint8_t> data_frame(std::initializer_list<SampleWord> words);

// The sixteen words of a data frame as the device tags them: the first half
// counter + channel, the second counter + 10 + channel (counter 10 for the
// first frame after a start, 30 for the next, ..., 210 for the eleventh).
std::vector<SampleWord> device_words(int counter, const Readings& first, const Readings& second);
std::vector<std::uint8_t> data_frame(int counter, const Readings& first, const Readings& second);

// The signed value of a reading's low 24 bits: -8388608..8388607.
std::int32_t reading_value(std::int32_t reading);

// The result line of a half, without its line end: the set number, then each
// channel's volts (reading x 5.9604e-7) with five decimals, two blanks apart.
std::string result_line(int set_number, const Readings& readings);

// Lines as the results file holds them: each followed by CR LF.
std::string file_text(std::initializer_list<std::string> lines);

// The tag byte and the 24-bit pattern of word `word` of a received block.
int tag_of(const std::vector<std::uint8_t>& block, int word);
std::uint32_t pattern_of(const std::vector<std::uint8_t>& block, int word);

// A converter input as melvorn-sim's --signal file: eight 24-bit hexadecimal
// words a converter frame, channel 1 first, one frame a line.
std::string signal_text(const std::vector<Readings>& frames);

}  // namespace support
