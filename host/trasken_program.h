// The whole run of trasken after its command line has been checked: returns
// the program's exit status (0, or 1 after any failure of a results file: not
// created, a write or a close that failed).
#pragma once

int trasken_program();
