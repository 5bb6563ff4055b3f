/*
 * Follows a results file by polling it and indexes it as it grows. The thread of Recording checks
 * the path, opens a new Source when the file was replaced, cut short or given another header, and
 * lets it scan up to the size just seen. The scan collects lines in pending lists and publishes
 * them under the mutex chunk by chunk. Readers use the published index, and get line values by
 * decoding blocks from the file again through a small cache.
 */
#include "recording.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace view {

namespace {

constexpr std::size_t CHUNK = 4 << 20;  // bytes the indexer reads at once
constexpr std::size_t CACHED_BLOCKS = 1024;  // about 37 MB of decoded lines
constexpr std::size_t HEADER_PROBE = 256;  // more than any header
constexpr std::size_t DAMAGED_TEXT = 40;  // characters of a damaged line kept for its message

// Reads exactly n bytes or fails, going on after short reads and signals; the end of the file
// counts as failure. pread does not move the descriptor's position, so the indexer and the readers
// can share it.
bool read_at(int fd, std::uint64_t offset, char* out, std::size_t n)
{
    while (n > 0) {
        const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        offset += static_cast<std::uint64_t>(got);
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// Makes a piece of a damaged line fit for a one-line message: carriage returns are dropped and
// bytes outside printable ASCII become question marks.
std::string printable(const char* b, const char* e)
{
    std::string s;
    for (; b < e && s.size() < DAMAGED_TEXT; ++b) {
        const unsigned char c = static_cast<unsigned char>(*b);
        if (c == '\r') continue;
        s += c >= 32 && c < 127 ? static_cast<char>(c) : '?';
    }
    return s;
}

}  // namespace

void MinMax::clear()
{
    min.fill(0);
    max.fill(0);
    any = false;
}

void MinMax::add(const ResultLine& line)
{
    // The first line sets both ends; otherwise the zeros from clear would count as a value.
    if (!any) {
        min = line.units;
        max = line.units;
        any = true;
        return;
    }
    for (int c = 0; c < CHANNELS; ++c) {
        const auto i = static_cast<std::size_t>(c);
        min[i] = std::min(min[i], line.units[i]);
        max[i] = std::max(max[i], line.units[i]);
    }
}

void MinMax::add(const MinMax& other)
{
    // An empty range holds zeros that are no data, so it must not widen this one.
    if (!other.any) return;
    if (!any) {
        *this = other;
        return;
    }
    for (std::size_t i = 0; i < CHANNELS; ++i) {
        min[i] = std::min(min[i], other.min[i]);
        max[i] = std::max(max[i], other.max[i]);
    }
}

// Takes over the descriptor, which the destructor closes. Whoever still holds a shared pointer to
// an old Source can therefore go on reading the old file.
Source::Source(int fd, std::uint64_t generation) : fd_(fd), generation_(generation)
{
    group_acc_.clear();
}

Source::~Source()
{
    if (fd_ >= 0) ::close(fd_);
}

std::int64_t Source::lines() const
{
    std::lock_guard lock(mutex_);
    return lines_;
}

SourceState Source::state() const
{
    std::lock_guard lock(mutex_);
    return state_;
}

std::string Source::message() const
{
    std::lock_guard lock(mutex_);
    return message_;
}

Header Source::header() const
{
    std::lock_guard lock(mutex_);
    return header_;
}

bool Source::caught_up() const
{
    std::lock_guard lock(mutex_);
    return caught_up_;
}

bool Source::partial_tail() const
{
    std::lock_guard lock(mutex_);
    return partial_tail_;
}

std::uint64_t Source::bytes_indexed() const
{
    std::lock_guard lock(mutex_);
    return scanned_;
}

std::vector<Event> Source::events() const
{
    std::lock_guard lock(mutex_);
    return events_;
}

std::size_t Source::event_count() const
{
    std::lock_guard lock(mutex_);
    return events_.size();
}

// Events with first <= line < last. The binary search relies on events_ being in line order, which
// holds because the scan appends them in file order.
std::vector<Event> Source::events_in(std::int64_t first, std::int64_t last) const
{
    std::lock_guard lock(mutex_);
    auto b = std::lower_bound(
        events_.begin(), events_.end(), first, [](const Event& e, std::int64_t line) { return e.line < line; });
    std::vector<Event> out;
    for (; b != events_.end() && b->line < last; ++b) out.push_back(*b);
    return out;
}

Source::Totals Source::totals() const
{
    std::lock_guard lock(mutex_);
    return totals_;
}

std::int64_t Source::whole_groups() const
{
    std::lock_guard lock(mutex_);
    return static_cast<std::int64_t>(groups_.size());
}

std::int64_t Source::whole_blocks() const
{
    std::lock_guard lock(mutex_);
    return static_cast<std::int64_t>(sums_.size());
}

// The range g0 to g1, without g1, is cut to the whole groups there are; an empty one returns with
// any false. Lines past the last whole group are not included.
MinMax Source::groups(std::int64_t g0, std::int64_t g1) const
{
    MinMax acc;
    acc.clear();
    std::lock_guard lock(mutex_);
    g0 = std::max<std::int64_t>(g0, 0);
    g1 = std::min<std::int64_t>(g1, static_cast<std::int64_t>(groups_.size()));
    for (std::int64_t g = g0; g < g1; ++g) acc.add(groups_[static_cast<std::size_t>(g)]);
    return acc;
}

// Clamped like groups; an empty range gives zero sums. The sums are in file units and their
// squares.
Sums Source::block_sums(std::int64_t b0, std::int64_t b1) const
{
    Sums acc;
    std::lock_guard lock(mutex_);
    b0 = std::max<std::int64_t>(b0, 0);
    b1 = std::min<std::int64_t>(b1, static_cast<std::int64_t>(sums_.size()));
    for (std::int64_t b = b0; b < b1; ++b) {
        const Sums& s = sums_[static_cast<std::size_t>(b)];
        for (std::size_t c = 0; c < CHANNELS; ++c) {
            acc.sum[c] += s.sum[c];
            acc.squares[c] += s.squares[c];
        }
    }
    return acc;
}

std::int64_t Source::file_line(std::int64_t line) const
{
    std::lock_guard lock(mutex_);
    std::int64_t n = line + 3;
    for (const Event& e : damaged_) {
        if (e.line > line) break;
        n += e.count;
    }
    return n;
}

std::int64_t Source::line_of_file_line(std::int64_t file_line) const
{
    std::lock_guard lock(mutex_);
    std::int64_t skipped = 0;
    for (const Event& e : damaged_) {
        if (e.file_line > file_line) break;
        if (file_line < e.file_line + e.count) return -1;
        skipped += e.count;
    }
    const std::int64_t line = file_line - 3 - skipped;
    return line >= 0 && line < lines_ ? line : -1;
}

// Gives the lines of one block, from the cache or from the file; null only when the block has not
// been started. The two mutexes are never held together here, and the file is read with neither
// held, so a slow disk does not block the indexer.
std::shared_ptr<const std::vector<ResultLine>> Source::decode_block(std::int64_t block)
{
    std::uint64_t begin = 0, end = 0;
    std::int64_t expected = 0;
    {
        std::lock_guard lock(mutex_);
        if (block < 0 || block >= static_cast<std::int64_t>(offsets_.size())) return nullptr;
        // Offsets, scanned_ and lines_ are taken under one lock, so the byte range and the number
        // of lines belong together. The last block ends where the scan has got to.
        begin = offsets_[static_cast<std::size_t>(block)];
        end = static_cast<std::size_t>(block) + 1 < offsets_.size() ? offsets_[static_cast<std::size_t>(block) + 1]
                                                                    : scanned_;
        expected = std::min(BLOCK, lines_ - block * BLOCK);
    }
    {
        std::lock_guard lock(cache_mutex_);
        auto it = cache_.find(block);
        // The last block grows while the file is followed, so a cached copy may be too short; it
        // is then decoded again.
        if (it != cache_.end() && static_cast<std::int64_t>(it->second.lines->size()) >= expected) {
            // Moves the entry to the young end. Splicing keeps list iterators valid, so the stored
            // age still points to it.
            ages_.splice(ages_.begin(), ages_, it->second.age);
            return it->second.lines;
        }
    }
    std::string bytes(end - begin, '\0');
    auto lines = std::make_shared<std::vector<ResultLine>>();
    lines->reserve(static_cast<std::size_t>(expected));
    // A failed read leaves the list empty. Being shorter than expected, it is tried again at the
    // next request.
    if (!bytes.empty() && read_at(fd_, begin, bytes.data(), bytes.size())) {
        const char* p = bytes.data();
        const char* e = p + bytes.size();
        // The indexer's rules exactly: damaged lines are skipped.
        while (p < e && static_cast<std::int64_t>(lines->size()) < expected) {
            const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(e - p)));
            if (lf == nullptr) break;
            ResultLine line;
            if (parse_result_line(p, lf, line) == LineState::ok) lines->push_back(line);
            p = lf + 1;
        }
    }
    std::lock_guard lock(cache_mutex_);
    // Looked up again, because another thread may have stored the same block while this one was
    // reading.
    auto it = cache_.find(block);
    if (it != cache_.end()) {
        it->second.lines = lines;
        ages_.splice(ages_.begin(), ages_, it->second.age);
    } else {
        ages_.push_front(block);
        cache_.emplace(block, Cached{lines, ages_.begin()});
        while (cache_.size() > CACHED_BLOCKS) {
            // The oldest block leaves the map before its key leaves the list. Callers that still
            // use its lines keep them alive through their own pointer.
            cache_.erase(ages_.back());
            ages_.pop_back();
        }
    }
    return lines;
}

