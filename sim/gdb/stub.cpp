#include "stub.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sim::gdb {

namespace {

constexpr int SIG_INT = 2, SIG_TRAP = 5, SIG_SEGV = 11;
constexpr int SEND_TIMEOUT_MS = 10'000;

std::string peer_name(const sockaddr_in& a)
{
    char ip[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

bool starts_with(const std::string& s, const char* prefix)
{
    return s.rfind(prefix, 0) == 0;
}

// "addr,length" at the start of `s`; `rest` is what follows.
bool parse_range(const std::string& s, std::uint32_t& address, std::uint32_t& length, std::string* rest = nullptr)
{
    const auto comma = s.find(',');
    if (comma == std::string::npos) return false;
    auto end = s.find_first_of(":;", comma);
    if (!rest && end != std::string::npos) return false;
    if (end == std::string::npos) end = s.size();
    const auto a = parse_hex(std::string_view(s).substr(0, comma));
    const auto l = parse_hex(std::string_view(s).substr(comma + 1, end - comma - 1));
    if (!a || !l) return false;
    address = *a;
    length = *l;
    if (rest) *rest = end < s.size() ? s.substr(end + 1) : std::string();
    return true;
}

std::string hex2(unsigned v)
{
    static const char d[] = "0123456789abcdef";
    return {d[(v >> 4) & 0xF], d[v & 0xF]};
}

const char* mode_name(std::uint32_t m)
{
    switch (static_cast<CpuMode>(m & 0x1F)) {
    case CpuMode::Usr: return "User";
    case CpuMode::Fiq: return "FIQ";
    case CpuMode::Irq: return "IRQ";
    case CpuMode::Svc: return "Supervisor";
    case CpuMode::Abt: return "Abort";
    case CpuMode::Und: return "Undefined";
    case CpuMode::Sys: return "System";
    }
    return "invalid";
}

bool has_spsr(std::uint32_t cpsr)
{
    const auto m = static_cast<CpuMode>(cpsr & 0x1F);
    return m == CpuMode::Fiq || m == CpuMode::Irq || m == CpuMode::Svc || m == CpuMode::Abt || m == CpuMode::Und;
}

}  // namespace

Stub::Stub(Target& target, std::function<void(const std::string&)> say) : target_(target), say_(std::move(say)) { }

Stub::~Stub()
{
    if (client_ >= 0) ::close(client_);
    if (listen_ >= 0) ::close(listen_);
}

bool Stub::listen(std::uint16_t port, bool halted, std::string& error)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("cannot open a socket for GDB: ") + std::strerror(errno);
        return false;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // a debugger port is no service for the network
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 2) != 0) {
        error = "cannot listen for GDB on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    listen_ = fd;
    port_ = ntohs(a.sin_port);
    run_ = halted ? Run::Halted : Run::Continue;
    last_halt_ = Halt::Attached;
    return true;
}

// ------------------------------------------------------------------ connections

void Stub::serve(int timeout_ms)
{
    if (listen_ < 0) return;
    pollfd p[2] = {{listen_, POLLIN, 0}, {client_, POLLIN, 0}};
    const nfds_t n = client_ >= 0 ? 2 : 1;
    if (::poll(p, n, timeout_ms) <= 0) return;  // nothing, or a signal (the loop looks at it)
    if (p[0].revents & POLLIN) accept_client();
    if (n == 2 && client_ >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) read_client();
}

