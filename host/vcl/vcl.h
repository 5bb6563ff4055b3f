// The small part of the VCL that trasken runs on: the application object, a
// form with buttons, a drop-down list, a memo used as a log and panels, the
// message box and Exception. One API; the backend (FLTK, USER32 or headless)
// is chosen at link time. All texts are UTF-8; each backend converts to what
// its toolkit wants.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// The member TApplication::MessageBox must keep its own name.
#undef MessageBox
#else
// Message box flags and results, with their Win32 values.
constexpr unsigned MB_OK = 0x0;
constexpr unsigned MB_ICONERROR = 0x10;
constexpr unsigned MB_ICONSTOP = 0x10;
constexpr unsigned MB_ICONEXCLAMATION = 0x30;
constexpr unsigned MB_ICONWARNING = 0x30;
constexpr unsigned MB_ICONINFORMATION = 0x40;
constexpr int IDOK = 1;
#endif

class TObject {
public:
    TObject() = default;
    TObject(const TObject&) = delete;
    TObject& operator=(const TObject&) = delete;
    virtual ~TObject() = default;
};

// An event handler: a member function bound to its object.
using TNotifyEvent = std::function<void(TObject* Sender)>;

template <class T> TNotifyEvent bind_event(T* object, void (T::*handler)(TObject*))
{
    return [object, handler](TObject* sender) { (object->*handler)(sender); };
}

// TColor with the VCL's encoding of system colours.
using TColor = std::uint32_t;
constexpr TColor clBtnFace = 0xFF00000Fu;
constexpr TColor clWindow = 0xFF000005u;

struct TFont {
    std::string Name = "MS Sans Serif";
    int Height = -11;
};

class Exception : public std::exception {
public:
    explicit Exception(std::string message) : Message(std::move(message)) { }
    const char* what() const noexcept override { return Message.c_str(); }
    std::string Message;
};

class TForm;
class TControl;

namespace vcl_backend {
struct Native;
}

// An ordered list of texts, each with an associated value (VCL's Objects).
class TStrings {
public:
    explicit TStrings(TControl* owner) : owner_(owner) { }
    void Clear();
    int Add(const std::string& text) { return AddObject(text, 0); }
    int AddObject(const std::string& text, std::intptr_t value);
    int Count() const { return static_cast<int>(items_.size()); }
    const std::string& Strings(int index) const { return items_.at(static_cast<std::size_t>(index)).first; }
    std::intptr_t Objects(int index) const { return items_.at(static_cast<std::size_t>(index)).second; }

private:
    friend class TMemo;
    TControl* owner_;
    std::deque<std::pair<std::string, std::intptr_t>> items_;
};

enum class ControlKind { Button, ComboBox, Memo, Panel };

// A control, always a direct child of its form. Position and size in client pixels.
class TControl : public TObject {
public:
    TControl(TForm* parent, ControlKind kind, std::string name);
    ~TControl() override;

    void SetBounds(int left, int top, int width, int height);
    int Left() const { return left_; }
    int Top() const { return top_; }
    int Width() const { return width_; }
    int Height() const { return height_; }

    void SetCaption(const std::string& caption);
    const std::string& Caption() const { return caption_; }

    void SetEnabled(bool enabled);
    bool Enabled() const { return enabled_; }

    void SetTabOrder(int order) { tab_order_ = order; }
    int TabOrder() const { return tab_order_; }

    ControlKind Kind() const { return kind_; }
    const std::string& Name() const { return name_; }

    // Called by TStrings when the items of the control change.
    virtual void items_changed(TStrings&, int added_index) { (void)added_index; }

    vcl_backend::Native* native = nullptr;

private:
    TForm* parent_;
    ControlKind kind_;
    std::string name_;
    int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
    std::string caption_;
    bool enabled_ = true;
    int tab_order_ = 0;
};

class TButton : public TControl {
public:
    TButton(TForm* parent, std::string name) : TControl(parent, ControlKind::Button, std::move(name)) { }
    // What a user's click does: nothing while disabled.
    void Click();
    TNotifyEvent OnClick;
};

// A drop-down list whose items carry a value. Caption() is the text shown
// while nothing is chosen.
class TComboBox : public TControl {
public:
    TComboBox(TForm* parent, std::string name);
    TStrings* Items() { return &items_; }
    int ItemIndex() const { return item_index_; }
    int ItemHeight = 13;
    TNotifyEvent OnDropDown;
    TNotifyEvent OnSelect;

