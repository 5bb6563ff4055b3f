// Every order of the buttons a user may press against the simulated board, with
// a converter input whose eight channels are equal in each frame: each line
// recorded shows eight equal values (each recording starts at a frame boundary
// and stays aligned), and a "Test" on an idle board shows its reply at once.
#include "button_orders.h"
#include "e2e_support.h"
#include "equal_channels.h"

using namespace e2e;
using namespace support;

namespace {

// The reply's last piece. No frame of the equal-channel input holds 0x5A: its
// sample bytes are 0 or a set's value of 1 to 22, and no tag ends in 0.
const std::string LAST_TEST_PIECE = TEST_REPLY.substr(TEST_REPLY.size() - 2);

// Each press waits until the board has answered the one before (frames, a
// reply, a stop): on a pty two command bytes written close together can reach
// the board as one packet, which it takes as one command.
class OrdersTest : public Session, public ::testing::WithParamInterface<ButtonOrder> {
protected:
    // After "Stop": the board has acted on it and the frames it sent before
    // have all been handled (none for a while).
    void settle()
    {
        std::size_t seen = BlockRecord::instance().count();
        auto quiet_since = std::chrono::steady_clock::now();
        ASSERT_TRUE(wait_until(
            [&] {
                const std::size_t now = BlockRecord::instance().count();
                if (now != seen) {
                    seen = now;
                    quiet_since = std::chrono::steady_clock::now();
                }
                return std::chrono::steady_clock::now() - quiet_since >= 200ms;
            },
            10s));
    }

    void check_file(const char* when)
    {
        SCOPED_TRACE(when);
        const EqualChannelsCheck c = check_equal_channels(scratch.results());
        EXPECT_EQ(c.bad, 0u);
        EXPECT_EQ(c.unequal, 0u) << "of " << c.lines << " lines";
        recorded += c.lines;
    }

    // The bytes of the blocks received from the first'th on, in order.
    static std::string received_since(std::size_t first)
    {
        const auto blocks = BlockRecord::instance().blocks();
        std::string bytes;
        for (std::size_t i = first; i < blocks.size(); ++i) bytes.append(blocks[i].begin(), blocks[i].end());
        return bytes;
    }

    std::size_t recorded = 0;
};

TEST_P(OrdersTest, EveryLineShowsEightEqualValues)
{
    const std::filesystem::path signal = scratch.path() / "signal.txt";
    std::ofstream(signal) << equal_channels_signal_text();
    start_board({"--signal", "file:" + signal.string(), "--speed", "realtime"});

    bool sending = false;  // the board's acquisition runs
    int stops = 0;
    for (Press p : GetParam().presses) {
        switch (p) {
        case Press::spojit: connect(1); break;
        case Press::odpojit:
            disconnect();
            check_file("at Odpojit");
            break;
        case Press::start: {
            const std::size_t before = BlockRecord::instance().count();
            command(form->Start);
            ASSERT_TRUE(wait_blocks(before + 300));
            sending = true;
            break;
        }
        case Press::stop:
            command(form->Stop);
            if (sending) {
                ASSERT_TRUE(wait_sim_log("LED 3 off", ++stops, 40s));
                settle();
            }
            sending = false;
            break;
        case Press::test: {
            const int shown = memo_count(TEST_REPLY);
            const std::size_t before = BlockRecord::instance().count();
            // While it streams, the board is slow to take the "F": whatever
            // is pressed next must not be written before the board has taken it.
            if (sending) hold_board();
            command(form->Button2);
            // The reply, on the press that asked for it. While the board sends
            // frames its pieces come between them and no block shows it whole:
            // then its last piece in the bytes received says that "F" was taken.
            if (!sending) {
                ASSERT_TRUE(wait_log(TEST_REPLY, shown + 1)) << "no test reply; log:\n"
                                                             << ::testing::PrintToString(memo());
            } else {
                ASSERT_TRUE(
                    wait_for([&] { return received_since(before).find(LAST_TEST_PIECE) != std::string::npos; }, 30s))
                    << "no end of the test reply among the frames";
            }
            break;
        }
        }
    }
    disconnect();
    check_file("at the end");
    EXPECT_GT(recorded, 0u);
    // Without a "Test" every block received is a frame: each one is in a file.
    const auto& presses = GetParam().presses;
    if (std::find(presses.begin(), presses.end(), Press::test) == presses.end()) {
        EXPECT_EQ(recorded, 2 * BlockRecord::instance().count()) << "lines for the blocks received";
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, OrdersTest, ::testing::ValuesIn(BUTTON_ORDERS), [](const auto& order) {
    std::string name = order.param.name;
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
});

}  // namespace
