// The CPU core alone on an ARMv4T loop (bench_cpu_loop.s: a call, a push and a pop, three
// loads and three stores a pass), in simulated instructions per wall-clock second, beside
// QEMU's TCG (qemu-system-arm -M versatilepb) on the same image, which exits through
// semihosting. Target: at least 3x the core's rate before its block decoder, as measured
// on this machine then (BEFORE_MIPS); the ratio to QEMU is printed beside it.
#include "cpu/arm7tdmi.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t LOAD = 0x00010000;  // where versatilepb loads a kernel image
constexpr std::uint32_t PASSES_AT = 4;  // the pass count's offset in the image
constexpr std::uint32_t INSTRUCTIONS_PER_PASS = 12;
// The core's rate on this loop before the block decoder (the interpreter of one
// instruction at a time, this benchmark built against it), on the machine the benchmarks
// are kept on (15 cores): 137.9, 137.9 and 138.7 MIPS in three runs.
constexpr double BEFORE_MIPS = 138.0;
constexpr double TARGET_FACTOR = 3.0;

struct PlainHost final : sim::cpu::Host {
    bool read(std::uint32_t, unsigned, std::uint32_t&) override { return false; }
    bool write(std::uint32_t, unsigned, std::uint32_t) override { return false; }
    bool fetch(std::uint32_t, unsigned, std::uint32_t&) override { return false; }
    bool swi(std::uint32_t, bool) override { return true; }  // the loop's exit
    void undefined(std::uint32_t, std::uint32_t, bool) override { }
    void unpredictable(const char*, std::uint32_t) override { }
    void watch_hit(std::uint32_t, unsigned, bool) override { }
};

std::vector<std::uint8_t> image_with(const std::vector<std::uint8_t>& image, std::uint32_t passes)
{
    std::vector<std::uint8_t> v = image;
    std::memcpy(v.data() + PASSES_AT, &passes, 4);
    return v;
}

// Simulated MIPS of the core: the best of three runs.
double core_mips(const std::vector<std::uint8_t>& image, std::uint32_t passes)
{
    double best = 0;
    for (int k = 0; k < 3; ++k) {
        PlainHost host;
        std::vector<std::uint8_t> ram(1u << sim::cpu::PAGE_BITS);
        const auto img = image_with(image, passes);
        std::copy(img.begin(), img.end(), ram.begin());
        sim::cpu::Arm7tdmi core(host);
        core.map(LOAD, static_cast<std::uint32_t>(ram.size()), ram.data(), ram.data(), 0);
        core.set_r(15, LOAD);
        const auto t0 = std::chrono::steady_clock::now();
        core.run(~std::uint64_t{0}, false);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (core.instructions < std::uint64_t{passes} * INSTRUCTIONS_PER_PASS) {
            std::printf("  the core did not finish the loop (PC %08X)\n", core.r(15));
            return 0;
        }
        best = std::max(best, static_cast<double>(core.instructions) / wall / 1e6);
    }
    return best;
}

// Wall seconds of one QEMU run of the image, or a negative value when it failed.
double qemu_seconds(const std::string& path)
{
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        setenv("QEMU_AUDIO_DRV", "none", 1);  // the board's sound chip needs no host audio
        execlp("qemu-system-arm", "qemu-system-arm", "-M", "versatilepb", "-accel", "tcg", "-display", "none",
            "-monitor", "none", "-serial", "none", "-semihosting", "-kernel", path.c_str(), nullptr);
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// QEMU's MIPS on the loop: the difference of a long and a short run (start-up cancels),
// the best of three each.
double qemu_mips(const std::vector<std::uint8_t>& image, std::uint32_t small, std::uint32_t large)
{
    char dir[] = "/tmp/bench_cpu_loop.XXXXXX";
    if (!mkdtemp(dir)) return -1;
    double t[2] = {1e9, 1e9};
    const std::uint32_t n[2] = {small, large};
    for (int i = 0; i < 2; ++i) {
        const std::string path = std::string(dir) + "/loop" + std::to_string(i) + ".bin";
        const auto img = image_with(image, n[i]);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
        for (int k = 0; k < 3; ++k) {
            const double s = qemu_seconds(path);
            if (s < 0) return -1;
            t[i] = std::min(t[i], s);
        }
        std::remove(path.c_str());
    }
    rmdir(dir);
    if (t[1] <= t[0]) return -1;
    return static_cast<double>(n[1] - n[0]) * INSTRUCTIONS_PER_PASS / (t[1] - t[0]) / 1e6;
}

}  // namespace

int main()
{
    std::ifstream f(BENCH_CPU_LOOP, std::ios::binary);
    const std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (image.size() < 64) {
        std::printf("bench_cpu_loop: %s not built\n", BENCH_CPU_LOOP);
        return 1;
    }
    std::printf("bench_cpu_loop: the CPU core alone on a call, push/pop, 3 loads, 3 stores a pass "
                "(target >= %.0fx the core's %.0f MIPS before its block decoder)\n",
        TARGET_FACTOR, BEFORE_MIPS);
    const double core = core_mips(image, 20'000'000);
    const double qemu = qemu_mips(image, 1'000'000, 60'000'000);
    std::printf("  core                         %7.1f MIPS  %5.2fx before  target >= %.1fx %s\n", core,
        core / BEFORE_MIPS, TARGET_FACTOR, core >= TARGET_FACTOR * BEFORE_MIPS ? "ok" : "BELOW TARGET");
    if (qemu > 0)
        std::printf("  QEMU TCG (versatilepb)       %7.1f MIPS  the core at %.2f of its rate\n", qemu, core / qemu);
    else
        std::printf("  QEMU TCG: qemu-system-arm did not run the loop (not installed?): not measured\n");
    double load[1] = {0};
    if (getloadavg(load, 1) == 1)
        std::printf(
            "  (machine load average %.1f while measured: the figures scale with the CPU time they get)\n", load[0]);
    return 0;
}