    // Entry points of the backends: the list is about to open; the user chose an item.
    void DropDown();
    void Select(int index);

    void items_changed(TStrings&, int added_index) override;

private:
    TStrings items_{this};
    int item_index_ = -1;
};

// The log: lines are appended.
class TMemo : public TControl {
public:
    TMemo(TForm* parent, std::string name) : TControl(parent, ControlKind::Memo, std::move(name)) { }
    TStrings* Lines() { return &lines_; }
    void items_changed(TStrings&, int added_index) override;

    // Our own: the memo keeps at most its last `count` lines, the oldest
    // going first (0: no limit, the default), so that neither its memory nor
    // the toolkit's cost per change grows with the length of a session.
    void SetMaxLines(std::size_t count);
    std::size_t MaxLines() const { return max_lines_; }
    // Our own: appends many lines as one change of the shown text.
    void AddLines(const std::vector<std::string>& lines);

private:
    // Drops the oldest lines beyond the limit (counting `incoming` lines
    // still to come); returns how many went.
    std::size_t trim(std::size_t incoming);
    TStrings lines_{this};
    std::size_t max_lines_ = 0;
};

class TPanel : public TControl {
public:
    TPanel(TForm* parent, std::string name) : TControl(parent, ControlKind::Panel, std::move(name)) { }
};

class TApplication;

class TForm : public TObject {
public:
    explicit TForm(TApplication* owner);
    ~TForm() override;

    void SetCaption(const std::string& caption) { caption_ = caption; }
    const std::string& Caption() const { return caption_; }
    // Outer position and size of the window, as VCL's Left/Top/Width/Height.
    void SetBounds(int left, int top, int width, int height);
    int Left() const { return left_; }
    int Top() const { return top_; }
    int Width() const { return width_; }
    int Height() const { return height_; }
    TColor Color = clBtnFace;
    TFont Font;

    // The controls in the window's list, first created first (lowest in the
    // stacking order).
    const std::vector<TControl*>& Controls() const { return controls_; }
    TControl* FindControl(const std::string& name) const;

    // Takes ownership of a control created with this form as its parent.
    template <class T> T* own(T* control)
    {
        owned_.emplace_back(control);
        return control;
    }

    bool closed() const { return closed_; }
    void Close();

    vcl_backend::Native* native = nullptr;

private:
    friend class TControl;
    std::string caption_;
    int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
    std::vector<TControl*> controls_;
    std::vector<std::unique_ptr<TControl>> owned_;
    bool closed_ = false;
};

class TApplication : public TObject {
public:
    TApplication() = default;
    ~TApplication() override;

    void Initialize();
    std::string Title;
    // Our own: called once on the window's thread when the system's session
    // ends (log-off, shut-down) while the loop runs; the system ends the
    // process soon after it returns, without the rest of the program's run.
    std::function<void()> OnSessionEnd;

    // Creates a form of class T into ref; the first form is the main form.
    template <class T> void CreateForm(T*& ref)
    {
        auto form = std::make_unique<T>(this);
        ref = form.get();
        adopt_form(std::move(form));
    }
    TForm* MainForm() const { return main_form_; }

    // Runs the message loop until the main form is closed or Terminate.
    void Run();
    // A modal message box; returns the button pressed (IDOK).
    int MessageBox(const char* text, const char* caption, unsigned flags);
    void Terminate();
    bool Terminated() const { return terminated_.load(); }
    // The standard exception display: the message in a box titled with Title.
    void ShowException(const Exception* e);
    // Inside a catch: shows the exception being handled (one not of class
    // Exception as an Exception with an empty message).
    void HandleException();

    // Thread-safe: runs call on the window's thread, in the order queued.
    void queue_call(std::function<void()> call);
    // On the window's thread: runs the calls queued before it began (not
    // those they queue in turn, so that the loop gets back to input and
    // painting however busy the queue is). Returns how many.
    int process_queued_calls();
    // Window's thread: runs call on the window's thread once `ms`
    // milliseconds have passed, after the input and painting due by then.
    void call_later(unsigned ms, std::function<void()> call);
    // Destroys the forms, main form last, after dropping queued calls.
    void destroy_forms();

private:
    void adopt_form(std::unique_ptr<TForm> form);
    std::vector<std::unique_ptr<TForm>> forms_;
    TForm* main_form_ = nullptr;
    std::atomic<bool> terminated_{false};
    std::mutex queue_mutex_;
    std::deque<std::function<void()>> queue_;
};

extern TApplication* Application;
