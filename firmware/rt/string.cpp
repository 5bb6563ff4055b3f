// Built with -fno-tree-loop-distribute-patterns (see firmware/CMakeLists.txt),
// so that these loops are not turned back into calls of themselves.
#include "rt/rt.h"

extern "C" void* memcpy(void* destination, const void* source, size_t count)
{
    auto* to = static_cast<unsigned char*>(destination);
    const auto* from = static_cast<const unsigned char*>(source);
    if (((reinterpret_cast<uintptr_t>(to) | reinterpret_cast<uintptr_t>(from)) & 3u) == 0) {
        auto* to_words = reinterpret_cast<uint32_t*>(to);
        const auto* from_words = reinterpret_cast<const uint32_t*>(from);
        for (; count >= 4; count -= 4) {
            *to_words++ = *from_words++;
        }
        to = reinterpret_cast<unsigned char*>(to_words);
        from = reinterpret_cast<const unsigned char*>(from_words);
    }
    while (count-- > 0) {
        *to++ = *from++;
    }
    return destination;
}

extern "C" void* memmove(void* destination, const void* source, size_t count)
{
    auto* to = static_cast<unsigned char*>(destination);
    const auto* from = static_cast<const unsigned char*>(source);
    if (to <= from || to >= from + count) {
        return memcpy(destination, source, count);
    }
    while (count-- > 0) {
        to[count] = from[count];
    }
    return destination;
}

extern "C" void* memset(void* destination, int value, size_t count)
{
    auto* to = static_cast<unsigned char*>(destination);
    const auto byte = static_cast<unsigned char>(value);
    while (count > 0 && (reinterpret_cast<uintptr_t>(to) & 3u) != 0) {
        *to++ = byte;
        --count;
    }
    auto* to_words = reinterpret_cast<uint32_t*>(to);
    const uint32_t word = byte * 0x01010101u;
    for (; count >= 4; count -= 4) {
        *to_words++ = word;
    }
    to = reinterpret_cast<unsigned char*>(to_words);
    while (count-- > 0) {
        *to++ = byte;
    }
    return destination;
}

extern "C" int memcmp(const void* a, const void* b, size_t count)
{
    const auto* p = static_cast<const unsigned char*>(a);
    const auto* q = static_cast<const unsigned char*>(b);
    for (size_t i = 0; i < count; ++i) {
        if (p[i] != q[i]) {
            return p[i] < q[i] ? -1 : 1;
        }
    }
    return 0;
}
