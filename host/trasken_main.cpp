// trasken: the program entry. The unit Wmain's serial_port is constructed
// before main runs (before the window exists) and destroyed after it returns.
#include "Wmain_form.h"
#include "vcl/vcl.h"

int main()
{
    try {
        Application->Initialize();
        Application->Title = "Dravelin";
        Application->CreateForm(Fmain);
        Application->Run();
    } catch (Exception& exception) {
        Application->ShowException(&exception);
    } catch (...) {
        Exception exception("");
        Application->ShowException(&exception);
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
