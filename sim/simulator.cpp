#include "simulator.h"

#include "board/assembly.h"
#include "image/image_check.h"

#include <cmath>
#include <fstream>
#include <iterator>

namespace sim {

namespace {
std::vector<std::uint8_t> read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) throw SimError("cannot open " + path);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}
bool exists(const std::string& path)
{
    return std::ifstream(path).good();
}
bool ends_with(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
}  // namespace

Simulator::Simulator(Config cfg)
{
    try {
        board_ = std::make_unique<BoardAssembly>(std::move(cfg));
    } catch (const std::runtime_error& e) {
        throw SimError(e.what());
    }
    chip_ = &board_->chip();
}

Simulator::~Simulator() = default;

void Simulator::load_image(const std::string& path)
{
    std::string bin = path, elf;
    if (ends_with(path, ".elf")) {
        elf = path;
        bin = path.substr(0, path.size() - 4) + ".bin";
    } else if (ends_with(path, ".bin")) {
        elf = path.substr(0, path.size() - 4) + ".elf";
    }
    if (bin != path && !exists(bin)) {
        // An .elf names the .bin beside it; the ELF file itself is never loaded.
        if (!exists(path)) throw SimError("image not found: " + path);
        throw SimError(
            "no " + bin + " beside " + path + " (an .elf stands for the .bin beside it; no ELF file is loaded)");
    }
    if (!exists(bin)) throw SimError("image not found: " + bin);
    load_bytes(read_firmware_image(bin));
    if (!elf.empty() && exists(elf)) load_symbols(elf);
}

void Simulator::load_bytes(const std::vector<std::uint8_t>& image)
{
    std::string error;
    if (!chip_->load_flash(image, error)) throw SimError(error);
    chip_->power_on_reset();
}

void Simulator::load_words(const std::vector<std::uint32_t>& words)
{
    std::vector<std::uint8_t> bytes(words.size() * 4);
    for (std::size_t i = 0; i < words.size(); ++i)
        for (unsigned b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
    load_bytes(bytes);
}

void Simulator::load_symbols(const std::string& elf_path)
{
    std::string error;
    auto syms = read_elf_symbols(read_file(elf_path), error);
    if (!error.empty()) throw SimError(elf_path + ": " + error);
    symbols_ = std::move(syms);
}

std::optional<std::uint32_t> Simulator::symbol(const std::string& name) const
{
    for (const auto& s : symbols_)
        if (s.name == name) return s.value;
    return std::nullopt;
}

namespace {
sim::Cycle saturating_add(sim::Cycle a, sim::Cycle b)
{
    return b > ~a ? ~sim::Cycle{0} : a + b;
}
}  // namespace

StopReason Simulator::run_cycles(Cycle n)
{
    return chip_->run(saturating_add(chip_->cycles(), n), {});
}

StopReason Simulator::run_until(const std::function<bool()>& pred, Cycle bound)
{
    return chip_->run(saturating_add(chip_->cycles(), bound), pred);
}

StopReason Simulator::run_for_seconds(double seconds)
{
    const Picos end = chip_->now() + static_cast<Picos>(std::llround(seconds * 1e12));
    // MCK may change on the way: run in slices and re-aim at the end time.
    for (;;) {
        if (chip_->now() >= end) return StopReason::CyclesDone;
        const Cycle target = chip_->scheduler().first_cycle_at_or_after(end);
        const StopReason r = chip_->run(target, {});
        if (r != StopReason::CyclesDone) return r;
    }
}

std::uint32_t Simulator::read32(std::uint32_t address)
{
    std::uint32_t v = 0;
    if (!chip_->read_mem(address, &v, 4)) throw SimError("nothing at address " + std::to_string(address));
    return v;
}

void Simulator::write32(std::uint32_t address, std::uint32_t value)
{
    if (!chip_->write_mem(address, &value, 4)) throw SimError("nothing at address " + std::to_string(address));
}

std::vector<std::uint8_t> Simulator::read_bytes(std::uint32_t address, std::size_t n)
{
    std::vector<std::uint8_t> out(n);
    if (!chip_->read_mem(address, out.data(), n)) throw SimError("nothing at address " + std::to_string(address));
    return out;
}

void Simulator::write_bytes(std::uint32_t address, const std::vector<std::uint8_t>& bytes)
{
    if (!chip_->write_mem(address, bytes.data(), bytes.size()))
        throw SimError("nothing at address " + std::to_string(address));
}

std::uint32_t Simulator::reg(Reg r)
{
    if (r == Reg::CPSR) return chip_->cpsr();
    if (r == Reg::SPSR) return chip_->spsr();
    return chip_->reg(static_cast<unsigned>(r));
}
void Simulator::set_reg(Reg r, std::uint32_t v)
{
    if (r == Reg::CPSR)
        chip_->set_cpsr(v);
    else if (r == Reg::SPSR)
        chip_->set_spsr(v);
    else
        chip_->set_reg(static_cast<unsigned>(r), v);
}
Mode Simulator::mode()
{
    return static_cast<Mode>(chip_->cpsr() & 0x1F);
}

std::vector<std::string> Simulator::trace_lines() const
{
    std::vector<std::string> out;
    out.reserve(trace().size());
    for (const auto& e : trace()) out.push_back(format_trace(e));
    return out;
}

std::string Simulator::console_text() const
{
    std::string s;
    for (const auto& c : console()) s += c.c;
    return s;
}

std::string Simulator::console_text_on_pin() const
{
    std::string s;
    for (const auto& c : console())
        if (c.on_pin) s += c.c;
    return s;
}

}  // namespace sim
