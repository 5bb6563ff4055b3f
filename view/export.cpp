/*
 * Exports a recording to BDF+ through EDFlib or to CSV, reading the lines in batches from a
 * Source. Both exports take the number of lines once at the start, so lines indexed later are left
 * out. The BDF+ path settles the record layout and the annotations before it creates the file,
 * then sets the parameters, writes the samples record by record and adds the annotations before
 * closing. Either export counts as good when the writes succeeded and the lines read reach that
 * first total.
 */
#include "export.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <edflib.h>

namespace view {

namespace {

// The largest signed 24-bit value. Its negative serves as the minimum, so the scale is symmetric
// and 0 V is exactly digital 0.
constexpr std::int32_t DIGITAL_MAX = 8388607;
// Upper limit of one read, in whole blocks, so that memory stays bounded however long the
// recording is.
constexpr std::int64_t READ_LINES = 64 * BLOCK;

// EDFlib takes annotation onsets in units of 100 microseconds.
long long onset_of(const Rate& rate, std::int64_t line)
{
    return std::llround(rate.seconds(static_cast<double>(line)) * 10000);
}

// EDFlib holds as many annotations as data records times annotation signals.
constexpr std::int64_t MOST_ANNOTATION_SIGNALS = 64;

// Positions are indexes of result lines, not line numbers of the file, because onsets are computed
// from the index.
struct Annotation {
    std::int64_t line;
    std::string text;
    std::int64_t end_line = -1;  // a stretch of events summed up in one: its last event's line
};

// The texts name the file's own line number, so that the place can be found in the results file;
// the position in time comes from the event's line index instead.
std::string event_text(const Event& e)
{
    switch (e.kind) {
    case EventKind::frames_lost:
        return ">=" + std::to_string(e.count) + " frames lost line " + std::to_string(e.file_line);
    case EventKind::restart: return "new Start line " + std::to_string(e.file_line);
    case EventKind::damaged:
        return std::to_string(e.count) + " damaged line(s) skipped at " + std::to_string(e.file_line);
    }
    // Reached only by a kind that has no case above.
    return {};
}

// The markers one each; the events one each while they fit into `room`, otherwise
// runs of consecutive events summed up in one annotation that lasts from the first
// to the last (a file that loses frames all the time would otherwise lose annotations).
std::vector<Annotation> annotations_of(
    const Source& source, const std::vector<Marker>& markers, std::int64_t total, std::int64_t room)
{
    std::vector<Annotation> out;
    for (const Marker& m : markers) {
        // -1 comes back for a number inside a damaged stretch or outside the indexed lines; such a
        // marker has no place in time and is left out.
        const std::int64_t line = source.line_of_file_line(m.file_line);
        if (line >= 0 && line < total)
            out.push_back({line, "marker " + std::to_string(m.key) + " line " + std::to_string(m.file_line)});
    }
    // Those of the lines exported: a followed file goes on growing.
    const std::vector<Event> events = source.events_in(0, total);
    const auto n = static_cast<std::int64_t>(events.size());
    // Markers take their places first and events share the rest. The floor of 1 keeps the division
    // below from dividing by zero when the markers use up the room.
    room = std::max<std::int64_t>(room - static_cast<std::int64_t>(out.size()), 1);
    // Events per annotation, rounded up so that the runs fit: 1,000 events in a room of 300 give
    // (1000 + 299) / 300 = 4 a run, thus 250 annotations.
    const std::int64_t per = n <= room ? 1 : (n + room - 1) / room;
    for (std::int64_t i = 0; i < n; i += per) {
        const std::int64_t j = std::min(n, i + per);
        const Event& first = events[static_cast<std::size_t>(i)];
        // Also the last run when a single event is left over; it keeps its exact text.
        if (j - i == 1) {
            out.push_back({first.line, event_text(first)});
            continue;
        }
        // Lost frames are added up while gaps counts the events: losses of 2, 5 and 1 frames
        // become ">=8 frames lost in 3 gaps".
        std::int64_t lost = 0, gaps = 0, restarts = 0, damaged = 0;
        for (std::int64_t k = i; k < j; ++k) {
            const Event& e = events[static_cast<std::size_t>(k)];
            if (e.kind == EventKind::frames_lost) {
                lost += e.count;
                ++gaps;
            }
            if (e.kind == EventKind::restart) ++restarts;
            if (e.kind == EventKind::damaged) damaged += e.count;
        }
        std::string text;
        auto part = [&](const std::string& p) { text += (text.empty() ? "" : ", ") + p; };
        if (gaps > 0) part(">=" + std::to_string(lost) + " frames lost in " + std::to_string(gaps) + " gaps");
        if (restarts > 0) part(std::to_string(restarts) + " new Starts");
        if (damaged > 0) part(std::to_string(damaged) + " damaged lines");
        out.push_back({first.line, text, events[static_cast<std::size_t>(j - 1)].line});
    }
    // Stable, so a marker stays ahead of an event on the same line, as the markers were put in
    // first.
    std::stable_sort(out.begin(), out.end(), [](const Annotation& a, const Annotation& b) { return a.line < b.line; });
    return out;
}

}  // namespace

std::int32_t bdf_digital(std::int32_t units)
{
    // Computed in double because the product would not fit into 32 bits. MAX_UNITS gives
    // DIGITAL_MAX, 0 stays 0, and halves round away from zero.
    return static_cast<std::int32_t>(std::lround(static_cast<double>(units) * DIGITAL_MAX / MAX_UNITS));
}

ExportResult export_bdf(Source& source, const Rate& rate, const std::vector<Marker>& markers, const std::string& out,
    const Progress& progress)
{
    ExportResult r;
    // At the default rate this is 19 ms with 250 samples a channel; the whole file is cut into
    // records of that size.
    const auto layout = record_layout(rate);
    if (!layout) {
        r.message = "no BDF data record of 60 s or less holds a whole number of lines at this rate; give --rate as a "
                    "fraction of a shorter period";
        return r;
    }
    const std::int64_t total = source.lines();
    if (total == 0) {
        r.message = "the recording holds no result lines";
        return r;
    }
    const std::int64_t n = layout->samples;
    // Rounded up: 1,001 lines in records of 250 make (1001 + 249) / 250 = 5 records, the last of
    // them padded with 249 repeated lines.
    const std::int64_t records = (total + n - 1) / n;
    const bool padded = total % n != 0;
    const std::int64_t capacity = records * MOST_ANNOTATION_SIGNALS;
    // When there is padding, one place is held back for the note that marks the end of the
    // recording.
    const auto notes = annotations_of(source, markers, total, capacity - (padded ? 1 : 0));
    // Still needed after the summing up: markers are never merged, so they alone can exceed the
    // capacity.
    if (static_cast<std::int64_t>(notes.size()) + (padded ? 1 : 0) > capacity) {
        r.message = std::to_string(notes.size()) + " annotations do not fit into " + std::to_string(records) +
            " data records (at most 64 each)";
        return r;
    }
    // Opened only after the checks above, so a refused export does not touch a file already under
    // that name.
    const int handle = edfopen_file_writeonly(out.c_str(), EDFLIB_FILETYPE_BDFPLUS, CHANNELS);
    if (handle < 0) {
        r.message = "cannot write " + out + " (EDFlib error " + std::to_string(handle) + ")";
        return r;
    }
    bool ok = true, cancelled = false;
    for (int c = 0; c < CHANNELS; ++c) {
        const std::string label = "Channel " + std::to_string(c + 1);
        ok = ok && edf_set_samplefrequency(handle, c, layout->samples) == 0 &&
            edf_set_physical_maximum(handle, c, 5.0) == 0 && edf_set_physical_minimum(handle, c, -5.0) == 0 &&
            edf_set_digital_maximum(handle, c, DIGITAL_MAX) == 0 &&
            edf_set_digital_minimum(handle, c, -DIGITAL_MAX) == 0 && edf_set_label(handle, c, label.c_str()) == 0 &&
            edf_set_physical_dimension(handle, c, "V") == 0;
    }
    const Header h = source.header();
    // The annotation signals must have room for every annotation in the records.
    const std::int64_t per_record = (static_cast<std::int64_t>(notes.size()) + 1 + records - 1) / records;
    // EDFlib takes the record duration in units of 10 microseconds, so a millisecond is 100. With
    // 5 records and 320 notes the rounding above gives 325 / 5 = 65 signals, which is why the
    // number is cut to 64. These settings must come before the first sample is written.
    ok = ok && edf_set_datarecord_duration(handle, layout->milliseconds * 100) == 0 &&
        edf_set_startdatetime(handle, h.start.tm_year + 1900, h.start.tm_mon + 1, h.start.tm_mday, h.start.tm_hour,
            h.start.tm_min, h.start.tm_sec) == 0 &&
        edf_set_equipment(handle, "Dravelin") == 0 &&
        edf_set_number_of_annotation_signals(handle, static_cast<int>(std::min(per_record, MOST_ANNOTATION_SIGNALS))) ==
            0;
    if (!ok) {
        edfclose_file(handle);
        r.message = "EDFlib refused the file's parameters";
        return r;
    }
    std::vector<ResultLine> lines;
    std::vector<int> buffer(static_cast<std::size_t>(n));
    std::vector<ResultLine> record;
    record.reserve(static_cast<std::size_t>(n));
    // Kept across records, as the line to repeat when a record comes out short.
    ResultLine last{};
    std::int64_t at = 0;
    for (std::int64_t rec = 0; rec < records && ok; ++rec) {
        record.clear();
        while (static_cast<std::int64_t>(record.size()) < n && at < total) {
            // Never past the lines there were when the export began: a followed file grows meanwhile.
            const std::int64_t want = std::min({n - static_cast<std::int64_t>(record.size()), READ_LINES, total - at});
            // Nothing read leaves at below total, so the result is reported as failed even though
            // the record is filled up.
            if (source.read(at, want, lines) == 0) break;
            record.insert(record.end(), lines.begin(), lines.end());
            at += static_cast<std::int64_t>(lines.size());
        }
        if (!record.empty()) last = record.back();
        while (static_cast<std::int64_t>(record.size()) < n) record.push_back(last);
        // EDFlib expects a full record of one signal in each call, signals in order, so the lines
        // are turned into one buffer a channel.
        for (std::size_t c = 0; c < CHANNELS && ok; ++c) {
            for (std::size_t i = 0; i < record.size(); ++i) buffer[i] = bdf_digital(record[i].units[c]);
            ok = edfwrite_digital_samples(handle, buffer.data()) == 0;
        }
        // Asked after the first record and then after every 256th, to keep the callback's cost
        // low.
        if (progress && rec % 256 == 0 && !progress(at, total)) {
            cancelled = true;
            break;
        }
    }
    for (const Annotation& a : notes) {
        const long long onset = onset_of(rate, a.line);
        // Both ends are rounded to EDFlib's units before subtracting, so the end matches the onset
        // of the last event. -1 tells EDFlib there is no duration.
        const long long duration = a.end_line < 0 ? -1 : onset_of(rate, a.end_line) - onset;
        ok = ok && edfwrite_annotation_latin1(handle, onset, duration, a.text.c_str()) == 0;
        ++r.annotations;
    }
    // The index total is one past the last real line, which is where the repeated lines begin.
    if (padded && ok) {
        ok = edfwrite_annotation_latin1(handle, onset_of(rate, total), -1, "end of recording (padding follows)") == 0;
        ++r.annotations;
    }
    // The file is closed before a cancelled export removes it, and a failing close makes the
    // export fail.
    if (edfclose_file(handle) != 0) ok = false;
    if (cancelled) {
        std::remove(out.c_str());
        r.message = "export to " + out + " stopped: the unfinished file removed";
        return r;
    }
    // The export is already complete here, so the answer is ignored.
    if (progress) progress(total, total);
    r.ok = ok && at == total;
    r.lines = at;
    r.message = r.ok ? "wrote " + out + ": " + std::to_string(total) + " lines in " + std::to_string(records) +
            " records of " + std::to_string(layout->milliseconds) + " ms (" + std::to_string(layout->samples) +
            " samples), " + std::to_string(r.annotations) + " annotations"
                     : "writing " + out + " failed";
    return r;
}

// Rows are built by hand in a text buffer and written once a batch. An empty recording gives a
// file with only the header row and counts as success, whereas the BDF+ export refuses it.
ExportResult export_csv(Source& source, const Rate& rate, const std::string& out, const Progress& progress)
{
    ExportResult r;
    std::FILE* f = std::fopen(out.c_str(), "wb");
    if (f == nullptr) {
        r.message = "cannot write " + out + ": " + std::strerror(errno);
        return r;
    }
    const std::int64_t total = source.lines();
    std::string text = "time_s";
    for (int c = 1; c <= CHANNELS; ++c) text += ",channel " + std::to_string(c);
    text += "\n";
    std::vector<ResultLine> lines;
    bool ok = true;
    std::int64_t at = 0;
    while (at < total && ok) {
        if (source.read(at, std::min(READ_LINES, total - at), lines) == 0) break;
        for (const ResultLine& l : lines) {
            // Room for the time (at most 31 characters), eight fields of up to 9 characters and
            // the newline: 104 at most.
            char buf[160];
            char* p = buf + std::snprintf(buf, 32, "%.6f", rate.seconds(static_cast<double>(at)));
            for (std::int32_t u : l.units) {
                // The file's own text of the value, without a printf.
                *p++ = ',';
                std::uint32_t a = static_cast<std::uint32_t>(u < 0 ? -u : u);
                if (u < 0) *p++ = '-';
                // A volt is 100,000 units: -123456 becomes "-1.23456". The whole part is written
                // as a single digit, so values must stay below 10 V.
                const std::uint32_t whole = a / 100000, frac = a % 100000;
                *p++ = static_cast<char>('0' + whole);
                *p++ = '.';
                // Starts at the highest place, so leading zeros are kept: 42 units give 00042.
                for (std::uint32_t d = 10000, v = frac; d > 0; d /= 10) {
                    *p++ = static_cast<char>('0' + v / d);
                    v %= d;
                }
            }
            *p++ = '\n';
            text.append(buf, static_cast<std::size_t>(p - buf));
            // Advanced row by row, since the time of the next row is computed from it.
            ++at;
        }
        ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
        // The header row went out with the first batch; from here on the buffer holds only rows.
        text.clear();
        if (progress && !progress(at, total)) {
            std::fclose(f);
            std::remove(out.c_str());
            r.message = "export to " + out + " stopped: the unfinished file removed";
            return r;
        }
    }
    // Text is left only when no batch was written, which means the header row alone.
    if (!text.empty()) ok = ok && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Buffered bytes may reach the disk only now, so a full disk can first show here.
    if (std::fclose(f) != 0) ok = false;
    r.ok = ok && at == total;
    r.lines = at;
    r.message = r.ok ? "wrote " + out + ": " + std::to_string(total) + " lines" : "writing " + out + " failed";
    return r;
}

}  // namespace view
