// The whole run of trasken after its command line has been checked: returns
// the program's exit status (0, or 1 when the results file could not be
// closed at the end).
#pragma once

int trasken_program();
