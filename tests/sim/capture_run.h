// The capture test image (tests/firmware/capture_app) running in the simulator, with
// the converter's input chosen by the test and the image's RAM ring of data frames.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "simulator.h"

namespace capture_test {

constexpr unsigned RING = 128;  // as in capture_app.cpp
constexpr sim::Cycle BUFFER_CYCLES = 1824 * 4;  // one capture buffer at CMR = 2
constexpr sim::Cycle FRAME_CYCLES = 456 * 4;  // one converter frame
constexpr sim::Cycle BOOT_BOUND = 20'000'000;  // oscillator and PLL start-up included

// PA lines the capture path drives.
constexpr unsigned LED_ERROR = 2, LED_CAPTURE = 3, SYNC = 10;
constexpr unsigned M0 = 21, M1 = 22, F0 = 23, F1 = 24, F2 = 25, PA26 = 26;

using Frame = std::array<std::uint8_t, 64>;

inline std::uint32_t word(const Frame& f, unsigned i)
{
    return f[4 * i] | (f[4 * i + 1] << 8) | (f[4 * i + 2] << 16) | (static_cast<std::uint32_t>(f[4 * i + 3]) << 24);
}
inline std::uint32_t value(const Frame& f, unsigned i)
{
    return word(f, i) & 0xFFFFFF;
}
inline unsigned tag(const Frame& f, unsigned i)
{
    return f[4 * i + 3];
}

// A signal file of whole converter frames, eight words each.
inline std::string signal_file(const std::string& name, const std::vector<std::array<std::uint32_t, 8>>& frames)
{
    const auto path = std::filesystem::temp_directory_path() / ("capture_run_" + name + ".txt");
    std::ofstream out(path);
    for (const auto& f : frames) {
        for (auto w : f) out << std::hex << w << ' ';
        out << '\n';
    }
    return "file:" + path.string();
}

class CaptureRun {
public:
    explicit CaptureRun(const std::string& signal, bool trace = false) : sim_(config(signal, trace))
    {
        sim_.load_image(std::string(DRAVELIN_FIRMWARE_DIR) + "/tests/capture_app.bin");
        run_until([&] { return var("test_ready") == 1; }, BOOT_BOUND, "set-up");
    }

    sim::Simulator& sim() { return sim_; }

    std::uint32_t address(const std::string& name)
    {
        const auto a = sim_.symbol(name);
        if (!a) ADD_FAILURE() << "no symbol " << name;
        return a.value_or(0);
    }
    std::uint32_t var(const std::string& name) { return sim_.read32(address(name)); }
    std::uint8_t byte(const std::string& name) { return sim_.read_bytes(address(name), 1)[0]; }
    void set_byte(const std::string& name, std::uint8_t v) { sim_.write_bytes(address(name), {v}); }

    void run_until(const std::function<bool()>& pred, sim::Cycle bound, const char* what)
    {
        const auto r = sim_.run_until(pred, bound);
        ASSERT_EQ(r, sim::StopReason::Condition) << "waiting for " << what << ": " << sim::to_string(r);
    }
    void run_cycles(sim::Cycle n) { sim_.run_cycles(n); }

    // 'D' Spusteni, 'E' Vypnuti, 'P' Vypnuti with ENDRX pending; returns when done.
    void command(char c)
    {
        const std::uint32_t done = var("test_commands_done");
        sim_.write32(address("test_command"), static_cast<std::uint8_t>(c));
        run_until([&] { return var("test_commands_done") != done; }, 10 * BUFFER_CYCLES, "a command");
    }

    std::uint32_t frames() { return var("test_frame_count"); }
    void wait_frames(std::uint32_t n)
    {
        const std::uint32_t have = frames();
        run_until([&] { return frames() >= n; }, (n > have ? n - have : 0) * BUFFER_CYCLES + 4 * BUFFER_CYCLES,
            "data frames");
    }
    // Data frame n (0 = the first handed over since power-on); the ring holds the last 128.
    Frame frame(std::uint32_t n)
    {
        const auto bytes = sim_.read_bytes(address("test_frames") + 64 * (n % RING), 64);
        Frame f{};
        std::copy(bytes.begin(), bytes.end(), f.begin());
        return f;
    }
    std::uint32_t frame_source(std::uint32_t n) { return sim_.read32(address("test_frame_source") + 4 * (n % RING)); }

    bool line(unsigned pa) { return sim_.lines().level(pa); }

private:
    static sim::Config config(const std::string& signal, bool trace)
    {
        sim::Config c;
        c.record_trace = trace;
        c.settings["signal"] = signal;
        return c;
    }
    sim::Simulator sim_;
};

// Tags of data frame k (0-based) counted from a start: first half counter + channel.
inline unsigned expected_tag(unsigned k, unsigned word_index)
{
    const unsigned counter = 10 + 20 * (k % 11) + (word_index >= 8 ? 10 : 0);
    return counter + word_index % 8 + 1;
}

}  // namespace capture_test