void Stub::accept_client()
{
    for (;;) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        const int fd = ::accept4(listen_, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        if (client_ >= 0) {
            say_("a second debugger (" + peer_name(a) + ") was refused: " + peer_ + " is connected");
            ::close(fd);
            continue;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        client_ = fd;
        peer_ = peer_name(a);
        reader_.reset();
        no_ack_ = false;
        swbreak_ = false;
        last_reply_.clear();
        // A debugger finds the board halted, as a JTAG probe halts the core it attaches to.
        if (run_ != Run::Halted) halt(Halt::Attached);
        say_("GDB connected from " + peer_);
    }
}

void Stub::drop_client(const std::string& why)
{
    if (client_ < 0) return;
    ::close(client_);
    client_ = -1;
    reader_.reset();
    forget_breakpoints();
    // As with a detach: the board runs on without the debugger's breakpoints.
    if (run_ != Run::Continue) resume(Run::Continue);
    say_(why);
}

void Stub::read_client()
{
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(client_, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            drop_client("the connection to GDB (" + peer_ +
                ") was lost: breakpoints and watchpoints removed, the board runs on");
            return;
        }
        if (n < 0) return;
        std::vector<Incoming> events;
        reader_.feed(std::string_view(buf, static_cast<std::size_t>(n)), events);
        for (const auto& e : events) {
            handle(e);
            if (client_ < 0) return;
        }
    }
}

void Stub::send_raw(const std::string& bytes)
{
    std::size_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(SEND_TIMEOUT_MS);
    while (client_ >= 0 && done < bytes.size()) {
        const ssize_t n = ::send(client_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{client_, POLLOUT, 0};
            if (left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) >= 0) continue;
        }
        drop_client("the connection to GDB (" + peer_ +
            ") was lost while sending: breakpoints and watchpoints removed, the board runs on");
    }
}

void Stub::reply(const std::string& payload)
{
    last_reply_ = frame(payload);
    send_raw(last_reply_);
}

// ------------------------------------------------------------------ run control

void Stub::halt(Halt why)
{
    run_ = Run::Halted;
    last_halt_ = why;
}

void Stub::resume(Run how)
{
    run_ = how;
}

void Stub::stopped(Halt why)
{
    if (why == Halt::Watchpoint) {
        // The watchpoint the access hit: the kind GDB set decides how it is reported,
        // an exact one (write, read) before an access one.
        const WatchAccess a = target_.last_watch_access();
        const Watch* exact = nullptr;
        const Watch* any = nullptr;
        for (const auto& w : watches_) {
            if (a.address - w.address >= w.length && w.address - a.address >= 4) continue;  // not near it
            if (w.type == WatchType::Access)
                any = any ? any : &w;
            else if ((w.type == WatchType::Write) == a.write)
                exact = exact ? exact : &w;
        }
        const Watch* w = exact ? exact : any ? any : watches_.empty() ? nullptr : &watches_.front();
        hit_ = w ? *w : Watch{a.address, 1, a.write ? WatchType::Write : WatchType::Read};
        // An access that begins below the watched bytes (a word store over a watched
        // byte) is reported at the first watched byte, which GDB looks for in its range.
        hit_.address = std::max(a.address, hit_.address);
    }
    const bool was_running = run_ != Run::Halted;
    halt(why);
    if (was_running && client_ >= 0) reply(stop_reply());
}

void Stub::run_ended()
{
    if (client_ >= 0) {
        if (run_ != Run::Halted) reply("W00");  // GDB is waiting for the board to stop
        ::close(client_);
        client_ = -1;
    }
    if (listen_ >= 0) ::close(listen_);
    listen_ = -1;
}

std::string Stub::stop_reply() const
{
    int signal = SIG_TRAP;
    std::string why;
    switch (last_halt_) {
    case Halt::Interrupted: signal = SIG_INT; break;
    case Halt::Fault: signal = SIG_SEGV; break;
    case Halt::Breakpoint:
        if (swbreak_) {
            const auto it = breakpoints_.find(target_.core_register(15));
            why = it != breakpoints_.end() && it->second.software == 0 ? "hwbreak:;" : "swbreak:;";
        }
        break;
    case Halt::Watchpoint: {
        const char* kind = hit_.type == WatchType::Write ? "watch" : hit_.type == WatchType::Read ? "rwatch" : "awatch";
        char a[16];
        std::snprintf(a, sizeof a, "%x", hit_.address);
        why = std::string(kind) + ":" + a + ";";
        break;
    }
    case Halt::Stepped:
    case Halt::Attached: break;
    }
    // The registers GDB needs first: frame pointer, SP, LR, PC and CPSR.
    std::string r;
    for (unsigned n : {11u, 13u, 14u, 15u}) r += hex2(n) + ":" + hex_le32(target_.core_register(n)) + ";";
    r += hex2(25) + ":" + hex_le32(target_.cpsr()) + ";";
    return "T" + hex2(static_cast<unsigned>(signal)) + why + r;
}

