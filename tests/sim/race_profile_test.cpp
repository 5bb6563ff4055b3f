// The per-function profile: per-PC counts attributed to the image's symbols, and the
// file's lines.
#include "profile.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// A small image's symbols: the vector block in SRAM with the dispatcher inside it, a
// function in flash, a C++ function, a Thumb function, section bounds of size 0.
const std::vector<sim::Symbol> SYMBOLS = {
    {"resetVector", 0x00200000, 0x100},
    {"irqHandler", 0x00200034, 0x40},
    {"ISR_SSC", 0x00100334, 0x200},
    {"_Z13udp_interruptv", 0x00101d68, 0x180},
    {"thumb_helper", 0x00101001, 0x20},
    {"__data_start", 0x00100334, 0},
    {"data_ADC_1", 0x0020123c, 0x80},
};

struct Case {
    const char* what;
    std::uint32_t pc;
    const char* function;
};

TEST(RaceProfile, EachPcGoesToTheInnermostSymbolThatHoldsIt)
{
    const Case cases[] = {
        {"first instruction", 0x00100334, "ISR_SSC"},
        {"last instruction", 0x00100530, "ISR_SSC"},
        {"one past the end", 0x00100534, sim::FunctionProfile::NO_SYMBOL},
        {"demangled", 0x00101d70, "udp_interrupt()"},
        {"Thumb bit of the symbol", 0x00101000, "thumb_helper"},
        {"nested label", 0x00200040, "irqHandler"},
        {"outer block around it", 0x00200010, "resetVector"},
        {"vector at the alias", 0x00000018, "resetVector"},
        {"dispatcher at the alias", 0x00000038, "irqHandler"},
        {"nothing there", 0x00104000, sim::FunctionProfile::NO_SYMBOL},
    };
    for (const auto& c : cases) {
        sim::FunctionProfile p(SYMBOLS, sim::SRAM_BASE);
        p.add(c.pc, 7, 3);
        const auto rows = p.rows();
        ASSERT_EQ(rows.size(), 1u) << c.what;
        EXPECT_EQ(rows[0].function, c.function) << c.what;
        EXPECT_EQ(rows[0].cycles, 7u) << c.what;
        EXPECT_EQ(rows[0].instructions, 3u) << c.what;
    }
}

TEST(RaceProfile, AliasStandsForTheFlashBeforeTheRemap)
{
    sim::FunctionProfile p({{"resetHandler", 0x00100000, 0x4C}}, sim::FLASH_BASE);
    p.add(0x00000008, 5, 1);
    ASSERT_EQ(p.rows().size(), 1u);
    EXPECT_EQ(p.rows()[0].function, "resetHandler");
}

TEST(RaceProfile, RowsSumPerFunctionMostCyclesFirst)
{
    const std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>> entries = {
        {0x00100334, 100, 50},
        {0x00100338, 300, 100},
        {0x00101d68, 400, 200},
        {0x00200034, 20, 0},  // an exception entry: cycles without an instruction
        {0x00104000, 5, 2},
        {0x00104100, 5, 2},
    };
    const auto p = sim::collect_profile(
        [&](const auto& fn) {
            for (const auto& [pc, c, i] : entries) fn(pc, c, i);
        },
        SYMBOLS, sim::SRAM_BASE);
    EXPECT_EQ(p.total_cycles(), 830u);
    EXPECT_EQ(p.total_instructions(), 354u);
    const auto rows = p.rows();
    ASSERT_EQ(rows.size(), 4u);
    // ISR_SSC and udp_interrupt have 400 each: the lower address first.
    EXPECT_EQ(rows[0].function, "ISR_SSC");
    EXPECT_EQ(rows[0].cycles, 400u);
    EXPECT_EQ(rows[0].instructions, 150u);
    EXPECT_EQ(rows[1].function, "udp_interrupt()");
    EXPECT_EQ(rows[2].function, "irqHandler");
    EXPECT_EQ(rows[2].instructions, 0u);
    EXPECT_EQ(rows[3].function, sim::FunctionProfile::NO_SYMBOL);
    EXPECT_EQ(rows[3].cycles, 10u);
}

