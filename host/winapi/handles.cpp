// Handles, events, waits, threads and the per-thread last error.
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "winapi/internal.h"
#include "winapi/winapi_fake.h"

namespace winapi_detail {
namespace {

// The shared state is never destroyed: threads whose handles were closed may
// still signal while the program exits.
std::mutex& table_mutex()
{
    static auto* m = new std::mutex;
    return *m;
}

std::unordered_map<void*, std::shared_ptr<Object>>& table()
{
    static auto* t = new std::unordered_map<void*, std::shared_ptr<Object>>;
    return *t;
}

thread_local DWORD last_error = 0;

struct Event : Waitable { };

struct Thread : Waitable {
    std::thread thread;
    DWORD exit_code = 259;  // STILL_ACTIVE
    void on_close() override
    {
        if (!thread.joinable()) return;
        bool ended;
        {
            std::lock_guard lock(sync_mutex());
            ended = signalled;
        }
        // Closing a thread's handle never ends or waits for a running thread.
        if (ended && thread.get_id() != std::this_thread::get_id()) {
            thread.join();
        } else {
            thread.detach();
        }
    }
};

std::atomic<bool> fail_thread_start{false};
std::atomic<HANDLE> next_start_gate{nullptr};

std::mutex& next_start_mutex()
{
    static auto* m = new std::mutex;
    return *m;
}
std::function<bool()>& next_start_ready()
{
    static auto* f = new std::function<bool()>;
    return *f;
}

using WaitList = std::array<std::shared_ptr<Waitable>, MAXIMUM_WAIT_OBJECTS>;

// Tests the objects and consumes what the wait takes; sync_mutex() is held.
// Returns the index of the object that satisfied the wait, or -1.
int try_satisfy(const WaitList& objects, DWORD count, bool wait_all)
{
    if (wait_all) {
        for (DWORD i = 0; i < count; ++i) {
            if (!objects[i]->signalled) return -1;
        }
        for (DWORD i = 0; i < count; ++i) {
            if (!objects[i]->manual_reset) objects[i]->signalled = false;
        }
        return 0;
    }
    for (DWORD i = 0; i < count; ++i) {
        if (objects[i]->signalled) {
            if (!objects[i]->manual_reset) objects[i]->signalled = false;
            return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace

std::mutex& sync_mutex()
{
    static auto* m = new std::mutex;
    return *m;
}

std::condition_variable& sync_changed()
{
    static auto* cv = new std::condition_variable;
    return *cv;
}

HANDLE register_object(std::shared_ptr<Object> object)
{
    void* key = object.get();
    std::lock_guard lock(table_mutex());
    table()[key] = std::move(object);
    return key;
}

std::shared_ptr<Object> find_object(HANDLE handle)
{
    std::lock_guard lock(table_mutex());
    auto it = table().find(handle);
    return it == table().end() ? nullptr : it->second;
}

void signal_locked(Waitable& object)
{
    object.signalled = true;
    sync_changed().notify_all();
}

}  // namespace winapi_detail

using namespace winapi_detail;

DWORD GetLastError(void)
{
    return last_error;
}

void SetLastError(DWORD code)
{
    last_error = code;
}

void Sleep(DWORD milliseconds)
{
    if (milliseconds == INFINITE) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCSTR name)
{
    if (name != nullptr) {
        // Named events are shared between processes on Windows; nothing here needs them.
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto event = std::make_shared<Event>();
    event->manual_reset = manual_reset != FALSE;
    event->signalled = initial_state != FALSE;
    SetLastError(ERROR_SUCCESS);
    return register_object(std::move(event));
}

BOOL SetEvent(HANDLE handle)
{
    auto event = find<Event>(handle);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard lock(sync_mutex());
    signal_locked(*event);
    return TRUE;
}

BOOL ResetEvent(HANDLE handle)
{
    auto event = find<Event>(handle);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard lock(sync_mutex());
    event->signalled = false;
    return TRUE;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds)
{
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // One look-up of the table for all of them: the event loop waits once per block.
    WaitList objects;
    {
        std::lock_guard lock(table_mutex());
        for (DWORD i = 0; i < count; ++i) {
            auto it = table().find(handles[i]);
            if (it != table().end() && it->second->is_waitable()) {
                objects[i] = std::static_pointer_cast<Waitable>(it->second);
            }
            if (!objects[i]) {
                SetLastError(ERROR_INVALID_HANDLE);
                return WAIT_FAILED;
            }
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    std::unique_lock lock(sync_mutex());
    for (;;) {
        const int index = try_satisfy(objects, count, wait_all != FALSE);
        if (index >= 0) return WAIT_OBJECT_0 + static_cast<DWORD>(index);
        if (milliseconds == INFINITE) {
            sync_changed().wait(lock);
        } else if (sync_changed().wait_until(lock, deadline) == std::cv_status::timeout) {
            const int last = try_satisfy(objects, count, wait_all != FALSE);
            return last >= 0 ? WAIT_OBJECT_0 + static_cast<DWORD>(last) : WAIT_TIMEOUT;
        }
    }
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

BOOL CloseHandle(HANDLE handle)
{
    std::shared_ptr<Object> object;
    {
        std::lock_guard lock(table_mutex());
        auto it = table().find(handle);
        if (it != table().end()) {
            object = std::move(it->second);
            table().erase(it);
        }
    }
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object->on_close();
    return TRUE;
}

uintptr_t _beginthreadex(
    void*, unsigned, unsigned(__stdcall* start)(void*), void* arg, unsigned init_flag, unsigned* thread_id)
{
    static std::atomic<unsigned> next_id{1};
    if (start == nullptr || init_flag != 0) {
        // Suspended starts are not offered.
        errno = EINVAL;
        return 0;
    }
    if (fail_thread_start.exchange(false)) {
        errno = EAGAIN;
        return 0;
    }
    auto thread = std::make_shared<Thread>();
    thread->manual_reset = true;
    const unsigned id = next_id.fetch_add(1);
    if (thread_id != nullptr) *thread_id = id;
    HANDLE handle = register_object(thread);
    try {
        // The thread keeps its own object alive, so that it may outlive its handle.
        std::lock_guard lock(sync_mutex());
        HANDLE gate = next_start_gate.exchange(nullptr);
        thread->thread = std::thread([thread, start, arg, gate] {
            if (gate != nullptr) WaitForSingleObject(gate, 30000);
            const unsigned code = start(arg);
            std::lock_guard done(sync_mutex());
            thread->exit_code = code;
            signal_locked(*thread);
        });
    } catch (const std::system_error&) {
        CloseHandle(handle);
        errno = EAGAIN;
        return 0;
    }
    std::function<bool()> ready;
    {
        std::lock_guard lock(next_start_mutex());
        ready.swap(next_start_ready());
    }
    if (ready) {
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             !ready() && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::yield();
    }
    return reinterpret_cast<uintptr_t>(handle);
}

BOOL GetExitCodeThread(HANDLE handle, LPDWORD exit_code)
{
    auto thread = find<Thread>(handle);
    if (!thread || exit_code == nullptr) {
        SetLastError(thread ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard lock(sync_mutex());
    *exit_code = thread->exit_code;
    return TRUE;
}

namespace winapi_fake {
void fail_next_thread_start()
{
    fail_thread_start.store(true);
}
void gate_next_thread_start(HANDLE gate)
{
    next_start_gate.store(gate);
}
void return_from_next_thread_start_when(std::function<bool()> ready)
{
    std::lock_guard lock(next_start_mutex());
    next_start_ready() = std::move(ready);
}
}  // namespace winapi_fake
