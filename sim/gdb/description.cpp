#include "description.h"

#include <cstdio>

namespace sim::gdb {

namespace {

// GDB numbers the ARM core registers r0..r15 = 0..15 and cpsr = 25 (16..24 were the
// FPA registers); ours follow from 26.
std::vector<RegisterInfo> make_registers()
{
    static const char* const core[] = {
        "r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
    std::vector<RegisterInfo> v;
    for (unsigned i = 0; i < 16; ++i) v.push_back({core[i], i, RegisterInfo::Core, static_cast<int>(i), CpuMode::Sys});
    v.push_back({"cpsr", 25, RegisterInfo::Cpsr, 0, CpuMode::Sys});
    unsigned n = 26;
    v.push_back({"spsr", n++, RegisterInfo::Spsr, 0, CpuMode::Sys});
    struct Bank {
        const char* sp;
        const char* lr;
        const char* spsr;
        CpuMode mode;
    };
    static const Bank banks[] = {
        {"sp_usr", "lr_usr", nullptr, CpuMode::Usr},
        {"sp_svc", "lr_svc", "spsr_svc", CpuMode::Svc},
        {"sp_irq", "lr_irq", "spsr_irq", CpuMode::Irq},
        {"sp_fiq", "lr_fiq", "spsr_fiq", CpuMode::Fiq},
        {"sp_abt", "lr_abt", "spsr_abt", CpuMode::Abt},
        {"sp_und", "lr_und", "spsr_und", CpuMode::Und},
    };
    for (const Bank& b : banks) {
        v.push_back({b.sp, n++, RegisterInfo::Banked, 13, b.mode});
        v.push_back({b.lr, n++, RegisterInfo::Banked, 14, b.mode});
        if (b.spsr) v.push_back({b.spsr, n++, RegisterInfo::Banked, -1, b.mode});
    }
    return v;
}

std::string hex(std::uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", v);
    return b;
}

}  // namespace

const std::vector<RegisterInfo>& registers()
{
    static const std::vector<RegisterInfo> table = make_registers();
    return table;
}

const RegisterInfo* find_register(unsigned regnum)
{
    for (const auto& r : registers())
        if (r.regnum == regnum) return &r;
    return nullptr;
}

std::string target_xml()
{
    std::string x = "<?xml version=\"1.0\"?>\n"
                    "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
                    "<target version=\"1.0\">\n"
                    "  <architecture>armv4t</architecture>\n"
                    "  <feature name=\"org.gnu.gdb.arm.core\">\n";
    bool banked_open = false;
    for (const auto& r : registers()) {
        if (r.kind == RegisterInfo::Spsr && !banked_open) {
            x += "  </feature>\n  <feature name=\"org.dravelin.arm.banked\">\n";
            banked_open = true;
        }
        x += "    <reg name=\"" + std::string(r.name) + "\" bitsize=\"32\" regnum=\"" + std::to_string(r.regnum) + "\"";
        if (r.kind == RegisterInfo::Core && r.index == 13)
            x += " type=\"data_ptr\"";
        else if (r.kind == RegisterInfo::Core && r.index == 15)
            x += " type=\"code_ptr\"";
        else if (r.kind == RegisterInfo::Banked && r.index == 13)
            x += " type=\"data_ptr\" group=\"system\"";
        else if (r.kind == RegisterInfo::Banked && r.index == 14)
            x += " type=\"code_ptr\" group=\"system\"";
        else if (r.kind == RegisterInfo::Banked || r.kind == RegisterInfo::Spsr)
            x += " type=\"uint32\" group=\"system\"";
        else
            x += " type=\"uint32\"";
        x += "/>\n";
    }
    x += "  </feature>\n</target>\n";
    return x;
}

std::string memory_map_xml()
{
    auto ram = [](std::uint32_t start, std::uint32_t length) {
        return "  <memory type=\"ram\" start=\"" + hex(start) + "\" length=\"" + hex(length) + "\"/>\n";
    };
    return "<?xml version=\"1.0\"?>\n"
           "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
           "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
           "<memory-map>\n" +
        ram(0, ALIAS_LENGTH) + "  <memory type=\"flash\" start=\"" + hex(FLASH_START) + "\" length=\"" +
        hex(FLASH_LENGTH) + "\">\n    <property name=\"blocksize\">" + hex(FLASH_BLOCK) + "</property>\n  </memory>\n" +
        ram(SRAM_START, SRAM_LENGTH) + ram(PERIPHERAL_START, PERIPHERAL_LENGTH) + "</memory-map>\n";
}

}  // namespace sim::gdb
