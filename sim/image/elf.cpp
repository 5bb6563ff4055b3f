// ELF32 little-endian symbol table reader: enough for the firmware's images.
#include "simulator.h"

#include <cstring>

namespace sim {

namespace {
template <class T> bool get(const std::vector<std::uint8_t>& b, std::size_t off, T& out)
{
    if (off > b.size() || sizeof(T) > b.size() - off) return false;
    std::memcpy(&out, b.data() + off, sizeof(T));
    return true;
}
}  // namespace

std::vector<Symbol> read_elf_symbols(const std::vector<std::uint8_t>& elf, std::string& error)
{
    std::vector<Symbol> out;
    if (elf.size() < 52 ||
        std::memcmp(elf.data(),
            "\x7F"
            "ELF",
            4) != 0) {
        error = "not an ELF file";
        return out;
    }
    if (elf[4] != 1 || elf[5] != 1) {
        error = "not a 32-bit little-endian ELF file";
        return out;
    }
    std::uint32_t shoff = 0;
    std::uint16_t shentsize = 0, shnum = 0;
    get(elf, 0x20, shoff);
    get(elf, 0x2E, shentsize);
    get(elf, 0x30, shnum);
    if (shentsize < 40) {
        error = "bad ELF section header size";
        return out;
    }
    for (std::uint32_t i = 0; i < shnum; ++i) {
        const std::size_t sh = shoff + std::size_t{i} * shentsize;
        std::uint32_t type = 0, offset = 0, size = 0, link = 0, entsize = 0;
        if (!get(elf, sh + 4, type) || !get(elf, sh + 16, offset) || !get(elf, sh + 20, size) ||
            !get(elf, sh + 24, link) || !get(elf, sh + 36, entsize)) {
            error = "truncated ELF section headers";
            return {};
        }
        if (type != 2 /*SHT_SYMTAB*/ || entsize < 16) continue;
        const std::size_t strsh = shoff + std::size_t{link} * shentsize;
        std::uint32_t stroff = 0, strsize = 0;
        if (link >= shnum || !get(elf, strsh + 16, stroff) || !get(elf, strsh + 20, strsize) || stroff > elf.size() ||
            strsize > elf.size() - stroff) {
            error = "bad ELF string table";
            return {};
        }
        for (std::size_t e = offset; e + 16 <= std::size_t{offset} + size && e + 16 <= elf.size(); e += entsize) {
            std::uint32_t name = 0, value = 0, sz = 0;
            std::uint8_t info = 0;
            get(elf, e, name);
            get(elf, e + 4, value);
            get(elf, e + 8, sz);
            get(elf, e + 12, info);
            const unsigned kind = info & 0xF;
            if (name == 0 || name >= strsize || kind > 2) continue;  // NOTYPE, OBJECT, FUNC
            const char* s = reinterpret_cast<const char*>(elf.data() + stroff + name);
            const std::size_t len = strnlen(s, strsize - name);
            if (len == 0 || s[0] == '$') continue;  // mapping symbols ($a, $d)
            out.push_back(Symbol{std::string(s, len), value, sz});
        }
    }
    return out;
}

}  // namespace sim
