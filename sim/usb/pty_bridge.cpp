#include "usb/pty_bridge.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

namespace sim {

namespace {
constexpr std::size_t MAX_PACKET = 64;
// Writes held for the device; beyond this the reader leaves the rest in the pty, so a
// client writing faster than the device takes blocks, as on a real port.
constexpr std::size_t MAX_HELD_WRITES = 16;
// IN bytes gathered for the pty between bus frames: a frame carries at most 19 packets.
constexpr std::size_t MAX_HELD_IN = 19 * MAX_PACKET;

bool is_dir(const std::string& path)
{
    struct stat st { };
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `dir` and what is missing of it below `base`, which must be a directory
// (mode 0700 for what it makes). "" when it is there; else why not.
std::string make_dirs_below(const std::string& base, const std::string& dir)
{
    if (!is_dir(base)) return "no directory " + base;
    for (std::size_t pos = base.size(); pos != std::string::npos;) {
        pos = dir.find('/', pos + 1);
        const std::string part = dir.substr(0, pos);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return std::strerror(errno);
    }
    return is_dir(dir) ? std::string() : "not a directory";
}

// A path we may put our symlink at: nothing there, or a symlink (a stale one of ours).
bool link_slot_free(const std::string& path)
{
    struct stat st { };
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    return S_ISLNK(st.st_mode);
}

std::string parent_of(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string seconds_text(Picos t)
{
    char b[32];
    std::snprintf(b, sizeof b, "%.6f s", static_cast<double>(t) * 1e-12);
    return b;
}

std::string read_link(const std::string& path)
{
    char buf[4096];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n < 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}
}  // namespace

std::string ports_directory()
{
    if (const char* p = std::getenv("TRASKEN_PORTS"); p && *p) return p;
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.trasken/ports";
    return {};
}

bool parse_com_name(const std::string& name, unsigned& n)
{
    if (name.size() < 4 || name.size() > 5 || name.compare(0, 3, "COM") != 0) return false;
    unsigned v = 0;
    for (std::size_t i = 3; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
        v = v * 10 + static_cast<unsigned>(name[i] - '0');
    }
    if (name[3] == '0' || v < 1 || v > 63) return false;
    n = v;
    return true;
}

PtyBridge::PtyBridge(UsbHost& host, Log& log, PtyBridgeOptions opt) : host_(host), log_(log), opt_(std::move(opt))
{
    if (!opt_.com_name.empty()) {
        unsigned n = 0;
        if (!parse_com_name(opt_.com_name, n))
            throw std::runtime_error("bad port name '" + opt_.com_name + "' (COM1 to COM63)");
        // A ports directory someone named (TRASKEN_PORTS) must be there, as the directory
        // of --pty-link must: a mistyped one is refused, not made. Only the default,
        // HOME's .trasken/ports, is made when missing (HOME must be there).
        const char* env = std::getenv("TRASKEN_PORTS");
        const bool named = !opt_.ports_dir.empty() || (env && *env);
        const std::string dir = opt_.ports_dir.empty() ? ports_directory() : opt_.ports_dir;
        if (dir.empty()) throw std::runtime_error("no ports directory: neither TRASKEN_PORTS nor HOME is set");
        if (named && !is_dir(dir))
            throw std::runtime_error(
                "no ports directory " + dir + " (make it, or unset TRASKEN_PORTS for HOME's .trasken/ports)");
        if (!named) {
            if (const std::string why = make_dirs_below(std::getenv("HOME"), dir); !why.empty())
                throw std::runtime_error("cannot create the ports directory " + dir + ": " + why);
        }
        com_path_ = dir + "/" + opt_.com_name;
        if (!link_slot_free(com_path_)) throw std::runtime_error(com_path_ + " exists and is not a symlink");
    }
    if (!opt_.link_path.empty()) {
        const std::string dir = parent_of(opt_.link_path);
        struct stat st { };
        if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            throw std::runtime_error("cannot link " + opt_.link_path + ": no directory " + dir);
        // Make a link there once, so that a place that takes none fails now, not
        // when the board has enumerated and a client is waiting for it.
        const std::string probe = dir + "/.melvorn-sim-probe-" + std::to_string(::getpid());
        if (::symlink("melvorn-sim", probe.c_str()) != 0)
            throw std::runtime_error("cannot link " + opt_.link_path + ": " + std::strerror(errno));
        ::unlink(probe.c_str());
        if (!link_slot_free(opt_.link_path)) throw std::runtime_error(opt_.link_path + " exists and is not a symlink");
    }
    try {
        for (const auto& l : link_paths()) claim(l);
    } catch (...) {
        for (int fd : claims_) ::close(fd);
        throw;
    }

    on_configured_ = host_.on_configured([this] { open_pty(); });
    on_gone_ = host_.on_gone([this] { close(); });
    on_frame_ = host_.on_frame([this] { poll(); });
    // IN packets are gathered and handed to the pty once per bus frame (poll), as a
    // USB serial driver completes its reads: a client then wakes once for several
    // packets, not once for each. While the pty does not take them, at most
    // MAX_HELD_IN bytes wait here and further packets are refused (the device sees
    // its endpoint busy), so nothing is lost.
    host_.set_in_sink(
        [this] {
            if (!is_open()) return false;
            if (pending_in_.size() < MAX_HELD_IN && client_present()) return true;
            if (gaps_.held(now()))
                log_.info("pty: the client is not reading; the board drops its data frames until it reads again");
            return false;
        },
        [this](const std::vector<std::uint8_t>& p) {
            pending_in_.insert(pending_in_.end(), p.begin(), p.end());
            if (pending_in_.size() >= MAX_HELD_IN) flush_in();
            if (const auto g = gaps_.delivered(now(), p)) report(*g);
        });
}

PtyBridge::~PtyBridge()
{
    close();
    host_.set_in_sink({}, {});
    for (int fd : claims_) ::close(fd);
}

void PtyBridge::claim(const std::string& link)
{
    // A name in the abstract socket namespace, one per link path: the kernel frees it
    // when the process ends, however it ends, so a crashed run leaves no stale claim.
    char dir[PATH_MAX];
    const std::string parent = parent_of(link);
    const auto slash = link.find_last_of('/');
    const std::string base = slash == std::string::npos ? link : link.substr(slash + 1);
    const std::string canonical = (::realpath(parent.c_str(), dir) ? std::string(dir) : parent) + "/" + base;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string name = "melvorn-sim " + canonical;
    if (name.size() > sizeof addr.sun_path - 1) {
        char h[32];
        std::snprintf(h, sizeof h, "%016zx", std::hash<std::string>{}(canonical));
        name = "melvorn-sim #" + std::string(h);
    }
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("cannot claim " + link + ": " + std::strerror(errno));
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
        const int e = errno;
        ::close(fd);
        if (e == EADDRINUSE) throw std::runtime_error(link + " is served by another melvorn-sim that is running");
        throw std::runtime_error("cannot claim " + link + ": " + std::strerror(e));
    }
    claims_.push_back(fd);
}

void PtyBridge::report(const FrameGaps::Gap& g)
{
    log_.info("pty: the board could not send " + std::string(g.estimated ? "about " : "") + std::to_string(g.frames) +
        " data frame" + (g.frames == 1 ? "" : "s") + " from " + seconds_text(g.from) + " to " + seconds_text(g.to) +
        " (the client did not read)");
}

std::vector<std::string> PtyBridge::link_paths() const
{
    std::vector<std::string> v;
    if (!com_path_.empty()) v.push_back(com_path_);
    if (!opt_.link_path.empty()) v.push_back(opt_.link_path);
    return v;
}

void PtyBridge::open_pty()
{
    if (master_ >= 0) return;  // configured again after a reset: the port stays
    const int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0 || ::grantpt(m) != 0 || ::unlockpt(m) != 0) {
        log_.info(std::string("pty: cannot open a pseudo-terminal: ") + std::strerror(errno));
        if (m >= 0) ::close(m);
        return;
    }
    char name[256];
    if (::ptsname_r(m, name, sizeof name) != 0) {
        ::close(m);
        return;
    }
    ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
    // Raw on our side: bytes pass untouched, no echo, no line editing or signals.
    // The terminal keeps these settings for every client that opens it.
    const int s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s >= 0) {
        struct termios t { };
        if (::tcgetattr(s, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(s, TCSANOW, &t);
        }
        ::close(s);
    }
    master_ = m;
    slave_path_ = name;
    pending_in_.clear();
    writing_out_ = false;
    writes_.clear();
    ++opened_;
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) == 0) {
        stop_ = false;
        reader_ = std::thread([this] { reader(); });
    } else {
        wake_[0] = wake_[1] = -1;
        log_.info(std::string("pty: no reader thread: ") + std::strerror(errno));
    }
    std::string where;
    for (const auto& l : place_links()) where += " " + l;
    log_.info("pty: " + slave_path_ + " open" + (where.empty() ? "" : " as" + where));
}

