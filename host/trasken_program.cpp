// The program's run: the application object, the one form, the message loop,
// and the end that stops the port and closes the results file.
#include "trasken_program.h"

#include <cstdio>

#include "Wmain_form.h"
#include "results_file.h"
#include "vcl/vcl.h"

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <thread>
#endif

namespace {

#ifndef _WIN32
// Set once the first signal has asked the program to end; a second one ends
// it at once (the user does not want to wait).
std::atomic<bool> end_asked{false};

// SIGINT, SIGTERM and SIGHUP (a terminal's Ctrl-C, a kill, a closed terminal)
// end the program as closing the window does: the loop ends, the port stops,
// every received frame is written and the file closed. The signals are blocked
// before any thread of the program starts, so that every thread inherits the
// mask, and are taken by one thread of their own.
void end_on_signals()
{
    static sigset_t set;
    static std::once_flag once;
    end_asked = false;
    std::call_once(once, [] {
        sigemptyset(&set);
        for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
        if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
        std::thread([] {
            for (;;) {
                int signo = 0;
                if (sigwait(&set, &signo) != 0) continue;
                if (end_asked.exchange(true)) {
                    ::signal(signo, SIG_DFL);
                    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
                    raise(signo);
                    return;
                }
                Application->queue_call([] { Application->Terminate(); });
            }
        }).detach();
    });
}
#endif

// Whether the results file closed at a session's end (true when none came).
bool session_end_closed = true;

bool program_end()
{
    try {
        return wmain_program_end();
    } catch (...) {
        // The program is ending; the port and the file are closed as far as possible.
        return true;
    }
}

}  // namespace

int trasken_program()
{
    results_failure_clear();
    session_end_closed = true;
#ifndef _WIN32
    end_on_signals();
#endif
    try {
        Application->Initialize();
        Application->Title = "Dravelin";
        Application->CreateForm(Fmain);
        // A session that ends (log-off, shut-down) ends the program as closing
        // the window does, before the system takes the process away.
        Application->OnSessionEnd = [] { session_end_closed = program_end(); };
        Application->Run();
    } catch (...) {
        Application->HandleException();
    }
    Application->OnSessionEnd = nullptr;
    const bool closed = program_end() && session_end_closed;
    Fmain = nullptr;
    Application->destroy_forms();
    // Any failure of the results file (not created, a write or a close that
    // failed) makes the run a failed one, whatever the window said.
    return closed && !results_failure_seen() ? 0 : 1;
}
