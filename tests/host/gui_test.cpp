// The real window on an X server of its own (Xvfb), driven by real clicks.
//
//   gui_test session TRASKEN SCREENSHOT   the FLTK program: a whole session
//                                         against a pty, then a screenshot
//   gui_test wine TRASKEN_EXE PREFIX      the Windows program under Wine (in
//                                         the Wine prefix PREFIX): its window opens
//   gui_test wine-session TRASKEN_EXE PREFIX SCREENSHOT
//                                         the same, a session against a pty
//   gui_test wine-orders TRASKEN_EXE PREFIX SIM IMAGE
//                                         the same against the simulated board,
//                                         every order of the buttons
//   gui_test runs TRASKEN SIM IMAGE       users' runs with faults (a "Test" while
//                                         recording, a second "Spojit", an unplug,
//                                         a signal, a full disk, a stale port)
//   gui_test wine-runs TRASKEN_EXE PREFIX SIM IMAGE
//                                         those that apply, under Wine
//
// Exit 77 (skipped) when Xvfb, xdotool, ImageMagick or Wine is not installed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Wmain_layout.h"
#include "button_orders.h"
#include "counting_signal.h"
#include "equal_channels.h"
#include "log_sink.h"
#include "window_support.h"

extern char** environ;

using namespace std::chrono_literals;

