// An open COM handle: its posted reads, writes and modem-status wait, and the
// one worker thread per handle that completes them as its line allows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "winapi/internal.h"
#include "winapi/serial_line.h"

namespace winapi_detail {

using Clock = std::chrono::steady_clock;

// OVERLAPPED.Internal: 0 done, STATUS_PENDING while running, otherwise the
// Win32 error of the failed operation tagged with this bit.
constexpr ULONG_PTR STATUS_PENDING = 0x103;
constexpr ULONG_PTR STATUS_ERROR_BIT = ULONG_PTR{1} << 31;

void set_status(OVERLAPPED* ov, ULONG_PTR status);
ULONG_PTR get_status(OVERLAPPED* ov);

enum class Progress { done, more, failed };

struct Transfer {
    OVERLAPPED* ov = nullptr;
    unsigned char* buffer = nullptr;
    DWORD want = 0;
    DWORD got = 0;
    std::optional<Clock::time_point> deadline;  // total time-out
    std::optional<Clock::time_point> interval_end;  // read interval time-out, once a byte came
    DWORD interval_ms = 0;
    bool any_byte_ends = false;  // MAXDWORD interval with a total: first bytes complete the read
};

struct ModemWait {
    OVERLAPPED* ov = nullptr;
    DWORD* mask_out = nullptr;
};

// A handle opened without access rights: it only showed that the port is there.
struct Probe : Object { };

struct Port : Object {
    std::mutex m;
    std::condition_variable changed;  // a posted operation has completed
    std::unique_ptr<SerialLine> line;
    int wake_fd = -1;
    bool has_modem_lines = false;
    bool overlapped_mode = false;
    bool closing = false;
    COMMTIMEOUTS timeouts{};
    DWORD mask = 0;
    DWORD lines = 0;  // modem status last seen, for change detection
    DWORD pending_events = 0;  // events seen while no modem-status wait was posted
    bool has_dcb = false;
    DCB dcb{};
    std::optional<Transfer> read;
    std::optional<Transfer> write;
    std::optional<ModemWait> modem;
    std::thread worker;

    ~Port() override { shut_down(); }

    void on_close() override { shut_down(); }

    // Ends every posted operation, stops the worker and lets go of the line.
    void shut_down();

    // m held.
    void complete(OVERLAPPED& ov, DWORD error, DWORD bytes);
    void wake();

    // Moves bytes between the device and a transfer without blocking; m held.
    Progress pump_read(Transfer& t, DWORD& error);
    Progress pump_write(Transfer& t, DWORD& error);

    // Whether a read with the bytes it has so far is complete by the time-outs.
    bool read_satisfied(const Transfer& t, Clock::time_point now) const;

    // A new modem status: record the events the mask asks for and complete a
    // posted wait with them. m held.
    void lines_now(DWORD status);

    // Whether the worker samples the modem lines of this handle's device.
    bool samples_lines() const { return has_modem_lines && !line->reports_line_changes(); }

    void run_worker();
};

}  // namespace winapi_detail
