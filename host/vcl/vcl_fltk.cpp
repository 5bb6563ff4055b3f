// The FLTK backend (Linux): the form becomes an Fl_Double_Window, its
// controls FLTK widgets at the same client positions. FLTK speaks UTF-8, as
// our texts do.
#include <errno.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <string>
#include <vector>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Menu_Button.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>
#include <FL/fl_draw.H>

#include "vcl/vcl_backend.h"

namespace vcl_backend {

struct Native {
    Fl_Widget* widget = nullptr;
    Fl_Text_Buffer* buffer = nullptr;  // memos only
    // Memos: the byte length of each line the buffer holds (a line may hold
    // any byte, a line feed too), to cut the oldest off without searching.
    std::deque<std::size_t> line_lengths;
};

}  // namespace vcl_backend

namespace {

using vcl_backend::Native;

// FLTK sizes the client area and leaves the frame to the window manager; VCL
// sizes the outer window. The client area is what a standard sizeable frame
// (4-pixel borders, 19-pixel caption) leaves of the form's size.
constexpr int FRAME_BORDER = 4;
constexpr int CAPTION_HEIGHT = 19;
// The font nearest to "MS Sans Serif" at height -11: an 11-pixel sans.
constexpr Fl_Font FORM_FONT = FL_HELVETICA;
constexpr Fl_Fontsize FORM_FONT_SIZE = 11;

Fl_Color to_fl_color(TColor color)
{
    switch (color) {
    case clBtnFace: return fl_rgb_color(212, 208, 200);
    case clWindow: return FL_WHITE;
    default:
        if ((color & 0xFF000000u) == 0)  // 0x00BBGGRR
            return fl_rgb_color(static_cast<uchar>(color & 0xFF), static_cast<uchar>((color >> 8) & 0xFF),
                static_cast<uchar>((color >> 16) & 0xFF));
        return FL_BACKGROUND_COLOR;
    }
}

// A drop-down list: shows the chosen item, or the caption while none is
// chosen, and tells its owner before the list opens.
class ComboWidget : public Fl_Menu_Button {
public:
    ComboWidget(TComboBox& owner, int x, int y, int w, int h) : Fl_Menu_Button(x, y, w, h), owner_(owner)
    {
        callback(picked, this);
    }

    int handle(int event) override
    {
        bool opens = event == FL_PUSH ||
            (event == FL_KEYBOARD && Fl::focus() == this && (Fl::event_key() == ' ' || Fl::event_key() == FL_Down));
        if (opens && active_r()) {
            owner_.DropDown();
            if (event == FL_KEYBOARD) {
                popup();
                return 1;
            }
        }
        return Fl_Menu_Button::handle(event);
    }

private:
    static void picked(Fl_Widget*, void* self)
    {
        auto* combo = static_cast<ComboWidget*>(self);
        int index = combo->value();
        if (index >= 0) combo->owner_.Select(index);
    }

    TComboBox& owner_;
};

void apply_state(TControl& control)
{
    if (!control.native || !control.native->widget) return;
    Fl_Widget* w = control.native->widget;
    if (control.Enabled())
        w->activate();
    else
        w->deactivate();
    if (control.Kind() == ControlKind::Button || control.Kind() == ControlKind::Panel)
        w->copy_label(control.Caption().c_str());
    w->redraw();
}

// Menu paths treat '/', '\\', '&' and '_' specially; item texts are shown as they are.
std::string menu_text(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '/' || c == '\\' || c == '_') out += '\\';
        if (c == '&') out += '&';
        out += c;
    }
    return out;
}

void rebuild_combo(TComboBox& combo)
{
    if (!combo.native) return;
    auto* w = static_cast<ComboWidget*>(combo.native->widget);
    w->clear();
    for (int i = 0; i < combo.Items()->Count(); ++i)
        w->add(menu_text(combo.Items()->Strings(i)).c_str(), 0, nullptr, nullptr, 0);
    int index = combo.ItemIndex();
    if (index >= 0) {
        w->value(index);
        w->copy_label(combo.Items()->Strings(index).c_str());
    } else {
        w->copy_label(combo.Caption().c_str());
    }
    w->redraw();
}

