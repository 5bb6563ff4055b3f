// dravelin-view's speed: the real window under Xvfb following a results file
// that grows at the device's rate (redraws a second, the viewer's share of a
// core), and so with the mains notch on over two minutes on screen; a recording
// of an hour (3.8 GB, generated under build/ and deleted after) shown while its
// index is built; its export to BDF+ and CSV against real time. BENCH_VIEW_SECONDS sets the follow run (10 s), BENCH_VIEW_HOURS the
// long file's length (1).
#include "export.h"
#include "rate.h"
#include "recording.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int CYCLE_LINES = 22;
constexpr int BLOCK_LINES = CYCLE_LINES * 598;  // about a second of lines, whole set-number cycles
const char* HEADER = "\"Thu Dec 31 12:00:00 2026\r\n\" LC\r\n";

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// A second of result lines as trasken writes them: sines of c x 50 Hz.
std::string block_text()
{
    const double rate = view::Rate{}.hz();
    std::string text;
    for (int i = 0; i < BLOCK_LINES; ++i) {
        char line[160];
        int n = std::snprintf(line, sizeof line, "%d", i % CYCLE_LINES + 1);
        for (int c = 1; c <= 8; ++c) {
            const double v = (10.0 - c) / 9 * 8388607 * std::sin(2 * M_PI * c * 50 * i / rate);
            n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "  %1.5f",
                static_cast<std::int32_t>(v) * 5.9604e-7);
        }
        text.append(line, static_cast<std::size_t>(n));
        text += "\r\n";
    }
    return text;
}

std::map<std::string, double> read_report(const fs::path& p)
{
    std::map<std::string, double> r;
    std::ifstream in(p);
    std::string k;
    double v;
    while (in >> k >> v) r[k] = v;
    return r;
}

