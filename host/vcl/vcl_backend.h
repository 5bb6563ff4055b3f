// What the VCL core asks of a backend. Each backend library (FLTK, USER32,
// headless) defines these functions; exactly one is linked into a program.
#pragma once

#include <string>

#include "vcl/vcl.h"

namespace vcl_backend {

// The main form has been constructed: create its window and controls.
void realize(TForm& form);
// The form is about to be destroyed: release its window.
void unrealize(TForm& form);
// A control's caption or enabled state changed.
void control_changed(TControl& control);
// A combo box's items or chosen index changed.
void combo_changed(TComboBox& combo);
// A line was appended to a memo.
void memo_appended(TMemo& memo, const std::string& line);
// Show the main form and run the loop until the application terminates or
// the main form is closed.
void run(TApplication& app);
// From any thread: have the window's thread call process_queued_calls soon.
void wake();
// Wake the loop after Terminate (window's thread).
void quit();
int message_box(const std::string& text, const std::string& caption, unsigned flags);

}  // namespace vcl_backend
