// trasken: the program entry. The unit Wmain's serial_port is constructed
// before main runs (before the window exists) and destroyed after it returns.
#include <cstdio>

#include "Wmain_form.h"
#include "vcl/vcl.h"

int main(int argc, char** argv)
{
    // Every setting is a constant of the program: there is no command line.
    if (argc > 1) {
        std::fprintf(stderr, "trasken: takes no arguments (got \"%s\")\n", argv[1]);
        return 2;
    }
    try {
        Application->Initialize();
        Application->Title = "Dravelin";
        Application->CreateForm(Fmain);
        Application->Run();
    } catch (...) {
        Application->HandleException();
    }
    try {
        wmain_program_end();
    } catch (...) {
        // The program is ending; the port and the file are closed as far as possible.
    }
    Fmain = nullptr;
    Application->destroy_forms();
    return 0;
}
