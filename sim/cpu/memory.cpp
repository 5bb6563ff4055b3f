// The core's memory: the page table, the write log, the slow paths of data accesses
// (the host's memory, misaligned accesses, watchpoints) and stores into the pipeline.
#include "arm7tdmi.h"

#include <algorithm>
#include <cstring>

namespace sim::cpu {

// Works in whole pages: a `bytes` that is not a multiple of the page size still maps its last page
// entirely. A null `read` or `write` leaves that pointer null, which sends such accesses to the
// host in load_slow() and store_slow().
void Arm7tdmi::map(std::uint32_t first, std::uint32_t bytes, std::uint8_t* read, std::uint8_t* write, unsigned wait)
{
    all_code_may_have_changed();
    for (std::uint32_t off = 0; off < bytes; off += 1u << PAGE_BITS) {
        Page& p = pages_[(first + off) >> PAGE_BITS];
        p.read = read ? read + off : nullptr;
        // Decoded blocks check themselves against the memory: they may stay.
        if (p.logged) log_overflow_ = true;  // the log no longer sees every store
        p.logged = nullptr;
        p.write = write ? write + off : nullptr;
        p.wait = static_cast<std::uint8_t>(wait);
        const std::uint32_t index = (first + off) >> PAGE_BITS;
        // The list holds each writable page once, so mapping a page again must not add a second
        // entry; log_writes() walks this list instead of the whole table.
        const auto at = std::find(writable_pages_.begin(), writable_pages_.end(), index);
        if (write && at == writable_pages_.end()) writable_pages_.push_back(index);
        if (!write && at != writable_pages_.end()) writable_pages_.erase(at);
    }
}

void Arm7tdmi::log_writes(const std::uint8_t* mem, std::size_t bytes, bool on)
{
    if (on) {
        log_n_ = 0;
        log_overflow_ = false;
        log_lo_ = mem;
        log_bytes_ = bytes;
    }
    if (on == logging_) return;
    logging_ = on;
    for (std::uint32_t index : writable_pages_) {
        Page& p = pages_[index];
        // Unsigned subtraction lets one compare test both bounds: with the log at 0x1000 for 0x400
        // bytes, 0x1200 gives 0x200 and is inside, while 0x0C00 wraps to a huge value and is
        // outside.
        const auto at = reinterpret_cast<std::uintptr_t>(p.write) - reinterpret_cast<std::uintptr_t>(log_lo_);
        if (on && at < log_bytes_) {
            // Moving the pointer makes store_slow() miss its plain branch and take the one that
            // logs first.
            p.logged = p.write;
            p.write = nullptr;
        } else if (!on && p.logged) {
            p.write = p.logged;
            p.logged = nullptr;
        }
    }
}

void Arm7tdmi::log_store(std::uint8_t* at)
{
    // Only the first store to a word is recorded, so `before` stays the value from when logging
    // began.
    for (std::size_t k = 0; k < log_n_; ++k)
        if (log_[k].at == at) return;
    if (log_n_ == log_.size()) {
        log_overflow_ = true;
        return;
    }
    std::uint32_t before;
    std::memcpy(&before, at, 4);
    log_[log_n_++] = {at, before};
}

// Compares net effect, not activity: a word that went 5, 7, 5 counts as unchanged. An overflowed
// log cannot prove anything, so the answer is false.
bool Arm7tdmi::logged_words_unchanged() const
{
    if (log_overflow_) return false;
    for (std::size_t k = 0; k < log_n_; ++k) {
        std::uint32_t now;
        std::memcpy(&now, log_[k].at, 4);
        if (now != log_[k].before) return false;
    }
    return true;
}

void Arm7tdmi::set_wait(std::uint32_t first, std::uint32_t bytes, unsigned wait)
{
    for (std::uint32_t off = 0; off < bytes; off += 1u << PAGE_BITS)
        pages_[(first + off) >> PAGE_BITS].wait = static_cast<std::uint8_t>(wait);
}

void Arm7tdmi::watch_check(std::uint32_t a, unsigned size, bool write)
{
    for (const Watch& w : watches_) {
        // Half-open ranges overlap: a halfword at 0x102 hits a 4-byte watch at 0x100, one at 0x104
        // does not. Only the first match is reported.
        if (a < w.address + w.length && w.address < a + size && (write ? w.write : w.read)) {
            wp_hit_ = true;
            host_.watch_hit(a, size, write);
            limit_ = 0;
            return;
        }
    }
}

// The slow paths of load() and store(): the host's memory, misaligned accesses, and
// every access while watchpoints are set.
std::uint32_t Arm7tdmi::load_slow(std::uint32_t a, unsigned size, bool& ok)
{
    if (debug_ && !watches_.empty()) watch_check(a, size, false);
    const Page& p = pages_[a >> PAGE_BITS];
    // An aligned access cannot cross a page, so one table lookup is enough.
    if (p.read && (a & (size - 1)) == 0) {
        const std::uint8_t* b = p.read + (a & PAGE_MASK);
        std::uint32_t v = 0;
        std::memcpy(&v, b, size);
        return v;
    }
    std::uint32_t v = 0;
    outside_may_write();
    if (!host_.read(a, size, v)) {
        ok = false;
        abort_ = true;
        return 0;
    }
    return v;
}

bool Arm7tdmi::store_slow(std::uint32_t a, unsigned size, std::uint32_t v)
{
    if (debug_ && !watches_.empty()) watch_check(a, size, true);
    const Page& p = pages_[a >> PAGE_BITS];
    if (p.write && (a & (size - 1)) == 0) {
        std::memcpy(p.write + (a & PAGE_MASK), &v, size);
        return true;
    }
    if (p.logged && (a & (size - 1)) == 0) {
        // The whole word is logged, before the bytes change: a byte store at offset 0x107 logs the
        // word at 0x104.
        log_store(p.logged + (a & PAGE_MASK & ~3u));
        std::memcpy(p.logged + (a & PAGE_MASK), &v, size);
        return true;
    }
    outside_may_write();
    if (!host_.write(a, size, v)) {
        abort_ = true;
        return false;
    }
    return true;
}

void Arm7tdmi::pipeline_store(std::uint32_t a, unsigned size)
{
    const std::uint32_t len = (cpsr_ & FLAG_T) ? 2 : 4;
    // The slots are the two instructions after the current one: 0x8004 and 0x8008 for ARM code at
    // 0x8000. Comparing with != keeps the loop right when addresses wrap.
    for (std::uint32_t slot = cur_pc_ + len; slot != cur_pc_ + 3 * len; slot += len) {
        if (a >= slot + len || slot >= a + size) continue;  // not this word
        bool held = false;
        for (unsigned k = 0; k < prefetched_n_; ++k) held |= prefetched_[k].address == slot;
        const Page& p = pages_[slot >> PAGE_BITS];
        if (held || !p.read || prefetched_n_ == prefetched_.size()) continue;
        std::uint32_t word = 0;
        // This copies what memory holds now, so it keeps the old word only if taken before the
        // store lands.
        std::memcpy(&word, p.read + (slot & PAGE_MASK), len);
        prefetched_[prefetched_n_++] = {slot, word};
    }
    // The running block's words past the pipeline: the block ends after this instruction.
    const std::uint32_t past = std::max(block_lo_, cur_pc_ + 3 * len);
    if (a < block_hi_ && a + size > past) stale_block_ = true;
    update_attention();
}

}  // namespace sim::cpu
