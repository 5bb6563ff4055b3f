// The test seam's serial devices: a socket pair per registered port name, the
// host's end opened by CreateFileA in place of a tty, with every setting the
// host makes recorded for the test to read.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "winapi/com_names.h"
#include "winapi/serial_line.h"
#include "winapi/winapi_fake.h"

namespace winapi_fake {

struct Device::State {
    mutable std::mutex m;
    mutable std::condition_variable changed;  // a read or modem wait was started
    std::vector<DWORD> read_sizes;
    int host_end = -1;  // the end a host handle reads and writes (dup'ed per open)
    int device_end = -1;  // the device's end, used by send/receive
    bool open = false;
    int opens = 0;
    bool fail_mask = false;
    bool fail_timeouts = false;
    bool fail_state = false;
    DCB dcb{};
    COMMTIMEOUTS timeouts{};
    DWORD mask = 0;
    bool dtr = false;
    bool rts = false;
    DWORD modem_status = 0;
    int waits_posted = 0;
    // Called (without State::m held) when the modem status changes while open.
    std::function<void(DWORD before, DWORD after)> on_modem_change;

    ~State()
    {
        if (host_end >= 0) ::close(host_end);
        if (device_end >= 0) ::close(device_end);
    }
};

}  // namespace winapi_fake

namespace winapi_detail {
namespace {

using TestState = winapi_fake::Device::State;

std::mutex& registry_mutex()
{
    static auto* m = new std::mutex;
    return *m;
}

std::map<std::string, std::shared_ptr<TestState>>& registry()
{
    static auto* r = new std::map<std::string, std::shared_ptr<TestState>>;
    return *r;
}

std::shared_ptr<TestState> find_device(const std::string& name)
{
    std::lock_guard lock(registry_mutex());
    auto it = registry().find(name);
    return it == registry().end() ? nullptr : it->second;
}

class TestLine final : public SerialLine {
public:
    TestLine(std::shared_ptr<TestState> state, int fd) : state_(std::move(state)) { fd_ = fd; }
    ~TestLine() override { release(); }

    ssize_t write_some(const void* data, std::size_t length) override
    {
        return ::send(fd_, data, length, MSG_NOSIGNAL);
    }

    bool sample_lines(DWORD& status) const override
    {
        std::lock_guard lock(state_->m);
        status = state_->modem_status;
        return true;
    }

    bool watch_lines(DWORD& lines, std::function<void(DWORD)> on_change) override
    {
        std::lock_guard lock(state_->m);
        lines = state_->modem_status;
        state_->on_modem_change = [on_change = std::move(on_change)](DWORD, DWORD after) { on_change(after); };
        return true;
    }

    bool reports_line_changes() const override { return true; }

    DWORD read_settings(DCB& dcb) const override
    {
        dcb.BaudRate = 9600;
        return ERROR_SUCCESS;
    }

    DWORD apply_settings(const DCB& dcb, bool dtr_on, bool rts_on) override
    {
        std::lock_guard lock(state_->m);
        if (state_->fail_state) return ERROR_GEN_FAILURE;
        state_->dcb = dcb;
        state_->dtr = dtr_on;
        state_->rts = rts_on;
        return ERROR_SUCCESS;
    }

    DWORD apply_timeouts(const COMMTIMEOUTS& timeouts) override
    {
        std::lock_guard lock(state_->m);
        if (state_->fail_timeouts) return ERROR_GEN_FAILURE;
        state_->timeouts = timeouts;
        return ERROR_SUCCESS;
    }

    DWORD apply_mask(DWORD mask) override
    {
        std::lock_guard lock(state_->m);
        if (state_->fail_mask) return ERROR_GEN_FAILURE;
        state_->mask = mask;
        return ERROR_SUCCESS;
    }

    DWORD discard_input() override
    {
        // The stream: what has arrived and not been read.
        unsigned char sink[512];
        while (::recv(fd_, sink, sizeof sink, MSG_DONTWAIT) > 0) { }
        return ERROR_SUCCESS;
    }

    DWORD discard_output() override { return ERROR_SUCCESS; }  // a socket sends at once

    void read_started(DWORD length) override
    {
        std::lock_guard lock(state_->m);
        state_->read_sizes.push_back(length);
        state_->changed.notify_all();
    }

    void modem_wait_posted() override
    {
        std::lock_guard lock(state_->m);
        ++state_->waits_posted;
        state_->changed.notify_all();
    }

