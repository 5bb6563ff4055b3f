// The log hand-over: order kept across threads, the window woken per line.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <cstdio>

#include "log_sink.h"

namespace {

struct Waker {
    std::mutex mutex;
    std::condition_variable cv;
    int wakes = 0;
    static void wake(void* self)
    {
        auto* w = static_cast<Waker*>(self);
        std::lock_guard<std::mutex> lock(w->mutex);
        ++w->wakes;
        w->cv.notify_one();
    }
};

TEST(LogSink, KeepsTheOrderOfAppendsFromAnotherThread)
{
    constexpr int count = 5000;
    // Room for every line: this is about the order, not the tail.
    LogSink sink(count);
    Waker waker;
    sink.set_wake(&Waker::wake, &waker);
    std::thread producer([&] {
        for (int i = 0; i < count; ++i) {
            sink.append("line " + std::to_string(i));
        }
    });
    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen.size() < static_cast<std::size_t>(count)) {
        {
            std::unique_lock<std::mutex> lock(waker.mutex);
            waker.cv.wait_until(lock, deadline, [&] { return waker.wakes > 0; });
            if (waker.wakes == 0) break;  // deadline
            waker.wakes = 0;
        }
        for (std::string& line : sink.drain()) {
            seen.push_back(std::move(line));
        }
    }
    producer.join();
    for (std::string& line : sink.drain()) {
        seen.push_back(std::move(line));
    }
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(seen[static_cast<std::size_t>(i)], "line " + std::to_string(i));
    }
}

TEST(LogSink, WakesOncePerAppendAndNotAfterRemoval)
{
    LogSink sink;
    Waker waker;
    sink.append("before");
    sink.set_wake(&Waker::wake, &waker);
    sink.append("one");
    sink.append("two");
    EXPECT_EQ(waker.wakes, 2);
    sink.set_wake(nullptr, nullptr);
    sink.append("three");
    EXPECT_EQ(waker.wakes, 2);
    EXPECT_EQ(sink.drain(), (std::vector<std::string>{"before", "one", "two", "three"}));
    EXPECT_TRUE(sink.drain().empty());
}

// The wake-up may drain on the appending thread itself.
TEST(LogSink, WakeMayDrain)
{
    struct Draining {
        LogSink* sink;
        std::vector<std::string> lines;
        static void wake(void* self)
        {
            auto* d = static_cast<Draining*>(self);
            for (std::string& l : d->sink->drain()) d->lines.push_back(std::move(l));
        }
    };
    LogSink sink;
    Draining d{&sink, {}};
    sink.set_wake(&Draining::wake, &d);
    sink.append("a");
    sink.append("b");
    EXPECT_EQ(d.lines, (std::vector<std::string>{"a", "b"}));
}

// A flood of lines while the window is away costs it one tail's worth at its
// next drain; the echo for scripted sessions still gets every line, in order.
TEST(LogSink, KeepsTheLatestLinesUpToItsCapacityAndEchoesThemAll)
{
    std::FILE* echo = std::tmpfile();
    ASSERT_NE(echo, nullptr);
    LogSink sink;
    sink.set_echo(echo);
    constexpr int count = 5000;
    std::thread producer([&] {
        for (int i = 0; i < count; ++i) sink.append("line " + std::to_string(i));
    });
    producer.join();
    sink.set_echo(nullptr);
    EXPECT_TRUE(sink.has_lines());
    const std::vector<std::string> taken = sink.drain();
    ASSERT_EQ(taken.size(), LOG_TAIL_LINES);
    for (std::size_t i = 0; i < taken.size(); ++i)
        ASSERT_EQ(taken[i], "line " + std::to_string(count - LOG_TAIL_LINES + i));
    EXPECT_FALSE(sink.has_lines());

    std::rewind(echo);
    char text[64];
    for (int i = 0; i < count; ++i) {
        ASSERT_NE(std::fgets(text, sizeof text, echo), nullptr) << "echo line " << i;
        ASSERT_EQ(std::string(text), "line " + std::to_string(i) + "\n");
    }
    EXPECT_EQ(std::fgets(text, sizeof text, echo), nullptr);
    std::fclose(echo);
}

}  // namespace
