// The log's hand-over from the serial port's event thread to the window.
//
// The event thread appends lines; the window's thread drains them and adds
// them to its log box. Lines keep the order of their appends. Appending never
// waits on the window: it takes a short lock that only another append or a
// drain ever holds, then calls the window's wake-up so that it drains soon.
//
// The sink holds at most its capacity of lines not yet drained, dropping the
// oldest beyond it: the log box shows only its last lines anyway, and a flood
// of lines (a test reply for each block while frames come) must cost the
// window no more than one box full a drain, however long it was away.
#pragma once

#include <cstddef>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

// The lines the window's log keeps (the oldest go first), and so the most a
// drain ever hands over.
inline constexpr std::size_t LOG_TAIL_LINES = 1000;

class LogSink {
public:
    // Called after each append, on the appending thread, with the context given
    // to set_wake. It must not block on the window's thread (post a message,
    // Fl::awake): it runs on the event thread.
    using wake_function = void (*)(void* context);

    explicit LogSink(std::size_t capacity = LOG_TAIL_LINES) : capacity_(capacity) { }

    // Any thread. Each line becomes one line of the log, UTF-8.
    void append(std::string line);

    // The window's thread: the lines appended so far and not yet taken, oldest
    // first; at most the capacity, the latest ones.
    std::vector<std::string> drain();
    // Whether a drain would hand over anything.
    bool has_lines();

    // Installs (or, with nullptr, removes) the wake-up. Once set_wake has
    // returned, the previous wake-up is no longer running and is never called
    // again, so the window may go away after removing it.
    void set_wake(wake_function wake, void* context);

    // Every line appended from now on is also written to `out` (nullptr: no
    // longer), in the order of the appends, none dropped: for scripted
    // sessions. The appending thread writes into the stream's buffer; each
    // drain (and set_echo) flushes it.
    void set_echo(std::FILE* out);

private:
    const std::size_t capacity_;
    std::mutex lines_mutex_;
    std::deque<std::string> lines_;
    // Held while a line is echoed and queued, so that the echo keeps the
    // order of the queue; a drain takes lines_mutex_ alone.
    std::mutex echo_mutex_;
    std::FILE* echo_ = nullptr;
    // Held while the wake-up runs, so that set_wake can wait out a call in flight.
    std::mutex wake_mutex_;
    wake_function wake_ = nullptr;
    void* wake_context_ = nullptr;
};