    void release() override
    {
        if (fd_ < 0) return;
        {
            std::lock_guard lock(state_->m);
            state_->open = false;
            state_->on_modem_change = nullptr;
        }
        ::close(fd_);
        fd_ = -1;
    }

private:
    std::shared_ptr<TestState> state_;
};

}  // namespace

std::optional<LineOpen> open_test_line(const std::string& port_name, bool wants_io)
{
    auto state = find_device(port_name);
    if (!state) return std::nullopt;
    std::lock_guard lock(state->m);
    if (state->open) return LineOpen::refused(ERROR_ACCESS_DENIED);
    if (!wants_io) return LineOpen::probed();
    const int fd = ::fcntl(state->host_end, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return LineOpen::refused(error_from_errno(errno));
    state->open = true;
    ++state->opens;
    return LineOpen::opened(std::make_unique<TestLine>(state, fd));
}

}  // namespace winapi_detail

namespace winapi_fake {

using namespace winapi_detail;

std::string port_path(const char* port_name)
{
    const int n = port_name == nullptr ? 0 : port_number(port_name);
    return n == 0 ? std::string() : device_path(n);
}

Device::Device(std::shared_ptr<State> state) : state_(std::move(state)) { }

std::shared_ptr<Device> add_device(const std::string& port_name)
{
    auto state = std::make_shared<Device::State>();
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return nullptr;
    state->host_end = ends[0];
    state->device_end = ends[1];
    // Non-blocking on the host's side, as a port's descriptor is.
    ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    std::lock_guard lock(registry_mutex());
    registry()[port_name] = state;
    return std::make_shared<Device>(state);
}

void remove_device(const std::string& port_name)
{
    std::lock_guard lock(registry_mutex());
    registry().erase(port_name);
}

void Device::send(const void* data, std::size_t length)
{
    const auto* p = static_cast<const unsigned char*>(data);
    while (length > 0) {
        const ssize_t n = ::send(state_->device_end, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        length -= static_cast<std::size_t>(n);
    }
}

std::vector<unsigned char> Device::receive(std::size_t limit, int timeout_ms)
{
    std::vector<unsigned char> out(limit);
    pollfd pfd{state_->device_end, POLLIN, 0};
    if (::poll(&pfd, 1, timeout_ms) <= 0) return {};
    const ssize_t n = ::recv(state_->device_end, out.data(), limit, MSG_DONTWAIT);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

void Device::set_modem_status(DWORD status)
{
    std::function<void(DWORD, DWORD)> notify;
    DWORD before;
    {
        std::lock_guard lock(state_->m);
        before = state_->modem_status;
        state_->modem_status = status;
        notify = state_->on_modem_change;
    }
    if (notify) notify(before, status);
}

void Device::fail_set_comm_mask(bool f)
{
    std::lock_guard lock(state_->m);
    state_->fail_mask = f;
}
void Device::fail_set_comm_timeouts(bool f)
{
    std::lock_guard lock(state_->m);
    state_->fail_timeouts = f;
}
void Device::fail_set_comm_state(bool f)
{
    std::lock_guard lock(state_->m);
    state_->fail_state = f;
}
bool Device::is_open() const
{
    std::lock_guard lock(state_->m);
    return state_->open;
}
int Device::open_count() const
{
    std::lock_guard lock(state_->m);
    return state_->opens;
}
DCB Device::last_dcb() const
{
    std::lock_guard lock(state_->m);
    return state_->dcb;
}
COMMTIMEOUTS Device::last_timeouts() const
{
    std::lock_guard lock(state_->m);
    return state_->timeouts;
}
DWORD Device::comm_mask() const
{
    std::lock_guard lock(state_->m);
    return state_->mask;
}
bool Device::dtr() const
{
    std::lock_guard lock(state_->m);
    return state_->dtr;
}
bool Device::rts() const
{
    std::lock_guard lock(state_->m);
    return state_->rts;
}
int Device::modem_waits_posted() const
{
    std::lock_guard lock(state_->m);
    return state_->waits_posted;
}
std::vector<DWORD> Device::read_sizes() const
{
    std::lock_guard lock(state_->m);
    return state_->read_sizes;
}
bool Device::wait_reads(std::size_t count, int timeout_ms) const
{
    std::unique_lock lock(state_->m);
    return state_->changed.wait_for(
        lock, std::chrono::milliseconds(timeout_ms), [&] { return state_->read_sizes.size() >= count; });
}
bool Device::wait_modem_waits(int count, int timeout_ms) const
{
    std::unique_lock lock(state_->m);
    return state_->changed.wait_for(
        lock, std::chrono::milliseconds(timeout_ms), [&] { return state_->waits_posted >= count; });
}

}  // namespace winapi_fake
