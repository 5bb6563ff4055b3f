// The window's log (a TMemo) as the window and e2e tests read it.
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

}  // namespace support
