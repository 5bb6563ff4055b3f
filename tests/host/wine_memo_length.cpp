// Prints the length of the text in the log (the multi-line edit control) of the running
// trasken window captioned "Dravelin", as USER32 reports it; run in the same
// Wine prefix as the program. Exit 1 when there is no such window.
#include <windows.h>

#include <cstdio>

namespace {

BOOL CALLBACK find_edit(HWND child, LPARAM found)
{
    wchar_t cls[16] = {};
    GetClassNameW(child, cls, 16);
    // The log is the multi-line one (a combo box has an edit control too).
    if (lstrcmpiW(cls, L"Edit") == 0 && (GetWindowLongW(child, GWL_STYLE) & ES_MULTILINE) != 0) {
        *reinterpret_cast<HWND*>(found) = child;
        return FALSE;
    }
    return TRUE;
}

}  // namespace

int main()
{
    HWND window = FindWindowW(nullptr, L"Dravelin");
    if (!window) return 1;
    HWND edit = nullptr;
    EnumChildWindows(window, find_edit, reinterpret_cast<LPARAM>(&edit));
    if (!edit) return 1;
    // The message itself: GetWindowTextLength does not ask a window of another process.
    std::printf("%ld\n", static_cast<long>(SendMessageW(edit, WM_GETTEXTLENGTH, 0, 0)));
    return 0;
}