// Copies up to count lines from first into out and returns how many it got. A range partly outside
// the recording is cut to it, and fewer lines than asked for can also mean that the file could not
// be read.
std::int64_t Source::read(std::int64_t first, std::int64_t count, std::vector<ResultLine>& out)
{
    out.clear();
    const std::int64_t total = lines();
    first = std::max<std::int64_t>(first, 0);
    const std::int64_t last = std::min(total, first + std::max<std::int64_t>(count, 0));
    if (last <= first) return 0;
    out.reserve(static_cast<std::size_t>(last - first));
    for (std::int64_t b = first / BLOCK; b * BLOCK < last; ++b) {
        const auto lines = decode_block(b);
        if (!lines) break;
        // Positions within the block: from is above 0 only in the first block, and to falls short
        // of the block's end only in the last one or when fewer lines were decoded.
        const std::int64_t from = std::max(first, b * BLOCK) - b * BLOCK;
        const std::int64_t to = std::min(last, b * BLOCK + static_cast<std::int64_t>(lines->size())) - b * BLOCK;
        if (to <= from) break;
        out.insert(out.end(), lines->begin() + from, lines->begin() + to);
        // Stops at a short block, so the lines in out always follow one another without a gap.
        if (static_cast<std::int64_t>(lines->size()) < BLOCK) break;
    }
    return static_cast<std::int64_t>(out.size());
}

