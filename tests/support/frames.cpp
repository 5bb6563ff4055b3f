#include "frames.h"

#include <cstdio>

namespace support {

std::vector<std::uint8_t> data_frame(const std::vector<SampleWord>& words)
{
    std::vector<std::uint8_t> out;
    out.reserve(4 * words.size());
    for (const SampleWord& w : words) {
        const auto pattern = static_cast<std::uint32_t>(w.reading);
        out.push_back(static_cast<std::uint8_t>(pattern & 0xFF));
        out.push_back(static_cast<std::uint8_t>((pattern >> 8) & 0xFF));
        out.push_back(static_cast<std::uint8_t>((pattern >> 16) & 0xFF));
        out.push_back(static_cast<std::uint8_t>(w.tag));
    }
    return out;
}

std::vector<std::uint8_t> data_frame(std::initializer_list<SampleWord> words)
{
    return data_frame(std::vector<SampleWord>(words));
}

std::vector<SampleWord> device_words(int counter, const Readings& first, const Readings& second)
{
    std::vector<SampleWord> words;
    for (int ch = 1; ch <= CHANNELS; ++ch) words.push_back({first[static_cast<std::size_t>(ch - 1)], counter + ch});
    for (int ch = 1; ch <= CHANNELS; ++ch)
        words.push_back({second[static_cast<std::size_t>(ch - 1)], counter + 10 + ch});
    return words;
}

std::vector<std::uint8_t> data_frame(int counter, const Readings& first, const Readings& second)
{
    return data_frame(device_words(counter, first, second));
}

std::int32_t reading_value(std::int32_t reading)
{
    const std::int32_t low = reading & 0xFFFFFF;
    return low & 0x800000 ? low - 0x1000000 : low;
}

std::string result_line(int set_number, const Readings& readings)
{
    std::string line = std::to_string(set_number);
    for (std::int32_t r : readings) {
        char text[32];
        std::snprintf(text, sizeof text, "  %1.5f", reading_value(r) * 5.9604e-7);
        line += text;
    }
    return line;
}

std::string file_text(std::initializer_list<std::string> lines)
{
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

int tag_of(const std::vector<std::uint8_t>& block, int word)
{
    return block.at(static_cast<std::size_t>(4 * word + 3));
}

std::uint32_t pattern_of(const std::vector<std::uint8_t>& block, int word)
{
    const auto i = static_cast<std::size_t>(4 * word);
    return block.at(i) | (block.at(i + 1) << 8) | (block.at(i + 2) << 16);
}

std::string signal_text(const std::vector<Readings>& frames)
{
    std::string text;
    char word[16];
    for (const Readings& f : frames) {
        for (std::size_t c = 0; c < f.size(); ++c) {
            std::snprintf(
                word, sizeof word, "%06X%s", static_cast<unsigned>(f[c] & 0xFFFFFF), c + 1 < f.size() ? " " : "\n");
            text += word;
        }
    }
    return text;
}

}  // namespace support
