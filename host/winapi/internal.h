// What the POSIX implementation files of the Win32 subset share: the handle
// table, waitable objects and the one lock that all waits and signals take.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "winapi/winapi.h"

namespace winapi_detail {

// Every handle is the address of one of these, registered in the handle table
// while it is open, so that a stale or foreign handle is refused, not followed.
struct Object {
    virtual ~Object() = default;
    // Called by CloseHandle once the handle has left the table.
    virtual void on_close() { }
    virtual bool is_waitable() const { return false; }
};

// Events and threads. Their state is guarded by sync_mutex(), so that a wait on
// several objects tests and consumes them in one step.
struct Waitable : Object {
    bool signalled = false;
    bool manual_reset = true;
    bool is_waitable() const override { return true; }
};

std::mutex& sync_mutex();
// Notified (all waiters) whenever any waitable becomes signalled.
std::condition_variable& sync_changed();

HANDLE register_object(std::shared_ptr<Object> object);
std::shared_ptr<Object> find_object(HANDLE handle);

template <class T> std::shared_ptr<T> find(HANDLE handle)
{
    return std::dynamic_pointer_cast<T>(find_object(handle));
}

// Marks a waitable signalled; the caller holds sync_mutex().
void signal_locked(Waitable& object);

}  // namespace winapi_detail
