// The VCL subset's own behaviour on the headless backend: the window-thread
// call queue, the controls' events and the application object.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vcl/vcl.h"
#include "vcl/vcl_headless.h"

namespace {

class VclTest : public ::testing::Test {
protected:
    void SetUp() override { vcl_headless::reset(); }
    void TearDown() override { Application->destroy_forms(); }
};

TEST_F(VclTest, QueuedCallsRunOnTheDrainingThreadInTheOrderQueued)
{
    constexpr int threads = 4;
    constexpr int calls = 500;
    const auto window_thread = std::this_thread::get_id();
    std::vector<std::pair<int, int>> ran;  // touched only by the calls, on this thread
    bool elsewhere = false;
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < calls; ++i)
                Application->queue_call([&, t, i] {
                    elsewhere = elsewhere || std::this_thread::get_id() != window_thread;
                    ran.emplace_back(t, i);
                });
        });
    // Drained while the senders still queue: no call is lost between batches.
    bool all = vcl_headless::drain_until([&] { return ran.size() == threads * calls; });
    for (auto& s : senders) s.join();
    vcl_headless::drain();
    ASSERT_TRUE(all);
    EXPECT_EQ(ran.size(), static_cast<std::size_t>(threads * calls));
    EXPECT_FALSE(elsewhere);
    std::vector<int> next(threads, 0);
    for (auto [t, i] : ran) EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++) << "thread " << t;
}

TEST_F(VclTest, RunEndsWhenTerminateArrivesFromAnotherThread)
{
    TForm* form = nullptr;
    Application->CreateForm(form);
    ASSERT_EQ(Application->MainForm(), form);
    bool ran_before_end = false;
    std::thread other([&] {
        Application->queue_call([&] { ran_before_end = true; });
        Application->queue_call([] { Application->Terminate(); });
    });
    Application->Run();
    other.join();
    EXPECT_TRUE(ran_before_end);
    EXPECT_TRUE(Application->Terminated());
}

// A call queued (and its wake-up given) after the loop has drained the queue,
// before it waits: the loop still runs it. A watchdog ends a loop that lost
// the wake-up, so that the test fails instead of hanging.
TEST_F(VclTest, RunTakesAWakeUpThatComesRightAfterADrain)
{
    TForm* form = nullptr;
    Application->CreateForm(form);
    bool queued = false;
    bool ran = false;
    vcl_headless::set_after_drain([&] {
        if (std::exchange(queued, true)) return;
        Application->queue_call([&] {
            ran = true;
            Application->Terminate();
        });
    });
    std::mutex m;
    std::condition_variable ended;
    bool done = false;
    bool rescued = false;
    std::thread watchdog([&] {
        std::unique_lock lock(m);
        if (!ended.wait_for(lock, std::chrono::seconds(5), [&] { return done; })) {
            rescued = true;
            Application->Terminate();
        }
    });
    Application->Run();
    {
        std::lock_guard lock(m);
        done = true;
    }
    ended.notify_all();
    watchdog.join();
    vcl_headless::set_after_drain(nullptr);
    EXPECT_TRUE(ran);
    EXPECT_FALSE(rescued) << "the wake-up after the drain was lost";
}

// Calls that keep queueing more (a log filled faster than it is shown): each
// drain runs only what was queued before it, so the loop still sees the
// Terminate queued behind them. A watchdog ends the flood of a loop that
// never gets back, so that the test fails instead of hanging.
TEST_F(VclTest, RunEndsWhileCallsKeepQueueingMore)
{
    TForm* form = nullptr;
    Application->CreateForm(form);
    std::atomic<bool> flood{true};
    std::atomic<int> runs{0};
    std::function<void()> again = [&] {
        ++runs;
        if (flood) Application->queue_call(again);
    };
    Application->queue_call(again);
    std::thread other([&] {
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
             runs < 100 && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::yield();
        Application->queue_call([] { Application->Terminate(); });
    });
    std::atomic<bool> done{false};
    std::atomic<bool> rescued{false};
    std::thread watchdog([&] {
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
             !done && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!done) {
            rescued = true;
            flood = false;
        }
    });
    Application->Run();
    done = true;
    flood = false;
    other.join();
    watchdog.join();
    vcl_headless::drain();
    EXPECT_FALSE(rescued) << "the loop never got back from the queue";
    EXPECT_TRUE(Application->Terminated());
}