bool Source::same_header() const
{
    // Before the header has been read there is nothing to compare with.
    if (header_text_.empty()) return true;
    std::string now(header_text_.size(), '\0');
    return read_at(fd_, 0, now.data(), now.size()) && now == header_text_;
}

// Adds one good line to the pending lists, without a lock since they belong to the scanning
// thread. The group and block sums carry over from chunk to chunk and are pushed only when full,
// so the published ones are always whole.
void Source::add_line(const ResultLine& line, std::uint64_t offset)
{
    // Counts the pending lines too, as lines_ moves only when they are published.
    const std::int64_t index = lines_ + pending_lines_;
    // Only the offset of a block's first line is kept; the other lines are found by parsing from
    // there.
    if (index % BLOCK == 0) new_offsets_.push_back(offset);
    // 0 means there is no line before this one to compare with.
    if (last_set_ != 0) {
        const Step step = set_number_step(last_set_, line.set_number);
        if (step.kind == StepKind::lost) {
            new_events_.push_back({EventKind::frames_lost, index, next_file_line_, step.frames_lost, {}});
        } else if (step.kind == StepKind::restart) {
            new_events_.push_back({EventKind::restart, index, next_file_line_, 0, {}});
        }
    }
    last_set_ = line.set_number;
    group_acc_.add(line);
    for (std::size_t c = 0; c < CHANNELS; ++c) {
        const double v = line.units[c];
        block_acc_.sum[c] += v;
        block_acc_.squares[c] += v * v;
    }
    ++pending_lines_;
    if ((index + 1) % GROUP == 0) {
        new_groups_.push_back(group_acc_);
        group_acc_.clear();
    }
    if ((index + 1) % BLOCK == 0) {
        new_sums_.push_back(block_acc_);
        block_acc_ = {};
    }
}

