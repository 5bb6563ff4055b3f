// Support for the end-to-end tests: trasken's window (headless backend) against
// melvorn-sim running the real firmware image, the two meeting on a real pty.
//
//   Scratch     a temporary working directory (for Vysledky.txt) with its own
//               ports directory, named by TRASKEN_PORTS before anything opens a port
//   Simulator   the simulated board as a child process, always ended (RAII; and it
//               dies with the test process should that be killed)
//   Signal      a converter input file and the result lines it must give
//   Session     the form, driven by clicks, with every received block recorded
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Wmain.h"
#include "Wmain_form.h"
#include "controls.h"
#include "frames.h"
#include "results_report.h"
#include "scratch_dir.h"
#include "serial_event.h"
#include "vcl/vcl_headless.h"

namespace e2e {

using namespace std::chrono_literals;

inline const std::string LOG_SPOJENO = "Spojeno !";
inline const std::string LOG_ODPOJENO = "Odpojeno !";
inline const std::string LOG_SENT = "Příkaz odeslán";
inline const std::string TEST_REPLY = "AaBbCcDdEeFfGgHhIiJjKkLlMmNnOoPpQqRrSsTtUuVvWwXxYyZz";

using support::read_file;

// Polls done() until it holds or the time-out runs out, running the window's
// queued calls in between.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    return vcl_headless::drain_until(done, timeout);
}

// ---------------------------------------------------------------------------
using Scratch = support::ScratchDir;

// ---------------------------------------------------------------------------
// melvorn-sim as a child process, its stdout and stderr in log_path.
class Simulator {
public:
    Simulator(const std::vector<std::string>& args, const std::filesystem::path& log_path) : log_path_(log_path)
    {
        std::vector<std::string> argv_s{E2E_SIM, "--image", E2E_IMAGE};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string log = log_path.string();
        const pid_t parent = ::getpid();

        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // Only async-signal-safe calls until exec: the parent has threads.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(127);
            int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int in = ::open("/dev/null", O_RDONLY);
            if (out < 0 || in < 0) ::_exit(127);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~Simulator() { stop(); }
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    void signal(int signo) const
    {
        if (pid_ > 0) ::kill(pid_, signo);
    }

    // Stops the whole simulator (every thread of it) and returns once it has
    // stopped; resume() lets it go on.
    void hold()
    {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGSTOP);
        int status = 0;
        while (::waitpid(pid_, &status, WUNTRACED) == pid_ && !WIFSTOPPED(status)) {
            if (WIFEXITED(status) || WIFSIGNALED(status)) {
                pid_ = -1;
                return;
            }
        }
    }
    void resume() const { signal(SIGCONT); }

    bool running()
    {
        reap(false);
        return pid_ > 0;
    }

    // Ends the run: SIGTERM (the simulator removes its links and flushes its
    // files), then SIGKILL if it does not go within a few seconds.
    void stop()
    {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::kill(pid_, SIGCONT);  // a board held by the test takes the signal too
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            reap(false);
            if (pid_ > 0) std::this_thread::sleep_for(5ms);
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            reap(true);
        }
    }

    std::string log() const { return read_file(log_path_); }

private:
    void reap(bool block)
    {
        if (pid_ <= 0) return;
        int status = 0;
        if (::waitpid(pid_, &status, block ? 0 : WNOHANG) == pid_) pid_ = -1;
    }

    pid_t pid_ = -1;
    std::filesystem::path log_path_;
};

inline bool firmware_present()
{
    std::error_code ec;
    return std::filesystem::exists(E2E_IMAGE, ec) && std::filesystem::exists(E2E_SIM, ec);
}

// ---------------------------------------------------------------------------
// A converter input: frames of eight 24-bit words, channel 1 first, written as
// the simulator's --signal file and replayed from its first frame at every start.
// With one tag cycle of frames (44: 22 halves), the set number s of a result line
// names the file frames it comes from (2(s-1) and 2(s-1)+1) even where the device
// dropped data frames.
using ConverterFrame = support::Readings;

class Signal {
public:
    static constexpr int FRAMES_PER_CYCLE = 44;

    explicit Signal(std::vector<ConverterFrame> frames) : frames_(std::move(frames))
    {
        if (frames_.size() < 4 || frames_.size() % 4 != 0)
            throw std::invalid_argument("a signal of whole capture buffers");
    }

    void write(const std::filesystem::path& path) const { std::ofstream(path) << support::signal_text(frames_); }

    int size() const { return static_cast<int>(frames_.size()); }
    const ConverterFrame& frame(int i) const { return frames_.at(static_cast<std::size_t>(i)); }