Fl_Double_Window* window_of(TForm& form)
{
    return form.native ? static_cast<Fl_Double_Window*>(form.native->widget) : nullptr;
}

// FLTK's fatal errors (no X display, ...) as one line with the program's
// name, and a failing exit status.
void fatal_error(const char* format, ...)
{
    std::fprintf(stderr, "%s: ", program_invocation_short_name);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::exit(1);
}

void awake_handler(void*)
{
    Application->process_queued_calls();
}

// What the window manager shows for the program (task bar, window switcher):
// the eight channels' traces in their colours over a dark face, drawn once.
const Fl_RGB_Image& program_icon()
{
    constexpr int size = 32;
    static uchar pixels[size * size * 3];
    static const Fl_RGB_Image icon = [] {
        static constexpr uchar trace[8][3] = {{220, 50, 47}, {38, 139, 210}, {133, 153, 0}, {211, 54, 130},
            {42, 161, 152}, {181, 137, 0}, {108, 113, 196}, {203, 75, 22}};
        for (int i = 0; i < size * size; ++i) {
            pixels[3 * i] = 0x1E;
            pixels[3 * i + 1] = 0x2B;
            pixels[3 * i + 2] = 0x3A;
        }
        for (int ch = 0; ch < 8; ++ch) {
            const double mid = 2.5 + ch * 3.9, amplitude = 1.6 * (9 - ch) / 9.0;
            for (int x = 1; x < size - 1; ++x) {
                const long y = std::lround(mid - amplitude * std::sin((ch + 1) * 3.14159265 * x / 16.0));
                if (y < 0 || y >= size) continue;
                uchar* p = pixels + 3 * (y * size + x);
                std::copy(trace[ch], trace[ch] + 3, p);
            }
        }
        return Fl_RGB_Image(pixels, size, size, 3);
    }();
    return icon;
}

// Message boxes of our own: FLTK's fl_alert() puts its box at the pointer or
// leaves it to the window manager (the screen's corner without one); a box about
// the window belongs over the window, centred on it.
void centre_on_main_window(Fl_Window& box)
{
    TForm* form = Application ? Application->MainForm() : nullptr;
    Fl_Double_Window* main = form ? window_of(*form) : nullptr;
    int cx = Fl::w() / 2, cy = Fl::h() / 2;
    if (main && main->shown()) {
        cx = main->x() + main->w() / 2;
        cy = main->y() + main->h() / 2;
    }
    box.position(std::max(0, cx - box.w() / 2), std::max(0, cy - box.h() / 2));
}

}  // namespace

namespace vcl_backend {

void realize(TForm& form)
{
    Fl::fatal = fatal_error;
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) fatal_error("cannot open the window: no X display (DISPLAY is not set)");
    // Makes Fl::awake usable from the event thread.
    Fl::lock();
    Fl_Color face = to_fl_color(form.Color);
    // The class the window manager groups and names the program by, and its
    // icon, for its message boxes too.
    Fl_Window::default_xclass("trasken");
    Fl_Window::default_icon(&program_icon());
    auto* window = new Fl_Double_Window(
        form.Left(), form.Top(), form.Width() - 2 * FRAME_BORDER, form.Height() - 2 * FRAME_BORDER - CAPTION_HEIGHT);
    window->copy_label(form.Caption().c_str());
    window->xclass("trasken");
    window->color(face);
    window->callback(
        [](Fl_Widget* w, void* data) {
            // Escape does not close the program's window; the close box does.
            if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
            static_cast<TForm*>(data)->Close();
            w->hide();
        },
        &form);
    form.native = new Native{window, nullptr, {}};