// Publishes what add_line and scan have collected; the caller must hold mutex_. The pending lists
// are emptied at the end, so nothing is published twice.
void Source::flush_pending()
{
    offsets_.insert(offsets_.end(), new_offsets_.begin(), new_offsets_.end());
    groups_.insert(groups_.end(), new_groups_.begin(), new_groups_.end());
    sums_.insert(sums_.end(), new_sums_.begin(), new_sums_.end());
    for (Event& e : new_events_) {
        if (e.kind == EventKind::frames_lost) totals_.frames_lost += e.count;
        if (e.kind == EventKind::restart) ++totals_.restarts;
        if (e.kind == EventKind::damaged) totals_.damaged += e.count;
        // Damaged lines in a row make one event.
        if (e.kind == EventKind::damaged && !events_.empty() && events_.back().kind == EventKind::damaged &&
            events_.back().file_line + events_.back().count == e.file_line && events_.back().line == e.line) {
            events_.back().count += e.count;
            damaged_.back().count += e.count;
            continue;
        }
        if (e.kind == EventKind::damaged) damaged_.push_back(e);
        events_.push_back(std::move(e));
    }
    lines_ += pending_lines_;
    new_offsets_.clear();
    new_groups_.clear();
    new_sums_.clear();
    new_events_.clear();
    pending_lines_ = 0;
}

// Indexes the file from where the last call stopped up to size. It must be called from one thread
// only, since the pending lists and the position are used without a lock.
void Source::scan(std::uint64_t size, const std::atomic<bool>& stop)
{
    SourceState state;
    {
        std::lock_guard lock(mutex_);
        state = state_;
    }
    // These two states are final for this Source; only a new one can read the path again.
    if (state == SourceState::not_results || state == SourceState::failed) return;
    if (state == SourceState::waiting) {
        char probe[HEADER_PROBE];
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, HEADER_PROBE));
        Header h;
        // An incomplete header leaves the state at waiting, so the next poll tries again once more
        // bytes are there.
        const HeaderState hs =
            n == 0 || !read_at(fd_, 0, probe, n) ? HeaderState::incomplete : parse_header(probe, n, h);
        std::lock_guard lock(mutex_);
        if (hs == HeaderState::incomplete) {
            message_ = size == 0 ? "the file is empty (trasken writes its header with the first data)"
                                 : "the header is incomplete";
            return;
        }
        if (hs == HeaderState::not_results) {
            state_ = SourceState::not_results;
            message_ = "not a results file: its first two lines are not a quoted time and \" LC";
            return;
        }
        header_ = h;
        // The raw bytes are kept so that same_header can notice when the file is rewritten in
        // place.
        header_text_.assign(probe, h.data_offset);
        scanned_ = h.data_offset;
        state_ = SourceState::reading;
        message_.clear();
    }

    std::vector<char> buffer;
    std::uint64_t at = scanned_;  // only this thread writes scanned_
    // A stop is looked for between chunks, so shutting down waits for one chunk at most.
    while (at < size && !stop.load(std::memory_order_relaxed)) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - at, CHUNK));
        buffer.resize(n);
        if (!read_at(fd_, at, buffer.data(), n)) break;  // shrunk under us: the next poll sees it
        const char* base = buffer.data();
        const char* p = base;
        const char* e = base + n;
        while (p < e) {
            const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(e - p)));
            // Without a newline the rest is a line still being written, or one cut by the chunk's
            // end; it is left for a later read.
            if (lf == nullptr) {
                // A line longer than a whole chunk is no result line.
                if (p == base && n == CHUNK)
                    lf = e - 1;
                else
                    break;
            }
            ResultLine line;
            if (parse_result_line(p, lf, line) == LineState::ok) {
                add_line(line, at + static_cast<std::uint64_t>(p - base));
            } else {
                new_events_.push_back(
                    {EventKind::damaged, lines_ + pending_lines_, next_file_line_, 1, printable(p, lf)});
                last_set_ = 0;  // no step is judged across a damaged line
            }
            // Damaged lines count too, which keeps the numbers equal to those an editor shows.
            ++next_file_line_;
            p = lf + 1;
        }
        // Moves past complete lines only: if the last newline is at byte 89 of 100, at rises by 90
        // and the other 10 bytes are read again.
        at += static_cast<std::uint64_t>(p - base);
        // Lines, offsets and scanned_ change under one lock, because decode_block takes scanned_
        // as the end of the last block.
        std::lock_guard lock(mutex_);
        // The message was cleared when the header was accepted, so an empty one means no damage
        // has been reported; the first damaged line then stays in it.
        const bool first_damage = message_.empty();
        flush_pending();
        if (first_damage) {
            for (const Event& ev : events_) {
                if (ev.kind != EventKind::damaged) continue;
                message_ = "line " + std::to_string(ev.file_line) + " is damaged (\"" + ev.text + "\"): skipped";
                break;
            }
        }
        scanned_ = at;
        partial_tail_ = at < size;
        if (p == base) break;  // only part of a line so far
    }
    std::lock_guard lock(mutex_);
    partial_tail_ = scanned_ < size;
    // A scan that was told to stop may have lines left, so it does not claim to have reached the
    // end.
    if (!stop.load(std::memory_order_relaxed)) caught_up_ = true;
}

