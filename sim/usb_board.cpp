#include "usb_board.h"

#include "pty_bridge.h"
#include "udp.h"
#include "usb_host.h"

#include <csignal>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace sim {

namespace {

class UsbPart final : public BoardPart {
public:
    UsbPart(Chip& chip, Udp& udp, UsbHostOptions opt) : host(chip.services(), udp, std::move(opt)) {}
    ~UsbPart() override { finish(); }
    void reset() override { host.chip_reset(); }
    void finish() override
    {
        if (bridge) bridge->close();
        if (log) {
            host.set_usb_log(nullptr);
            std::fclose(log);
            log = nullptr;
        }
    }
    UsbHost host;
    std::unique_ptr<PtyBridge> bridge;
    std::FILE* log = nullptr;
};

std::string setting(const Chip& chip, const char* name)
{
    const auto& s = chip.config().settings;
    const auto it = s.find(name);
    return it == s.end() ? std::string() : it->second;
}

}  // namespace

void install_usb(Chip& chip)
{
    auto& udp = static_cast<Udp&>(chip.add(std::make_unique<Udp>(chip.services())));
    UsbHostOptions opt;
    opt.vbus = setting(chip, "vbus") != "off";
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
    b.clock = &chip;
    if (!b.com_name.empty() || !b.link_path.empty()) {
        try {
            p->bridge = std::make_unique<PtyBridge>(p->host, chip.services().log, b);
        } catch (const std::runtime_error& e) {
            throw std::invalid_argument(e.what());
        }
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
    auto* udp = dynamic_cast<Udp*>(chip.peripheral("UDP"));
    return udp ? udp->host() : nullptr;
}

}  // namespace sim
