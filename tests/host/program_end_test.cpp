// The whole program's run (trasken_program on the headless backend) ended by
// a signal, as a terminal's Ctrl-C or a kill ends it: the results file holds
// every frame received, whole.
#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "Wmain.h"
#include "Wmain_form.h"
#include "serial_event.h"
#include "trasken_program.h"
#include "vcl/vcl_headless.h"
#include "winapi/winapi_fake.h"
#include "window_support.h"

using namespace std::chrono_literals;

namespace {

std::atomic<int> blocks{0};

void counting_handler(Tserial_event* port, int code)
{
    wmain_serial_handler(port, code);
    if (code == SN_RECEIVED) ++blocks;
}

template <class Done> bool poll_until(Done done)
{
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
        if (done()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return done();
}

// Runs the program on this thread while another plays the user ("Spojit",
// "Start") and the board (three frames), then sends `signo` to the process.
// Returns the program's exit status; `driven` says whether all that happened,
// `sent_at_end` what the board received after the "D".
int run_ended_by(int signo, bool& driven, std::string* sent_at_end = nullptr)
{
    vcl_headless::reset();
    block_mode = DATA_BLOCK_SIZE;
    blocks = 0;
    auto device = winapi_fake::add_device("COM5");
    std::atomic<bool> done{false};
    // The loop runs (and the form exists) once it has drained for the first time.
    std::atomic<bool> looping{false};
    vcl_headless::set_after_drain([&] { looping = true; });
    std::thread user([&] {
        sigset_t set;
        sigemptyset(&set);
        for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        std::atomic<bool> connected{false};
        if (!poll_until([&] { return looping.load(); })) return;
        Application->queue_call([&] {
            serial_port.set_handler(counting_handler);
            Fmain->Porty->DropDown();
            for (int i = 0; i < Fmain->Porty->Items()->Count(); ++i)
                if (Fmain->Porty->Items()->Objects(i) == 5) Fmain->Porty->Select(i);
            Fmain->Button1->Click();
            Fmain->Start->Click();
            connected = true;
        });
        if (!poll_until([&] { return connected.load(); }) || device->receive(1, 5000).empty()) return;
        for (int counter : {10, 30, 50}) {
            auto f = window_support::sample_frame(counter);
            device->send(f.data(), f.size());
        }
        if (!poll_until([] { return blocks.load() == 3; })) return;
        done = true;
        ::kill(::getpid(), signo);
    });
    const int status = trasken_program();
    user.join();
    if (sent_at_end) {
        const auto bytes = device->receive(8, 0);
        sent_at_end->assign(bytes.begin(), bytes.end());
    }
    vcl_headless::set_after_drain(nullptr);
    winapi_fake::remove_device("COM5");
    driven = done.load();
    return status;
}

class ProgramEnd : public ::testing::TestWithParam<int> { };

TEST_P(ProgramEnd, SignalEndsTheProgramWithEveryFrameInTheFile)
{
    window_support::ScratchDir scratch;
    bool driven = false;
    std::string sent_at_end;
    const int status = run_ended_by(GetParam(), driven, &sent_at_end);
    ASSERT_TRUE(driven);
    EXPECT_EQ(status, 0);
    // The board was told to stop: the next connection starts from a quiet board.
    EXPECT_EQ(sent_at_end, "E");
    const std::string file = scratch.read("Vysledky.txt");
    const std::size_t header_end = file.find("LC\r\n");
    ASSERT_NE(header_end, std::string::npos) << file;
    EXPECT_EQ(file.substr(header_end + 4),
        window_support::sample_lines(1) + window_support::sample_lines(3) + window_support::sample_lines(5));
}

// A results file that cannot be closed at the end: said on standard error
// (no window is left to warn in), and the exit status is not 0.
TEST(ProgramEndFailure, CloseErrorAtTheEndGivesExitStatusOne)
{
    window_support::ScratchDir scratch;
    std::filesystem::create_symlink("/dev/full", scratch.path() / "Vysledky.txt");
    bool driven = false;
    testing::internal::CaptureStderr();
    const int status = run_ended_by(SIGTERM, driven);
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(driven);
    EXPECT_EQ(status, 1);
    EXPECT_NE(said.find("trasken: Soubor Vysledky.txt nelze zavřít\n"), std::string::npos) << said;
}

// The results file cannot be created at "Spojit": the warning ends the
// program, and its exit status says it failed.
TEST(ProgramEndFailure, NoResultsFileGivesAFailingExitStatus)
{
    window_support::ScratchDir scratch;
    std::filesystem::create_directory(scratch.path() / "Vysledky.txt");
    bool driven = false;
    const int status = run_ended_by(SIGTERM, driven);
    EXPECT_FALSE(driven);  // no "D": the program ended at the warning
    EXPECT_EQ(status, 1);
}

INSTANTIATE_TEST_SUITE_P(Signals, ProgramEnd, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
    [](const auto& signal_case) { return std::string(sigabbrev_np(signal_case.param)); });

}  // namespace
