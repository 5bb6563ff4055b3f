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
#include "equal_channels.h"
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
        std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", "800x600x24", "-nolisten", "tcp"};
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
    const std::string length = run("WINEPREFIX='" + prefix + "' WINEDEBUG=-all wine '" + probe.string() + "' 2>&1");
    const long shown = std::strtol(length.c_str(), nullptr, 10);
    if (shown < replies * static_cast<long>(reply.size() + 2))
        return give_up("the log holds " + std::to_string(shown) + " characters, not every line of " +
            std::to_string(replies) + " replies (" + probe.string() + " said: " + length + ")");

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
        const std::string xvfb_log = "gui_test_xvfb_" + std::to_string(::getpid()) + ".log";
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
    return fail("unknown mode " + mode);
}
