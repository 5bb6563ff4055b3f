// Events, waits, threads and the last error: the same tests run against our
// POSIX layer and, in the Windows build, against the system itself.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "winapi/winapi.h"

namespace {

const DWORD OBJECT_0 = WAIT_OBJECT_0;
const DWORD TIMEOUT = WAIT_TIMEOUT;
const DWORD FAILED = WAIT_FAILED;

struct Events {
    std::vector<HANDLE> h;
    explicit Events(std::initializer_list<bool> manual)
    {
        for (bool m : manual) h.push_back(CreateEventA(nullptr, m ? TRUE : FALSE, FALSE, nullptr));
    }
    ~Events()
    {
        for (HANDLE e : h) CloseHandle(e);
    }
    DWORD wait_any(DWORD ms) { return WaitForMultipleObjects(static_cast<DWORD>(h.size()), h.data(), FALSE, ms); }
};

TEST(WinapiEvents, AutomaticResetIsConsumedByTheWaitThatReturnsIt)
{
    Events e({false});
    ASSERT_NE(e.h[0], nullptr);
    EXPECT_EQ(TIMEOUT, WaitForSingleObject(e.h[0], 0));
    ASSERT_TRUE(SetEvent(e.h[0]));
    ASSERT_TRUE(SetEvent(e.h[0]));  // a second signal does not count twice
    EXPECT_EQ(OBJECT_0, WaitForSingleObject(e.h[0], 0));
    EXPECT_EQ(TIMEOUT, WaitForSingleObject(e.h[0], 0));
}

TEST(WinapiEvents, ManualResetStaysSignalledUntilReset)
{
    Events e({true});
    ASSERT_TRUE(SetEvent(e.h[0]));
    EXPECT_EQ(OBJECT_0, WaitForSingleObject(e.h[0], 0));
    EXPECT_EQ(OBJECT_0, WaitForSingleObject(e.h[0], 0));
    ASSERT_TRUE(ResetEvent(e.h[0]));
    EXPECT_EQ(TIMEOUT, WaitForSingleObject(e.h[0], 0));
}

TEST(WinapiEvents, InitialStateIsHonoured)
{
    HANDLE on = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    EXPECT_EQ(OBJECT_0, WaitForSingleObject(on, 0));
    EXPECT_EQ(TIMEOUT, WaitForSingleObject(on, 0));
    CloseHandle(on);
}

TEST(WinapiEvents, WaitAnyServesTheLowestSignalledIndexAndConsumesOnlyIt)
{
    // Index:       0 auto  1 manual 2 auto  3 manual
    Events e({false, true, false, true});
    EXPECT_EQ(TIMEOUT, e.wait_any(0));
    SetEvent(e.h[3]);
    SetEvent(e.h[2]);
    EXPECT_EQ(OBJECT_0 + 2, e.wait_any(0));  // auto: taken
    EXPECT_EQ(OBJECT_0 + 3, e.wait_any(0));  // manual: stays
    EXPECT_EQ(OBJECT_0 + 3, e.wait_any(0));
    SetEvent(e.h[1]);
    SetEvent(e.h[0]);
    EXPECT_EQ(OBJECT_0 + 0, e.wait_any(0));
    EXPECT_EQ(OBJECT_0 + 1, e.wait_any(0));
    ResetEvent(e.h[1]);
    ResetEvent(e.h[3]);
    EXPECT_EQ(TIMEOUT, e.wait_any(0));
}

TEST(WinapiEvents, WaitAllTakesEveryObjectAtOnce)
{
    Events e({false, true});
    SetEvent(e.h[0]);
    EXPECT_EQ(TIMEOUT, WaitForMultipleObjects(2, e.h.data(), TRUE, 0));
    EXPECT_EQ(OBJECT_0, WaitForSingleObject(e.h[0], 0));  // not taken by the failed wait-all
    SetEvent(e.h[0]);
    SetEvent(e.h[1]);
    EXPECT_EQ(OBJECT_0, WaitForMultipleObjects(2, e.h.data(), TRUE, 0));
    EXPECT_EQ(TIMEOUT, WaitForSingleObject(e.h[0], 0));
    EXPECT_EQ(OBJECT_0, WaitForSingleObject(e.h[1], 0));
}

TEST(WinapiEvents, InfiniteWaitIsWokenByAnotherThread)
{
    Events e({false, false});
    std::thread t([&] { SetEvent(e.h[1]); });
    EXPECT_EQ(OBJECT_0 + 1, e.wait_any(INFINITE));
    t.join();
}

TEST(WinapiEvents, BadArgumentsFailTheWait)
{
    HANDLE none = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7ffff0));
    SetLastError(0);
    EXPECT_EQ(FAILED, WaitForSingleObject(none, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    Events e({false});
    EXPECT_EQ(FAILED, WaitForMultipleObjects(0, e.h.data(), FALSE, 0));
    EXPECT_FALSE(SetEvent(none));
    EXPECT_FALSE(CloseHandle(none));
}

// Each signal of an automatic-reset event wakes exactly one of several
// waiters: a lost signal hangs the producer, a doubled one shows in the count.
TEST(WinapiEvents, SignalsAreNeitherMissedNorTakenTwice)
{
    Events e({true, false, false});  // 0 stop (manual), 1 work, 2 acknowledge
    constexpr int SIGNALS = 2000;
    constexpr int WAITERS = 4;
    std::atomic<int> taken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < WAITERS; ++i) {
        waiters.emplace_back([&] {
            HANDLE both[2] = {e.h[0], e.h[1]};
            for (;;) {
                const DWORD r = WaitForMultipleObjects(2, both, FALSE, INFINITE);
                if (r != OBJECT_0 + 1) return;
                taken.fetch_add(1);
                SetEvent(e.h[2]);
            }
        });
    }
    int acknowledged = 0;
    for (int i = 0; i < SIGNALS; ++i) {
        SetEvent(e.h[1]);
        if (WaitForSingleObject(e.h[2], 10000) != OBJECT_0) break;
        ++acknowledged;
    }
    SetEvent(e.h[0]);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(SIGNALS, acknowledged);
    EXPECT_EQ(SIGNALS, taken.load());
}