void Stub::forget_breakpoints()
{
    target_.clear_breakpoints_and_watchpoints();
    breakpoints_.clear();
    watches_.clear();
}

// ------------------------------------------------------------------ packets

void Stub::handle(const Incoming& in)
{
    switch (in.kind) {
    case Incoming::Ack: break;
    case Incoming::Nak:
        if (!no_ack_ && !last_reply_.empty()) send_raw(last_reply_);
        break;
    case Incoming::Interrupt:
        if (run_ != Run::Halted) stopped(Halt::Interrupted);
        break;
    case Incoming::Junk:
        say_("ignored " + std::to_string(in.payload.size()) + " byte(s) from GDB outside any packet");
        break;
    case Incoming::BadChecksum:
        if (no_ack_) {
            say_("GDB packet with a bad checksum ignored");
        } else {
            say_("GDB packet with a bad checksum: asked for it again");
            send_raw("-");
        }
        break;
    case Incoming::TooLong:
        if (!no_ack_) send_raw("+");
        say_("GDB packet longer than " + std::to_string(MAX_PACKET) + " bytes ignored");
        reply("E01");
        break;
    case Incoming::Packet:
        if (!no_ack_) send_raw("+");
        if (client_ >= 0) packet(in.payload);
        break;
    }
}

std::string Stub::malformed(const std::string& p)
{
    say_("malformed GDB packet '" + p.substr(0, 40) + (p.size() > 40 ? "..." : "") + "' answered with an error");
    return "E01";
}

