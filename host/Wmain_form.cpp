#include "Wmain_form.h"
#include "Wmain_layout.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Wmain.h"
#include "serial_event.h"
#include "winapi/winapi.h"

TFmain* Fmain = nullptr;

namespace {

// Texts of the window (UTF-8).
constexpr char TEXT_TRANSFER_STARTED[] = "Přenos dat zahájen";
constexpr char TEXT_TRANSFER_STOPPED[] = "Přenos dat ukončen";
constexpr char TEXT_FILE_RELEASED[] = "Nyní lze otevřít soubor Vysledky.Txt";
constexpr char TEXT_CANNOT_OPEN[] = "Soubor %s nelze otevřít";
constexpr char TEXT_CANNOT_CLOSE[] = "Soubor %s nelze zavřít";
constexpr char CAPTION_FILE_WARNING[] = "WinFile";
constexpr char TEXT_STILL_ENDING[] = "Předchozí spojení ještě končí, zkuste Spojit znovu";
constexpr char TEXT_KEPT_AS[] = "Předchozí záznam uložen jako ";
constexpr char TEXT_CANNOT_KEEP[] = "Předchozí záznam v souboru %s nelze uložit pod jiným jménem (chyba %d), "
                                    "soubor zůstává, jak byl";

// How long the end of the program waits for its "E" to go out.
constexpr auto STOP_COMMAND_WAIT = std::chrono::seconds(1);

// Commands the port has reported sent (SN_SENT), counted on the event thread.
std::atomic<unsigned> commands_sent{0};

// After that "E": how long no block may have come for the board to count as
// quiet, and the most the wait for it takes. A frame every 0.15 ms at the
// device's rate; the last ones come out of the board's endpoint after it has
// stopped.
constexpr auto BOARD_QUIET = std::chrono::milliseconds(50);
constexpr auto BOARD_QUIET_WAIT = std::chrono::seconds(1);

// When the last block arrived (steady clock ticks), set on the event thread.
std::atomic<std::chrono::steady_clock::rep> last_block_at{0};

constexpr int PORT_BAUD_RATE = 1400000;
constexpr int PORT_PARITY_NONE = 0;
constexpr std::uint8_t PORT_DATA_BITS = 8;
constexpr int HIGHEST_PORT = 63;
constexpr DWORD TEST_REPLY_WAIT_MS = 20;

constexpr char COMMAND_START[] = "D";
constexpr char COMMAND_STOP[] = "E";
constexpr char COMMAND_TEST[] = "F";

// Whether the port's event thread may still run, and a results file left for
// it to close. close_port gives up after 2 s; a thread that is still running
// then may still write result lines, so its file is closed by the thread
// itself, right after its last notification.
struct Connection {
    std::mutex mutex;
    int threads_may_run = 0;
    std::vector<ResultsFile*> left_to_thread;
};

Connection& connection()
{
    static Connection* c = new Connection;  // used by a late event thread at exit
    return *c;
}

enum class FileClose { none_open, closed, failed, left_to_thread };

// Stops the connection, if one may run, and takes the results file from the
// handler: closed here, or left to an event thread that is still running.
FileClose disconnect_and_close()
{
    serial_port.close_port();
    ResultsFile* file = results_file.exchange(nullptr);
    if (!file) return FileClose::none_open;
    {
        std::lock_guard lock(connection().mutex);
        if (connection().threads_may_run > 0) {
            connection().left_to_thread.push_back(file);
            return FileClose::left_to_thread;
        }
    }
    return results_close(file) ? FileClose::closed : FileClose::failed;
}

// Tells a board that may be sending to stop, waits (briefly) until the
// command has gone out, and then until the board has gone quiet: what follows
// closes the port, and a board left streaming, or the frames still on their
// way when it stopped, would go to the next connection, before its "Start".
// Frames that come meanwhile are recorded as always.
void stop_board_before_closing()
{
    using clock = std::chrono::steady_clock;
    if (!serial_port.is_running()) return;
    const unsigned before = commands_sent.load();
    serial_port.queue_send(COMMAND_STOP, 1);
    for (auto deadline = clock::now() + STOP_COMMAND_WAIT;
         commands_sent.load() == before && serial_port.is_running() && clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto quiet = [] {
        return clock::now() - clock::time_point(clock::duration(last_block_at.load())) >= BOARD_QUIET;
    };
    for (auto deadline = clock::now() + BOARD_QUIET_WAIT;
         !quiet() && serial_port.is_running() && clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool connection_may_run()
{
    std::lock_guard lock(connection().mutex);
    return connection().threads_may_run > 0;
}

void file_warning(const char* format)
{
    char text[128];
    std::snprintf(text, sizeof text, format, RESULTS_FILE_NAME);
    Application->MessageBox(text, CAPTION_FILE_WARNING, MB_OK | MB_ICONEXCLAMATION);
}

// A results file that cannot be closed: the warning, and the program ends.
void close_failed()
{
    file_warning(TEXT_CANNOT_CLOSE);
    Application->Terminate();
}

std::tm local_time_now()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    return local;
}

// The name COMn is opened by: Windows opens the bare names COM1 to COM9
// only, COM10 and above solely in the device namespace, "\\.\COMn", which
// serves every n. The list shows the plain COMn.
void port_device_name(char* out, std::size_t size, int n)
{
    std::snprintf(out, size, "\\\\.\\COM%i", n);
}

template <class T> T* make_control(TFmain* form, const wmain_layout::Control& layout)
{
    T* c = form->own(new T(form, layout.name));
    c->SetBounds(layout.bounds.left, layout.bounds.top, layout.bounds.width, layout.bounds.height);
    c->SetCaption(layout.caption);
    c->SetTabOrder(layout.tab_order);
    c->SetEnabled(layout.enabled);
    return c;
}

}  // namespace

void wmain_serial_handler(Tserial_event* port, int code)
{
    // The device has gone (or the port is being closed): what was received
    // is on disk, to its last whole line, before the log says "Odpojeno !".
    if (code == SN_DISCONNECTED) {
        if (ResultsFile* file = results_file.load()) {
            file->flush();
            if (file->take_first_failure()) log_sink.append(results_write_failure_text(file->error()));
        }
    }
    on_serial_event(port, code);
    if (code == SN_SENT) ++commands_sent;
    if (code == SN_RECEIVED) last_block_at = std::chrono::steady_clock::now().time_since_epoch().count();
    if (code != SN_DISCONNECTED) return;
    std::vector<ResultsFile*> orphans;
    {
        std::lock_guard lock(connection().mutex);
        if (connection().threads_may_run > 0) --connection().threads_may_run;
        if (connection().threads_may_run == 0) orphans.swap(connection().left_to_thread);
    }
    bool failed = false;
    for (ResultsFile* file : orphans) failed = !results_close(file) || failed;
    // The file was the window's to close: its failure is shown as the
    // window's own would be, on the window's thread.
    if (failed) Application->queue_call(close_failed);
}

TFmain::TFmain(TApplication* Owner) : TForm(Owner)
{
    SetCaption("Dravelin");
    SetBounds(wmain_layout::FORM.left, wmain_layout::FORM.top, wmain_layout::FORM.width, wmain_layout::FORM.height);
    Color = clBtnFace;
    Font.Name = "MS Sans Serif";
    Font.Height = -11;

    // The panels first: they lie beneath the other controls.
    Panel2 = make_control<TPanel>(this, wmain_layout::Panel2);
    Panel1 = make_control<TPanel>(this, wmain_layout::Panel1);
    Porty = make_control<TComboBox>(this, wmain_layout::Porty);
    Porty->ItemHeight = 13;
    Button1 = make_control<TButton>(this, wmain_layout::Button1);
    Button3 = make_control<TButton>(this, wmain_layout::Button3);
    Start = make_control<TButton>(this, wmain_layout::Start);
    Stop = make_control<TButton>(this, wmain_layout::Stop);
    Button2 = make_control<TButton>(this, wmain_layout::Button2);
    Memo1 = make_control<TMemo>(this, wmain_layout::Memo1);

    Porty->OnDropDown = bind_event(this, &TFmain::PortyDropDown);
    Porty->OnSelect = bind_event(this, &TFmain::PortySelect);
    Button1->OnClick = bind_event(this, &TFmain::Button1Click);
    Button3->OnClick = bind_event(this, &TFmain::Button3Click);
    Start->OnClick = bind_event(this, &TFmain::StartClick);
    Stop->OnClick = bind_event(this, &TFmain::StopClick);
    Button2->OnClick = bind_event(this, &TFmain::Button2Click);

    // For scripted sessions: the log's lines also go to standard output.
    const char* echo = std::getenv("TRASKEN_LOG_ECHO");
    if (echo && std::strcmp(echo, "1") == 0) log_sink.set_echo(stdout);

    Memo1->SetMaxLines(LOG_TAIL_LINES);
    log_sink.set_wake(&TFmain::log_wake, this);
    serial_port.set_handler(wmain_serial_handler);
}

TFmain::~TFmain()
{
    // After this the handler's lines wait in the sink; none reach a gone window.
    log_sink.set_wake(nullptr, nullptr);
}

void TFmain::log_wake(void* self)
{
    // Event thread: one drain due at a time, however many lines come.
    auto* form = static_cast<TFmain*>(self);
    if (!form->log_drain_due_.exchange(true)) {
        std::weak_ptr<TFmain*> alive = form->alive_;
        Application->queue_call([alive] {
            if (auto live = alive.lock()) (*live)->paced_drain();
        });
    }
}

void TFmain::paced_drain()
{
    drain_log();
    std::weak_ptr<TFmain*> alive = alive_;
    Application->call_later(LOG_DRAIN_PAUSE_MS, [alive] {
        if (auto live = alive.lock()) (*live)->drain_pause_over();
    });
}

void TFmain::drain_pause_over()
{
    // Cleared before looking: a line appended after the look queues a drain itself.
    log_drain_due_ = false;
    if (log_sink.has_lines() && !log_drain_due_.exchange(true)) paced_drain();
}

void TFmain::drain_log()
{
    Memo1->AddLines(log_sink.drain());
}

void TFmain::log_line(const std::string& text)
{
    // Through the sink, behind the handler's earlier lines, so that the log
    // keeps the order of events.
    log_sink.append(text);
    drain_log();
}

void TFmain::Button2Click(TObject*)
{
    // Test mode before the command goes out: the reply is shown, never
    // recorded as a frame. The reads start again with the reply, wherever the
    // earlier reads stood.
    block_mode = TEST_BLOCK_SIZE;
    serial_port.queue_send_realigned(COMMAND_TEST, 1, TEST_BLOCK_SIZE);
    Sleep(TEST_REPLY_WAIT_MS);
    serial_port.set_read_size(block_mode);
}

void TFmain::Button3Click(TObject*)
{
    serial_port.queue_send(COMMAND_STOP, 1);
    const FileClose closed = disconnect_and_close();
    if (closed == FileClose::none_open || closed == FileClose::failed) close_failed();
    Start->SetEnabled(false);
    Stop->SetEnabled(false);
    Button2->SetEnabled(false);
    log_line(TEXT_FILE_RELEASED);
}

void TFmain::StartClick(TObject*)
{
    // From test mode the reads start again with the first frame. In data mode
    // they are aligned already, and frames still waiting from before a "Stop"
    // are kept.
    if (block_mode.load() != DATA_BLOCK_SIZE)
        serial_port.queue_send_realigned(COMMAND_START, 1, DATA_BLOCK_SIZE);
    else
        serial_port.queue_send(COMMAND_START, 1);
    block_mode = DATA_BLOCK_SIZE;
    serial_port.set_read_size(block_mode);
    log_line(TEXT_TRANSFER_STARTED);
}

void TFmain::StopClick(TObject*)
{
    serial_port.queue_send(COMMAND_STOP, 1);
    log_line(TEXT_TRANSFER_STOPPED);
}

void TFmain::PortyDropDown(TObject*)
{
    Porty->Items()->Clear();
    for (int n = 1; n <= HIGHEST_PORT; ++n) {
        char device[16];
        port_device_name(device, sizeof device, n);
        HANDLE h = CreateFileA(device, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) continue;
        char name[8];
        std::snprintf(name, sizeof name, "COM%i", n);
        Porty->Items()->AddObject(name, n);
        CloseHandle(h);
    }
}

void TFmain::PortySelect(TObject*)
{
    int index = Porty->ItemIndex();
    if (index < 0) return;
    selected_port = static_cast<std::int32_t>(Porty->Items()->Objects(index));
    Button1->SetEnabled(true);
    Button3->SetEnabled(true);
}

void TFmain::Button1Click(TObject*)
{
    const std::tm header_time = local_time_now();

    // Connecting again: the earlier connection ends and its file is closed
    // first, so that nothing it received is lost and no stream is left open.
    if (results_file.load() || connection_may_run()) {
        stop_board_before_closing();
        if (disconnect_and_close() == FileClose::failed) {
            close_failed();
            return;
        }
    }
    // An earlier event thread that outlived its close may still write its
    // lines and close its file: nothing of this connection starts before it
    // has ended, and the window does not wait for it.
    if (serial_port.earlier_thread_running()) {
        log_line(TEXT_STILL_ENDING);
        return;
    }

    // The file is ready, header and all, before the port opens: a board still
    // sending (the "E" of the last "Odpojit" may have been cut off) delivers
    // frames as soon as the event thread runs, and their lines must not be lost.
    // A recording already there is kept under a name of its own before the
    // file is emptied; if it cannot be, the file stays and nothing connects.
    const MoveAside kept = results_move_aside(RESULTS_FILE_NAME);
    if (kept.outcome == MoveAside::failed) {
        char text[192];
        std::snprintf(text, sizeof text, TEXT_CANNOT_KEEP, RESULTS_FILE_NAME, kept.error);
        log_line(text);
        return;
    }
    if (kept.outcome == MoveAside::moved) log_line(TEXT_KEPT_AS + kept.new_name);

    ResultsFile* file = results_open(RESULTS_FILE_NAME);
    if (!file) {
        results_failure_mark();
        file_warning(TEXT_CANNOT_OPEN);
        Application->Terminate();
        return;
    }
    results_write_header(file, header_time);
    // On disk at once: the file is a recording's from its connect on.
    if (!file->flush() && file->take_first_failure()) log_line(results_write_failure_text(file->error()));
    // The handler writes result lines only once the header is in place.
    results_file.store(file);

    char name[16];
    port_device_name(name, sizeof name, static_cast<int>(selected_port));
    // The read size outlives connections, and the event thread posts its first
    // read as soon as it starts, maybe before open_port returns: set it first,
    // or that read could ask for a stale size and split the frames after it.
    serial_port.set_read_size(block_mode);
    {
        std::lock_guard lock(connection().mutex);
        ++connection().threads_may_run;
    }
    const int status = serial_port.open_port(name, PORT_BAUD_RATE, PORT_PARITY_NONE, PORT_DATA_BITS, 0);
    if (status != 0) {
        // No thread was started; its failure is not reported to the user.
        std::lock_guard lock(connection().mutex);
        --connection().threads_may_run;
    }
    if (status == OPEN_ERR_BUSY) {
        // Only if the earlier thread was still ending after all: this
        // connection does not start, and its file holds just the header.
        if (ResultsFile* f = results_file.exchange(nullptr); !results_close(f)) {
            close_failed();
            return;
        }
        log_line(TEXT_STILL_ENDING);
        return;
    }
    serial_port.set_read_size(block_mode);

    Start->SetEnabled(true);
    Stop->SetEnabled(true);
    Button2->SetEnabled(true);
}

bool wmain_program_end()
{
    // The board is told to stop, as "Odpojit" does.
    stop_board_before_closing();
    // The window still exists: the event thread's last notifications find it.
    bool closed = true;
    if (results_file.load() || connection_may_run()) closed = disconnect_and_close() != FileClose::failed;
    if (Fmain) Fmain->drain_log();
    if (!closed) {
        // No window to warn in any more (and a program ended by a signal
        // must not wait for a click): the error goes to standard error.
        char text[128];
        std::snprintf(text, sizeof text, TEXT_CANNOT_CLOSE, RESULTS_FILE_NAME);
        std::fprintf(stderr, "trasken: %s\n", text);
    }
    return closed;
}
