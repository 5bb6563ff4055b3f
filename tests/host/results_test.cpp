// The results file's bytes: header, CR LF line ends, buffering and errors.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "results_file.h"

namespace fs = std::filesystem;

namespace {

class ResultsFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::random_device rd;
        dir_ = fs::temp_directory_path() /
            ("dravelin-results-" + std::to_string(rd()) + "-" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(dir_);
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string path(const char* name = RESULTS_FILE_NAME) const { return (dir_ / name).string(); }
    static std::string contents(const std::string& p)
    {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    fs::path dir_;
};

std::tm example_time()
{
    std::tm t{};
    t.tm_year = 2008 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 4;
    t.tm_wday = 2;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 3;
    return t;
}

TEST(ResultsHeader, FormatsTheTimeWithEnglishNames)
{
    struct {
        int wday, mon, mday, hour, min, sec, year;
        const char* text;
    } const cases[] = {
        {2, 2, 4, 9, 5, 3, 2008, "\"Tue Mar 04 09:05:03 2008\n\" LC\n"},
        {0, 0, 1, 0, 0, 0, 1970, "\"Sun Jan 01 00:00:00 1970\n\" LC\n"},
        {6, 11, 31, 23, 59, 59, 2026, "\"Sat Dec 31 23:59:59 2026\n\" LC\n"},
        {5, 7, 15, 12, 30, 7, 1999, "\"Fri Aug 15 12:30:07 1999\n\" LC\n"},
    };
    for (const auto& c : cases) {
        std::tm t{};
        t.tm_wday = c.wday;
        t.tm_mon = c.mon;
        t.tm_mday = c.mday;
        t.tm_hour = c.hour;
        t.tm_min = c.min;
        t.tm_sec = c.sec;
        t.tm_year = c.year - 1900;
        char text[RESULTS_HEADER_CAPACITY];
        EXPECT_EQ(std::string(text, format_results_header(text, t)), c.text);
    }
}

TEST(ResultsHeader, OutOfRangeFieldsStayInTheBuffer)
{
    std::tm t{};
    t.tm_wday = 9;
    t.tm_mon = -1;
    t.tm_mday = -2147483647 - 1;
    t.tm_hour = 2147483647;
    t.tm_min = -2147483647 - 1;
    t.tm_sec = 2147483647;
    t.tm_year = 2147483647;
    char text[RESULTS_HEADER_CAPACITY];
    const std::size_t n = format_results_header(text, t);
    EXPECT_LT(n, RESULTS_HEADER_CAPACITY);
    EXPECT_EQ(std::string(text, n), "\"??? ??? -2147483648 2147483647:-2147483648:2147483647 2147485547\n\" LC\n");
}

TEST_F(ResultsFileTest, HeaderAndLinesAreWrittenWithCrLf)
{
    ResultsFile* file = results_open(path().c_str());
    ASSERT_NE(file, nullptr);
    results_write_header(file, example_time());
    const std::string line1 = "1  4.99995  -4.99995  2.49997  0.71110  0.00000  0.00000  0.00000  0.00000\n";
    const std::string line2 = "2  0.00000  0.00000  0.00000  0.00000  0.00000  0.00000  0.00000  -0.00000\n";
    file->write(line1.data(), line1.size());
    file->write(line2.data(), line2.size());
    ASSERT_TRUE(results_close(file));
    EXPECT_EQ(contents(path()),
        "\"Tue Mar 04 09:05:03 2008\r\n"
        "\" LC\r\n"
        "1  4.99995  -4.99995  2.49997  0.71110  0.00000  0.00000  0.00000  0.00000\r\n"
        "2  0.00000  0.00000  0.00000  0.00000  0.00000  0.00000  0.00000  -0.00000\r\n");
}

TEST_F(ResultsFileTest, BufferedUntilClosed)
{
    ResultsFile* file = results_open(path().c_str());
    ASSERT_NE(file, nullptr);
    file->write("1  0.00000\n", 11);
    EXPECT_EQ(contents(path()), "");
    ASSERT_TRUE(file->flush());
    EXPECT_EQ(contents(path()), "1  0.00000\r\n");
    ASSERT_TRUE(results_close(file));
}

TEST_F(ResultsFileTest, OpeningEmptiesAnExistingFile)
{
    {
        std::ofstream old(path(), std::ios::binary);
        old << "an earlier recording, much longer than the new one\r\n";
    }
    ResultsFile* file = results_open(path().c_str());
    ASSERT_NE(file, nullptr);
    file->write("7\n", 2);
    ASSERT_TRUE(results_close(file));
    EXPECT_EQ(contents(path()), "7\r\n");
}

// Line feeds at every position against the stream's buffer boundary, in writes
// of every size up to the buffer's and beyond it.
TEST_F(ResultsFileTest, TranslationSurvivesBufferBoundaries)
{
    ResultsFile* file = results_open(path().c_str());
    ASSERT_NE(file, nullptr);
    std::string expected;
    std::string chunk;
    std::mt19937 random(7);
    for (int i = 0; i < 400; ++i) {
        chunk.clear();
        const std::size_t size = i % 50 == 0 ? 70000 + random() % 70000 : random() % 3000;
        for (std::size_t k = 0; k < size; ++k) {
            chunk += random() % 5 == 0 ? '\n' : static_cast<char>('a' + random() % 26);
        }
        file->write(chunk.data(), chunk.size());
        for (char c : chunk) {
            if (c == '\n') expected += '\r';
            expected += c;
        }
    }
    ASSERT_TRUE(results_close(file));
    EXPECT_TRUE(contents(path()) == expected);
}

TEST_F(ResultsFileTest, OpenFailureIsReported)
{
    errno = 0;
    EXPECT_EQ(results_open((dir_ / "missing-folder" / RESULTS_FILE_NAME).string().c_str()), nullptr);
    EXPECT_NE(errno, 0);
}

TEST(ResultsClose, FailsWithoutAStream)
{
    EXPECT_FALSE(results_close(nullptr));
}

TEST(ResultsClose, ReportsAWriteError)
{
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    ResultsFile* file = results_open("/dev/full");
    ASSERT_NE(file, nullptr);
    results_write_header(file, example_time());
    const std::string line(200, 'x');
    for (int i = 0; i < 1000; ++i) {
        file->write(line.data(), line.size());
    }
    EXPECT_FALSE(results_close(file));
}

TEST(ResultsKeptName, TheTimeAndAFreeNumber)
{
    EXPECT_EQ(results_kept_name("Vysledky.txt", example_time(), 1), "Vysledky-20080304-090503.txt");
    EXPECT_EQ(results_kept_name("Vysledky.txt", example_time(), 2), "Vysledky-20080304-090503-2.txt");
    // A dot in a folder's name is no extension.
    EXPECT_EQ(results_kept_name("run.1/Vysledky", example_time(), 1), "run.1/Vysledky-20080304-090503");
}

// Before "Spojit" empties the file: what it holds beyond its header is kept
// under a name with the time it was last written, and nothing is replaced.
TEST_F(ResultsFileTest, MoveAsideKeepsARecordingAndNothingElse)
{
    const std::string header = "\"Tue Mar 04 09:05:03 2008\r\n\" LC\r\n";
    const struct {
        const char* name;
        const char* content;  // nullptr: no file
        int names_taken;  // kept names that exist already
        bool kept;
    } cases[] = {
        {"no file", nullptr, 0, false},
        {"empty", "", 0, false},
        {"header only", "", 0, false},
        {"header and a line", "1  0.00000\r\n", 0, true},
        {"header and half a line", "1  0.0", 0, true},
        {"two names taken", "1  0.00000\r\n", 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        const std::string text = c.content == nullptr ? "" : (std::string(c.name) == "empty" ? "" : header) + c.content;
        if (c.content != nullptr) std::ofstream(path(), std::ios::binary) << text;
        std::tm written{};
        if (c.content != nullptr) {
            struct stat info { };
            ASSERT_EQ(::stat(path().c_str(), &info), 0);
            const std::time_t t = info.st_mtime;
#ifdef _WIN32
            localtime_s(&written, &t);
#else
            localtime_r(&t, &written);
#endif
        }
        for (int n = 1; n <= c.names_taken; ++n)
            std::ofstream(results_kept_name(path().c_str(), written, n), std::ios::binary) << "taken " << n;

        const MoveAside m = results_move_aside(path().c_str());
        if (!c.kept) {
            EXPECT_EQ(m.outcome, MoveAside::nothing_to_keep);
            EXPECT_EQ(fs::exists(path()), c.content != nullptr);
            continue;
        }
        ASSERT_EQ(m.outcome, MoveAside::moved);
        EXPECT_EQ(m.new_name, results_kept_name(path().c_str(), written, c.names_taken + 1));
        EXPECT_FALSE(fs::exists(path()));
        EXPECT_EQ(contents(m.new_name), text);
        for (int n = 1; n <= c.names_taken; ++n)
            EXPECT_EQ(contents(results_kept_name(path().c_str(), written, n)), "taken " + std::to_string(n));
    }
}

// A write that fails (a full disk) is there to be said once, at once, and
// makes the run a failed one.
TEST(ResultsWriteFailure, SaidOnceAndRemembered)
{
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    results_failure_clear();
    ResultsFile* file = results_open("/dev/full");
    ASSERT_NE(file, nullptr);
    results_write_header(file, example_time());
    EXPECT_FALSE(file->take_first_failure());
    EXPECT_FALSE(results_failure_seen());
    EXPECT_FALSE(file->flush());
    EXPECT_TRUE(file->failed());
    EXPECT_EQ(file->error(), ENOSPC);
    EXPECT_TRUE(file->take_first_failure());
    EXPECT_FALSE(file->take_first_failure());
    EXPECT_TRUE(results_failure_seen());
    EXPECT_NE(results_write_failure_text(file->error()).find("disk je plný"), std::string::npos);
    EXPECT_FALSE(results_close(file));
    results_failure_clear();
}

}  // namespace