namespace {

constexpr int SKIPPED = 77;
constexpr char UNDER_XVFB_VARIABLE[] = "DRAVELIN_GUI_UNDER_XVFB";

bool installed(const char* program)
{
    std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

int fail(const std::string& what)
{
    std::fprintf(stderr, "gui_test: %s\n", what.c_str());
    return 1;
}

// Output of a command of our own making (no outside text in it).
std::string run(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
    const std::string& stdout_path = {}, bool stderr_too = false)
{
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_store(extra_env);
    std::vector<char*> envp;
    for (std::string& e : env_store) envp.push_back(e.data());
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!stdout_path.empty())
        posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!stdout_path.empty() && stderr_too) posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// An Xvfb that chooses a free display itself and says which once it accepts
// connections (-displayfd): no race for a display number with other X servers
// starting at the same time, and no client started before the server is ready.
class XServer {
public:
    // The server's own messages go to `log_path`: what it says when a client
    // cannot reach it is the only clue there is.
    bool start(const std::string& log_path)
    {
        int fds[2];
        if (pipe(fds) != 0) return false;
        const std::string fd = std::to_string(fds[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // -noreset: by default the server starts over whenever its last client
        // leaves (one run's program ending before the next starts), and
        // refuses connections meanwhile.
        std::vector<std::string> args = {
            "Xvfb", "-displayfd", fd, "-noreset", "-screen", "0", "800x600x24", "-nolisten", "tcp"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            pid_ = -1;
            return false;
        }
        // The display number arrives, newline-terminated, once the server is ready.
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             std::chrono::steady_clock::now() < deadline;) {
            if (::poll(&p, 1, 200) > 0) {
                char c;
                if (::read(fds[0], &c, 1) != 1) break;
                if (c == '\n') break;
                number += c;
            }
        }
        close(fds[0]);
        if (number.empty()) return false;
        display_ = ":" + number;
        return true;
    }
    const std::string& display() const { return display_; }
    ~XServer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
    std::string display_;
};

void stop(pid_t pid)
{
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(20ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

bool exited(pid_t pid)
{
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
}

// The X window captioned exactly "Dravelin", polled until it appears.
std::string find_window(std::chrono::seconds timeout, pid_t program)
{
    for (auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;) {
        std::string id = run("xdotool search --onlyvisible --name '^Dravelin$' 2>/dev/null | head -n 1");
        if (!id.empty() && id.back() == '\n') id.pop_back();
        if (!id.empty()) return id;
        if (exited(program)) return {};
        std::this_thread::sleep_for(100ms);
    }
    return {};
}

// A click at a point of the window's client area.
void click(const std::string& window, int x, int y)
{
    run("xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) + " click 1");
}

// The centre of a control, from its left, top, width and height.
void click_control(const std::string& window, const wmain_layout::Control& control)
{
    click(window, control.bounds.centre_x(), control.bounds.centre_y());
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    for (auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// Frames from the board into the pty; true once the port has taken them all
// (nothing left in the slave's input queue, seen through `watch`).
bool send_frames(const window_support::Pty& pty, int watch, std::initializer_list<int> counters)
{
    std::vector<std::uint8_t> frames;
    for (int counter : counters) {
        auto f = window_support::sample_frame(counter);
        frames.insert(frames.end(), f.begin(), f.end());
    }
    pty.write(frames);
    return wait_for(
        [&] {
            int queued = -1;
            return ioctl(watch, FIONREAD, &queued) == 0 && queued == 0;
        },
        5s);
}

// Vysledky.txt is a header with a time, then exactly body.
bool results_are(const window_support::ScratchDir& scratch, const std::string& body, const char* when)
{
    static const std::regex header(R"re("[A-Z][a-z]{2} [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \d{4}\r\n" LC\r\n)re");
    std::string file = scratch.read("Vysledky.txt");
    std::smatch m;
    if (!std::regex_search(file, m, header, std::regex_constants::match_continuous)) {
        std::fprintf(stderr, "gui_test: %s: no header in Vysledky.txt:\n%s", when, file.c_str());
        return false;
    }
    if (file.substr(static_cast<std::size_t>(m.length(0))) != body) {
        std::fprintf(stderr, "gui_test: %s: Vysledky.txt differs:\n%s", when, file.c_str());
        return false;
    }
    return true;
}

std::vector<std::string> visible_windows()
{
    std::vector<std::string> ids;
    std::string out = run("xdotool search --onlyvisible --name '' 2>/dev/null");
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        if (end > at) ids.push_back(out.substr(at, end - at));
        at = end + 1;
    }
    return ids;
}

// The screen position of a window (xdotool's --shell output).
bool window_position(const std::string& id, int& x, int& y)
{
    std::string out = run("xdotool getwindowgeometry --shell " + id);
    auto xs = out.find("X="), ys = out.find("Y=");
    if (xs == std::string::npos || ys == std::string::npos) return false;
    x = std::atoi(out.c_str() + xs + 2);
    y = std::atoi(out.c_str() + ys + 2);
    return true;
}

int session(const std::string& trasken, const std::string& screenshot)
{
    if (!installed("import")) return SKIPPED;
    window_support::ScratchDir scratch;
    window_support::Pty pty;
    scratch.link("COM1", pty.slave_name());
    // Held before the program opens the port, to see how much input it has not yet taken.
    int watch = ::open(pty.slave_name().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (watch < 0) return fail("cannot open the pty's slave side");

    // The log's lines echoed to a file, to follow the session from outside.
    std::string log_path = (scratch.path() / "log.txt").string();
    pid_t program = spawn({trasken}, {"TRASKEN_PORTS=" + scratch.ports().string(), "TRASKEN_LOG_ECHO=1"}, log_path);
    auto log_has = [&](const std::string& line) {
        std::string log = scratch.read("log.txt");
        return log.find(line + "\n") != std::string::npos;
    };
    if (program < 0) return fail("cannot start " + trasken);
    std::string window = find_window(20s, program);
    if (window.empty()) {
        stop(program);
        return fail("no window captioned \"Dravelin\"");
    }
    std::string geometry = run("xdotool getwindowgeometry " + window);
    std::printf("window %s: %s", window.c_str(), geometry.c_str());

    // Porty: drop the list down and take its first entry, COM1; then Spojit
    // and Start, which tells the board "D".
    // A window just mapped may not take the first clicks yet: tried again
    // until the connection is there (Spojit does nothing while disabled).
    bool connected = false;
    for (int attempt = 0; attempt < 5 && !connected; ++attempt) {
        click_control(window, wmain_layout::Porty);
        run("xdotool key --delay 50 Down Return");
        click_control(window, wmain_layout::Button1);
        connected = wait_for([&] { return log_has("Spojeno !"); }, 2s);
    }
    if (!connected) {
        run("import -window root '" + screenshot + "'");
        stop(program);
        return fail("no \"Spojeno !\" after Spojit (screen in " + screenshot + ")");
    }
    click_control(window, wmain_layout::Start);
    std::string d = pty.read(1, 5s);
    if (d != "D") {
        run("import -window root '" + screenshot + "'");
        stop(program);
        return fail("Start sent no \"D\" (screen in " + screenshot + ")");
    }
    // Frames from the board, then Stop: its "E" goes out only once the event
    // thread has handled every read completed before it.
    auto record = [&](std::initializer_list<int> counters) {
        std::vector<std::uint8_t> frames;
        for (int counter : counters) {
            auto f = window_support::sample_frame(counter);
            frames.insert(frames.end(), f.begin(), f.end());
        }
        pty.write(frames);
        bool taken = wait_for(
            [&] {
                int queued = -1;
                return ioctl(watch, FIONREAD, &queued) == 0 && queued == 0;
            },
            5s);
        click_control(window, wmain_layout::Stop);
        return taken && pty.read(1, 5s) == "E";
    };
    auto file_is = [&](const std::string& body, const char* when) { return results_are(scratch, body, when); };
    const std::string released = "Nyní lze otevřít soubor Vysledky.Txt";

    bool stopped = record({10, 30, 50});
    // Odpojit closes the results file.
    click_control(window, wmain_layout::Button3);
    bool disconnected = wait_for([&] { return log_has(released); }, 5s);
    run("import -window root '" + screenshot + "'");
    std::string log = scratch.read("log.txt");
    std::printf("log:\n%s", log.c_str());
    if (!stopped || !disconnected) {
        stop(program);
        return fail(!stopped ? "the frames were not read, or Stop sent no \"E\"" : "Odpojit did not finish");
    }
    // The disconnect's own line comes before the window's last one.
    if (log.find("Odpojeno !\n" + released + "\n") == std::string::npos) {
        stop(program);
        return fail("the log's last lines are out of order");
    }
    if (!file_is(window_support::sample_lines(1) + window_support::sample_lines(3) + window_support::sample_lines(5),
            "after Odpojit")) {
        stop(program);
        return 1;
    }

    // Again, and this time the window is closed while connected: the program's
    // end stops the port and every frame received is in the closed file. The
    // slave side is let go first, so that the port's exclusive open ends.
    ::close(watch);
    watch = ::open(pty.slave_name().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    click_control(window, wmain_layout::Button1);
    if (!wait_for(
            [&] { return log_has("Spojeno !") && scratch.read("log.txt").rfind("Spojeno !") >= log.size(); }, 5s)) {
        stop(program);
        return fail("no second \"Spojeno !\"");
    }
    click_control(window, wmain_layout::Start);
    // The "E" of Odpojit may or may not have gone out before its port closed.
    std::string commands = pty.read(1, 5s);
    if (commands == "E") commands = pty.read(1, 5s);
    bool started = commands == "D";
    stopped = started && record({210, 10});
    run("xdotool windowclose " + window);
    bool ended = wait_for([&] { return exited(program); }, 10s);
    ::close(watch);
    if (!ended) {
        stop(program);
        return fail("closing the window did not end the program");
    }
    if (!stopped) return fail("the second session's frames were not read");
    if (!file_is(window_support::sample_lines(21) + window_support::sample_lines(1), "after closing the window"))
        return 1;
    log = scratch.read("log.txt");
    if (log.size() < 11 || log.substr(log.size() - 11) != "Odpojeno !\n")
        return fail("the log does not end with the disconnect:\n" + log);
    if (!std::filesystem::exists(screenshot)) return fail("no screenshot at " + screenshot);
    std::printf("sessions recorded; screenshot %s\n", screenshot.c_str());
    return 0;
}

// Ends every Wine process of the prefix (its desktop, its server) and waits
// for them, so that none outlives the test's X server and none is left for
// the next test that uses the prefix.
void end_wine(const std::string& prefix)
{
    run("WINEPREFIX='" + prefix + "' wineserver -k >/dev/null 2>&1; WINEPREFIX='" + prefix +
        "' wineserver -w >/dev/null 2>&1");
}

int wine_smoke(const std::string& exe, const std::string& prefix)
{
    if (!installed("wine")) return SKIPPED;
    if (!std::filesystem::exists(exe)) return fail(exe + " was not built");
    std::filesystem::create_directories(prefix);
    // A private prefix, without the Mono and Gecko installers.
    pid_t program =
        spawn({"wine", exe}, {"WINEPREFIX=" + prefix, "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml="});
    if (program < 0) return fail("cannot start wine");
    // A fresh Wine prefix takes a while to set itself up.
    std::string window = find_window(90s, program);
    stop(program);
    end_wine(prefix);
    if (window.empty()) return fail("no window captioned \"Dravelin\" under Wine");
    std::printf("trasken.exe opened its window under Wine\n");
    return 0;
}

// Wine's COM ports are the links in the prefix's dosdevices: the list holds
// those that open, in ascending order. Drops the list down and clicks COMn.
bool choose_wine_port(const std::string& window, const std::filesystem::path& devices, int n)
{
    int before = 0;
    for (int k = 1; k < n; ++k) {
        std::error_code ec;
        auto path = devices / ("com" + std::to_string(k));
        if (!std::filesystem::exists(path, ec)) continue;
        int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0) {
            ++before;
            ::close(fd);
        }
    }
    // The list drops down as a window of its own; Wine may take a moment
    // before the new window takes clicks.
    std::string list;
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         list.empty() && std::chrono::steady_clock::now() < deadline;) {
        auto shown = visible_windows();
        click_control(window, wmain_layout::Porty);
        wait_for(
            [&] {
                for (const std::string& id : visible_windows())
                    if (std::find(shown.begin(), shown.end(), id) == shown.end()) list = id;
                return !list.empty();
            },
            1s);
    }
    int wx = 0, wy = 0, lx = 0, ly = 0;
    if (list.empty() || !window_position(window, wx, wy) || !window_position(list, lx, ly)) return false;
    click(window, lx - wx + 20, ly - wy + 13 * before + 6);
    return true;
}

// trasken.exe under Wine against a pty given to Wine as COM63: the USER32
// window, its drop-down list and buttons, and the Windows build's serial port.
int wine_session(const std::string& exe, const std::string& prefix, const std::string& screenshot)
{
    if (!installed("wine") || !installed("import")) return SKIPPED;
    if (!std::filesystem::exists(exe)) return fail(exe + " was not built");
    std::filesystem::create_directories(prefix);
    window_support::ScratchDir scratch;
    window_support::Pty pty;
    int watch = ::open(pty.slave_name().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (watch < 0) return fail("cannot open the pty's slave side");
    std::string log_path = (scratch.path() / "log.txt").string();
    pid_t program = spawn({"wine", exe},
        {"WINEPREFIX=" + prefix, "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml=", "TRASKEN_LOG_ECHO=1"}, log_path);
    if (program < 0) return fail("cannot start wine");
    auto log_has = [&](const std::string& line) { return scratch.read("log.txt").find(line) != std::string::npos; };
    auto give_up = [&](const std::string& why) {
        run("import -window root '" + screenshot + "'");
        stop(program);
        end_wine(prefix);
        ::close(watch);
        std::fprintf(stderr, "gui_test: the program's log:\n%s", scratch.read("log.txt").c_str());
        return fail(why + " (screen in " + screenshot + ")");
    };
    std::string window = find_window(120s, program);
    if (window.empty()) return give_up("no window captioned \"Dravelin\" under Wine");

    // Wine's COM ports are the links in the prefix; ours is the last of the
    // list. The others that open come before it.
    const std::filesystem::path devices = std::filesystem::path(prefix) / "dosdevices";
    std::filesystem::remove(devices / "com63");
    std::filesystem::create_symlink(pty.slave_name(), devices / "com63");
    if (!choose_wine_port(window, devices, 63)) return give_up("the port list did not drop down");

    click_control(window, wmain_layout::Button1);
    if (!wait_for([&] { return log_has("Spojeno !"); }, 10s)) return give_up("no \"Spojeno !\" after Spojit");

    // "Test" right after the connect: the 64-byte read posted then holds the
    // start of a frame cut off; the reply still comes as one line of its own.
    const std::string reply = "AaBbCcDdEeFfGgHhIiJjKkLlMmNnOoPpQqRrSsTtUuVvWwXxYyZz";
    auto cut = window_support::sample_frame(210);
    pty.write(std::vector<std::uint8_t>(cut.begin(), cut.begin() + 20));
    click_control(window, wmain_layout::Button2);
    if (pty.read(1, 5s) != "F") return give_up("Test sent no \"F\"");
    auto reply_lines = [&] {
        // Written in text mode on Windows: CR LF line ends.
        std::string text = scratch.read("log.txt");
        text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
        int n = 0;
        for (std::size_t at = text.find(reply + "\n"); at != std::string::npos; at = text.find(reply + "\n", at + 1))
            n += at == 0 || text[at - 1] == '\n';
        return n;
    };
    pty.write(std::vector<std::uint8_t>(reply.begin(), reply.end()));
    if (!wait_for([&] { return reply_lines() == 1; }, 10s))
        return give_up("the test reply was not shown as a line of its own");
    // A long session's log: more text than an edit control takes by default
    // (about 32 K characters) still reaches the window.
    constexpr int replies = 700;
    std::vector<std::uint8_t> many;
    for (int i = 1; i < replies; ++i) many.insert(many.end(), reply.begin(), reply.end());
    pty.write(many);
    if (!wait_for([&] { return reply_lines() == replies; }, 60s))
        return give_up("the replies did not all reach the log");
    const std::filesystem::path probe = std::filesystem::path(exe).parent_path() / "wine_memo_length.exe";
    // The echo is written as the lines come, the window takes them a batch at
    // a time: the last batch may still be on its way.
    std::string length;
    long shown = 0;
    wait_for(
        [&] {
            length = run("WINEPREFIX='" + prefix + "' WINEDEBUG=-all wine '" + probe.string() + "' 2>&1");
            shown = std::strtol(length.c_str(), nullptr, 10);
            return shown >= replies * static_cast<long>(reply.size() + 2);
        },
        10s);
    if (shown < replies * static_cast<long>(reply.size() + 2))
        return give_up("the log holds " + std::to_string(shown) + " characters, not every line of " +
            std::to_string(replies) + " replies (" + probe.string() + " said: " + length + ")");
    // And it keeps its last lines only: the edit control's every change costs
    // time in proportion to its text.
    constexpr int more = static_cast<int>(LOG_TAIL_LINES) + 300;
    many.clear();
    for (int i = 0; i < more; ++i) many.insert(many.end(), reply.begin(), reply.end());
    pty.write(many);
    if (!wait_for([&] { return reply_lines() == replies + more; }, 60s))
        return give_up("the further replies did not all reach the log");
    const long tail = static_cast<long>(LOG_TAIL_LINES) * static_cast<long>(reply.size() + 2) - 2;
    std::string tail_length;
    wait_for(
        [&] {
            tail_length = run("WINEPREFIX='" + prefix + "' WINEDEBUG=-all wine '" + probe.string() + "' 2>&1");
            return std::strtol(tail_length.c_str(), nullptr, 10) == tail;
        },
        10s);
    if (std::strtol(tail_length.c_str(), nullptr, 10) != tail)
        return give_up("the log holds " + tail_length + " characters, not its last " + std::to_string(LOG_TAIL_LINES) +
            " lines' " + std::to_string(tail));

    // "Start" from test mode: bytes still waiting are dropped, the frames
    // after the command are whole.
    pty.write(std::vector<std::uint8_t>(reply.begin(), reply.begin() + 30));
    click_control(window, wmain_layout::Start);
    if (pty.read(1, 5s) != "D") return give_up("Start sent no \"D\"");
    bool taken = send_frames(pty, watch, {10, 30});
    click_control(window, wmain_layout::Stop);
    bool stopped = pty.read(1, 5s) == "E";
    click_control(window, wmain_layout::Button3);
    bool released = wait_for([&] { return log_has("Nyní lze otevřít soubor Vysledky.Txt"); }, 10s);
    run("import -window root '" + screenshot + "'");
    std::string log = scratch.read("log.txt");
    log.erase(std::remove(log.begin(), log.end(), '\r'), log.end());
    stop(program);
    end_wine(prefix);
    ::close(watch);
    std::filesystem::remove(devices / "com63");
    // The log without the run of replies.
    for (std::size_t at; (at = log.find(reply + "\n" + reply + "\n")) != std::string::npos;)
        log.erase(at, reply.size() + 1);
    std::printf("log:\n%s", log.c_str());
    if (!taken || !stopped || !released)
        return fail(!taken ? "the frames were not read" : !stopped ? "Stop sent no \"E\"" : "Odpojit did not finish");
    if (!results_are(scratch, window_support::sample_lines(1) + window_support::sample_lines(3), "under Wine"))
        return 1;
    std::printf("session recorded under Wine; screenshot %s\n", screenshot.c_str());
    return 0;
}

// trasken.exe under Wine against melvorn-sim (the real firmware image) on a
// pty given to Wine as COM12, with a converter input whose eight channels are
// equal in each frame: for each order of the buttons, every line recorded
// shows eight equal values, and a "Test" on an idle board shows its reply.
using support::Press;

int wine_orders(const std::string& exe, const std::string& prefix, const std::string& sim, const std::string& image)
{
    if (!installed("wine")) return SKIPPED;
    if (!std::filesystem::exists(exe) || !std::filesystem::exists(sim) || !std::filesystem::exists(image))
        return fail("trasken.exe, melvorn-sim or the firmware image was not built");
    std::filesystem::create_directories(prefix);
    const std::string reply = "AaBbCcDdEeFfGgHhIiJjKkLlMmNnOoPpQqRrSsTtUuVvWwXxYyZz";
    const std::filesystem::path devices = std::filesystem::path(prefix) / "dosdevices";
    const std::filesystem::path link = devices / "com12";
    // The board's port is a link in the prefix: a fresh prefix is set up first.
    if (!std::filesystem::exists(devices)) {
        run("WINEPREFIX='" + prefix +
            "' WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' wineboot --init >/dev/null 2>&1");
        end_wine(prefix);
        if (!std::filesystem::exists(devices)) return fail("the Wine prefix " + prefix + " could not be set up");
    }
    int failures = 0;
    for (const support::ButtonOrder& order : support::BUTTON_ORDERS) {
        // USER32's edit control takes each of those log lines in time
        // proportional to the whole log: the window falls minutes behind.
        if (order.test_while_sending) {
            std::printf("%s: left to the native run (its log is a line per frame)\n", order.name);
            continue;
        }
        window_support::ScratchDir scratch;
        auto failed = [&](const std::string& why) {
            std::fprintf(stderr, "gui_test: %s: %s\n", order.name, why.c_str());
            ++failures;
        };
        std::ofstream(scratch.path() / "signal.txt") << support::equal_channels_signal_text();
        std::filesystem::remove(link);
        const std::string sim_log = (scratch.path() / "sim.log").string();
        pid_t board = spawn({sim, "--image", image, "--pty-link", link.string(), "--signal",
                                "file:" + (scratch.path() / "signal.txt").string(), "--speed", "realtime"},
            {}, sim_log, true);
        std::error_code ec;
        if (board < 0 || !wait_for([&] { return std::filesystem::exists(link, ec); }, 30s)) {
            stop(board);
            failed("the board's port did not appear");
            continue;
        }
        const std::string log_path = (scratch.path() / "log.txt").string();
        pid_t program = spawn({"wine", exe},
            {"WINEPREFIX=" + prefix, "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml=", "TRASKEN_LOG_ECHO=1"},
            log_path);
        auto count = [&](const std::string& name, const std::string& line) {
            std::string text = scratch.read(name);
            text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
            int n = 0;
            for (std::size_t at = text.find(line + "\n"); at != std::string::npos; at = text.find(line + "\n", at + 1))
                n += at == 0 || text[at - 1] == '\n';
            return n;
        };
        auto log_count = [&](const std::string& line) { return count("log.txt", line); };
        auto sim_count = [&](const std::string& text) {
            const std::string log = scratch.read("sim.log");
            int n = 0;
            for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
            return n;
        };
        auto file_size = [&] {
            std::error_code size_ec;
            auto size = std::filesystem::file_size(scratch.path() / "Vysledky.txt", size_ec);
            return size_ec ? std::uintmax_t{0} : size;
        };
        std::size_t recorded = 0;
        auto check_file = [&] {
            const support::EqualChannelsCheck c = support::check_equal_channels(scratch.read("Vysledky.txt"));
            if (c.bad != 0 || c.unequal != 0)
                failed(std::to_string(c.unequal) + " of " + std::to_string(c.lines) + " lines with unequal values, " +
                    std::to_string(c.bad) + " lines that are no result lines");
            recorded += c.lines;
        };
        std::string window = find_window(120s, program);
        bool ok = !window.empty();
        if (!ok) failed("no window captioned \"Dravelin\" under Wine");
        // After a stop: the port has taken every byte the board sent before
        // it, and nothing more has come for a while.
        auto settled = [&] {
            const int watch = ::open(link.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
            if (watch < 0) return false;
            auto quiet_since = std::chrono::steady_clock::now();
            const bool quiet = wait_for(
                [&] {
                    int queued = -1;
                    if (ioctl(watch, FIONREAD, &queued) != 0 || queued != 0)
                        quiet_since = std::chrono::steady_clock::now();
                    return std::chrono::steady_clock::now() - quiet_since >= 200ms;
                },
                10s);
            ::close(watch);
            return quiet;
        };
        bool sending = false;
        // The board's acquisition light: on at a start, off at a stop.
        auto acquiring = [&] { return sim_count("LED 3 on") > sim_count("LED 3 off"); };
        for (std::size_t i = 0; ok && i < order.presses.size(); ++i) {
            const int sent = log_count("Příkaz odeslán");
            switch (order.presses[i]) {
            case Press::spojit: {
                const int connected = log_count("Spojeno !");
                ok = choose_wine_port(window, devices, 12);
                click_control(window, wmain_layout::Button1);
                ok = ok && wait_for([&] { return log_count("Spojeno !") > connected; }, 10s);
                if (!ok) failed("no \"Spojeno !\" after Spojit");
                break;
            }
            case Press::odpojit: {
                const int released = log_count("Nyní lze otevřít soubor Vysledky.Txt");
                click_control(window, wmain_layout::Button3);
                ok = wait_for([&] { return log_count("Nyní lze otevřít soubor Vysledky.Txt") > released; }, 10s);
                if (!ok)
                    failed("Odpojit did not finish");
                else
                    check_file();
                // Its "E" may have been cut off: the board may still send.
                sending = acquiring();
                break;
            }
            case Press::start: {
                const auto size = file_size();
                click_control(window, wmain_layout::Start);
                // Frames flow once the file has grown by the stream's buffer.
                ok = wait_for([&] { return log_count("Příkaz odeslán") > sent && acquiring(); }, 10s) &&
                    wait_for([&] { return file_size() > size; }, 30s);
                sending = true;
                if (!ok) failed("Start recorded nothing");
                break;
            }
            case Press::stop:
                click_control(window, wmain_layout::Stop);
                ok = wait_for([&] { return log_count("Příkaz odeslán") > sent; }, 10s);
                if (ok && sending) ok = wait_for([&] { return !acquiring(); }, 10s) && settled();
                sending = false;
                if (!ok) failed("Stop did not stop the board");
                break;
            case Press::test: {
                const int shown = log_count(reply);
                click_control(window, wmain_layout::Button2);
                ok = wait_for([&] { return log_count("Příkaz odeslán") > sent; }, 10s) &&
                    (sending || wait_for([&] { return log_count(reply) > shown; }, 10s));
                if (!ok) failed("no test reply");
                break;
            }
            }
        }
        if (ok) {
            const int released = log_count("Nyní lze otevřít soubor Vysledky.Txt");
            click_control(window, wmain_layout::Button3);
            if (wait_for([&] { return log_count("Nyní lze otevřít soubor Vysledky.Txt") > released; }, 10s))
                check_file();
            else
                failed("Odpojit did not finish");
            if (recorded == 0) failed("nothing recorded");
        }
        stop(program);
        end_wine(prefix);
        stop(board);
        std::filesystem::remove(link);
        std::printf("%s: %zu lines, %s\n", order.name, recorded, ok ? "every one with eight equal values" : "FAILED");
    }
    return failures == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Users' runs: the program against melvorn-sim (the real firmware) with the
// counting input, each run a sequence of clicks and outside events with a
// fault where it applies, natively and under Wine. Every results file of a run
// is checked line by line: well formed, eight equal channels, none lost
// (beyond the frames the board itself could not send) or repeated, nothing
// recorded before its own "Start"; and the window answers the click after
// each fault.

enum class Act {
    spojit,  // choose the board's port (where it is in the list) and connect
    spojit_gone,  // "Spojit" on the port chosen before, which has gone
    start,  // "Start", and a moment of recording
    test_flood,  // "Test" while frames come: a log line a block, for a while
    stop,
    odpojit,
    odpojit_full,  // "Odpojit" after failed writes: the warning, and the program ends
    unplug,  // the cable goes (SIGUSR1 of the board)
    replug,
    kill_board,  // the board's process is killed: its port is stale
    sigterm,  // the program is killed politely
    session_end,  // the user logs off (Wine: the session ends cleanly)
    close_window,
    relaunch,  // the program again, for the next connection
    disk_fills,  // the recording fills the disk: the log says so at once
    header_only,  // nothing has been recorded since "Spojit"
};

struct UsersRun {
    const char* name;
    std::vector<Act> acts;
    bool under_wine;  // also run as trasken.exe under Wine
    bool small_disk = false;  // Vysledky.txt on a file system that fills
    bool wine_only = false;  // a Windows program's end that has no POSIX kin
};

const UsersRun USERS_RUNS[] = {
    {"Test while recording", {Act::spojit, Act::start, Act::test_flood, Act::stop, Act::start, Act::stop, Act::odpojit},
        true},
    {"Test while recording, then SIGTERM", {Act::spojit, Act::start, Act::test_flood, Act::sigterm}, false},
    {"Spojit while recording",
        {Act::spojit, Act::start, Act::spojit, Act::header_only, Act::start, Act::stop, Act::odpojit}, true},
    {"Spojit after an unplug",
        {Act::spojit, Act::start, Act::unplug, Act::replug, Act::spojit, Act::header_only, Act::start, Act::stop,
            Act::odpojit},
        true},
    {"closing while recording",
        {Act::spojit, Act::start, Act::close_window, Act::relaunch, Act::spojit, Act::header_only, Act::start,
            Act::stop, Act::odpojit},
        true},
    {"SIGTERM while recording",
        {Act::spojit, Act::start, Act::sigterm, Act::relaunch, Act::spojit, Act::header_only, Act::start, Act::stop,
            Act::odpojit},
        false},
    {"the session ends while recording",
        {Act::spojit, Act::start, Act::session_end, Act::relaunch, Act::spojit, Act::header_only, Act::start, Act::stop,
            Act::odpojit},
        true, false, true},
    {"a full disk", {Act::spojit, Act::start, Act::disk_fills, Act::stop, Act::odpojit_full}, true, true},
    {"a stale port", {Act::spojit, Act::start, Act::kill_board, Act::spojit_gone, Act::odpojit}, true},
};

const char* const TEXT_SPOJENO = "Spojeno !";
const char* const TEXT_ODPOJENO = "Odpojeno !";
const char* const TEXT_STARTED = "Přenos dat zahájen";
const char* const TEXT_STOPPED = "Přenos dat ukončen";
const char* const TEXT_RELEASED = "Nyní lze otevřít soubor Vysledky.Txt";
const char* const TEXT_KEPT = "Předchozí záznam uložen jako ";
const char* const TEXT_WRITE_FAILED = "Zápis do souboru Vysledky.txt selhal";
const std::string TEST_REPLY = "AaBbCcDdEeFfGgHhIiJjKkLlMmNnOoPpQqRrSsTtUuVvWwXxYyZz";

// How long the window may take to answer a click, however busy its log.
constexpr auto ANSWER_TIME = 3s;

struct Platform {
    bool wine = false;
    std::string program;  // trasken, or trasken.exe
    std::string prefix;  // Wine
    std::string sim;
    std::string image;
};

class UsersRunner {
public:
    UsersRunner(const Platform& p, const UsersRun& run) : p_(p), run_(run) { }

    // "" when the run went as a user expects, else what did not.
    std::string go()
    {
        std::ofstream(scratch_.path() / "signal.txt") << counting_signal::signal_text();
        work_ = scratch_.path();
        if (run_.small_disk && !small_disk()) return failure_;
        // Whatever fails, what was started is ended below.
        if (start_board() && launch()) {
            for (Act act : run_.acts) {
                if (!failure_.empty()) break;
                do_act(act);
            }
        }
        if (program_ > 0 && failure_.empty()) {
            // A run ends with the window closed, as a user leaves it.
            close_window();
            if (!wait_for([&] { return reaped(); }, 20s)) note("closing the window did not end the program");
        }
        stop(program_);
        program_ = -1;
        if (p_.wine) end_wine(p_.prefix);
        stop(board_);
        board_ = -1;
        check_files();
        if (!failure_.empty()) {
            std::fprintf(stderr, "gui_test: %s: the program's log:\n%s\n--- the board's log (end):\n%s\n", run_.name,
                tail(read(work_ / "log.txt"), 3000).c_str(), tail(read(scratch_.path() / "sim.log"), 2000).c_str());
        }
        if (run_.small_disk && ::chdir(scratch_.path().c_str()) != 0) note("cannot leave the small disk");
        if (mounted_) run("umount '" + work_.string() + "'");
        if (p_.wine) std::filesystem::remove(link_path());
        return failure_;
    }

    std::string figures() const { return figures_; }

private:
    static std::string read(const std::filesystem::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static std::string tail(const std::string& text, std::size_t n)
    {
        return text.size() <= n ? text : text.substr(text.size() - n);
    }
    void note(const std::string& what)
    {
        if (failure_.empty()) failure_ = what;
    }

    std::filesystem::path link_path() const { return std::filesystem::path(p_.prefix) / "dosdevices" / "com12"; }

    // The log echoed by the program, without CRs; lines exactly `line` counted.
    int log_count(const std::string& line) const
    {
        std::string text = read(work_ / "log.txt");
        text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
        int n = 0;
        for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            n += (at == 0 || text[at - 1] == '\n') &&
                (line.back() == ' ' || text.compare(at + line.size(), 1, "\n") == 0);
        return n;
    }
    std::size_t log_lines() const
    {
        const std::string text = read(work_ / "log.txt");
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    int sim_count(const std::string& text) const
    {
        const std::string log = read(scratch_.path() / "sim.log");
        int n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
    bool acquiring() const { return sim_count("LED 3 on") > sim_count("LED 3 off"); }
    std::uintmax_t results_size() const
    {
        std::error_code ec;
        const auto size = std::filesystem::file_size(work_ / "Vysledky.txt", ec);
        return ec ? 0 : size;
    }
    bool port_present() const
    {
        std::error_code ec;
        return p_.wine ? std::filesystem::exists(link_path(), ec)
                       : std::filesystem::exists(scratch_.ports() / "COM1", ec);
    }

    bool small_disk()
    {
        work_ = scratch_.path() / "disk";
        std::filesystem::create_directories(work_);
        if (!p_.wine &&
            run("mount -t tmpfs -o size=2m tmpfs '" + work_.string() + "' 2>&1 && echo mounted").find("mounted") !=
                std::string::npos) {
            mounted_ = true;
        } else {
            // No mount allowed (or Wine, which is told apart from its C drive
            // only by the path): a disk that is full from the start.
            std::filesystem::create_symlink("/dev/full", work_ / "Vysledky.txt");
            figures_ += "Vysledky.txt on /dev/full; ";
        }
        if (::chdir(work_.c_str()) != 0) {
            note("cannot enter " + work_.string());
            return false;
        }
        return true;
    }

    bool start_board()
    {
        std::vector<std::string> args = {p_.sim, "--image", p_.image, "--signal",
            "file:" + (scratch_.path() / "signal.txt").string(), "--speed", "realtime"};
        if (p_.wine) {
            std::filesystem::remove(link_path());
            args.insert(args.end(), {"--pty-link", link_path().string()});
        } else {
            args.insert(args.end(), {"--port", "COM1"});
        }
        board_ =
            spawn(args, {"TRASKEN_PORTS=" + scratch_.ports().string()}, (scratch_.path() / "sim.log").string(), true);
        if (board_ < 0 || !wait_for([&] { return port_present(); }, 30s)) {
            note("the board's port did not appear");
            return false;
        }
        return true;
    }

    bool launch()
    {
        const std::string log = (work_ / "log.txt").string();
        // Each launch appends to the same log: the counts go on.
        const std::string old = read(log);
        if (p_.wine)
            program_ = spawn({"wine", p_.program},
                {"WINEPREFIX=" + p_.prefix, "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml=", "TRASKEN_LOG_ECHO=1"},
                log);
        else
            program_ = spawn({p_.program}, {"TRASKEN_PORTS=" + scratch_.ports().string(), "TRASKEN_LOG_ECHO=1"}, log);
        if (!old.empty()) std::ofstream(work_ / "log.before.txt", std::ios::app) << old;
        launches_ += 1;
        port_chosen_ = false;
        launch_connects_ = 0;
        window_ = find_window(p_.wine ? 120s : 20s, program_);
        if (window_.empty()) {
            note("no window captioned \"Dravelin\"");
            return false;
        }
        return true;
    }

    // As the close box does: Wine's window takes it as the keyboard's
    // Alt+F4 (a destroyed X window is no WM_CLOSE to it).
    void close_window()
    {
        if (p_.wine)
            run("xdotool windowfocus --sync " + window_ + " key alt+F4");
        else
            run("xdotool windowclose " + window_);
    }

    // The program's end: true once it has exited; its status in status_.
    bool reaped()
    {
        int status = 0;
        if (program_ <= 0) return true;
        if (waitpid(program_, &status, WNOHANG) != program_) return false;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        program_ = -1;
        return true;
    }

    // A click, and the line that says the window took it.
    bool click_answered(const wmain_layout::Control& control, const std::string& line)
    {
        const int before = log_count(line);
        const auto clicked = std::chrono::steady_clock::now();
        click_control(window_, control);
        const bool answered = wait_for([&] { return log_count(line) > before; }, ANSWER_TIME);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clicked);
        if (ms > slowest_answer_) slowest_answer_ = ms;
        if (!answered) note(std::string("no \"") + line + "\" within 3 s of the click");
        return answered;
    }

    bool choose_port()
    {
        if (p_.wine) return choose_wine_port(window_, std::filesystem::path(p_.prefix) / "dosdevices", 12);
        click_control(window_, wmain_layout::Porty);
        run("xdotool key --delay 50 Down Return");
        return true;
    }

    // The recording grows: frames come and reach the file (a file on
    // /dev/full does not grow: there the board's sending is all there is).
    bool recording()
    {
        if (std::filesystem::is_symlink(work_ / "Vysledky.txt")) return true;
        const auto size = results_size();
        return wait_for([&] { return results_size() > size + 256 * 1024; }, 30s);
    }

    void do_act(Act act)
    {
        switch (act) {
        case Act::spojit:
        case Act::spojit_gone: {
            const int connected = log_count(TEXT_SPOJENO);
            const int kept = log_count(TEXT_KEPT);
            const bool had_lines = results_size() > 40;
            // The port stays chosen for the rest of the program's run, as a user
            // leaves it: while connected the list leaves out the port in use
            // (it cannot be opened then), and its first entry is another port.
            if (act == Act::spojit && !port_chosen_ && !choose_port()) return note("the port list did not drop down");
            port_chosen_ = true;
            // A window just mapped may not take the first clicks: Spojit is
            // clicked again until the connection is there.
            for (int attempt = 0; attempt < 5 && log_count(TEXT_SPOJENO) == connected; ++attempt) {
                click_control(window_, wmain_layout::Button1);
                if (act == Act::spojit_gone) break;
                wait_for([&] { return log_count(TEXT_SPOJENO) > connected; }, 2s);
                if (attempt == 0 && log_count(TEXT_SPOJENO) == connected && launch_connects_ == 0) choose_port();
            }
            if (had_lines && !wait_for([&] { return log_count(TEXT_KEPT) > kept; }, ANSWER_TIME))
                return note("Spojit did not say where the recording before it was kept");
            if (act == Act::spojit && log_count(TEXT_SPOJENO) == connected)
                return note("no \"Spojeno !\" after Spojit");
            ++launch_connects_;
            if (act == Act::spojit_gone) {
                // The window still answers: its log takes the next click's line.
                click_answered(wmain_layout::Stop, TEXT_STOPPED);
            }
            return;
        }
        case Act::start:
            ++starts_;
            if (!click_answered(wmain_layout::Start, TEXT_STARTED)) return;
            if (!wait_for([&] { return acquiring(); }, 10s) || !recording()) note("Start recorded nothing");
            return;
        case Act::test_flood: {
            const std::size_t before = log_lines();
            click_control(window_, wmain_layout::Button2);
            // Every block a line of the log: some 8,000 a second.
            if (!wait_for([&] { return log_lines() > before + 20000; }, 30s))
                return note("Test while frames came did not fill the log");
            const auto peak = run("ps -o rss= -p " + std::to_string(program_));
            figures_ += "log flood: rss " + std::to_string(std::atol(peak.c_str()) / 1024) + " MB; ";
            return;
        }
        case Act::stop:
            if (!click_answered(wmain_layout::Stop, TEXT_STOPPED)) return;
            if (!wait_for([&] { return !acquiring(); }, 10s)) note("Stop did not stop the board");
            return;
        case Act::odpojit: click_answered(wmain_layout::Button3, TEXT_RELEASED); return;
        case Act::odpojit_full: {
            auto shown = visible_windows();
            click_control(window_, wmain_layout::Button3);
            // The warning box (before the log's last line): its OK ends the
            // program, failing.
            std::string box;
            wait_for(
                [&] {
                    for (const std::string& id : visible_windows())
                        if (std::find(shown.begin(), shown.end(), id) == shown.end()) box = id;
                    return !box.empty();
                },
                10s);
            if (box.empty()) return note("no warning after Odpojit on a full disk");
            // The one button lies at the middle of the box's foot.
            const std::string size = run("xdotool getwindowgeometry --shell " + box);
            const auto ws = size.find("WIDTH="), hs = size.find("HEIGHT=");
            if (ws == std::string::npos || hs == std::string::npos) return note("the warning has no size");
            const int w = std::atoi(size.c_str() + ws + 6), h = std::atoi(size.c_str() + hs + 7);
            for (int attempt = 0; attempt < 5 && !reaped(); ++attempt) {
                click(box, w / 2, h - 22);
                wait_for([&] { return reaped(); }, 2s);
            }
            if (!wait_for([&] { return reaped(); }, 20s)) return note("the warning did not end the program");
            if (log_count(TEXT_RELEASED) == 0) note("no \"" + std::string(TEXT_RELEASED) + "\" before the end");
            if (status_ != 1) note("the program ended with status " + std::to_string(status_) + ", not 1");
            return;
        }
        case Act::unplug:
        case Act::kill_board: {
            const int gone = log_count(TEXT_ODPOJENO);
            if (act == Act::unplug) {
                kill(board_, SIGUSR1);
            } else {
                kill(board_, SIGKILL);
                waitpid(board_, nullptr, 0);
                board_ = -1;
            }
            if (!wait_for([&] { return log_count(TEXT_ODPOJENO) > gone; }, 10s))
                return note("the program did not see the device go");
            // Flushed when the device went: on disk to its last whole line.
            const std::string file = read(work_ / "Vysledky.txt");
            if (file.size() < 2 || file.compare(file.size() - 2, 2, "\r\n") != 0)
                return note("Vysledky.txt does not end on a whole line after the device went");
            if (counting_signal::check(file).lines == 0) note("nothing on disk after the device went");
            return;
        }
        case Act::replug:
            kill(board_, SIGUSR1);
            if (!wait_for([&] { return !port_present(); }, 1s)) { }
            if (!wait_for([&] { return port_present(); }, 20s)) note("the board's port did not come back");
            return;
        case Act::sigterm:
        case Act::close_window:
            if (act == Act::sigterm)
                kill(program_, SIGTERM);
            else
                close_window();
            if (!wait_for([&] { return reaped(); }, 20s)) return note("the program did not end");
            if (status_ != 0) return note("the program ended with status " + std::to_string(status_));
            // The board was told to stop before the port closed.
            if (!wait_for([&] { return !acquiring(); }, 5s)) return note("the board still sends after the end");
            {
                const std::string file = read(work_ / "Vysledky.txt");
                if (file.size() < 2 || file.compare(file.size() - 2, 2, "\r\n") != 0)
                    note("Vysledky.txt does not end on a whole line after the end");
            }
            return;
        case Act::session_end:
            // What Windows sends at a log-off: WM_QUERYENDSESSION, WM_ENDSESSION,
            // and the process goes soon after.
            run("WINEPREFIX='" + p_.prefix + "' WINEDEBUG=-all wineboot --end-session --force >/dev/null 2>&1");
            if (!wait_for([&] { return reaped(); }, 20s)) return note("the program did not end with the session");
            end_wine(p_.prefix);
            // The board was told to stop before the port closed, and the file
            // holds every line on disk, whole.
            if (!wait_for([&] { return !acquiring(); }, 5s)) return note("the board still sends after the end");
            {
                const std::string file = read(work_ / "Vysledky.txt");
                if (file.size() < 2 || file.compare(file.size() - 2, 2, "\r\n") != 0)
                    note("Vysledky.txt does not end on a whole line after the end");
            }
            return;
        case Act::relaunch: launch(); return;
        case Act::disk_fills:
            if (!wait_for(
                    [&] {
                        return log_count(TEXT_WRITE_FAILED + std::string(": disk je plný, záznam se neukládá")) > 0;
                    },
                    60s))
                note("the full disk was not said in the log");
            return;
        case Act::header_only: {
            // A board still sending from before would be recorded now.
            const auto size = results_size();
            const auto since = std::chrono::steady_clock::now();
            wait_for([&] { return std::chrono::steady_clock::now() - since > 500ms || results_size() != size; }, 1s);
            const std::string file = read(work_ / "Vysledky.txt");
            if (counting_signal::check(file).lines != 0 || acquiring()) note("recorded before its own Start");
            return;
        }
        }
    }

    // The board's own count of the frames it could not send.
    std::size_t board_losses() const
    {
        const std::string log = read(scratch_.path() / "sim.log");
        static const std::regex summary(R"((\d+) data frames the board could not send)");
        static const std::regex gap(R"(the board could not send (about )?(\d+) data frame)");
        std::smatch m;
        if (std::regex_search(log, m, summary)) return std::stoul(m[1]);
        // A board killed says no summary, and its log leaves out repeated
        // lines: any loss it reported is then taken as the board's.
        return std::regex_search(log, gap) ? SIZE_MAX : 0;
    }

    void check_files()
    {
        const std::size_t dropped = board_losses();
        std::size_t missing = 0, lines = 0;
        int files = 0;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(work_, ec)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("Vysledky", 0) != 0 || entry.is_symlink()) continue;
            ++files;
            const counting_signal::Check c = counting_signal::check(read(entry.path()), run_.small_disk);
            lines += c.lines;
            missing += c.frames_missing;
            if (c.bad || c.unequal || c.pairs_broken || c.repeated || (c.lines && !c.first_is_a_start) ||
                c.starts >= static_cast<std::size_t>(std::max(starts_, 1)))
                note(name + ": " + c.describe());
        }
        if (missing > dropped)
            note(std::to_string(missing) + " frames missing from the files, the board could not send " +
                std::to_string(dropped));
        if (!run_.small_disk && lines == 0) note("nothing recorded");
        figures_ += std::to_string(files) + " files, " + std::to_string(lines) + " lines, " + std::to_string(missing) +
            " frames missing, " + (dropped == SIZE_MAX ? std::string("some") : std::to_string(dropped)) +
            " the board could not send; slowest answer " + std::to_string(slowest_answer_.count()) + " ms";
    }

    const Platform& p_;
    const UsersRun& run_;
    window_support::ScratchDir scratch_;
    std::filesystem::path work_;
    bool mounted_ = false;
    pid_t board_ = -1;
    pid_t program_ = -1;
    int status_ = -1;
    int launches_ = 0;
    bool port_chosen_ = false;  // in this launch
    int launch_connects_ = 0;  // connections made in this launch
    int starts_ = 0;
    std::string window_;
    std::string failure_;
    std::string figures_;
    std::chrono::milliseconds slowest_answer_{0};
};

int users_runs(const Platform& platform)
{
    if (platform.wine && !installed("wine")) return SKIPPED;
    for (const std::string& path : {platform.program, platform.sim, platform.image})
        if (!std::filesystem::exists(path)) return fail(path + " was not built");
    if (platform.wine) {
        std::filesystem::create_directories(platform.prefix);
        const auto devices = std::filesystem::path(platform.prefix) / "dosdevices";
        if (!std::filesystem::exists(devices)) {
            run("WINEPREFIX='" + platform.prefix +
                "' WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' wineboot --init >/dev/null 2>&1");
            end_wine(platform.prefix);
            if (!std::filesystem::exists(devices)) return fail("the Wine prefix could not be set up");
        }
    }
    const char* only = std::getenv("GUI_RUNS_ONLY");  // one row by name, for a closer look
    int failures = 0;
    for (const UsersRun& row : USERS_RUNS) {
        if (platform.wine ? !row.under_wine : row.wine_only) continue;
        if (only && row.name != std::string(only)) continue;
        UsersRunner runner(platform, row);
        const std::string failure = runner.go();
        std::printf("%s%s: %s (%s)\n", platform.wine ? "wine: " : "", row.name, failure.empty() ? "ok" : "FAILED",
            runner.figures().c_str());
        std::fflush(stdout);
        if (!failure.empty()) {
            std::fprintf(stderr, "gui_test: %s: %s\n", row.name, failure.c_str());
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return fail(
            "usage: gui_test session TRASKEN SCREENSHOT | gui_test wine TRASKEN_EXE PREFIX | "
            "gui_test wine-session TRASKEN_EXE PREFIX SCREENSHOT | gui_test wine-orders TRASKEN_EXE PREFIX SIM IMAGE");
    std::string mode = argv[1];
    if (!std::getenv(UNDER_XVFB_VARIABLE)) {
        // Always an X server of our own: no clicks on somebody's desktop.
        if (!installed("Xvfb") || !installed("xdotool")) return SKIPPED;
        XServer x;
        // Beside the other temporary files, not wherever the test was started from.
        const std::string xvfb_log =
            (std::filesystem::temp_directory_path() / ("gui_test_xvfb_" + std::to_string(::getpid()) + ".log"))
                .string();
        if (!x.start(xvfb_log)) return fail("cannot start Xvfb (its messages: " + xvfb_log + ")");
        setenv(UNDER_XVFB_VARIABLE, "1", 1);
        setenv("DISPLAY", x.display().c_str(), 1);
        std::vector<std::string> args(argv, argv + argc);
        pid_t pid = spawn(args, {});
        if (pid < 0) return fail("cannot start " + std::string(argv[0]));
        int status = 0;
        waitpid(pid, &status, 0);
        const int rc = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
        if (rc != 0 && rc != SKIPPED) {
            std::ifstream in(xvfb_log);
            std::fprintf(stderr, "gui_test: Xvfb %s said:\n%s", x.display().c_str(),
                std::string(std::istreambuf_iterator<char>(in), {}).c_str());
        } else {
            std::filesystem::remove(xvfb_log);
        }
        return rc;
    }
    // The session works in a directory of its own: paths are taken from here.
    std::string program = std::filesystem::absolute(argv[2]).string();
    if (mode == "session" && argc >= 4) return session(program, std::filesystem::absolute(argv[3]).string());
    if (mode == "wine-session" && argc >= 5)
        return wine_session(
            program, std::filesystem::absolute(argv[3]).string(), std::filesystem::absolute(argv[4]).string());
    if (mode == "wine-orders" && argc >= 6)
        return wine_orders(program, std::filesystem::absolute(argv[3]).string(),
            std::filesystem::absolute(argv[4]).string(), std::filesystem::absolute(argv[5]).string());
    if (mode == "wine" && argc >= 4) return wine_smoke(program, std::filesystem::absolute(argv[3]).string());
    if (mode == "runs" && argc >= 5)
        return users_runs({false, program, "", std::filesystem::absolute(argv[3]).string(),
            std::filesystem::absolute(argv[4]).string()});
    if (mode == "wine-runs" && argc >= 6)
        return users_runs({true, program, std::filesystem::absolute(argv[3]).string(),
            std::filesystem::absolute(argv[4]).string(), std::filesystem::absolute(argv[5]).string()});
    return fail("unknown mode " + mode);
}
