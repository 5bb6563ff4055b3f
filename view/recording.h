// A results file followed while trasken writes it: a thread indexes it in the
// background (the byte offset of every BLOCK-th line, each GROUP of lines' minimum
// and maximum, each block's sums) so that any stretch of an hours-long file is
// read without loading it whole; it watches the file grow and starts again when
// trasken empties or replaces it (a new "Spojit").
#pragma once

#include "results_format.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace view {

inline constexpr std::int64_t GROUP = 128;  // lines a min/max summary covers
inline constexpr std::int64_t BLOCK = 1024;  // lines between indexed offsets (a multiple of GROUP)

struct MinMax {
    std::array<std::int32_t, CHANNELS> min;
    std::array<std::int32_t, CHANNELS> max;
    bool any = false;
    void clear();
    void add(const ResultLine& line);
    void add(const MinMax& other);
};

struct Sums {
    std::array<double, CHANNELS> sum{};
    std::array<double, CHANNELS> squares{};
};

// What the file shows besides values: lost frames, a new "Start", damaged lines.
enum class EventKind { frames_lost, restart, damaged };
struct Event {
    EventKind kind;
    std::int64_t line;  // the result line (index from 0) before which it happened
    std::int64_t file_line;  // the file's line number (1 is the first header line)
    int count;  // frames lost (a lower bound) or damaged lines in a row
    std::string text;  // a damaged line's first characters
};

enum class SourceState { waiting, reading, not_results, failed };

// One generation of the file: what one open of it holds. Replaced as a whole when
// the file is emptied or replaced, so that a reader keeps a consistent view.
class Source {
public:
    Source(int fd, std::uint64_t generation);
    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    std::uint64_t generation() const { return generation_; }
    std::int64_t lines() const;
    SourceState state() const;
    std::string message() const;  // the first problem, one line; empty when none
    Header header() const;
    bool caught_up() const;  // indexed to the end of the file at least once
    bool partial_tail() const;  // bytes after the last line end (a line being written)
    std::uint64_t bytes_indexed() const;
    std::vector<Event> events() const;
    std::size_t event_count() const;
    // The events of lines [first, last) (they are kept in line order), for what is on screen.
    std::vector<Event> events_in(std::int64_t first, std::int64_t last) const;
    struct Totals {
        std::int64_t frames_lost = 0, restarts = 0, damaged = 0;
    };
    Totals totals() const;

    // Lines [first, first + count), clipped to what is indexed; returns how many.
    std::int64_t read(std::int64_t first, std::int64_t count, std::vector<ResultLine>& out);
    // The summaries of groups [g0, g1) folded together (g1 clipped to whole groups).
    MinMax groups(std::int64_t g0, std::int64_t g1) const;
    std::int64_t whole_groups() const;
    // The sums of blocks [b0, b1), clipped to whole blocks.
    Sums block_sums(std::int64_t b0, std::int64_t b1) const;
    std::int64_t whole_blocks() const;
    // The file's line number of result line `line`.
    std::int64_t file_line(std::int64_t line) const;
    // The result line whose file line number is `file_line`, or -1.
    std::int64_t line_of_file_line(std::int64_t file_line) const;

    // The indexer's side.
    void scan(std::uint64_t size, const std::atomic<bool>& stop);
    bool same_header() const;  // the file still starts with the header read
    const std::string& header_text() const { return header_text_; }

private:
    std::shared_ptr<const std::vector<ResultLine>> decode_block(std::int64_t block);
    void add_line(const ResultLine& line, std::uint64_t next_offset);
    void flush_pending();

    int fd_;
    std::uint64_t generation_;

    mutable std::mutex mutex_;
    SourceState state_ = SourceState::waiting;
    std::string message_;
    Header header_{};
    std::string header_text_;  // the header's bytes, to tell a new file from this one
    std::vector<std::uint64_t> offsets_;
    std::vector<MinMax> groups_;
    std::vector<Sums> sums_;
    std::vector<Event> events_;
    std::vector<Event> damaged_;  // the damaged lines' events alone, for line numbers
    Totals totals_;
    std::int64_t lines_ = 0;
    std::uint64_t scanned_ = 0;  // the first byte not yet taken as a whole line
    bool caught_up_ = false;
    bool partial_tail_ = false;

    // The indexer's own state, published at the end of each chunk.
    std::int64_t next_file_line_ = 3;
    int last_set_ = 0;
    MinMax group_acc_;
    Sums block_acc_;
    std::vector<std::uint64_t> new_offsets_;
    std::vector<MinMax> new_groups_;
    std::vector<Sums> new_sums_;
    std::vector<Event> new_events_;
    std::int64_t pending_lines_ = 0;

    // Decoded blocks, the most recently used kept.
    std::mutex cache_mutex_;
    struct Cached {
        std::shared_ptr<const std::vector<ResultLine>> lines;
        std::list<std::int64_t>::iterator age;
    };
    std::unordered_map<std::int64_t, Cached> cache_;
    std::list<std::int64_t> ages_;
};

struct FollowOptions {
    int poll_ms = 20;
    bool follow = true;  // keep watching for growth and replacement; off: index once
};

enum class FileState { missing, present };

class Recording {
public:
    explicit Recording(std::string path, FollowOptions options = {});
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    const std::string& path() const { return path_; }
    // The current generation; null until the file exists.
    std::shared_ptr<Source> source() const;
    FileState file_state() const;
    std::uint64_t polls() const;  // looks at the file so far
    // Waits (bounded) until `done(source)` holds; for the exports and tests.
    bool wait_until(int timeout_ms, const std::function<bool(const Source*, std::uint64_t polls)>& done) const;

private:
    void run();
    bool poll_once();

    std::string path_;
    FollowOptions options_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::shared_ptr<Source> source_;
    FileState file_state_ = FileState::missing;
    std::uint64_t dev_ = 0, ino_ = 0;
    std::uint64_t generations_ = 0;
    std::uint64_t polls_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace view
