// trasken: the program entry. The unit Wmain's serial_port is constructed
// before main runs (before the window exists) and destroyed after it returns.
#include <cstdio>

#include "trasken_program.h"

int main(int argc, char** argv)
{
    // Every setting is a constant of the program: there is no command line.
    if (argc > 1) {
        std::fprintf(stderr, "trasken: takes no arguments (got \"%s\")\n", argv[1]);
        return 2;
    }
    return trasken_program();
}
