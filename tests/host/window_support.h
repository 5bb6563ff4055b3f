// Helpers shared by the window tests: the test kit's scratch directory,
// pseudo-terminals behind COM names, and data frames.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace window_support {

using support::ScratchDir;

// A pseudo-terminal: the master side plays the board, the slave is the port.
class Pty {
public:
    Pty()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            throw std::runtime_error("no pseudo-terminal");
        slave_name_ = ptsname(master_);
    }
    ~Pty() { ::close(master_); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    const std::string& slave_name() const { return slave_name_; }

    void write(const std::vector<std::uint8_t>& bytes) const
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) throw std::runtime_error("write to the pty failed");
            done += static_cast<std::size_t>(n);
        }
    }

    // The bytes the port has sent, waiting until there are `count` of them or
    // the time-out runs out.
    std::string read(std::size_t count, std::chrono::milliseconds timeout) const
    {
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (got.size() < count) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[256];
            ssize_t n = ::read(master_, buf, std::min(sizeof buf, count - got.size()));
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }

private:
    int master_ = -1;
    std::string slave_name_;
};

// One sample word: a 24-bit reading and its tag byte.
struct Word {
    std::uint32_t reading;
    std::uint8_t tag;
};

inline std::vector<std::uint8_t> frame(std::initializer_list<Word> words)
{
    std::vector<std::uint8_t> out;
    for (const Word& w : words) {
        out.push_back(static_cast<std::uint8_t>(w.reading & 0xFF));
        out.push_back(static_cast<std::uint8_t>((w.reading >> 8) & 0xFF));
        out.push_back(static_cast<std::uint8_t>((w.reading >> 16) & 0xFF));
        out.push_back(w.tag);
    }
    return out;
}

// A frame whose halves carry the frame counters `counter` and counter + 10
// (10 and 20 for the first frame after a start, 30 and 40 for the next), with the readings of the first half and, reversed, of the second.
inline std::vector<std::uint8_t> sample_frame(int counter)
{
    static const std::uint32_t readings[8] = {
        0x400000, 0x7FFFFF, 0x800000, 0x123456, 0x000000, 0xFFFFFF, 0x000001, 0x200000};
    std::vector<std::uint8_t> out;
    for (int half = 0; half < 2; ++half) {
        for (int ch = 1; ch <= 8; ++ch) {
            std::uint32_t r = half == 0 ? readings[ch - 1] : readings[8 - ch];
            auto tag = static_cast<std::uint8_t>(counter + 10 * half + ch);
            auto w = frame({{r, tag}});
            out.insert(out.end(), w.begin(), w.end());
        }
    }
    return out;
}

// The two result lines of sample_frame(10 * n), with the set numbers n and
// n + 1, as the file holds them.
inline std::string sample_lines(int n)
{
    return std::to_string(n) + "  2.49997  4.99995  -4.99995  0.71110  0.00000  -0.00000  0.00000  1.24999\r\n" +
        std::to_string(n + 1) + "  1.24999  0.00000  -0.00000  0.00000  0.71110  -4.99995  4.99995  2.49997\r\n";
}

}  // namespace window_support
