// The main form's layout: the one table the form is built from, and that the
// GUI test and the demo click by.
#pragma once

#include <cstring>

namespace wmain_layout {

struct Bounds {
    int left, top, width, height;
    // Where a click lands on the control.
    constexpr int centre_x() const { return left + width / 2; }
    constexpr int centre_y() const { return top + height / 2; }
};

struct Control {
    const char* name;
    Bounds bounds;
    const char* caption;
    int tab_order;
    bool enabled;
};

inline constexpr Bounds FORM{244, 184, 270, 311};

inline constexpr Control Panel2{"Panel2", {16, 8, 121, 137}, "Panel2", 8, true};
inline constexpr Control Panel1{"Panel1", {144, 8, 97, 137}, "Panel1", 7, true};
inline constexpr Control Porty{"Porty", {24, 16, 105, 21}, "Vyberte port", 5, true};
inline constexpr Control Button1{"Button1", {24, 56, 105, 25}, "Spojit", 0, false};
inline constexpr Control Button3{"Button3", {24, 104, 105, 25}, "Odpojit", 2, false};
inline constexpr Control Start{"Start", {152, 16, 75, 25}, "Start", 3, false};
inline constexpr Control Stop{"Stop", {152, 56, 75, 25}, "Stop", 4, false};
inline constexpr Control Button2{"Button2", {152, 104, 75, 25}, "Test", 1, false};
inline constexpr Control Memo1{"Memo1", {16, 160, 225, 97}, "", 6, true};

// In the order the form makes them: the panels first, beneath the others.
inline constexpr const Control* CONTROLS[] = {
    &Panel2, &Panel1, &Porty, &Button1, &Button3, &Start, &Stop, &Button2, &Memo1};

// The control named `name`, or nullptr.
inline const Control* find(const char* name)
{
    for (const Control* c : CONTROLS)
        if (std::strcmp(c->name, name) == 0) return c;
    return nullptr;
}

}  // namespace wmain_layout