    // Children in the form's list order: the panels first, so that they lie
    // beneath; keyboard focus then follows the list as the tab order does.
    std::vector<TControl*> order = form.Controls();
    std::stable_sort(order.begin(), order.end(), [](TControl* a, TControl* b) {
        bool pa = a->Kind() == ControlKind::Panel, pb = b->Kind() == ControlKind::Panel;
        if (pa != pb) return pa;
        return a->TabOrder() < b->TabOrder();
    });
    window->begin();
    for (TControl* c : order) {
        Fl_Widget* w = nullptr;
        Fl_Text_Buffer* buffer = nullptr;
        switch (c->Kind()) {
        case ControlKind::Button: {
            auto* b = new Fl_Button(c->Left(), c->Top(), c->Width(), c->Height());
            b->callback([](Fl_Widget*, void* data) { static_cast<TButton*>(data)->Click(); }, c);
            w = b;
            break;
        }
        case ControlKind::ComboBox: {
            auto* combo = static_cast<TComboBox*>(c);
            auto* m = new ComboWidget(*combo, c->Left(), c->Top(), c->Width(), c->Height());
            m->box(FL_DOWN_BOX);
            m->color(FL_WHITE);
            m->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
            m->textfont(FORM_FONT);
            m->textsize(FORM_FONT_SIZE);
            w = m;
            break;
        }
        case ControlKind::Memo: {
            auto* d = new Fl_Text_Display(c->Left(), c->Top(), c->Width(), c->Height());
            buffer = new Fl_Text_Buffer;
            d->buffer(buffer);
            d->textfont(FORM_FONT);
            d->textsize(FORM_FONT_SIZE);
            d->color(FL_WHITE);
            d->wrap_mode(Fl_Text_Display::WRAP_AT_BOUNDS, 0);
            w = d;
            break;
        }
        case ControlKind::Panel: {
            auto* p = new Fl_Box(FL_UP_BOX, c->Left(), c->Top(), c->Width(), c->Height(), nullptr);
            p->color(face);
            w = p;
            break;
        }
        }
        w->labelfont(FORM_FONT);
        w->labelsize(FORM_FONT_SIZE);
        if (c->Kind() != ControlKind::Memo && c->Kind() != ControlKind::ComboBox) w->color(face);
        c->native = new Native{w, buffer, {}};
        apply_state(*c);
        if (c->Kind() == ControlKind::ComboBox) rebuild_combo(*static_cast<TComboBox*>(c));
        if (c->Kind() == ControlKind::Memo) {
            auto* memo = static_cast<TMemo*>(c);
            std::vector<std::string> lines;
            for (int i = 0; i < memo->Lines()->Count(); ++i) lines.push_back(memo->Lines()->Strings(i));
            memo_appended(*memo, lines, 0);
        }
    }
    window->end();
}

void unrealize(TForm& form)
{
    Fl_Double_Window* window = window_of(form);
    if (!window) return;
    for (TControl* c : form.Controls()) {
        if (c->native) {
            Fl_Text_Buffer* buffer = c->native->buffer;
            if (buffer) {
                static_cast<Fl_Text_Display*>(c->native->widget)->buffer(nullptr);
                delete buffer;
            }
            delete c->native;
            c->native = nullptr;
        }
    }
    window->hide();
    delete window;  // and its widgets
    delete form.native;
    form.native = nullptr;
}

void control_changed(TControl& control)
{
    if (control.Kind() == ControlKind::ComboBox) rebuild_combo(static_cast<TComboBox&>(control));
    apply_state(control);
}

void combo_changed(TComboBox& combo)
{
    rebuild_combo(combo);
}

