// What the VCL core asks of a backend. Each backend library (FLTK, USER32,
// headless) defines these functions; exactly one is linked into a program.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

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
// Lines were appended to a memo: the first `removed` lines it showed are
// gone, then `lines` follow the others.
void memo_appended(TMemo& memo, const std::vector<std::string>& lines, std::size_t removed);
// Show the main form and run the loop until the application terminates or
// the main form is closed.
void run(TApplication& app);
// From any thread: have the window's thread call process_queued_calls soon.
void wake();
// Wake the loop after Terminate (window's thread).
void quit();
// Window's thread: call `call` on the window's thread after `ms`
// milliseconds, from the loop, at a lower priority than input and painting.
void timer(unsigned ms, std::function<void()> call);
int message_box(const std::string& text, const std::string& caption, unsigned flags);

}  // namespace vcl_backend