    // The 24-bit pattern of channel ch (1..8) averaged from file frames first
    // and first + 1: the mean of the two readings.
    std::uint32_t averaged(int first, int ch) const
    {
        std::int64_t a = support::reading_value(frame(first)[static_cast<std::size_t>(ch - 1)]);
        std::int64_t b = support::reading_value(frame(first + 1)[static_cast<std::size_t>(ch - 1)]);
        // The mean of the two readings, rounded toward minus infinity, as a 24-bit pattern.
        std::int64_t sum = a + b;
        std::int64_t mean = sum >= 0 ? sum / 2 : -((-sum + 1) / 2);
        return static_cast<std::uint32_t>(mean) & 0xFFFFFF;
    }

    // The result line (without its CR LF) of a half with this set number made
    // from file frames first and first + 1.
    std::string line_for(int set_number, int first) const
    {
        support::Readings means{};
        for (int ch = 1; ch <= 8; ++ch)
            means[static_cast<std::size_t>(ch - 1)] = static_cast<std::int32_t>(averaged(first, ch));
        return support::result_line(set_number, means);
    }

    // For a signal of one tag cycle: the line of the half with set number s.
    std::string expected_line(int set_number) const
    {
        if (size() != FRAMES_PER_CYCLE)
            throw std::logic_error("set numbers name file frames only in a signal of one tag cycle");
        return line_for(set_number, 2 * (set_number - 1));
    }

private:
    std::vector<ConverterFrame> frames_;
};

// The text lines of a file, CR LF ends removed (a line without its LF is kept as it is).
inline std::vector<std::string> text_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::size_t end = nl == std::string::npos ? text.size() : nl;
        std::size_t stop = end > pos && text[end - 1] == '\r' ? end - 1 : end;
        lines.push_back(text.substr(pos, stop - pos));
        pos = end + 1;
    }
    return lines;
}

// The local time at t as the results file's header gives it: "Tue Mar 04 09:05:03 2008".
inline std::string header_time_text(std::time_t t)
{
    std::tm local{};
    localtime_r(&t, &local);
    char text[64];
    std::strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y", &local);
    return text;
}

// Checks every result line of a recorded file (one tag cycle of signal) against
// the input; returns how many lines match. The first few mismatches are reported
// one by one (line numbers count the header).
inline std::size_t expect_lines_match(const std::vector<std::string>& result_lines, const Signal& signal)
{
    std::size_t matched = 0, reported = 0;
    for (std::size_t i = 0; i < result_lines.size(); ++i) {
        const std::string& line = result_lines[i];
        const std::size_t digits = line.find_first_not_of("0123456789");
        const int s = digits == 0 || digits > 2 ? 0 : std::stoi(line.substr(0, digits));
        std::string expected = s >= 1 && s <= 22 ? signal.expected_line(s) : "a line with a set number of 1 to 22";
        if (line == expected)
            ++matched;
        else if (reported++ < 10)
            ADD_FAILURE() << "line " << i + 3 << "\n  is: " << line << "\n  want: " << expected;
    }
    return matched;
}

// ---------------------------------------------------------------------------
// Every block the window's handler is given, as it was received.
class BlockRecord {
public:
    static BlockRecord& instance()
    {
        static BlockRecord r;
        return r;
    }
    void clear()
    {
        std::lock_guard lock(m_);
        blocks_.clear();
    }
    void add(const char* data, int n)
    {
        std::lock_guard lock(m_);
        blocks_.emplace_back(data, data + n);
    }
    std::size_t count() const
    {
        std::lock_guard lock(m_);
        return blocks_.size();
    }
    std::vector<std::vector<std::uint8_t>> blocks() const
    {
        std::lock_guard lock(m_);
        return blocks_;
    }

private:
    mutable std::mutex m_;
    std::vector<std::vector<std::uint8_t>> blocks_;
};

// Installed in place of the window's own handler: records the block, then
// hands every notification on unchanged.
inline void recording_handler(Tserial_event* port, int code)
{
    if (code == SN_RECEIVED && port) BlockRecord::instance().add(port->received_data(), port->received_count());
    wmain_serial_handler(port, code);
}

using support::pattern_of;
using support::tag_of;

