// The window's controls as the window and e2e tests drive and read them: the
// log (a TMemo) and the port list.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "vcl/vcl.h"

namespace support {

inline std::vector<std::string> memo_lines(TMemo& memo)
{
    std::vector<std::string> lines;
    for (int i = 0; i < memo.Lines()->Count(); ++i) lines.push_back(memo.Lines()->Strings(i));
    return lines;
}

// How many of the log's lines are exactly `line`.
inline int memo_count(TMemo& memo, const std::string& line)
{
    const auto lines = memo_lines(memo);
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// Drops the port list down and chooses the item of COMn, as a user would;
// false when COMn is not in the list.
inline bool choose_port(TComboBox& porty, int n)
{
    porty.DropDown();
    for (int i = 0; i < porty.Items()->Count(); ++i) {
        if (porty.Items()->Objects(i) == n) {
            porty.Select(i);
            return true;
        }
    }
    return false;
}

}  // namespace support
