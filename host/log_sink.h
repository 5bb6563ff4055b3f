// The log's hand-over from the serial port's event thread to the window.
//
// The event thread appends lines; the window's thread drains them and adds
// them to its log box. Lines keep the order of their appends. Appending never
// waits on the window: it takes a short lock that only another append or a
// drain ever holds, then calls the window's wake-up so that it drains soon.
#pragma once

#include <mutex>
#include <string>
#include <vector>

class LogSink {
public:
    // Called after each append, on the appending thread, with the context given
    // to set_wake. It must not block on the window's thread (post a message,
    // Fl::awake): it runs on the event thread.
    using wake_function = void (*)(void* context);

    // Any thread. Each line becomes one line of the log, UTF-8.
    void append(std::string line);

    // The window's thread: every line appended so far and not yet taken, oldest first.
    std::vector<std::string> drain();

    // Installs (or, with nullptr, removes) the wake-up. Once set_wake has
    // returned, the previous wake-up is no longer running and is never called
    // again, so the window may go away after removing it.
    void set_wake(wake_function wake, void* context);

private:
    std::mutex lines_mutex_;
    std::vector<std::string> lines_;
    // Held while the wake-up runs, so that set_wake can wait out a call in flight.
    std::mutex wake_mutex_;
    wake_function wake_ = nullptr;
    void* wake_context_ = nullptr;
};