void Stub::packet(const std::string& p)
{
    const char c = p.empty() ? '\0' : p[0];
    switch (c) {
    case '?': reply(stop_reply()); return;
    case 'g': reply(read_registers()); return;
    case 'G': reply(write_registers(p.substr(1)) ? "OK" : malformed(p)); return;
    case 'p': {
        const auto n = parse_hex(std::string_view(p).substr(1));
        const RegisterInfo* r = n ? find_register(*n) : nullptr;
        reply(r ? hex_le32(read_register(*r)) : n ? "E00" : malformed(p));
        return;
    }
    case 'P': {
        const auto eq = p.find('=');
        const auto n = eq == std::string::npos ? std::nullopt : parse_hex(std::string_view(p).substr(1, eq - 1));
        const auto v = n ? parse_le32(std::string_view(p).substr(eq + 1)) : std::nullopt;
        const RegisterInfo* r = n ? find_register(*n) : nullptr;
        if (!v)
            reply(malformed(p));
        else if (!r)
            reply("E00");
        else {
            write_register(*r, *v);
            reply("OK");
        }
        return;
    }
    case 'm': {
        std::uint32_t a, l;
        reply(parse_range(p.substr(1), a, l) ? read_memory(a, l) : malformed(p));
        return;
    }
    case 'M':
    case 'X': {
        std::uint32_t a, l;
        std::string data;
        if (!parse_range(p.substr(1), a, l, &data)) {
            reply(malformed(p));
            return;
        }
        std::optional<std::vector<std::uint8_t>> bytes;
        if (c == 'M') {
            bytes = from_hex(data);
        } else if (const auto u = unescape_binary(data)) {
            bytes.emplace(u->begin(), u->end());
        }
        if (!bytes || bytes->size() != l) {
            reply(malformed(p));
            return;
        }
        // GDB probes for X with a write of nothing.
        reply(bytes->empty() || target_.write_memory(a, bytes->data(), bytes->size()) ? "OK" : "E01");
        return;
    }
    case 'c':
    case 's':
    case 'C':
    case 'S': {
        // An address to resume at; C and S carry a signal first, which a board has no use for.
        std::string at = p.substr(1);
        if (c == 'C' || c == 'S') {
            const auto semi = at.find(';');
            at = semi == std::string::npos ? std::string() : at.substr(semi + 1);
        }
        if (!at.empty()) {
            const auto a = parse_hex(at);
            if (!a) {
                reply(malformed(p));
                return;
            }
            target_.set_core_register(15, *a);
        }
        resume(c == 'c' || c == 'C' ? Run::Continue : Run::Step);
        return;
    }
    case 'Z':
    case 'z': reply(breakpoint_packet(p, c == 'Z')); return;
    case 'H': reply("OK"); return;  // one thread: every thread is it
    case 'T': reply("OK"); return;
    case 'k':
        say_("GDB killed the board: the run ends");
        kill_ = true;
        return;
    case 'D':
        reply("OK");
        drop_client("GDB (" + peer_ + ") detached: the board runs on");
        return;
    default: break;
    }
    if (starts_with(p, "qSupported")) {
        swbreak_ = p.find("swbreak+") != std::string::npos;
        char size[16];
        std::snprintf(size, sizeof size, "%zx", MAX_PACKET);
        reply(std::string("PacketSize=") + size +
            ";qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;swbreak+;hwbreak+;vContSupported+");
    } else if (p == "QStartNoAckMode") {
        reply("OK");
        no_ack_ = true;
    } else if (starts_with(p, "qXfer:")) {
        reply(qxfer(p));
    } else if (p == "qAttached" || starts_with(p, "qAttached:")) {
        reply("1");  // quitting GDB detaches and leaves the board running
    } else if (starts_with(p, "qRcmd,")) {
        const auto cmd = from_hex(std::string_view(p).substr(6));
        if (!cmd)
            reply(malformed(p));
        else
            reply(monitor(std::string(cmd->begin(), cmd->end())));
    } else if (p == "qSymbol::") {
        reply("OK");
    } else if (p == "vCont?") {
        reply("vCont;c;C;s;S");
    } else if (starts_with(p, "vCont;")) {
        // All-stop with one thread: the first action is the board's.
        const char a = p.size() > 6 ? p[6] : '\0';
        if (a == 'c' || a == 'C')
            resume(Run::Continue);
        else if (a == 's' || a == 'S')
            resume(Run::Step);
        else
            reply(malformed(p));
    } else if (starts_with(p, "vFlash")) {
        reply(flash_packet(p));
    } else if (starts_with(p, "vKill")) {
        reply("OK");
        say_("GDB killed the board: the run ends");
        kill_ = true;
    } else {
        reply("");  // not supported: GDB takes the empty reply as that
    }
}

// ------------------------------------------------------------------ registers

std::uint32_t Stub::read_register(const RegisterInfo& r)
{
    switch (r.kind) {
    case RegisterInfo::Core: return target_.core_register(static_cast<unsigned>(r.index));
    case RegisterInfo::Cpsr: return target_.cpsr();
    case RegisterInfo::Spsr: {
        const std::uint32_t c = target_.cpsr();
        return has_spsr(c) ? target_.banked(static_cast<CpuMode>(c & 0x1F), -1) : 0;
    }
    case RegisterInfo::Banked: return target_.banked(r.mode, r.index);
    }
    return 0;
}

void Stub::write_register(const RegisterInfo& r, std::uint32_t v)
{
    switch (r.kind) {
    case RegisterInfo::Core: target_.set_core_register(static_cast<unsigned>(r.index), v); break;
    case RegisterInfo::Cpsr: target_.set_cpsr(v); break;
    case RegisterInfo::Spsr: {
        const std::uint32_t c = target_.cpsr();
        if (has_spsr(c)) target_.set_banked(static_cast<CpuMode>(c & 0x1F), -1, v);
        break;
    }
    case RegisterInfo::Banked: target_.set_banked(r.mode, r.index, v); break;
    }
}

std::string Stub::read_registers()
{
    std::string out;
    for (const auto& r : registers()) out += hex_le32(read_register(r));
    return out;
}

