// Running the core: the run loop, one instruction at a time (step) with its fetch, and
// the debugging hooks the loop serves (breakpoints, watchpoints, the profile, the trace).
#include "arm7tdmi.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace sim::cpu {

bool Arm7tdmi::fetch(std::uint32_t& insn)
{
    if (prefetched_n_) [[unlikely]] {
        // The fetch of a word in the pipeline: its old value, once.
        for (unsigned k = 0; k < prefetched_n_; ++k) {
            if (prefetched_[k].address != pc_) continue;
            const bool ok = fetch_memory(insn);
            insn = prefetched_[k].word;
            prefetched_[k] = prefetched_[--prefetched_n_];
            update_attention();
            return ok;
        }
    }
    return fetch_memory(insn);
}

bool Arm7tdmi::fetch_memory(std::uint32_t& insn)
{
    const std::uint32_t a = pc_;
    const Page& p = pages_[a >> PAGE_BITS];
    if (p.read) [[likely]] {
        const std::uint8_t* b = p.read + (a & PAGE_MASK);
        if (cpsr_ & FLAG_T) {
            std::uint16_t h;
            std::memcpy(&h, b, 2);
            insn = h;
            cycles += (a & 2) && p.wait ? 1u : 1u + p.wait;
        } else {
            std::memcpy(&insn, b, 4);
            cycles += 1u + p.wait;
        }
        return true;
    }
    const unsigned size = (cpsr_ & FLAG_T) ? 2 : 4;
    cycles += 1u + p.wait;
    outside_may_write();
    return host_.fetch(a, size, insn);
}

// ---------------------------------------------------------------------------- debugging

void Arm7tdmi::update_debug_flag()
{
    debug_ = !breakpoints_.empty() || !watches_.empty() || profiling_ || trace_hook != nullptr;
    update_attention();
}

void Arm7tdmi::set_breakpoints(const std::vector<std::uint32_t>& addresses)
{
    breakpoints_ = addresses;
    for (auto& a : breakpoints_) a &= ~1u;
    std::sort(breakpoints_.begin(), breakpoints_.end());
    update_debug_flag();
}

void Arm7tdmi::set_watchpoints(std::vector<Watch> w)
{
    watches_ = std::move(w);
    update_debug_flag();
}

void Arm7tdmi::enable_profile(bool on)
{
    profiling_ = on;
    if (on) profile_.clear();
    update_debug_flag();
}

// ---------------------------------------------------------------------------- running

void Arm7tdmi::step()
{
    jumped = false;
    if (lines_ & ~cpsr_) {
        take_interrupt();
        return;
    }
    cur_pc_ = pc_;
    std::uint32_t insn;
    if (!fetch(insn)) [[unlikely]] {
        // Prefetch abort: taken when the instruction would execute.
        enter(Exception::PrefetchAbort, cur_pc_ + 4);
        charge_refill(pc_);
        return;
    }
    ++instructions;
    if (cpsr_ & FLAG_T) {
        pc_ = cur_pc_ + 2;
        exec_thumb(insn);
    } else {
        pc_ = cur_pc_ + 4;
        exec_arm(insn);
    }
    if (abort_) [[unlikely]] {
        abort_ = false;
        enter(Exception::DataAbort, cur_pc_ + 8);
        charge_refill(pc_);
    }
    if (jumped) pipeline_flush();  // the refill fetches the words anew
}

// The run loop. ARM code from memory runs as decoded blocks (blocks.cpp); everything
// else (Thumb, interrupts to take, fetches the host serves, debugging) through step().
void Arm7tdmi::run(std::uint64_t limit, bool stop_at_jump, bool resume, bool single)
{
    outside_may_write();  // since the last run
    limit_ = limit;
    bp_hit_ = wp_hit_ = false;
    first_of_run_ = resume;
    jumped = false;
    update_debug_flag();
    if (single) {
        debug_ = true;
        update_attention();
    }
    while (cycles < limit_) {
        if (attention_ && debug_) [[unlikely]] {
            if (trace_hook) trace_hook(trace_user, pc_);
            const bool interrupt = interrupt_pending();
            if (!interrupt && !first_of_run_ && std::binary_search(breakpoints_.begin(), breakpoints_.end(), pc_)) {
                bp_hit_ = true;
                return;
            }
            first_of_run_ = false;
            const std::uint32_t at = pc_;
            const std::uint64_t c0 = cycles;
            step();
            if (profiling_) {
                auto& e = profile_[interrupt ? pc_ : at];
                e.cycles += cycles - c0;
                if (!interrupt) e.instructions += 1;
            }
            if (single || wp_hit_) return;
            if (stop_at_jump && jumped && (!jump_hook || jump_hook(jump_user))) return;
            continue;
        }
        if (!attention_ && pt_[pc_ >> PAGE_BITS].read) [[likely]] {
            if (run_block(stop_at_jump)) return;
            continue;
        }
        step();
        if (stop_at_jump && jumped && (!jump_hook || jump_hook(jump_user))) return;
    }
}

}  // namespace sim::cpu
