#include "log_sink.h"

#include <utility>

void LogSink::append(std::string line)
{
    {
        std::lock_guard<std::mutex> lock(lines_mutex_);
        lines_.push_back(std::move(line));
    }
    std::lock_guard<std::mutex> lock(wake_mutex_);
    if (wake_ != nullptr) {
        wake_(wake_context_);
    }
}

std::vector<std::string> LogSink::drain()
{
    std::vector<std::string> taken;
    std::lock_guard<std::mutex> lock(lines_mutex_);
    taken.swap(lines_);
    return taken;
}

void LogSink::set_wake(wake_function wake, void* context)
{
    std::lock_guard<std::mutex> lock(wake_mutex_);
    wake_ = wake;
    wake_context_ = context;
}
