// The window program, which `hopscan` starts when it is given no command.
#include "platform/net/raised_rights.h"
#include "window/frmMain.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    // Before Qt reads its environment and loads any plugin.
    if (platform::RefuseRaisedRights(platform::StartedWithRaisedRights(), stderr)) return 1;
    QApplication app(argc, argv);
    // Owned here, not deleted on close: a command may still be on the stack
    // when the window closes from inside its event pump.
    frmMain window;
    window.show();
    return app.exec();
}
