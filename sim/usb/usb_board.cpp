#include "usb/usb_board.h"

#include "chip/udp.h"
#include "usb/pty_bridge.h"
#include "usb/usb_host.h"
#include "usb/usbredir.h"

#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>

namespace sim {

namespace {

class UsbPart final : public BoardPart {
public:
    UsbPart(Chip& chip, Udp& udp, UsbHostOptions opt) : host(chip.services(), udp, std::move(opt)) { }
    ~UsbPart() override { finish(); }
    void reset() override
    {
        host.chip_reset();
        if (redir) redir->chip_reset();
    }
    void finish() override
    {
        if (bridge) bridge->close();
        if (redir && !redir_closed) {
            redir_closed = true;
            redir->close();
            log_line(redir->summary());
        }
        if (log) {
            host.set_usb_log(nullptr);
            std::fclose(log);
            log = nullptr;
        }
    }
    UsbHost host;
    std::unique_ptr<PtyBridge> bridge;
    std::unique_ptr<UsbRedirServer> redir;
    bool redir_closed = false;
    std::function<void(const std::string&)> log_line;
    std::FILE* log = nullptr;
};

std::string setting(const Chip& chip, const char* name)
{
    const auto& s = chip.config().settings;
    const auto it = s.find(name);
    return it == s.end() ? std::string() : it->second;
}

}  // namespace

void connect_usb_cable(Chip& chip)
{
    Udp& udp = chip.udp();
    UsbHostOptions opt;
    opt.vbus = setting(chip, "vbus") != "off";
    const std::string redir_socket = setting(chip, "usbredir");
    if (!redir_socket.empty()) {
        // The client's guest enumerates and drives the device; the host only runs the bus.
        opt.auto_enumerate = false;
        opt.cdc_open = false;
        opt.stream = false;
        opt.in_transfers_back_to_back = true;
    }
    auto part = std::make_unique<UsbPart>(chip, udp, opt);
    UsbPart* p = part.get();
    if (const std::string path = setting(chip, "usb-log"); !path.empty()) {
        p->log = std::fopen(path.c_str(), "w");
        if (!p->log) throw std::invalid_argument("cannot write the USB log " + path);
        std::setvbuf(p->log, nullptr, _IOLBF, 0);
        p->host.set_usb_log(p->log);
    }
    PtyBridgeOptions b;
    b.com_name = setting(chip, "port");
    b.link_path = setting(chip, "pty-link");
    b.clock = &chip.scheduler();
    if (!b.com_name.empty() || !b.link_path.empty()) {
        try {
            p->bridge = std::make_unique<PtyBridge>(p->host, chip.services().log, b);
        } catch (const std::runtime_error& e) {
            throw std::invalid_argument(e.what());
        }
    }
    if (!redir_socket.empty()) {
        UsbRedirOptions r;
        r.socket_path = redir_socket;
        if (const std::string hold = setting(chip, "usbredir-hold"); !hold.empty()) r.hold_limit_ms = std::stod(hold);
        try {
            p->redir = std::make_unique<UsbRedirServer>(chip.services(), p->host, r);
        } catch (const std::runtime_error& e) {
            throw std::invalid_argument(e.what());
        }
        Log& log = chip.services().log;
        p->log_line = [&log](const std::string& line) { log.info(line); };
    }
    chip.on_host_signal(SIGUSR1, [p] { p->host.toggle_vbus(); });
    chip.on_host_signal(SIGUSR2, [p] { p->host.bus_reset(); });
    chip.add_part(std::move(part));
}

const PtyBridge* board_pty_bridge(Chip& chip)
{
    const auto* p = chip.find_part<UsbPart>();
    return p ? p->bridge.get() : nullptr;
}

UsbHost* board_usb_host(Chip& chip)
{
    return dynamic_cast<UsbHost*>(chip.udp().host());
}

}  // namespace sim