bool Stub::write_registers(const std::string& hex)
{
    const auto& regs = registers();
    if (hex.size() != 8 * regs.size()) return false;
    std::vector<std::uint32_t> values;
    for (std::size_t i = 0; i < regs.size(); ++i) {
        const auto v = parse_le32(std::string_view(hex).substr(8 * i, 8));
        if (!v) return false;
        values.push_back(*v);
    }
    // CPSR first: the banked registers the others name depend on the mode it selects.
    for (std::size_t i = 0; i < regs.size(); ++i)
        if (regs[i].kind == RegisterInfo::Cpsr) write_register(regs[i], values[i]);
    for (std::size_t i = 0; i < regs.size(); ++i)
        if (regs[i].kind != RegisterInfo::Cpsr) write_register(regs[i], values[i]);
    return true;
}

// ------------------------------------------------------------------ memory

std::string Stub::read_memory(std::uint32_t address, std::uint32_t length)
{
    // A reply holds at most half the packet size; GDB asks again for the rest.
    length = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(MAX_PACKET / 2));
    if (length > 0xFFFFFFFFu - address + 1) length = 0xFFFFFFFFu - address + 1;
    std::vector<std::uint8_t> b(length);
    if (target_.read_memory(address, b.data(), length)) return to_hex(b.data(), b.size());
    // Up to where the memory ends: GDB takes a short reply as that.
    std::uint32_t got = 0;
    while (got < length && target_.read_memory(address + got, b.data() + got, 1)) ++got;
    return got ? to_hex(b.data(), got) : "E01";
}

std::string Stub::flash_packet(const std::string& p)
{
    auto in_flash = [](std::uint32_t a, std::uint32_t l) {
        return a >= FLASH_START && a - FLASH_START <= FLASH_LENGTH && l <= FLASH_LENGTH - (a - FLASH_START);
    };
    std::uint32_t a, l;
    if (starts_with(p, "vFlashErase:")) {
        if (!parse_range(p.substr(12), a, l)) return malformed(p);
        if (!in_flash(a, l) || a % FLASH_BLOCK || l % FLASH_BLOCK) return "E01";
        const std::vector<std::uint8_t> erased(l, 0xFF);
        return target_.write_memory(a, erased.data(), erased.size()) ? "OK" : "E01";
    }
    if (starts_with(p, "vFlashWrite:")) {
        const auto colon = p.find(':', 12);
        const auto at =
            colon == std::string::npos ? std::nullopt : parse_hex(std::string_view(p).substr(12, colon - 12));
        const auto data = at ? unescape_binary(std::string_view(p).substr(colon + 1)) : std::nullopt;
        if (!data) return malformed(p);
        if (!in_flash(*at, static_cast<std::uint32_t>(data->size()))) return "E.memtype";
        return target_.write_memory(*at, reinterpret_cast<const std::uint8_t*>(data->data()), data->size()) ? "OK"
                                                                                                            : "E01";
    }
    if (p == "vFlashDone") return "OK";
    return "";
}

// ------------------------------------------------------------------ breakpoints

std::string Stub::breakpoint_packet(const std::string& p, bool insert)
{
    // Z<type>,<addr>,<kind>[;conditions]: GDB may add conditions and commands, which
    // it evaluates itself when the target does not say it can.
    if (p.size() < 3 || p[2] != ',' || p[1] < '0' || p[1] > '4') return p.size() >= 2 && p[1] > '4' ? "" : malformed(p);
    std::string body = p.substr(3);
    if (const auto semi = body.find(';'); semi != std::string::npos) body.resize(semi);
    std::uint32_t a, kind;
    if (!parse_range(body, a, kind)) return malformed(p);
    const int type = p[1] - '0';
    if (type <= 1) {
        a &= ~1u;  // Thumb addresses carry bit 0
        auto& bp = breakpoints_[a];
        unsigned& count = type == 0 ? bp.software : bp.hardware;
        if (insert) {
            if (bp.software + bp.hardware == 0 && !target_.add_breakpoint(a)) {
                breakpoints_.erase(a);
                return "E01";
            }
            ++count;
        } else if (count > 0) {
            --count;
        }
        if (bp.software + bp.hardware == 0) {
            breakpoints_.erase(a);
            target_.remove_breakpoint(a);
        }
        return "OK";
    }
    if (kind == 0) return malformed(p);
    const WatchType t = type == 2 ? WatchType::Write : type == 3 ? WatchType::Read : WatchType::Access;
    if (insert) {
        if (!target_.add_watchpoint(a, kind, t)) return "E01";
        watches_.push_back({a, kind, t});
        return "OK";
    }
    for (auto it = watches_.begin(); it != watches_.end(); ++it) {
        if (it->address == a && it->length == kind && it->type == t) {
            watches_.erase(it);
            target_.remove_watchpoint(a, kind, t);
            break;
        }
    }
    return "OK";
}