std::vector<std::string> PtyBridge::place_links()
{
    std::vector<std::string> placed;
    for (const auto& l : link_paths()) {
        if (!link_slot_free(l)) {
            log_.info("pty: " + l + " is taken by something that is not a symlink; not linked");
            continue;
        }
        ::unlink(l.c_str());
        if (::symlink(slave_path_.c_str(), l.c_str()) != 0)
            log_.info("pty: cannot link " + l + ": " + std::strerror(errno));
        else
            placed.push_back(l);
    }
    return placed;
}

void PtyBridge::remove_links()
{
    for (const auto& l : link_paths()) {
        // Only our own link: something else may have taken the name meanwhile.
        if (!slave_path_.empty() && read_link(l) == slave_path_) ::unlink(l.c_str());
    }
}

void PtyBridge::reader()
{
    std::uint8_t buf[MAX_PACKET];
    auto take_write = [&] {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) return false;
        std::lock_guard<std::mutex> lock(mu_);
        writes_.emplace_back(buf, buf + n);
        return true;
    };
    while (!stop_) {
        bool full;
        {
            std::lock_guard<std::mutex> lock(mu_);
            full = writes_.size() >= MAX_HELD_WRITES;
        }
        struct pollfd p[2] = {{wake_[0], POLLIN, 0}, {master_, POLLIN, 0}};
        // Without a client the master reports a hang-up at once; then, and while the
        // device is behind, look again a little later instead of spinning.
        const bool client = !full && client_present();
        // What a client wrote just before it closed is still for the device, and
        // now: held for the next client, it would share a packet with its first write.
        if (!full && !client && take_write()) continue;
        if (::poll(p, client ? 2 : 1, client ? -1 : 10) < 0 && errno != EINTR) return;
        if (p[0].revents & POLLIN) {
            char c[16];
            while (::read(wake_[0], c, sizeof c) > 0) { }
            continue;
        }
        if (!client || !(p[1].revents & POLLIN)) continue;
        take_write();
    }
}

