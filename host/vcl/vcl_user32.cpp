// The USER32 backend (Windows): the form is a top-level window of its own
// class, its controls the system's BUTTON, COMBOBOX, EDIT and STATIC windows.
// Our texts are UTF-8; the wide-character calls get them as UTF-16.
#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "vcl/vcl_backend.h"

namespace vcl_backend {

struct Native {
    HWND hwnd = nullptr;
    HFONT font = nullptr;  // the form's only
    // Memos: the length in UTF-16 units of each line the edit control holds
    // (a line may hold any character, a line end too), to cut the oldest off
    // without searching.
    std::deque<std::size_t> line_lengths;
};

}  // namespace vcl_backend

namespace {

using vcl_backend::Native;

constexpr wchar_t FORM_CLASS[] = L"TFmainWindow";
constexpr UINT WM_QUEUED_CALLS = WM_APP + 1;
constexpr int FIRST_CONTROL_ID = 100;
// Rows shown by the combo box's list when it drops down.
constexpr int COMBO_LIST_ROWS = 12;

std::atomic<HWND> main_window{nullptr};

// Calls waiting for their WM_TIMER, by timer id (window's thread only).
std::map<UINT_PTR, std::function<void()>>& pending_timers()
{
    static std::map<UINT_PTR, std::function<void()>> timers;
    return timers;
}

std::wstring widen(const std::string& text)
{
    if (text.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

HWND hwnd_of(const TControl& c)
{
    return c.native ? c.native->hwnd : nullptr;
}

TControl* control_by_id(TForm& form, int id)
{
    int index = id - FIRST_CONTROL_ID;
    const auto& list = form.Controls();
    if (index < 0 || index >= static_cast<int>(list.size())) return nullptr;
    return list[static_cast<std::size_t>(index)];
}

void fill_combo(TComboBox& combo)
{
    HWND h = hwnd_of(combo);
    if (!h) return;
    SendMessageW(h, CB_RESETCONTENT, 0, 0);
    for (int i = 0; i < combo.Items()->Count(); ++i) {
        std::wstring text = widen(combo.Items()->Strings(i));
        LRESULT at = SendMessageW(h, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
        if (at >= 0)
            SendMessageW(h, CB_SETITEMDATA, static_cast<WPARAM>(at), static_cast<LPARAM>(combo.Items()->Objects(i)));
    }
    if (combo.ItemIndex() >= 0) {
        SendMessageW(h, CB_SETCURSEL, static_cast<WPARAM>(combo.ItemIndex()), 0);
    } else {
        SendMessageW(h, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
    }
    InvalidateRect(h, nullptr, TRUE);
}

// The combo box draws its own items so that its selection field can show the
// caption while nothing is chosen, as a drop-down list cannot by itself.
void draw_combo_item(TComboBox& combo, const DRAWITEMSTRUCT& dis)
{
    std::wstring text;
    if (dis.itemID == static_cast<UINT>(-1)) {
        if (dis.itemState & ODS_COMBOBOXEDIT) text = widen(combo.Caption());
    } else {
        LRESULT n = SendMessageW(dis.hwndItem, CB_GETLBTEXTLEN, dis.itemID, 0);
        if (n > 0) {
            text.resize(static_cast<std::size_t>(n) + 1);
            SendMessageW(dis.hwndItem, CB_GETLBTEXT, dis.itemID, reinterpret_cast<LPARAM>(text.data()));
            text.resize(static_cast<std::size_t>(n));
        }
    }
    bool selected = (dis.itemState & ODS_SELECTED) != 0;
    bool enabled = (dis.itemState & ODS_DISABLED) == 0;
    HDC dc = dis.hDC;
    RECT r = dis.rcItem;
    FillRect(dc, &r, GetSysColorBrush(selected ? COLOR_HIGHLIGHT : COLOR_WINDOW));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, GetSysColor(!enabled ? COLOR_GRAYTEXT : selected ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
    RECT t = r;
    t.left += 2;
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &t, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_LEFT);
    if (dis.itemState & ODS_FOCUS) DrawFocusRect(dc, &r);
}

LRESULT CALLBACK form_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    auto* form = reinterpret_cast<TForm*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (msg) {
    case WM_NCCREATE: {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        break;
    }
    case WM_QUEUED_CALLS: Application->process_queued_calls(); return 0;
    case WM_TIMER: {
        // One shot: WM_TIMER comes only once input and painting are done.
        KillTimer(hwnd, wp);
        auto it = pending_timers().find(wp);
        if (it == pending_timers().end()) break;
        std::function<void()> call = std::move(it->second);
        pending_timers().erase(it);
        call();
        return 0;
    }
    case WM_COMMAND: {
        if (!form) break;
        TControl* c = control_by_id(*form, LOWORD(wp));
        if (!c) break;
        WORD code = HIWORD(wp);
        if (c->Kind() == ControlKind::Button && code == BN_CLICKED) {
            static_cast<TButton*>(c)->Click();
        } else if (c->Kind() == ControlKind::ComboBox) {
            auto* combo = static_cast<TComboBox*>(c);
            if (code == CBN_DROPDOWN) {
                combo->DropDown();
            } else if (code == CBN_SELCHANGE) {
                LRESULT index = SendMessageW(hwnd_of(*c), CB_GETCURSEL, 0, 0);
                if (index >= 0) combo->Select(static_cast<int>(index));
            }
        }
        return 0;
    }
    case WM_MEASUREITEM: {
        // Sent while the combo box is being created: its list rows and, for
        // item -1, the selection field that shows the caption.
        auto* mis = reinterpret_cast<MEASUREITEMSTRUCT*>(lp);
        TControl* c = form ? control_by_id(*form, static_cast<int>(mis->CtlID)) : nullptr;
        if (!c || c->Kind() != ControlKind::ComboBox) break;
        auto* combo = static_cast<TComboBox*>(c);
        mis->itemHeight = mis->itemID == static_cast<UINT>(-1) ? static_cast<UINT>(c->Height() - 6)
                                                               : static_cast<UINT>(combo->ItemHeight);
        return TRUE;
    }
    case WM_DRAWITEM: {
        auto* dis = reinterpret_cast<DRAWITEMSTRUCT*>(lp);
        TControl* c = form ? control_by_id(*form, static_cast<int>(dis->CtlID)) : nullptr;
        if (!c || c->Kind() != ControlKind::ComboBox) break;
        draw_combo_item(*static_cast<TComboBox*>(c), *dis);
        return TRUE;
    }
    case WM_CTLCOLORSTATIC: {
        // Panels on the face colour, as the form; the log stays a white
        // window although it is read-only, as a memo is.
        wchar_t cls[8] = {};
        GetClassNameW(reinterpret_cast<HWND>(lp), cls, 8);
        int colour = lstrcmpiW(cls, L"Edit") == 0 ? COLOR_WINDOW : COLOR_BTNFACE;
        SetBkColor(reinterpret_cast<HDC>(wp), GetSysColor(colour));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(colour));
    }
    case WM_QUERYENDSESSION: return TRUE;
    case WM_ENDSESSION:
        // The session ends: once this returns the process may be gone, so
        // the program's end (the board stopped, the file closed) runs now.
        if (wp && Application->OnSessionEnd) {
            std::function<void()> end = std::move(Application->OnSessionEnd);
            Application->OnSessionEnd = nullptr;
            end();
        }
        return 0;
    case WM_CLOSE:
        // The window stays until the program end has stopped the port.
        if (form) form->Close();
        ShowWindow(hwnd, SW_HIDE);
        return 0;
    default: break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

void register_class()
{
    static bool done = false;
    if (done) return;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = form_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = FORM_CLASS;
    RegisterClassExW(&wc);
    done = true;
}

}  // namespace

namespace vcl_backend {

void realize(TForm& form)
{
    register_class();
    HINSTANCE instance = GetModuleHandleW(nullptr);
    HWND hwnd = CreateWindowExW(0, FORM_CLASS, widen(form.Caption()).c_str(), WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
        form.Left(), form.Top(), form.Width(), form.Height(), nullptr, nullptr, instance, &form);
    if (!hwnd) throw Exception("Cannot create the window");
    HFONT font =
        CreateFontW(form.Font.Height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
            CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, widen(form.Font.Name).c_str());
    form.native = new Native{hwnd, font, {}};
    if (!main_window.load()) main_window = hwnd;

    // Child windows go below the siblings created before them, so creation
    // order is the tab order; the panels are then pushed to the bottom.
    std::vector<std::size_t> order;
    const auto& list = form.Controls();
    for (std::size_t i = 0; i < list.size(); ++i) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        bool pa = list[a]->Kind() == ControlKind::Panel, pb = list[b]->Kind() == ControlKind::Panel;
        if (pa != pb) return pb;
        return list[a]->TabOrder() < list[b]->TabOrder();
    });
    for (std::size_t i : order) {
        TControl* c = list[i];
        const wchar_t* cls = L"BUTTON";
        DWORD style = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS;
        DWORD ex_style = 0;
        int height = c->Height();
        switch (c->Kind()) {
        case ControlKind::Button: style |= BS_PUSHBUTTON | WS_TABSTOP; break;
        case ControlKind::ComboBox:
            cls = L"COMBOBOX";
            style |= CBS_DROPDOWNLIST | CBS_OWNERDRAWFIXED | CBS_HASSTRINGS | WS_VSCROLL | WS_TABSTOP;
            height += COMBO_LIST_ROWS * static_cast<TComboBox*>(c)->ItemHeight;
            break;
        case ControlKind::Memo:
            cls = L"EDIT";
            style |= ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL | WS_TABSTOP;
            ex_style = WS_EX_CLIENTEDGE;
            break;
        case ControlKind::Panel:
            cls = L"STATIC";
            style |= SS_CENTER | SS_CENTERIMAGE;
            ex_style = WS_EX_DLGMODALFRAME;
            break;
        }
        std::wstring caption = c->Kind() == ControlKind::Memo ? std::wstring() : widen(c->Caption());
        HWND child = CreateWindowExW(ex_style, cls, caption.c_str(), style, c->Left(), c->Top(), c->Width(), height,
            hwnd, reinterpret_cast<HMENU>(static_cast<INT_PTR>(FIRST_CONTROL_ID + static_cast<int>(i))), instance,
            nullptr);
        c->native = new Native{child, nullptr, {}};
        SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        EnableWindow(child, c->Enabled() ? TRUE : FALSE);
        if (c->Kind() == ControlKind::ComboBox) {
            fill_combo(*static_cast<TComboBox*>(c));
        }
        if (c->Kind() == ControlKind::Panel)
            SetWindowPos(child, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        if (c->Kind() == ControlKind::Memo) {
            // The edit control's default limit (32,767 characters) would stop
            // a long session's log from taking lines.
            SendMessageW(child, EM_SETLIMITTEXT, 0, 0);
            auto* memo = static_cast<TMemo*>(c);
            std::vector<std::string> lines;
            for (int k = 0; k < memo->Lines()->Count(); ++k) lines.push_back(memo->Lines()->Strings(k));
            memo_appended(*memo, lines, 0);
        }
    }
}

void unrealize(TForm& form)
{
    if (!form.native) return;
    for (TControl* c : form.Controls()) {
        delete c->native;
        c->native = nullptr;
    }
    HWND expected = form.native->hwnd;
    main_window.compare_exchange_strong(expected, nullptr);
    SetWindowLongPtrW(form.native->hwnd, GWLP_USERDATA, 0);
    DestroyWindow(form.native->hwnd);
    DeleteObject(form.native->font);
    delete form.native;
    form.native = nullptr;
}

void control_changed(TControl& control)
{
    HWND h = hwnd_of(control);
    if (!h) return;
    EnableWindow(h, control.Enabled() ? TRUE : FALSE);
    if (control.Kind() == ControlKind::ComboBox)
        fill_combo(static_cast<TComboBox&>(control));
    else if (control.Kind() != ControlKind::Memo)
        SetWindowTextW(h, widen(control.Caption()).c_str());
}

void combo_changed(TComboBox& combo)
{
    fill_combo(combo);
}

void memo_appended(TMemo& memo, const std::vector<std::string>& lines, std::size_t removed)
{
    HWND h = hwnd_of(memo);
    if (!h) return;
    // The edit control's every change costs time in proportion to its text:
    // one cut at the top and one insertion at the end for a whole batch.
    auto& lengths = memo.native->line_lengths;
    if (removed >= lengths.size()) {
        SetWindowTextW(h, L"");
        lengths.clear();
    } else if (removed > 0) {
        std::size_t cut = 0;
        for (std::size_t i = 0; i < removed; ++i) cut += lengths[i] + 2;
        SendMessageW(h, EM_SETSEL, 0, static_cast<LPARAM>(cut));
        SendMessageW(h, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(L""));
        lengths.erase(lengths.begin(), lengths.begin() + static_cast<std::ptrdiff_t>(removed));
    }
    if (lines.empty()) return;
    std::wstring text;
    for (const std::string& line : lines) {
        if (!lengths.empty() || !text.empty()) text += L"\r\n";
        const std::wstring wide = widen(line);
        text += wide;
        lengths.push_back(wide.size());
    }
    const int length = GetWindowTextLengthW(h);
    SendMessageW(h, EM_SETSEL, static_cast<WPARAM>(length), static_cast<LPARAM>(length));
    SendMessageW(h, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
    SendMessageW(h, EM_SCROLLCARET, 0, 0);
}

void run(TApplication& app)
{
    TForm* form = app.MainForm();
    if (!form || !form->native) return;
    HWND hwnd = form->native->hwnd;
    ShowWindow(hwnd, SW_SHOWNORMAL);
    UpdateWindow(hwnd);
    MSG msg;
    while (!app.Terminated() && !form->closed()) {
        BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got <= 0) break;
        if (!IsDialogMessageW(hwnd, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    app.process_queued_calls();
}

void wake()
{
    if (HWND h = main_window.load()) PostMessageW(h, WM_QUEUED_CALLS, 0, 0);
}

void quit()
{
    PostQuitMessage(0);
}

void timer(unsigned ms, std::function<void()> call)
{
    HWND h = main_window.load();
    if (!h) return;
    static UINT_PTR next_id = 1;
    const UINT_PTR id = next_id++;
    if (SetTimer(h, id, ms, nullptr) != 0) pending_timers()[id] = std::move(call);
}

int message_box(const std::string& text, const std::string& caption, unsigned flags)
{
    return MessageBoxW(main_window.load(), widen(text).c_str(), widen(caption).c_str(), flags);
}

}  // namespace vcl_backend