// ------------------------------------------------------------------ qXfer and monitor

std::string Stub::qxfer(const std::string& p)
{
    // qXfer:<object>:read:<annex>:<offset>,<length>
    std::string document;
    std::string rest;
    if (starts_with(p, "qXfer:features:read:target.xml:")) {
        document = target_xml();
        rest = p.substr(std::strlen("qXfer:features:read:target.xml:"));
    } else if (starts_with(p, "qXfer:memory-map:read::")) {
        document = memory_map_xml();
        rest = p.substr(std::strlen("qXfer:memory-map:read::"));
    } else if (starts_with(p, "qXfer:features:read:")) {
        return "E00";  // an annex we do not have
    } else {
        return "";
    }
    std::uint32_t offset, length;
    if (!parse_range(rest, offset, length)) return malformed(p);
    if (offset > document.size()) return "E01";
    // Escaped, the chunk must still fit the packet; XML has no bytes that need it, but
    // the length is kept well inside just the same.
    length = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(MAX_PACKET / 2));
    const std::string chunk = document.substr(offset, length);
    return (offset + chunk.size() >= document.size() ? "l" : "m") + escape_binary(chunk);
}

std::string Stub::monitor(const std::string& command)
{
    std::string out;
    std::string cmd = command;
    while (!cmd.empty() && cmd.back() == ' ') cmd.pop_back();
    if (cmd == "reset") {
        target_.power_on_reset();
        last_halt_ = Halt::Attached;
        out = "power-on reset: the board is halted at the reset vector\n";
    } else if (cmd == "banked" || cmd == "regs") {
        const std::uint32_t c = target_.cpsr();
        char b[160];
        std::snprintf(b, sizeof b, "cpsr %08x (%s mode, %s, IRQ %s, FIQ %s)\n", c, mode_name(c),
            (c & 0x20) ? "Thumb" : "ARM", (c & 0x80) ? "masked" : "enabled", (c & 0x40) ? "masked" : "enabled");
        out = b;
        static const struct {
            const char* name;
            CpuMode mode;
        } modes[] = {{"usr/sys", CpuMode::Usr}, {"svc", CpuMode::Svc}, {"irq", CpuMode::Irq}, {"fiq", CpuMode::Fiq},
            {"abt", CpuMode::Abt}, {"und", CpuMode::Und}};
        for (const auto& m : modes) {
            std::snprintf(
                b, sizeof b, "%-8s sp %08x  lr %08x", m.name, target_.banked(m.mode, 13), target_.banked(m.mode, 14));
            out += b;
            if (m.mode != CpuMode::Usr) {
                std::snprintf(b, sizeof b, "  spsr %08x", target_.banked(m.mode, -1));
                out += b;
            }
            out += "\n";
        }
    } else if (cmd == "status") {
        out = target_.status() + "\n";
    } else if (cmd == "help" || cmd.empty()) {
        out = "monitor reset   power-on reset of the board (it stays halted)\n"
              "monitor banked  the banked SP, LR and SPSR of every mode\n"
              "monitor status  simulated time and cycles so far\n";
    } else {
        out = "unknown monitor command '" + cmd + "' (monitor help lists them)\n";
    }
    return to_hex(out);
}

}  // namespace sim::gdb
