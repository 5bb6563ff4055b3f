#include "usb_firmware_support.h"

#include <cmath>

namespace usbfw {

namespace {

std::string image_path()
{
    return std::string(DRAVELIN_FIRMWARE_DIR) + "/melvorn.elf";
}

sim::Config config(const BoardOptions& opt)
{
    sim::Config c;
    c.record_trace = opt.trace;
    c.settings["signal"] = opt.signal;
    c.settings["vbus"] = opt.vbus ? "on" : "off";
    return c;
}

}  // namespace

Melvorn::Melvorn(BoardOptions opt) : sim_(std::make_unique<sim::Simulator>(config(opt)))
{
    sim_->load_image(image_path());
    sim::UsbHostOptions h;
    h.vbus = opt.vbus;
    h.cdc_open = opt.cdc_open;
    auto& chip = sim_->chip();
    auto* udp = dynamic_cast<sim::Udp*>(chip.peripheral("UDP"));
    if (!udp) {
        udp = &static_cast<sim::Udp&>(chip.add(std::make_unique<sim::Udp>(chip.services())));
    }
    own_host_ = std::make_unique<sim::UsbHost>(chip.services(), *udp, h);
    host_ = own_host_.get();
    host_->set_in_sink([this] { return reading_ && packets_.size() < read_limit_; },
        [this](const std::vector<std::uint8_t>& p) {
            packets_.push_back({sim_->now(), p});
        });
}

// Whatever the test checked, the run must not have misused the device port nor broken
// the USB protocol.
Melvorn::~Melvorn()
{
    for (const auto& f : sim_->faults()) {
        if (f.find("UDP") != std::string::npos) {
            ADD_FAILURE() << "device port fault: " << f;
        }
    }
    for (const auto& l : sim_->log_lines()) {
        if (l.find("] UDP: ") != std::string::npos) {
            ADD_FAILURE() << "device port misused: " << l;
        }
    }
    for (const auto& v : host_->violations()) {
        ADD_FAILURE() << "USB violation: " << v;
    }
}

bool Melvorn::run_until(const std::function<bool()>& pred, double seconds)
{
    if (pred()) {
        return true;
    }
    const auto bound = static_cast<sim::Cycle>(std::llround(seconds * static_cast<double>(sim_->mck_hz())));
    const auto deadline = sim_->now() + static_cast<sim::Picos>(std::llround(seconds * 1e12));
    // The master clock may change during the run (start-up); go on until the time is up.
    while (sim_->now() < deadline) {
        const auto why = sim_->run_until(pred, bound);
        if (why == sim::StopReason::Condition || pred()) {
            return true;
        }
        if (why != sim::StopReason::CyclesDone) {
            ADD_FAILURE() << "the run stopped: " << sim::to_string(why);
            return false;
        }
    }
    return pred();
}

void Melvorn::run_for(double seconds)
{
    const auto deadline = sim_->now() + static_cast<sim::Picos>(std::llround(seconds * 1e12));
    run_until([&] { return sim_->now() >= deadline; }, seconds + 1e-3);
}

bool Melvorn::wait_open(double seconds)
{
    return run_until(
        [&] {
            return host_->enumeration().configured && host_->state() == sim::UsbHost::State::Configured &&
                device_state() == 5 && host_->out_queue() == 0;
        },
        seconds);
}

sim::ControlResult Melvorn::control(const sim::SetupPacket& s, std::vector<std::uint8_t> out)
{
    std::optional<sim::ControlResult> result;
    host_->control(s, std::move(out), [&](const sim::ControlResult& r) { result = r; });
    if (!run_until([&] { return result.has_value(); }, 6.0)) {
        return {sim::Outcome::Timeout, {}};
    }
    return *result;
}

sim::Outcome Melvorn::send(const std::string& bytes)
{
    std::optional<sim::Outcome> result;
    host_->bulk_out(
        BULK_OUT, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), [&](sim::Outcome o) { result = o; });
    if (!run_until([&] { return result.has_value(); }, 1.0)) {
        return sim::Outcome::Timeout;
    }
    return *result;
}

std::size_t Melvorn::packets_of_size(std::size_t n) const
{
    std::size_t k = 0;
    for (const auto& p : packets_) {
        k += p.data.size() == n;
    }
    return k;
}

std::uint32_t Melvorn::sym(const std::string& name) const
{
    if (auto v = sim_->symbol(name)) {
        return *v;
    }
    // Names inside the firmware's anonymous namespaces carry a mangled prefix.
    for (const auto& s : sim_->symbols()) {
        const std::string tail = std::to_string(name.size()) + name + "E";
        if (s.name.size() > tail.size() && s.name.compare(s.name.size() - tail.size(), tail.size(), tail) == 0) {
            return s.value;
        }
    }
    ADD_FAILURE() << "symbol " << name << " not in the image";
    return 0;
}

std::uint8_t Melvorn::byte_at(const std::string& symbol)
{
    const auto b = sim_->read_bytes(sym(symbol), 1);
    return b.empty() ? 0xFF : b[0];
}

std::uint8_t Melvorn::device_state()
{
    return byte_at("deviceState");
}

bool Melvorn::led(unsigned n) const
{
    return !sim_->lines().level(n);
}

bool Melvorn::pullup_on() const
{
    return !sim_->lines().level(sim::board::USB_PULLUP_LINE);
}

std::size_t Melvorn::writes(std::uint32_t address, std::uint32_t value, std::size_t from) const
{
    std::size_t n = 0;
    const auto& t = sim_->trace();
    for (std::size_t i = from; i < t.size(); ++i) {
        n += t[i].write && t[i].address == address && t[i].value == value;
    }
    return n;
}

}  // namespace usbfw
