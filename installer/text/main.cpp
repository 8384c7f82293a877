#include "processstartup.h"
#include "textinstaller.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    // Output into a pipe whose reader went (a pager, "| head") is lost output, not a reason to
    // leave an installation half done.
    ignoreSigpipe();
    QCoreApplication application(argc, argv);
    TextInstaller installer;
    return installer.run(QCoreApplication::arguments());
}
