// Test helpers: a pty registered as a COM port in a temporary ports directory.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace serial_test {

// A temporary ports directory, made the one TRASKEN_PORTS names while it lives.
class PortsDir {
public:
    PortsDir()
    {
        char tmpl[] = "/tmp/trasken-ports-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        const char* old = getenv("TRASKEN_PORTS");
        if (old != nullptr) old_ = old, had_old_ = true;
        setenv("TRASKEN_PORTS", dir_.c_str(), 1);
    }
    ~PortsDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        if (had_old_) {
            setenv("TRASKEN_PORTS", old_.c_str(), 1);
        } else {
            unsetenv("TRASKEN_PORTS");
        }
    }
    PortsDir(const PortsDir&) = delete;
    PortsDir& operator=(const PortsDir&) = delete;

    void link(const std::string& port, const std::string& target) const
    {
        std::filesystem::create_symlink(target, dir_ + "/" + port);
    }
    const std::string& path() const { return dir_; }

private:
    std::string dir_;
    std::string old_;
    bool had_old_ = false;
};

// The master side of a pty; the slave is what the code under test opens.
class Pty {
public:
    Pty()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) throw std::runtime_error("no pty");
        char name[128];
        if (ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("ptsname failed");
        slave_ = name;
        // Keep the slave open ourselves so that the master never reads EIO
        // between the opens and closes of the code under test.
        hold_ = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (hold_ < 0) throw std::runtime_error("cannot open the pty slave");
        termios t{};
        tcgetattr(hold_, &t);
        cfmakeraw(&t);
        tcsetattr(hold_, TCSANOW, &t);
    }
    ~Pty()
    {
        if (hold_ >= 0) close(hold_);
        close_master();
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    const std::string& slave() const { return slave_; }
    int master() const { return master_; }
    int held_slave() const { return hold_; }
    void close_master()
    {
        if (master_ >= 0) close(master_);
        master_ = -1;
    }

    // The device side sends bytes to the host.
    void send(const void* data, std::size_t n) const
    {
        const auto* p = static_cast<const unsigned char*>(data);
        while (n > 0) {
            const ssize_t w = write(master_, p, n);
            if (w <= 0) throw std::runtime_error("pty write failed");
            p += w;
            n -= static_cast<std::size_t>(w);
        }
    }
    void send(const std::string& s) const { send(s.data(), s.size()); }

    // Collects `n` bytes the host wrote, waiting at most `timeout_ms` in all.
    std::string receive(std::size_t n, int timeout_ms = 5000) const
    {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (out.size() < n) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd pfd{master_, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[4096];
            const ssize_t r = read(master_, buf, std::min(sizeof buf, n - out.size()));
            if (r <= 0) break;
            out.append(buf, static_cast<std::size_t>(r));
        }
        return out;
    }

private:
    int master_ = -1;
    int hold_ = -1;
    std::string slave_;
};

// Waits for `pred` at most `timeout_ms`, checking it as it may change.
template <class Pred> bool eventually(Pred pred, int timeout_ms = 5000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace serial_test