// The memo keeps its last lines: whole batches, and lines one by one.
TEST_F(VclTest, MemoKeepsItsLastLines)
{
    TForm* form = nullptr;
    Application->CreateForm(form);
    auto* memo = form->own(new TMemo(form, "Memo1"));
    auto lines = [&] {
        std::vector<std::string> v;
        for (int i = 0; i < memo->Lines()->Count(); ++i) v.push_back(memo->Lines()->Strings(i));
        return v;
    };
    memo->Lines()->Add("a");
    memo->Lines()->Add("b");
    memo->SetMaxLines(3);
    const struct {
        std::vector<std::string> batch;  // empty: one line "x" through Lines()->Add
        std::vector<std::string> after;
    } steps[] = {
        {{"c"}, {"a", "b", "c"}},
        {{"d", "e"}, {"c", "d", "e"}},
        {{}, {"d", "e", "x"}},
        {{"1", "2", "3", "4", "5"}, {"3", "4", "5"}},
    };
    for (const auto& step : steps) {
        if (step.batch.empty())
            memo->Lines()->Add("x");
        else
            memo->AddLines(step.batch);
        EXPECT_EQ(lines(), step.after);
    }
}

TEST_F(VclTest, DestroyingTheFormsDropsCallsStillQueued)
{
    TForm* form = nullptr;
    Application->CreateForm(form);
    bool ran = false;
    Application->queue_call([&] { ran = true; });
    Application->destroy_forms();
    EXPECT_EQ(Application->MainForm(), nullptr);
    EXPECT_EQ(vcl_headless::drain(), 0);
    EXPECT_FALSE(ran);
}

TEST_F(VclTest, ControlsFireTheirEventsOnlyWhenTheUserCouldUseThem)
{
    TForm form(Application);
    auto* combo = form.own(new TComboBox(&form, "Combo"));
    auto* button = form.own(new TButton(&form, "Button"));
    int drops = 0, selects = 0, clicks = 0;
    combo->OnDropDown = [&](TObject* sender) { drops += sender == combo; };
    combo->OnSelect = [&](TObject* sender) { selects += sender == combo; };
    button->OnClick = [&](TObject* sender) { clicks += sender == button; };

    combo->DropDown();
    combo->Items()->AddObject("COM3", 3);
    combo->Items()->AddObject("COM12", 12);
    combo->Select(5);  // no such item
    EXPECT_EQ(combo->ItemIndex(), -1);
    combo->Select(1);
    EXPECT_EQ(combo->ItemIndex(), 1);
    EXPECT_EQ(combo->Items()->Strings(1), "COM12");
    EXPECT_EQ(combo->Items()->Objects(1), 12);
    combo->Items()->Clear();
    EXPECT_EQ(combo->ItemIndex(), -1);
    EXPECT_EQ(combo->Items()->Count(), 0);
    combo->SetEnabled(false);
    combo->DropDown();
    EXPECT_EQ(drops, 1);
    EXPECT_EQ(selects, 1);

    button->SetEnabled(false);
    button->Click();
    button->SetEnabled(true);
    button->Click();
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(form.FindControl("Button"), button);
    EXPECT_EQ(form.FindControl("none"), nullptr);
}

TEST_F(VclTest, AnExceptionFromAHandlerIsShownAndTheLoopGoesOn)
{
    Application->Title = "Dravelin";
    TForm form(Application);
    auto* button = form.own(new TButton(&form, "Button"));
    button->OnClick = [](TObject*) { throw Exception("Chyba"); };
    button->Click();
    bool later = false;
    Application->queue_call([] { throw std::runtime_error("not a VCL exception"); });
    Application->queue_call([&] { later = true; });
    EXPECT_EQ(vcl_headless::drain(), 2);
    EXPECT_TRUE(later);
    auto boxes = vcl_headless::message_boxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, "Chyba");
    EXPECT_EQ(boxes[1].text, "");
    for (const auto& box : boxes) {
        EXPECT_EQ(box.caption, "Dravelin");
        EXPECT_EQ(box.flags, MB_OK | MB_ICONSTOP);
    }
}

TEST_F(VclTest, StandardExceptionDisplay)
{
    Application->Title = "Dravelin";
    for (const char* message : {"Chyba", ""}) {
        vcl_headless::reset();
        Exception e(message);
        Application->ShowException(&e);
        auto boxes = vcl_headless::message_boxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, message);
        EXPECT_EQ(boxes[0].caption, "Dravelin");
        EXPECT_EQ(boxes[0].flags, MB_OK | MB_ICONSTOP);
    }
}

}  // namespace
