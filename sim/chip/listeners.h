// Listener lists whose registrations are handles. A Subscription takes its listener
// off the list when it goes, so a listener whose owner has gone is never called; a
// list that goes first leaves its handles harmless. Single-threaded: the lists are
// told and changed from the scheduler's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace sim {

class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) { }
    Subscription(Subscription&& o) noexcept : cancel_(std::exchange(o.cancel_, {})) { }
    Subscription& operator=(Subscription&& o) noexcept
    {
        if (this != &o) {
            reset();
            cancel_ = std::exchange(o.cancel_, {});
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }

    // Unregisters now (nothing when it already has).
    void reset()
    {
        if (auto cancel = std::exchange(cancel_, {})) cancel();
    }

private:
    std::function<void()> cancel_;
};

template <class... Args> class Listeners {
public:
    using Fn = std::function<void(Args...)>;

    Listeners() = default;
    Listeners(const Listeners&) = delete;
    Listeners& operator=(const Listeners&) = delete;

    // The listener is called until the returned handle goes: keep it.
    [[nodiscard]] Subscription add(Fn fn)
    {
        const std::uint64_t id = core_->next_id++;
        core_->entries.push_back(std::make_unique<Entry>(Entry{id, std::move(fn), false}));
        return Subscription([core = std::weak_ptr<Core>(core_), id] {
            if (auto c = core.lock()) c->remove(id);
        });
    }

    // Calls the listeners in the order they came. One taken off meanwhile (by a
    // listener) is not called; one added meanwhile is called from the next time on.
    void notify(Args... args)
    {
        Core& core = *core_;
        const std::size_t n = core.entries.size();
        ++core.depth;
        for (std::size_t i = 0; i < n; ++i) {
            Entry& e = *core.entries[i];
            if (!e.removed) e.fn(args...);
        }
        if (--core.depth == 0) core.compact();
    }

    bool empty() const
    {
        for (const auto& e : core_->entries)
            if (!e->removed) return false;
        return true;
    }

private:
    struct Entry {
        std::uint64_t id;
        Fn fn;
        bool removed;
    };
    struct Core {
        std::vector<std::unique_ptr<Entry>> entries;
        std::uint64_t next_id = 0;
        int depth = 0;  // notifications under way
        void remove(std::uint64_t id)
        {
            for (auto& e : entries)
                if (e->id == id) e->removed = true;
            if (depth == 0) compact();
        }
        void compact()
        {
            std::erase_if(entries, [](const std::unique_ptr<Entry>& e) { return e->removed; });
        }
    };
    std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

// For callbacks handed to something that cannot take them back (the chip's pin
// watch, a transfer's completion): what guard(fn) makes does nothing once the
// CallbackGuard has gone. Declared as its owner's last member, it goes first.
class CallbackGuard {
public:
    CallbackGuard() = default;
    CallbackGuard(const CallbackGuard&) = delete;
    CallbackGuard& operator=(const CallbackGuard&) = delete;

    template <class Fn> auto operator()(Fn fn) const
    {
        return [alive = std::weak_ptr<const char>(token_), fn = std::move(fn)](auto&&... args) mutable {
            if (!alive.expired()) fn(std::forward<decltype(args)>(args)...);
        };
    }

private:
    std::shared_ptr<const char> token_ = std::make_shared<const char>(0);
};

}  // namespace sim
