// The form TFmain of the unit Wmain: the program's one window, its controls
// and the handlers that drive the serial port and the results file.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "vcl/vcl.h"

class TFmain : public TForm {
public:
    TButton* Button1;
    TButton* Button2;
    TButton* Button3;
    TButton* Start;
    TButton* Stop;
    TComboBox* Porty;
    TMemo* Memo1;
    TPanel* Panel1;
    TPanel* Panel2;

    void Button2Click(TObject* Sender);
    void Button3Click(TObject* Sender);
    void StartClick(TObject* Sender);
    void StopClick(TObject* Sender);
    void PortyDropDown(TObject* Sender);
    void PortySelect(TObject* Sender);
    void Button1Click(TObject* Sender);

    explicit TFmain(TApplication* Owner);
    // Detaches the log's wake-up from the window; nothing else.
    ~TFmain() override;

    // Moves the lines the notification handler has logged into Memo1
    // (window's thread).
    void drain_log();

private:
    void log_line(const std::string& text);
    static void log_wake(void* self);
    void paced_drain();
    void drain_pause_over();
    // Set from the first line after a drain until the pause after the next
    // drain is over: one drain is due or running at a time, and drains come
    // at most once a pause, so that the log takes its lines in batches and
    // input and painting always get their turn.
    std::atomic<bool> log_drain_due_{false};
    // Queued drains reach the form only while it lives.
    std::shared_ptr<TFmain*> alive_ = std::make_shared<TFmain*>(this);
};

extern TFmain* Fmain;

class Tserial_event;

// The handler the form installs into serial_port: on_serial_event, and after a
// connection's last notification the release of a results file that was left
// for the event thread to close.
void wmain_serial_handler(Tserial_event* port, int code);

// The end of the program, after the message loop: stops a running connection
// while the window still exists, then closes a results file that is still
// open once the event thread can no longer write to it. False when that file
// could not be closed (said on standard error).
bool wmain_program_end();

// How long the log waits after a drain before it takes the next batch.
inline constexpr unsigned LOG_DRAIN_PAUSE_MS = 40;
