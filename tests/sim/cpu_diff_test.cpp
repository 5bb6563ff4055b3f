// The core against Unicorn on random valid ARMv4T streams (see cpu_diff.h).
#include "cpu_diff.h"

#include <gtest/gtest.h>

namespace {

TEST(CpuDifferential, RandomStreamsAgreeWithUnicorn)
{
    constexpr std::uint64_t INSTRUCTIONS = 50'000;
    cpu_diff::Runner runner(20261220);
    const auto differences = runner.run(INSTRUCTIONS);
    EXPECT_GE(runner.executed(), INSTRUCTIONS);
    EXPECT_GT(runner.thumb_executed(), INSTRUCTIONS / 4) << "Thumb state is covered too";
    for (std::size_t i = 0; i < differences.size() && i < 20; ++i) ADD_FAILURE() << differences[i].what;
    EXPECT_EQ(differences.size(), 0u);
}

}  // namespace
