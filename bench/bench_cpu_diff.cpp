// The core against Unicorn over a long run of random valid ARMv4T streams (the test runs
// a short one): instructions compared and the differences found. Target: 0.
// Usage: bench_cpu_diff [instructions, default 3,000,000] [seed]
#include "cpu_diff.h"

#include <chrono>
#include <cstdlib>

int main(int argc, char** argv)
{
    const unsigned long long n = argc > 1 ? std::strtoull(argv[1], nullptr, 0) : 3'000'000ull;
    const unsigned long long seed = argc > 2 ? std::strtoull(argv[2], nullptr, 0) : 0x5EED0001ull;
    cpu_diff::Runner runner(seed);
    const auto w0 = std::chrono::steady_clock::now();
    const auto differences = runner.run(n);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    std::printf("bench_cpu_diff: the core against Unicorn, seed %#llx\n", seed);
    std::printf("  %llu instructions compared (%llu in Thumb state) in %.1f s\n",
        static_cast<unsigned long long>(runner.executed()), static_cast<unsigned long long>(runner.thumb_executed()),
        wall);
    std::printf("  %zu differences (target 0) %s\n", differences.size(), differences.empty() ? "ok" : "ABOVE TARGET");
    for (std::size_t i = 0; i < differences.size() && i < 50; ++i) std::printf("    %s\n", differences[i].what.c_str());
    return differences.empty() ? 0 : 1;
}
