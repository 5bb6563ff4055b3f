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
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "frames.h"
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

// The window tests' data frame: halves with the frame counters `counter` and
// counter + 10 (10 and 20 for the first frame after a start, 30 and 40 for the
// next), the readings of the first half and, reversed, of the second.
inline const support::Readings SAMPLE_READINGS = {
    0x400000, 0x7FFFFF, 0x800000, 0x123456, 0x000000, 0xFFFFFF, 0x000001, 0x200000};
inline const support::Readings SAMPLE_READINGS_REVERSED = {
    0x200000, 0x000001, 0xFFFFFF, 0x000000, 0x123456, 0x800000, 0x7FFFFF, 0x400000};

inline std::vector<std::uint8_t> sample_frame(int counter)
{
    return support::data_frame(counter, SAMPLE_READINGS, SAMPLE_READINGS_REVERSED);
}

// The two result lines of sample_frame(10 * n), with the set numbers n and
// n + 1, as the file holds them.
inline std::string sample_lines(int n)
{
    return support::file_text(
        {support::result_line(n, SAMPLE_READINGS), support::result_line(n + 1, SAMPLE_READINGS_REVERSED)});
}

}  // namespace window_support