TEST(WinapiThreads, LastErrorBelongsToEachThread)
{
    // Only atomics between the two SetLastError calls and the checks: any
    // system call (a join, a wait) may set the caller's last error itself.
    std::atomic<int> step{0};
    DWORD seen_there = 0;
    std::thread t([&] {
        while (step.load() != 1) { }
        SetLastError(87);
        step.store(2);
        while (step.load() != 3) { }
        seen_there = GetLastError();
    });
    SetLastError(5);
    step.store(1);
    while (step.load() != 2) { }
    const DWORD seen_here = GetLastError();
    SetLastError(6);
    step.store(3);
    t.join();
    EXPECT_EQ(5u, seen_here);
    EXPECT_EQ(87u, seen_there);
}

struct ThreadArgs {
    HANDLE go;
    std::atomic<int> ran{0};
};

unsigned __stdcall thread_body(void* p)
{
    auto* args = static_cast<ThreadArgs*>(p);
    WaitForSingleObject(args->go, INFINITE);
    args->ran.store(1);
    return 42;
}

TEST(WinapiThreads, ThreadHandleIsSignalledWhenTheThreadEnds)
{
    ThreadArgs args;
    args.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    unsigned id = 0;
    HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &thread_body, &args, 0, &id));
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(0u, id);
    EXPECT_EQ(TIMEOUT, WaitForSingleObject(thread, 0));
    SetEvent(args.go);
    EXPECT_EQ(OBJECT_0, WaitForSingleObject(thread, 10000));
    EXPECT_EQ(OBJECT_0, WaitForSingleObject(thread, 0));  // stays signalled
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(42u, code);
    EXPECT_EQ(1, args.ran.load());
    EXPECT_TRUE(CloseHandle(thread));
    CloseHandle(args.go);
}

TEST(WinapiThreads, ClosingTheHandleLeavesTheThreadRunning)
{
    ThreadArgs args;
    args.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &thread_body, &args, 0, nullptr));
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(CloseHandle(thread));
    SetEvent(args.go);
    for (int i = 0; i < 10000 && args.ran.load() == 0; ++i) Sleep(1);
    EXPECT_EQ(1, args.ran.load());
    CloseHandle(args.go);
}

}  // namespace