Recording::Recording(std::string path, FollowOptions options) : path_(std::move(path)), options_(options)
{
    // Started in the body, when the members that run uses have been built.
    thread_ = std::thread([this] { run(); });
}

Recording::~Recording()
{
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so that run cannot check stop_, miss the notification and then
        // sleep through its whole wait. The thread is joined before the members go away.
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

std::shared_ptr<Source> Recording::source() const
{
    std::lock_guard lock(mutex_);
    return source_;
}

FileState Recording::file_state() const
{
    std::lock_guard lock(mutex_);
    return file_state_;
}

std::uint64_t Recording::polls() const
{
    std::lock_guard lock(mutex_);
    return polls_;
}

// Checks done at once and again whenever a poll has ended, until it holds or the time is up; the
// result says whether it held. done runs with mutex_ held and gets null until a file has been
// opened.
bool Recording::wait_until(int timeout_ms, const std::function<bool(const Source*, std::uint64_t polls)>& done) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return done(source_.get(), polls_); });
}

// One look at the path: decides whether the current Source still fits the file, replaces it if
// not, and scans. False when the file is missing or cannot be opened; an earlier Source then stays
// in use.
bool Recording::poll_once()
{
    struct stat st { };
    if (::stat(path_.c_str(), &st) != 0) {
        // Renamed away or not yet created: what was read stays shown.
        std::lock_guard lock(mutex_);
        file_state_ = FileState::missing;
        return false;
    }
    std::shared_ptr<Source> src = source();
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // A file moved into place under the same path differs in device or inode, even when its size
    // and header match.
    bool renew = !src || st.st_dev != dev_ || st.st_ino != ino_;
    // Emptied (a new "Spojit" truncates it) or rewritten with a new header.
    if (!renew && (size < src->bytes_indexed() || !src->same_header())) renew = true;
    if (renew) {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        // dev_ and ino_ are left as they were, so the next poll finds the same reason and tries
        // again.
        if (fd < 0) return false;
        std::lock_guard lock(mutex_);
        // The number rises with each Source, so two recordings under one path can be told apart.
        source_ = std::make_shared<Source>(fd, ++generations_);
        src = source_;
        dev_ = st.st_dev;
        ino_ = st.st_ino;
        file_state_ = FileState::present;
    } else {
        std::lock_guard lock(mutex_);
        file_state_ = FileState::present;
    }
    // Called without mutex_, so source and file_state answer during a long scan. The size from
    // stat is the limit, and bytes added since wait for the next poll.
    src->scan(size, stop_);
    return true;
}

void Recording::run()
{
    for (;;) {
        poll_once();
        std::unique_lock lock(mutex_);
        // Counted and announced after the poll, so a waiting caller sees the state that poll left.
        ++polls_;
        changed_.notify_all();
        if (stop_) return;
        // Here the Source's own mutex is taken while mutex_ is held; taking them in the opposite
        // order elsewhere could deadlock. Without follow, polling goes on until the file has been
        // read to its end or proves to be no results file.
        if (!options_.follow && source_ && (source_->caught_up() || source_->state() == SourceState::not_results)) {
            changed_.wait(lock, [&] { return stop_.load(); });
            return;
        }
        // The destructor cuts this wait short, so closing does not take a whole poll interval.
        changed_.wait_for(lock, std::chrono::milliseconds(options_.poll_ms), [&] { return stop_.load(); });
        if (stop_) return;
    }
}

}  // namespace view