TEST(RaceProfile, FileHasTwoCommentLinesThenOneParsableLinePerFunction)
{
    sim::FunctionProfile p(SYMBOLS, sim::SRAM_BASE);
    p.add(0x00100334, 300, 120);
    p.add(0x00101d68, 100, 40);
    std::istringstream in(sim::format_profile(p));
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "# melvorn-sim profile: 400 master-clock cycles, 160 instructions");
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "# cycles %cycles instructions address function");

    struct Want {
        std::uint64_t cycles;
        double share;
        std::uint64_t instructions;
        std::string address, function;
    };
    const Want want[] = {{300, 75.0, 120, "0x00100334", "ISR_SSC"}, {100, 25.0, 40, "0x00101d68", "udp_interrupt()"}};
    for (const auto& w : want) {
        ASSERT_TRUE(std::getline(in, line));
        std::istringstream f(line);
        std::uint64_t cycles = 0, instructions = 0;
        double share = 0;
        std::string address, function;
        f >> cycles >> share >> instructions >> address >> std::ws;
        std::getline(f, function);
        EXPECT_EQ(cycles, w.cycles) << line;
        EXPECT_DOUBLE_EQ(share, w.share) << line;
        EXPECT_EQ(instructions, w.instructions) << line;
        EXPECT_EQ(address, w.address) << line;
        EXPECT_EQ(function, w.function) << line;
    }
    EXPECT_FALSE(std::getline(in, line));
}

TEST(RaceProfile, EmptyRunGivesOnlyTheHeader)
{
    sim::FunctionProfile p(SYMBOLS, sim::SRAM_BASE);
    EXPECT_EQ(sim::format_profile(p),
        "# melvorn-sim profile: 0 master-clock cycles, 0 instructions\n"
        "# cycles %cycles instructions address function\n");
}

// melvorn-sim --profile FILE on the real image.
struct CliRun {
    int status;
    std::string err;
};

// Files of this process only: other checkouts may run the same test at the same time.
std::string temp(const std::string& name)
{
    return ::testing::TempDir() + "race_profile_" + std::to_string(getpid()) + "_" + name;
}

CliRun melvorn_sim(const std::string& args)
{
    const std::string err = temp("cli_err.txt");
    const int rc =
        std::system((std::string(DRAVELIN_BIN_DIR) + "/melvorn-sim " + args + " >/dev/null 2>" + err).c_str());
    std::ifstream f(err);
    std::stringstream ss;
    ss << f.rdbuf();
    std::filesystem::remove(err);
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, ss.str()};
}

TEST(RaceProfile, CommandLineWritesEveryCycleOfTheRunByFunction)
{
    const std::string out = temp("profile.txt");
    const auto r =
        melvorn_sim("--image " + std::string(DRAVELIN_FIRMWARE_DIR) + "/melvorn.bin --seconds 0.3 --profile " + out);
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream in(out);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    std::uint64_t total = 0, instructions = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "# melvorn-sim profile: %lu master-clock cycles, %lu instructions", &total,
                  &instructions),
        2)
        << line;
    // The summary's cycle count: every cycle of the run is in the profile.
    EXPECT_NE(r.err.find(", " + std::to_string(total) + " cycles,"), std::string::npos) << r.err;
    std::getline(in, line);
    std::uint64_t sum = 0;
    std::vector<std::string> functions;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::uint64_t cycles = 0, n = 0;
        double share = 0;
        std::string address, function;
        f >> cycles >> share >> n >> address >> std::ws;
        std::getline(f, function);
        sum += cycles;
        functions.push_back(function);
    }
    std::filesystem::remove(out);
    EXPECT_EQ(sum, total);
    for (const char* f : {"main", "udp_interrupt()", "irqHandler", "USBD_GetState()"}) {
        EXPECT_NE(std::find(functions.begin(), functions.end(), f), functions.end()) << f;
    }
}

TEST(RaceProfile, CommandLineRefusesWhatItCannotProfile)
{
    const auto dir = std::filesystem::path(temp("bare"));
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(std::string(DRAVELIN_FIRMWARE_DIR) + "/melvorn.bin", dir / "melvorn.bin",
        std::filesystem::copy_options::overwrite_existing);
    const std::string image = std::string(DRAVELIN_FIRMWARE_DIR) + "/melvorn.bin";
    struct Refusal {
        std::string args, message;
    };
    const Refusal cases[] = {
        {"--image " + (dir / "melvorn.bin").string() + " --seconds 0.01 --profile " + (dir / "p.txt").string(),
            "--profile needs the image's symbols"},
        {"--image " + image + " --seconds 0.01 --profile " + (dir / "no" / "such" / "p.txt").string(),
            "cannot write the profile file"},
        {"--image " + image + " --profile=", "empty path for --profile"},
        {"--image " + image + " --profile", "needs a value"},
    };
    for (const auto& c : cases) {
        const auto r = melvorn_sim(c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
