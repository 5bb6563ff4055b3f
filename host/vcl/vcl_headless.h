// The headless backend's controls for tests: events are injected, message
// boxes and termination are recorded, and the window-thread queue is drained
// on demand by the thread that plays the window's thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "vcl/vcl.h"

namespace vcl_headless {

struct MessageBoxRecord {
    std::string text;
    std::string caption;
    unsigned flags;
};

// Message boxes shown since the last reset, in order.
std::vector<MessageBoxRecord> message_boxes();
// Forget the recorded message boxes and clear the termination request.
void reset();

// Called by Application->Run() on the window's thread right after each drain
// of the queue, before it waits for the next wake-up: lets a test make a
// wake-up arrive at exactly that point. nullptr removes it; reset() too.
void set_after_drain(std::function<void()> hook);

// Called on the window's thread whenever a control's caption or enabled state
// changes, in the middle of the handler that changes it. nullptr removes it; reset() too.
void set_on_control_changed(std::function<void(TControl&)> hook);

// Runs the calls queued for the window's thread so far; returns how many.
int drain();
// Drains queued calls until done() holds or the time-out runs out, sleeping
// on the queue's wake-ups in between. Returns done().
bool drain_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace vcl_headless