// ---------------------------------------------------------------------------
// The window on the headless backend with the board simulated behind COMn.
class Session : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!firmware_present()) GTEST_SKIP() << "no firmware image or simulator built (" << E2E_IMAGE << ")";
        vcl_headless::reset();
        block_mode = DATA_BLOCK_SIZE;
        selected_port = 0;
        log_sink.drain();
        BlockRecord::instance().clear();
        form = std::make_unique<TFmain>(Application);
        serial_port.set_handler(recording_handler);
    }

    void TearDown() override
    {
        if (form) {
            wmain_program_end();
            form.reset();
            Application->process_queued_calls();
        }
        if (sim) {
            sim->stop();
            // The firmware used nothing of the chip that the model does not cover.
            const std::string log = sim->log();
            if (!::testing::Test::HasFailure()) {
                EXPECT_NE(log.find(", 0 unsupported use(s) of the chip"), std::string::npos)
                    << "the simulator's summary";
            }
            if (::testing::Test::HasFailure()) std::fprintf(stderr, "e2e: simulator's log:\n%s\n", log.c_str());
            sim.reset();
        }
    }

    // Starts the board with these extra arguments (besides --image and --port)
    // and waits until the host has configured it and COMn is there.
    void start_board(const std::vector<std::string>& args, int com = 1)
    {
        std::vector<std::string> all{
            "--port", "COM" + std::to_string(com), "--usb-log", (scratch.path() / "usb.log").string()};
        all.insert(all.end(), args.begin(), args.end());
        sim = std::make_unique<Simulator>(all, scratch.path() / "sim.log");
        ASSERT_TRUE(wait_until([&] { return scratch.port_present(com) || !sim->running(); }, 30s))
            << "COM" << com << " did not appear";
        ASSERT_TRUE(scratch.port_present(com)) << "the simulator ended: " << sim->log();
    }

    // How often the simulator's log holds text so far (its LED lines show what
    // the firmware has done: "LED 3 off" once it has acted on a stop).
    int sim_log_count(const std::string& text) const
    {
        const std::string log = sim ? sim->log() : std::string();
        int n = 0;
        for (std::size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++n;
        return n;
    }
    bool wait_sim_log(const std::string& text, int times, std::chrono::milliseconds timeout = 10s)
    {
        return wait_for([&] { return sim_log_count(text) >= times; }, timeout);
    }

    // The bulk OUT packets the board has taken so far (--usb-log has a line for each).
    int packets_taken() const
    {
        std::ifstream f(scratch.path() / "usb.log");
        int n = 0;
        for (std::string l; std::getline(f, l);)
            n += l.rfind("OUT ", 0) == 0 && l.size() > 6 && l.compare(l.size() - 6, 6, "-> ACK") == 0;
        return n;
    }

    // A board slow to take what the client writes, as on a loaded machine: the
    // simulator stands still (its pty takes the client's writes all the same)
    // until the test next waits for something of the board's doing.
    void hold_board()
    {
        sim->hold();
        held_ = true;
    }

    bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout)
    {
        if (held_) {
            sim->resume();
            held_ = false;
        }
        return wait_until(done, timeout);
    }

    std::vector<std::string> memo() { return support::memo_lines(*form->Memo1); }
    int memo_count(const std::string& line) { return support::memo_count(*form->Memo1, line); }
    bool wait_log(const std::string& line, int times = 1, std::chrono::milliseconds timeout = 10s)
    {
        return wait_for([&] { return memo_count(line) >= times; }, timeout);
    }
    bool wait_blocks(std::size_t n, std::chrono::milliseconds timeout = 30s)
    {
        return wait_for([&] { return BlockRecord::instance().count() >= n; }, timeout);
    }

    // Drops the list down and chooses COMn, as a user would.
    void choose(int n)
    {
        ASSERT_TRUE(support::choose_port(*form->Porty, n)) << "COM" << n << " is not in the port list";
    }

    // "Spojit" on COMn; the times taken around the click bound the header's.
    void connect(int n, std::time_t* before = nullptr, std::time_t* after = nullptr)
    {
        choose(n);
        int connected = memo_count(LOG_SPOJENO);
        std::time_t t0 = std::time(nullptr);
        form->Button1->Click();
        std::time_t t1 = std::time(nullptr);
        if (before) *before = t0;
        if (after) *after = t1;
        ASSERT_TRUE(wait_log(LOG_SPOJENO, connected + 1)) << "no \"Spojeno !\"";
    }

    // Clicks a button that sends a command and waits until it has gone out,
    // so that the next command is not refused as busy.
    // Unless the board is held, it waits on until the board has taken the command as
    // a packet of its own: a pty keeps no write boundaries, and two commands written
    // close together would reach the board as one packet, which it takes as one.
    void command(TButton* button)
    {
        int before = memo_count(LOG_SENT);
        const int taken = packets_taken();
        button->Click();
        // The write is trasken's alone: a held board stays held.
        ASSERT_TRUE(wait_until([&] { return memo_count(LOG_SENT) >= before + 1; }, 10s))
            << "the command of \"" << button->Caption() << "\" was not sent";
        if (!held_) {
            ASSERT_TRUE(wait_until([&] { return packets_taken() > taken; }, 10s))
                << "the board did not take the command of \"" << button->Caption() << "\"";
        }
    }

    // "Odpojit": the file must close without a warning.
    void disconnect()
    {
        form->Button3->Click();
        EXPECT_TRUE(vcl_headless::message_boxes().empty()) << vcl_headless::message_boxes().front().text;
        EXPECT_FALSE(Application->Terminated());
    }

    Scratch scratch;
    std::unique_ptr<Simulator> sim;
    std::unique_ptr<TFmain> form;

private:
    bool held_ = false;
};

// Result lines of a recorded file (after its two header lines).
inline std::vector<std::string> result_lines(const std::string& file)
{
    auto lines = text_lines(file);
    if (lines.size() < 2) return {};
    return std::vector<std::string>(lines.begin() + 2, lines.end());
}

}  // namespace e2e
