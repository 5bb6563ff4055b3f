// Test seam of the POSIX Win32 layer: in-process serial devices registered by
// port name, for what a pty cannot show (modem lines, configuration failures,
// the DCB exactly as it was set), and a switch that makes the next thread start
// fail. Nothing here exists on Windows.
#pragma once

#if !defined(_WIN32)

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "winapi/winapi.h"

namespace winapi_fake {

class Device;

// Registers a device under a port name ("COM7"): CreateFileA on that name opens
// it in place of any tty, until remove_device. Replaces an earlier registration.
std::shared_ptr<Device> add_device(const std::string& port_name);
void remove_device(const std::string& port_name);

// The next _beginthreadex fails (returns 0), once.
void fail_next_thread_start();
// The next thread started waits for the event `gate` (at most 30 s) before it
// runs its routine, once: lets a test act before the thread's first step.
void gate_next_thread_start(HANDLE gate);
// The next _beginthreadex returns to its caller only once ready() holds (at
// most 30 s), once: lets a test have the thread's first steps done before the
// caller goes on.
void return_from_next_thread_start_when(std::function<bool()> ready);

// The device path a port name resolves to ("" for a name that is no port).
std::string port_path(const char* port_name);

class Device {
public:
    // Bytes the device sends to the host (they arrive in the host's receive queue).
    void send(const void* data, std::size_t length);
    // Takes up to `limit` bytes the host has written so far, waiting at most
    // `timeout_ms` for the first of them.
    std::vector<unsigned char> receive(std::size_t limit, int timeout_ms);

    // Sets the device's modem outputs as the host sees them (MS_RING_ON,
    // MS_RLSD_ON, MS_CTS_ON, MS_DSR_ON). A change is reported to a host that
    // asked for it in its comm mask, before this call returns.
    void set_modem_status(DWORD status);

    // Makes the host's configuration calls fail with ERROR_GEN_FAILURE.
    void fail_set_comm_mask(bool fail);
    void fail_set_comm_timeouts(bool fail);
    void fail_set_comm_state(bool fail);

    // What the host did.
    bool is_open() const;
    int open_count() const;  // successful opens with access rights so far
    DCB last_dcb() const;  // the last DCB SetCommState accepted
    COMMTIMEOUTS last_timeouts() const;
    DWORD comm_mask() const;
    bool dtr() const;
    bool rts() const;
    int modem_waits_posted() const;  // WaitCommEvent calls that went pending
    std::vector<DWORD> read_sizes() const;  // the size of every ReadFile, in order
    // Waits at most `timeout_ms` until `count` reads have been started.
    bool wait_reads(std::size_t count, int timeout_ms) const;
    // Waits at most `timeout_ms` until `count` modem-status waits have gone pending.
    bool wait_modem_waits(int count, int timeout_ms) const;

    struct State;
    explicit Device(std::shared_ptr<State> state);
    const std::shared_ptr<State>& state() const { return state_; }

private:
    std::shared_ptr<State> state_;
};

}  // namespace winapi_fake

#endif