void memo_appended(TMemo& memo, const std::vector<std::string>& lines, std::size_t removed)
{
    if (!memo.native || !memo.native->buffer) return;
    Fl_Text_Buffer* buffer = memo.native->buffer;
    auto& lengths = memo.native->line_lengths;
    if (removed >= lengths.size()) {
        buffer->text("");
        lengths.clear();
    } else if (removed > 0) {
        std::size_t cut = 0;
        for (std::size_t i = 0; i < removed; ++i) cut += lengths[i] + 1;
        buffer->remove(0, static_cast<int>(cut));
        lengths.erase(lengths.begin(), lengths.begin() + static_cast<std::ptrdiff_t>(removed));
    }
    if (lines.empty()) return;
    // One change of the buffer for the whole batch: its display is laid out
    // once, not once a line.
    std::string text;
    for (const std::string& line : lines) {
        if (!lengths.empty() || !text.empty()) text += '\n';
        text += line;
        lengths.push_back(line.size());
    }
    buffer->append(text.c_str());
    auto* display = static_cast<Fl_Text_Display*>(memo.native->widget);
    display->insert_position(buffer->length());
    display->show_insert_position();
}

void run(TApplication& app)
{
    TForm* form = app.MainForm();
    Fl_Double_Window* window = window_of(*form);
    if (!window) return;
    window->show();
    while (!app.Terminated() && !form->closed() && window->shown()) {
        app.process_queued_calls();
        if (Fl::wait() < 0) break;
    }
    app.process_queued_calls();
}

void wake()
{
    Fl::awake(awake_handler, nullptr);
}

void quit()
{
    Fl::awake(static_cast<void*>(nullptr));
}

void timer(unsigned ms, std::function<void()> call)
{
    // Kept here until it runs; one left when the program ends goes with the list.
    static std::list<std::function<void()>> pending;
    pending.push_front(std::move(call));
    Fl::add_timeout(
        ms / 1000.0,
        [](void* data) {
            auto it = *static_cast<std::list<std::function<void()>>::iterator*>(data);
            delete static_cast<std::list<std::function<void()>>::iterator*>(data);
            std::function<void()> f = std::move(*it);
            pending.erase(it);
            f();
        },
        new std::list<std::function<void()>>::iterator(pending.begin()));
}

int message_box(const std::string& text, const std::string& caption, unsigned flags)
{
    const bool warning = (flags & 0xF0u) == MB_ICONEXCLAMATION || (flags & 0xF0u) == MB_ICONSTOP;
    constexpr int pad = 12, icon = 32, button_w = 75, button_h = 23;
    fl_font(FORM_FONT, FORM_FONT_SIZE + 1);
    int text_w = 0, text_h = 0;
    fl_measure(text.c_str(), text_w, text_h, 0);
    const int w = std::max(240, pad + icon + pad + text_w + 2 * pad);
    const int body = std::max(icon, text_h);
    const int h = pad + body + pad + button_h + pad;

    Fl_Double_Window box(w, h);
    box.copy_label(caption.c_str());
    box.color(to_fl_color(clBtnFace));
    Fl_Box mark(pad, pad, icon, icon, warning ? "!" : "i");
    mark.box(FL_OVAL_BOX);
    mark.color(warning ? fl_rgb_color(240, 200, 40) : fl_rgb_color(60, 110, 200));
    mark.labelcolor(warning ? FL_BLACK : FL_WHITE);
    mark.labelfont(FL_HELVETICA_BOLD);
    mark.labelsize(22);
    Fl_Box message(pad + icon + pad, pad, w - 3 * pad - icon, body);
    message.copy_label(text.c_str());
    message.labelfont(FORM_FONT);
    message.labelsize(FORM_FONT_SIZE + 1);
    message.align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
    // The one button of MB_OK, as Windows labels it; Return and Escape press it.
    Fl_Return_Button ok((w - button_w) / 2, h - pad - button_h, button_w, button_h, "OK");
    ok.labelfont(FORM_FONT);
    ok.labelsize(FORM_FONT_SIZE);
    ok.callback([](Fl_Widget* b, void*) { b->window()->hide(); });
    box.end();
    box.set_modal();
    centre_on_main_window(box);
    box.show();
    while (box.shown()) Fl::wait();
    return IDOK;
}

}  // namespace vcl_backend