void PtyBridge::close()
{
    if (master_ < 0) return;
    if (reader_.joinable()) {
        stop_ = true;
        const char c = 0;
        if (::write(wake_[1], &c, 1) < 0) { }
        reader_.join();
    }
    for (int& fd : wake_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    if (const auto g = gaps_.end(now())) report(*g);
    remove_links();
    ::close(master_);
    master_ = -1;
    log_.info("pty: " + slave_path_ + " closed");
    slave_path_.clear();
    pending_in_.clear();
}

bool PtyBridge::client_present() const
{
    if (master_ < 0) return false;
    struct pollfd p {
        master_, POLLIN, 0
    };
    if (::poll(&p, 1, 0) < 0) return false;
    // With no client holding the terminal open the master sees a hang-up.
    return !(p.revents & POLLHUP);
}

bool PtyBridge::flush_in()
{
    while (!pending_in_.empty() && master_ >= 0) {
        const ssize_t n = ::write(master_, pending_in_.data(), pending_in_.size());
        if (n <= 0) return false;  // full (EAGAIN) or no client: keep it for later
        pending_in_.erase(pending_in_.begin(), pending_in_.begin() + n);
    }
    return pending_in_.empty();
}

void PtyBridge::poll()
{
    if (master_ < 0) return;
    flush_in();
    send_next_write();
}

void PtyBridge::send_next_write()
{
    // One packet at a time: while the device NAKs, the client's writes wait.
    if (writing_out_ || !host_.enumeration().configured) return;
    const std::uint8_t ep = host_.enumeration().bulk_out.address;
    if (!ep) return;
    std::vector<std::uint8_t> packet;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (writes_.empty()) return;
        packet = std::move(writes_.front());
        writes_.pop_front();
    }
    writing_out_ = true;
    to_device_ += packet.size();
    if (!packet.empty()) gaps_.command(packet[0]);  // the device takes a packet's first byte
    // The host has no way to take a queued packet back: a bridge that goes while its
    // packet is on the way is not told of it.
    host_.bulk_out(ep, std::move(packet), guard_([this](Outcome o) {
        writing_out_ = false;
        if (o != Outcome::Ack && o != Outcome::Gone) log_.info(std::string("pty: bulk OUT packet ") + to_string(o));
        if (o == Outcome::Ack && master_ >= 0) send_next_write();
    }));
}

}  // namespace sim
