#include "cli/command_line.h"
#include "cli/options.h"
#include "platform/raised_rights.h"
#include "window/frmMain.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    // Before Qt reads its environment and loads any plugin.
    if (platform::RefuseRaisedRights(platform::StartedWithRaisedRights(), stderr)) return 1;
    // A command on the command line needs no window, nor a display.
    if (cli::WantsCommandLine(argc, argv)) return cli::CommandLineMain(argc, argv);
    QApplication app(argc, argv);
    // Owned here, not deleted on close: a command may still be on the stack
    // when the window closes from inside its event pump.
    frmMain window;
    window.show();
    return app.exec();
}