bool wait_until(double seconds, auto&& condition)
{
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& log)
{
    const pid_t pid = fork();
    if (pid == 0) {
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

void stop(pid_t pid)
{
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

// Xvfb on a display it picks itself; its number, or "" when it does not start.
std::string start_xvfb(const fs::path& dir, pid_t& pid)
{
    int fds[2];
    if (pipe(fds) != 0) return "";
    pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-screen", "0", "1280x800x24", "-nolisten", "tcp",
            nullptr);
        _exit(127);
    }
    close(fds[1]);
    char buf[16] = {};
    const ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    (void)dir;
    if (n <= 0) return "";
    std::string d(buf, static_cast<std::size_t>(n));
    while (!d.empty() && (d.back() == '\n' || d.back() == ' ')) d.pop_back();
    return ":" + d;
}

// A process's user and system time so far, from /proc.
double process_cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command's name, which is in parentheses and may hold blanks.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Appends the lines of `block` (over and over) to `f` at `rate` lines a second from
// `t0` for `seconds`, a piece every 10 ms as a recorder's buffer would; the lines written.
std::int64_t grow(std::FILE* f, const std::string& block, double rate, Clock::time_point t0, double seconds)
{
    std::int64_t written = 0;
    std::size_t at = 0;
    std::string piece;
    while (seconds_since(t0) < seconds) {
        const auto due = static_cast<std::int64_t>(seconds_since(t0) * rate);
        piece.clear();
        for (; written < due; ++written) {
            const std::size_t e = block.find('\n', at) + 1;
            piece.append(block, at, e - at);
            at = e == block.size() ? 0 : e;
        }
        std::fwrite(piece.data(), 1, piece.size(), f);
        std::fflush(f);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return written;
}

}  // namespace

int main()
{
    int follow_seconds = 10;
    if (const char* s = std::getenv("BENCH_VIEW_SECONDS")) follow_seconds = std::max(2, std::atoi(s));
    double hours = 1.0;
    if (const char* s = std::getenv("BENCH_VIEW_HOURS")) hours = std::max(0.01, std::atof(s));
    const fs::path dir = fs::path(DRAVELIN_BUILD_DIR) / "bench" / "view-data";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string block = block_text();
    const double rate = view::Rate{}.hz();
    bool failed = false;

    pid_t xvfb = 0;
    const std::string display = start_xvfb(dir, xvfb);
    const std::string viewer = DRAVELIN_VIEW_BIN;

    // 1. Following a file that grows at the device's rate, written every 10 ms.
    std::printf("following a results file that grows at the device's rate (%.1f lines a second) for %d s\n", rate,
        follow_seconds);
    if (display.empty()) {
        std::printf("  no Xvfb: the window's figures were not measured   FAILED\n");
        failed = true;
    } else {
        const fs::path file = dir / "Vysledky.txt";
        const fs::path report = dir / "follow.report";
        {
            std::ofstream(file) << HEADER;
        }
        const pid_t v = spawn({viewer, file.string()},
            {"DISPLAY=" + display, "DRAVELIN_VIEW_REPORT=" + report.string()}, dir / "follow.log");
        const auto t0 = Clock::now();
        std::FILE* f = std::fopen(file.c_str(), "ab");
        const std::int64_t written = grow(f, block, rate, t0, follow_seconds);
        std::fclose(f);
        stop(v);
        auto r = read_report(report);
        const double secs = r["seconds"] > 0 ? r["seconds"] : 1;
        std::printf("  lines written                     %lld\n", static_cast<long long>(written));
        std::printf("  redraws a second while following  %8.1f   target >= 20\n", r["redraws"] / secs);
        std::printf("  viewer's CPU, share of one core   %8.1f%%   target <= 10%%\n", 100 * r["cpu_s"] / secs);
    }

    // 1b. The same with the mains notch on over two minutes on screen: every line on screen
    // goes through the filter at each redraw, so the window draws new lines less often.
    std::printf("following it with the mains notch on and 128 s on screen (a file of 150 s to begin with)\n");
    if (!display.empty()) {
        const fs::path file = dir / "filtered.txt";
        {
            std::ofstream out(file, std::ios::binary);
            out << HEADER;
            for (int b = 0; b < 150; ++b) out << block;
        }
        const fs::path report = dir / "filtered.report", shown = dir / "filtered.dump";
        const pid_t v = spawn({viewer, file.string()},
            {"DISPLAY=" + display, "DRAVELIN_VIEW_REPORT=" + report.string(), "DRAVELIN_VIEW_DUMP=" + shown.string()},
            dir / "filtered.log");
        wait_until(30, [&] { return read_report(report)["first_draw_s"] > 0; });
        // Zoom out six times from 2 s (to 128 s), then the notch, as a user's keys.
        const pid_t keys = spawn({"xdotool", "search", "--sync", "--name", "^dravelin-view", "key", "--delay", "100",
                                     "--window", "%1", "minus", "minus", "minus", "minus", "minus", "minus", "n"},
            {"DISPLAY=" + display}, dir / "keys.log");
        int status = 0;
        waitpid(keys, &status, 0);
        auto shows = [&](const std::string& what) {
            std::ifstream in(shown);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            return text.find(what) != std::string::npos;
        };
        // Measured from the first redraw with the notch on.
        wait_until(30, [&] { return shows("[notch 50 Hz]"); });
        std::FILE* f = std::fopen(file.c_str(), "ab");
        const double cpu0 = process_cpu_seconds(v);
        const auto t0 = Clock::now();
        const std::int64_t written = grow(f, block, rate, t0, follow_seconds);
        const double cpu = process_cpu_seconds(v) - cpu0;
        const double secs = seconds_since(t0);
        std::fclose(f);
        // What the window showed last: the notch on, about 128 s on screen.
        std::ifstream dumped(shown);
        const std::string text((std::istreambuf_iterator<char>(dumped)), std::istreambuf_iterator<char>());
        auto field = [&](const std::string& key) {
            const auto p = text.find("\n" + key + " ");
            return p == std::string::npos ? 0.0 : std::atof(text.c_str() + p + key.size() + 2);
        };
        const double on_screen = (field("last") - field("first")) / rate;
        const double behind = (static_cast<double>(150 * BLOCK_LINES + written) - field("lines")) / rate;
        const bool as_asked = text.find("[notch 50 Hz]") != std::string::npos && on_screen > 100;
        stop(v);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && as_asked) {
            std::printf("  viewer's CPU, share of one core   %8.1f%%   target <= 10%%\n", 100 * cpu / secs);
            std::printf("  newest line drawn, at the end     %8.1f s behind (new lines drawn less often)\n", behind);
        } else {
            std::printf("  the window did not show the notch over 128 s (xdotool's keys)   FAILED\n");
            failed = true;
        }
        fs::remove(file);
    }

    // 2. An hour's recording: the first screen while the index is built.
    const auto lines_wanted = static_cast<std::int64_t>(hours * 3600 * rate);
    const std::int64_t blocks = (lines_wanted + BLOCK_LINES - 1) / BLOCK_LINES;
    const double bytes = static_cast<double>(blocks) * static_cast<double>(block.size());
    struct statvfs vfs { };
    statvfs(dir.c_str(), &vfs);
    const double free_bytes = static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize);
    // The text, its BDF+ (a third of it) and room to spare.
    const double needed = bytes * 1.4 + 2e9;
    double scale = 1;
    if (free_bytes < needed) scale = std::max(0.01, (free_bytes - 2e9) / 1.4 / bytes);
    const std::int64_t use_blocks =
        std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(blocks) * scale));
    const double file_seconds = static_cast<double>(use_blocks * BLOCK_LINES) / rate;
    std::printf("a recording of %.2f h (%.2f GB) generated under build/bench/view-data%s\n", file_seconds / 3600,
        static_cast<double>(use_blocks) * static_cast<double>(block.size()) / 1e9,
        scale < 1 ? " (scaled down: the disk is short)" : "");
    const fs::path hour = dir / "hour.txt";
    {
        const auto t0 = Clock::now();
        std::FILE* f = std::fopen(hour.c_str(), "wb");
        std::fputs(HEADER, f);
        for (std::int64_t b = 0; b < use_blocks; ++b) std::fwrite(block.data(), 1, block.size(), f);
        std::fclose(f);
        std::printf("  generated in                      %8.1f s\n", seconds_since(t0));
    }
    if (!display.empty()) {
        const fs::path report = dir / "hour.report";
        const auto t0 = Clock::now();
        const pid_t v = spawn({viewer, hour.string()},
            {"DISPLAY=" + display, "DRAVELIN_VIEW_REPORT=" + report.string()}, dir / "hour.log");
        // From the program's start to its first screen with data drawn, as the user waits for it.
        const bool drawn = wait_until(60, [&] { return read_report(report)["first_draw_s"] > 0; });
        const double first = seconds_since(t0);
        std::printf(
            "  first screen of the long file     %8.2f s   target <= 2 s%s\n", first, drawn ? "" : " (none in 60 s)");
        stop(v);
    }
    {
        const auto t0 = Clock::now();
        view::Recording rec(hour.string(), {20, false});
        rec.wait_until(600000, [](const view::Source* s, std::uint64_t) { return s && s->caught_up(); });
        const double indexed = seconds_since(t0);
        auto s = rec.source();
        std::printf("  whole index built in              %8.1f s (%.0f MB/s), in the background\n", indexed,
            static_cast<double>(s->bytes_indexed()) / 1e6 / indexed);

        const auto t1 = Clock::now();
        const view::ExportResult r = view::export_bdf(*s, view::Rate{}, {}, (dir / "hour.bdf").string());
        const double took = seconds_since(t1);
        if (!r.ok) {
            std::printf("  export to BDF+ FAILED: %s\n", r.message.c_str());
            failed = true;
        } else {
            std::printf("  export to BDF+                    %8.0fx real time   target >= 50x (%.1f s for %.0f s)\n",
                file_seconds / took, took, file_seconds);
        }
        fs::remove(dir / "hour.bdf");
    }
    fs::remove(hour);

    // CSV: a ten-minute file (its CSV is as large as the text).
    {
        const std::int64_t csv_blocks = std::min<std::int64_t>(use_blocks, 600);
        const fs::path ten = dir / "ten.txt";
        std::FILE* f = std::fopen(ten.c_str(), "wb");
        std::fputs(HEADER, f);
        for (std::int64_t b = 0; b < csv_blocks; ++b) std::fwrite(block.data(), 1, block.size(), f);
        std::fclose(f);
        view::Recording rec(ten.string(), {20, false});
        rec.wait_until(600000, [](const view::Source* s, std::uint64_t) { return s && s->caught_up(); });
        const auto t0 = Clock::now();
        const view::ExportResult r = view::export_csv(*rec.source(), view::Rate{}, (dir / "ten.csv").string());
        const double took = seconds_since(t0);
        const double secs = static_cast<double>(csv_blocks * BLOCK_LINES) / rate;
        if (!r.ok) {
            std::printf("  export to CSV FAILED: %s\n", r.message.c_str());
            failed = true;
        } else {
            std::printf("  export to CSV                     %8.0fx real time   target >= 50x (%.1f s for %.0f s)\n",
                secs / took, took, secs);
        }
    }
    stop(xvfb);
    fs::remove_all(dir);
    return failed ? 1 : 0;
}
