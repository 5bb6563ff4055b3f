// acm_probe: runs inside the Linux guest (static, no libraries) and exercises the
// board's CDC ACM port as a user program would, printing one result line per step:
//   acm_probe wait DEV present|absent SECONDS
//   acm_probe reply DEV                  "F", the 52-byte test reply
//   acm_probe stream DEV FRAMES [SHOW]   "D", FRAMES data frames checked, "E", quiet;
//                                        the first SHOW frames printed as read
// Every wait is bounded; a step that fails says why on its line.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

bool exists(const char* path)
{
    struct stat st { };
    return ::stat(path, &st) == 0;
}

int wait_dev(const char* dev, bool present, double limit)
{
    const auto t0 = Clock::now();
    while (exists(dev) != present) {
        if (seconds_since(t0) > limit) {
            std::printf("WAIT %s %s TIMEOUT after %.0f s\n", dev, present ? "present" : "absent", limit);
            return 1;
        }
        ::poll(nullptr, 0, 20);  // the device node appears from the kernel's side: nothing to wait on
    }
    std::printf("WAIT %s %s after %.2f s\n", dev, present ? "present" : "absent", seconds_since(t0));
    return 0;
}

// Reads until `want` bytes are there (want > 0), or until nothing came for `quiet`
// seconds (want == 0); never longer than `limit` seconds.
std::vector<unsigned char> read_until(int fd, std::size_t want, double quiet, double limit)
{
    std::vector<unsigned char> got;
    const auto t0 = Clock::now();
    auto last = t0;
    unsigned char buf[4096];
    while (!(want && got.size() >= want) && seconds_since(t0) <= limit && !(!want && seconds_since(last) > quiet)) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, 50);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        const ssize_t n = ::read(fd, buf, want ? std::min(sizeof buf, want - got.size()) : sizeof buf);
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
        last = Clock::now();
    }
    return got;
}

int open_dev(const char* dev)
{
    const int fd = ::open(dev, O_RDWR | O_NOCTTY);
    if (fd < 0) std::printf("OPEN %s failed: %s\n", dev, std::strerror(errno));
    return fd;
}

int reply(const char* dev)
{
    const int fd = open_dev(dev);
    if (fd < 0) return 1;
    if (::write(fd, "F", 1) != 1) {
        std::printf("REPLY write failed: %s\n", std::strerror(errno));
        return 1;
    }
    std::vector<unsigned char> got = read_until(fd, 52, 0, 20);
    // Anything after the 52 bytes would be wrong too: look a little longer.
    const std::vector<unsigned char> extra = read_until(fd, 0, 0.3, 2);
    got.insert(got.end(), extra.begin(), extra.end());
    ::close(fd);
    std::string expect;
    for (char c = 'A'; c <= 'Z'; ++c) {
        expect += c;
        expect += static_cast<char>(c + 32);
    }
    const std::string text(got.begin(), got.end());
    std::printf("REPLY %zu bytes %s \"%s\"\n", got.size(), text == expect ? "ok" : "BAD", text.c_str());
    return text == expect ? 0 : 1;
}

struct FrameCheck {
    std::size_t frames = 0, bad = 0, skipped = 0, first_bad = 0;
    int last_set = -1;
    void add(const unsigned char* f)
    {
        ++frames;
        const int c1 = f[3] - 1;  // the first half's counter
        bool ok = c1 >= 10 && c1 <= 210 && c1 % 20 == 10;
        for (int i = 0; ok && i < 16; ++i) ok = f[4 * i + 3] == (i < 8 ? c1 : c1 + 10) + i % 8 + 1;
        if (!ok) {
            if (!bad) first_bad = frames;
            ++bad;
            last_set = -1;
            return;
        }
        const int set = c1 / 10;  // 1, 3, ..., 21
        if (last_set >= 0) {
            const int step = (set - last_set + 22) % 22;
            skipped += static_cast<std::size_t>((step ? step : 22) / 2 - 1);
        }
        last_set = set;
    }
};

// One data frame as two lines of a set number and eight 24-bit readings.
void show_frame(std::size_t n, const unsigned char* f)
{
    for (int half = 0; half < 2; ++half) {
        std::printf("FRAME %zu set %2d:", n, f[32 * half + 3] / 10);
        for (int ch = 0; ch < 8; ++ch) {
            const unsigned char* w = f + 32 * half + 4 * ch;
            std::printf(" %06x", static_cast<unsigned>(w[0] | w[1] << 8 | w[2] << 16));
        }
        std::printf("\n");
    }
}

int stream(const char* dev, std::size_t frames, std::size_t show)
{
    const int fd = open_dev(dev);
    if (fd < 0) return 1;
    const auto t0 = Clock::now();
    if (::write(fd, "D", 1) != 1) {
        std::printf("STREAM write failed: %s\n", std::strerror(errno));
        return 1;
    }
    std::vector<unsigned char> got = read_until(fd, frames * 64, 0, 240);
    const double wall = seconds_since(t0);
    if (::write(fd, "E", 1) != 1) {
        std::printf("STREAM write of E failed: %s\n", std::strerror(errno));
        return 1;
    }
    // After "E" a frame or two that were on their way may still come; then it is quiet.
    const std::vector<unsigned char> tail = read_until(fd, 0, 1.0, 30);
    const bool stopped = read_until(fd, 0, 1.0, 3).empty();
    ::close(fd);
    got.insert(got.end(), tail.begin(), tail.end());
    FrameCheck c;
    for (std::size_t p = 0; p + 64 <= got.size(); p += 64) c.add(&got[p]);
    for (std::size_t i = 0; i < show && 64 * i + 64 <= got.size(); ++i) show_frame(i + 1, &got[64 * i]);
    const bool whole = got.size() % 64 == 0;
    const bool ok = whole && c.bad == 0 && c.skipped == 0 && c.frames >= frames && stopped;
    std::printf("STREAM frames=%zu bytes=%zu whole=%d bad=%zu first_bad=%zu skipped=%zu after_stop=%zu stopped=%d "
                "wall=%.2f %s\n",
        c.frames, got.size(), whole ? 1 : 0, c.bad, c.first_bad, c.skipped, tail.size() / 64, stopped ? 1 : 0, wall,
        ok ? "ok" : "BAD");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "wait" && argc == 5) return wait_dev(argv[2], std::string(argv[3]) == "present", std::atof(argv[4]));
    if (cmd == "reply" && argc == 3) return reply(argv[2]);
    if (cmd == "stream" && (argc == 4 || argc == 5))
        return stream(argv[2], static_cast<std::size_t>(std::atol(argv[3])),
            argc == 5 ? static_cast<std::size_t>(std::atol(argv[4])) : 0);
    std::fprintf(stderr, "usage: acm_probe wait DEV present|absent SECONDS | reply DEV | stream DEV FRAMES [SHOW]\n");
    return 2;
}
