#include "log_sink.h"

#include <iterator>
#include <utility>

void LogSink::append(std::string line)
{
    {
        std::lock_guard<std::mutex> echo_lock(echo_mutex_);
        if (echo_ != nullptr) {
            // Into the stream's buffer: a write per line would cost the event
            // thread a system call a block (under Wine far more). Drains push
            // the buffer out.
            std::fprintf(echo_, "%s\n", line.c_str());
        }
        std::lock_guard<std::mutex> lock(lines_mutex_);
        lines_.push_back(std::move(line));
        if (lines_.size() > capacity_) {
            lines_.pop_front();
        }
    }
    std::lock_guard<std::mutex> lock(wake_mutex_);
    if (wake_ != nullptr) {
        wake_(wake_context_);
    }
}

std::vector<std::string> LogSink::drain()
{
    {
        std::lock_guard<std::mutex> echo_lock(echo_mutex_);
        if (echo_ != nullptr) {
            std::fflush(echo_);
        }
    }
    std::deque<std::string> taken;
    {
        std::lock_guard<std::mutex> lock(lines_mutex_);
        taken.swap(lines_);
    }
    return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

bool LogSink::has_lines()
{
    std::lock_guard<std::mutex> lock(lines_mutex_);
    return !lines_.empty();
}

void LogSink::set_wake(wake_function wake, void* context)
{
    std::lock_guard<std::mutex> lock(wake_mutex_);
    wake_ = wake;
    wake_context_ = context;
}

void LogSink::set_echo(std::FILE* out)
{
    std::lock_guard<std::mutex> lock(echo_mutex_);
    if (echo_ != nullptr) {
        std::fflush(echo_);
    }
    echo_ = out;
}
