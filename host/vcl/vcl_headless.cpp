// The headless backend: no windows; the object model is the whole state.
#include "vcl/vcl_headless.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

#include "vcl/vcl_backend.h"

namespace {

struct State {
    std::mutex mutex;
    std::condition_variable woken;
    unsigned long wakes = 0;
    std::vector<vcl_headless::MessageBoxRecord> boxes;
    std::function<void()> after_drain;
    std::function<void(TControl&)> on_control_changed;
};

State& state()
{
    static State* s = new State;  // outlives any late wake-up from another thread
    return *s;
}

}  // namespace

namespace vcl_backend {

void realize(TForm&) { }
void unrealize(TForm&) { }
void control_changed(TControl& control)
{
    std::function<void(TControl&)> hook;
    {
        std::lock_guard lock(state().mutex);
        hook = state().on_control_changed;
    }
    if (hook) hook(control);
}
void combo_changed(TComboBox&) { }
void memo_appended(TMemo&, const std::vector<std::string>&, std::size_t) { }

void timer(unsigned, std::function<void()> call)
{
    // No clock of its own: the next drain runs it, so that tests stay in step.
    Application->queue_call(std::move(call));
}

void wake()
{
    State& s = state();
    {
        std::lock_guard lock(s.mutex);
        ++s.wakes;
    }
    s.woken.notify_all();
}

void quit()
{
    wake();
}

void run(TApplication& app)
{
    State& s = state();
    for (;;) {
        // The count is taken before the drain: a wake-up that comes after the
        // drain has looked at the queue is then still seen by the wait.
        unsigned long seen;
        {
            std::lock_guard lock(s.mutex);
            seen = s.wakes;
        }
        app.process_queued_calls();
        std::function<void()> hook;
        {
            std::lock_guard lock(s.mutex);
            hook = s.after_drain;
        }
        if (hook) hook();
        if (app.Terminated() || !app.MainForm() || app.MainForm()->closed()) return;
        std::unique_lock lock(s.mutex);
        s.woken.wait(lock, [&] { return s.wakes != seen; });
    }
}

int message_box(const std::string& text, const std::string& caption, unsigned flags)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.boxes.push_back({text, caption, flags});
    return IDOK;
}

}  // namespace vcl_backend

namespace vcl_headless {

std::vector<MessageBoxRecord> message_boxes()
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.boxes;
}

void reset()
{
    State& s = state();
    {
        std::lock_guard lock(s.mutex);
        s.boxes.clear();
        s.after_drain = nullptr;
        s.on_control_changed = nullptr;
    }
    Application->Initialize();
}

void set_on_control_changed(std::function<void(TControl&)> hook)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.on_control_changed = std::move(hook);
}

void set_after_drain(std::function<void()> hook)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.after_drain = std::move(hook);
}

int drain()
{
    return Application->process_queued_calls();
}

bool drain_until(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    State& s = state();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        unsigned long seen;
        {
            std::lock_guard lock(s.mutex);
            seen = s.wakes;
        }
        Application->process_queued_calls();
        if (done()) return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // Conditions may also change on other threads without a wake-up
        // (a file written, a port closed): look again at least every few ms.
        auto until = std::min(deadline, now + std::chrono::milliseconds(5));
        std::unique_lock lock(s.mutex);
        s.woken.wait_until(lock, until, [&] { return s.wakes != seen; });
    }
}

}  // namespace vcl_headless
