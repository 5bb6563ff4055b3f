// The core against Unicorn on random valid ARMv4T streams (see cpu_diff.h).
#include "cpu_diff.h"

#include <gtest/gtest.h>

namespace {

TEST(CpuDifferential, RandomStreamsAgreeWithUnicorn)
{
    constexpr std::uint64_t INSTRUCTIONS = 50'000;
    // Each instruction one step on its own, and through the run loop (decoded blocks).
    for (const auto path : {cpu_diff::Path::Step, cpu_diff::Path::Blocks}) {
        SCOPED_TRACE(path == cpu_diff::Path::Step ? "one step" : "the run loop");
        cpu_diff::Runner runner(20261220, path);
        const auto differences = runner.run(INSTRUCTIONS);
        EXPECT_GE(runner.executed(), INSTRUCTIONS);
        EXPECT_GT(runner.thumb_executed(), INSTRUCTIONS / 4) << "Thumb state is covered too";
        for (std::size_t i = 0; i < differences.size() && i < 20; ++i) ADD_FAILURE() << differences[i].what;
        EXPECT_EQ(differences.size(), 0u);
    }
}

}  // namespace
