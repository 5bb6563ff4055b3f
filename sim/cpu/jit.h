// The JIT's code arena: native code for decoded ARM blocks (x86-64 hosts only), written
// while the arena's pages are writable and run while they are executable, never both.
// The arena is a stack of blocks' code; when it is full every block's code is dropped and
// it starts again empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Native code is made for x86-64 hosts with the System V calling convention.
#ifndef DRAVELIN_JIT_X64
#if defined(__x86_64__) && defined(__unix__)
#define DRAVELIN_JIT_X64 1
#else
#define DRAVELIN_JIT_X64 0
#endif
#endif

namespace sim::cpu {

class Arm7tdmi;

// What a block's code gives back: the cycle count, and the index of the instruction after
// which the count reached the limit (the block's length: it ran to its end).
struct JitOut {
    std::uint64_t cyc, idx;
};
// The index given back when the code stopped at the start of a block it could not run
// as it is (its words or its page changed): the run loop looks the block up at PC.
constexpr std::uint64_t JIT_ENTRY = ~std::uint64_t{0};
// Given back after the code called the jump hook: the hook stopped the run, or the run
// loop is to go on (cycles, the instruction count and PC are up to date in the core).
constexpr std::uint64_t JIT_STOP = JIT_ENTRY - 2, JIT_BREAK = JIT_ENTRY - 1;
using JitEnter = JitOut (*)(
    Arm7tdmi* core, std::uint64_t cyc, std::uint64_t lim, std::uint64_t fetch, const std::uint8_t* at);

// Whether cores run blocks as native code unless told otherwise (an x86-64 host, and
// DRAVELIN_JIT is not 0 in the environment).
bool jit_default();

struct Jit {
    // An arena of `bytes` for the core whose page table is `pt`.
    Jit(std::size_t bytes, const void* pt);
    ~Jit();
    Jit(const Jit&) = delete;
    Jit& operator=(const Jit&) = delete;

    // Writes `n` bytes of code at offset `at` (the pages writable meanwhile, not executable).
    bool write(std::size_t at, const std::uint8_t* bytes, std::size_t n);

    std::uint8_t* base = nullptr;  // null: no arena (not mapped, or not an x86-64 host)
    std::size_t size = 0, used = 0, start = 0;
    std::vector<std::uint8_t> scratch;
    JitEnter enter = nullptr;
    const std::uint8_t* exit = nullptr;  // the shared exit: EDX holds the index
    std::uint64_t flushes = 0;
};

}  // namespace sim::cpu
