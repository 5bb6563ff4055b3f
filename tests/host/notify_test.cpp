// on_serial_event: the log texts, the receive path's order, data and test mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "Wmain.h"
#include "frames.h"
#include "scratch_dir.h"
#include "serial_event.h"

namespace fs = std::filesystem;

namespace {

// Stands in for the port: hands out one block and records the handler's calls.
// At release_read it scribbles over its buffer, as the port's next read would.
class FakePort final : public ReceivedBlockPort {
public:
    explicit FakePort(std::vector<unsigned char> block, int count = -1)
        : buffer_(block.begin(), block.end()), count_(count < 0 ? static_cast<int>(block.size()) : count)
    {
    }

    int received_count() const override
    {
        calls.push_back("count");
        return count_;
    }
    const char* received_data() const override
    {
        calls.push_back("data");
        return buffer_.data();
    }
    void release_read() override
    {
        calls.push_back("release");
        set_number_at_release = set_number;
        lines_at_release = log_sink.drain().size();
        std::memset(buffer_.data(), 0xEE, buffer_.size());
        if (on_release) on_release();
    }

    mutable std::vector<std::string> calls;
    std::int32_t set_number_at_release = 0;
    std::size_t lines_at_release = 0;
    void (*on_release)() = nullptr;

private:
    std::vector<char> buffer_;
    int count_;
};

// A data frame whose sixteen readings climb by 0x10000 from reading_base.
std::vector<unsigned char> frame(int counter, std::int32_t reading_base)
{
    support::Readings first{}, second{};
    for (int i = 0; i < 8; ++i) {
        first[static_cast<std::size_t>(i)] = reading_base + i * 0x10000;
        second[static_cast<std::size_t>(i)] = reading_base + (i + 8) * 0x10000;
    }
    return support::data_frame(counter, first, second);
}

std::vector<unsigned char> test_reply()
{
    std::vector<unsigned char> r;
    for (unsigned char c = 'A'; c <= 'Z'; ++c) {
        r.push_back(c);
        r.push_back(static_cast<unsigned char>(c + 32));
    }
    return r;
}

// Module state as a session leaves it must not leak between tests.
class Notify : public testing::Test {
protected:
    void SetUp() override
    {
        block_mode.store(DATA_BLOCK_SIZE);
        log_sink.drain();
        dir_ = support::unique_temp_dir("dravelin-notify");
    }
    void TearDown() override
    {
        results_close(results_file.exchange(nullptr));
        block_mode.store(DATA_BLOCK_SIZE);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void open_results()
    {
        ResultsFile* file = results_open(path().c_str());
        ASSERT_NE(file, nullptr);
        results_file.store(file);
    }
    // Closes the results file and returns its bytes.
    std::string close_results()
    {
        EXPECT_TRUE(results_close(results_file.exchange(nullptr)));
        std::ifstream in(path(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string path() const { return (dir_ / RESULTS_FILE_NAME).string(); }
    fs::path dir_;
};

// The module state as the program starts, taken before any test runs (a
// global environment is set up before the first test, whatever the order).
struct StartState {
    std::int32_t block_mode = -1;
    ResultsFile* results_file = nullptr;
    std::int32_t set_number = -1;
    std::int32_t selected_port = -1;
    bool volts_zero = false;
    bool port_running = true;
};
StartState at_start;

class TakeStartState : public testing::Environment {
public:
    void SetUp() override
    {
        at_start.block_mode = block_mode.load();
        at_start.results_file = results_file.load();
        at_start.set_number = set_number;
        at_start.selected_port = selected_port;
        at_start.volts_zero =
            std::all_of(std::begin(channel_volts), std::end(channel_volts), [](double v) { return v == 0.0; });
        at_start.port_running = serial_port.is_running();
    }
};
[[maybe_unused]] testing::Environment* const take_start_state = testing::AddGlobalTestEnvironment(new TakeStartState);

TEST(ModuleState, StartsInDataModeWithNothingOpen)
{
    EXPECT_EQ(at_start.block_mode, 64);
    EXPECT_EQ(at_start.results_file, nullptr);
    EXPECT_EQ(at_start.set_number, 0);
    EXPECT_EQ(at_start.selected_port, 0);
    EXPECT_TRUE(at_start.volts_zero);
    EXPECT_FALSE(at_start.port_running);
}

TEST_F(Notify, EachCodeGivesItsLogLineAndOnlyReceivedTouchesThePort)
{
    struct {
        int code;
        std::vector<std::string> lines;
    } const cases[] = {
        {SN_CONNECTED, {"Spojeno !"}},
        {SN_DISCONNECTED, {"Odpojeno !"}},
        {SN_SENT, {"P\xC5\x99\xC3\xADkaz odesl\xC3\xA1n"}},
        {SN_RING, {}},
        {SN_CARRIER_ON, {}},
        {SN_CARRIER_OFF, {}},
        {7, {}},
        {-1, {}},
    };
    for (const auto& c : cases) {
        FakePort port(frame(10, 0));
        handle_serial_event(&port, c.code);
        EXPECT_EQ(log_sink.drain(), c.lines) << "code " << c.code;
        EXPECT_TRUE(port.calls.empty()) << "code " << c.code;
    }
}

TEST_F(Notify, NothingHappensWithoutAPort)
{
    open_results();
    for (int code = SN_CONNECTED; code <= SN_CARRIER_OFF; ++code) {
        handle_serial_event(nullptr, code);
        on_serial_event(nullptr, code);
    }
    EXPECT_TRUE(log_sink.drain().empty());
    EXPECT_EQ(close_results(), "");
}

TEST_F(Notify, ThePortWrapperReachesTheHandler)
{
    on_serial_event(&serial_port, SN_CONNECTED);
    on_serial_event(&serial_port, SN_SENT);
    on_serial_event(&serial_port, SN_RING);
    on_serial_event(&serial_port, SN_DISCONNECTED);
    EXPECT_EQ(
        log_sink.drain(), (std::vector<std::string>{"Spojeno !", "P\xC5\x99\xC3\xADkaz odesl\xC3\xA1n", "Odpojeno !"}));
}

// The read is released after the copy and before anything is decoded; the
// lines come from the copy, not from the port's buffer that the next read reuses.
TEST_F(Notify, ReleasesTheReadBeforeDecodingAndWorksOnTheCopy)
{
    open_results();
    set_number = -7;
    FakePort port(frame(10, 0x400000 - 0x100000));
    handle_serial_event(&port, SN_RECEIVED);
    EXPECT_EQ(port.calls, (std::vector<std::string>{"count", "data", "release"}));
    EXPECT_EQ(port.set_number_at_release, -7);
    EXPECT_EQ(set_number, 2);
    EXPECT_EQ(close_results(),
        "1  1.87498  1.91404  1.95310  1.99217  2.03123  2.07029  2.10935  2.14841\r\n"
        "2  2.18748  2.22654  2.26560  2.30466  2.34372  2.38279  2.42185  2.46091\r\n");
}

// Consecutive frames: values never carry over from one line to the next.
TEST_F(Notify, FramesBecomeLinesInOrderWithValuesClearedBetween)
{
    open_results();
    FakePort first(frame(10, -0x800000));
    handle_serial_event(&first, SN_RECEIVED);
    std::vector<unsigned char> second = frame(30, 0);
    second[8 * 4 + 4 * 4 + 3] = 49;  // channel 5 of the second half lost: tag 49 stores nothing
    FakePort port2(second);
    handle_serial_event(&port2, SN_RECEIVED);
    EXPECT_EQ(close_results(),
        "1  -4.99995  -4.96088  -4.92182  -4.88276  -4.84370  -4.80464  -4.76557  -4.72651\r\n"
        "2  -4.68745  -4.64839  -4.60933  -4.57026  -4.53120  -4.49214  -4.45308  -4.41401\r\n"
        "3  0.00000  0.03906  0.07812  0.11719  0.15625  0.19531  0.23437  0.27343\r\n"
        "4  0.31250  0.35156  0.39062  0.42968  0.00000  0.50781  0.54687  0.58593\r\n");
}

TEST_F(Notify, TestModeShowsTheReplyAsOneLogLine)
{
    open_results();
    block_mode.store(TEST_BLOCK_SIZE);
    FakePort port(test_reply());
    handle_serial_event(&port, SN_RECEIVED);
    EXPECT_EQ(port.calls, (std::vector<std::string>{"count", "data", "release"}));
    EXPECT_EQ(port.lines_at_release, 0u);
    EXPECT_EQ(log_sink.drain(), (std::vector<std::string>{"AaBbCcDdEeFfGgHhIiJjKkLlMmNnOoPpQqRrSsTtUuVvWwXxYyZz"}));
    EXPECT_EQ(close_results(), "");
}

// The mode is the one in force after the read is released.
TEST_F(Notify, ModeIsReadAfterTheRelease)
{
    open_results();
    FakePort port(test_reply());
    port.on_release = [] { block_mode.store(TEST_BLOCK_SIZE); };
    handle_serial_event(&port, SN_RECEIVED);
    EXPECT_EQ(log_sink.drain().size(), 1u);
    EXPECT_EQ(close_results(), "");
}

TEST_F(Notify, BlockLongerThanTheCopyIsCut)
{
    open_results();
    std::vector<unsigned char> big = frame(50, 0x123456);
    big.resize(600, 0x41);
    FakePort port(big);
    handle_serial_event(&port, SN_RECEIVED);
    const std::string data = close_results();
    EXPECT_EQ(data.substr(0, 3), "5  ");

    block_mode.store(TEST_BLOCK_SIZE);
    FakePort text(std::vector<unsigned char>(600, 'q'));
    handle_serial_event(&text, SN_RECEIVED);
    EXPECT_EQ(log_sink.drain(), (std::vector<std::string>{std::string(53, 'q')}));
}

// A 52-byte block in data mode (a read posted while "Test" was in force):
// the frame's last three words have no bytes and count as zeros, tag 0 included.
TEST_F(Notify, ShortBlockInDataModeCountsTheMissingBytesAsZero)
{
    open_results();
    std::vector<unsigned char> part = frame(10, 0x400000);
    FakePort port(part, 10);  // two whole words and two bytes of the third
    handle_serial_event(&port, SN_RECEIVED);
    EXPECT_EQ(close_results(),
        "0  2.49997  2.53904  0.00000  0.00000  0.00000  0.00000  0.00000  0.00000\r\n"
        "0  0.00000  0.00000  0.00000  0.00000  0.00000  0.00000  0.00000  0.00000\r\n");
}

TEST_F(Notify, BlockWithoutResultsFileIsDropped)
{
    FakePort port(frame(10, 0));
    handle_serial_event(&port, SN_RECEIVED);
    EXPECT_EQ(port.calls, (std::vector<std::string>{"count", "data", "release"}));
    EXPECT_TRUE(log_sink.drain().empty());
    // A file opened afterwards gets the next block only.
    open_results();
    FakePort next(frame(30, 0));
    handle_serial_event(&next, SN_RECEIVED);
    EXPECT_EQ(close_results().substr(0, 3), "3  ");
}

}  // namespace
