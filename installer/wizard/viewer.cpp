#include "viewer.h"

#include "tar.h"

#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QTextBrowser>
#include <QTextStream>

Viewer::Viewer(const QString &path, QWidget *parent) : QMainWindow(parent)
{
    setAttribute(Qt::WA_DeleteOnClose);

    browser = new QTextBrowser(this);
    browser->setFrameShape(QFrame::Panel);
    browser->setFrameShadow(QFrame::Sunken);
    browser->setReadOnly(true);
    setCentralWidget(browser);

    setWindowTitle(QFileInfo(path).fileName());

    // The notes come with the payload: a pipe in their place would keep the window from ever
    // opening, a device would never end.
    QFile file(path);
    if (isRegularFile(path) && file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        // Release notes are read; gigabytes in their place (a sparse file costs the payload
        // nothing) are not: the first mebibytes are shown.
        constexpr qint64 largestShown = 4 << 20;
        QTextStream stream(file.read(largestShown));
        // Plain text: release notes that mention <tags> show them as written.
        browser->setPlainText(stream.readAll());
    }

    // Wide enough for a typical line of the release notes with a margin, forty lines high.
    const QFontMetrics metrics(browser->font());
    const int width = metrics.horizontalAdvance(
            QStringLiteral("    Your chosen program will be run using mpirun. If you have "
                           "problems startingMMMMM"));
    resize(width, 40 * metrics.lineSpacing());

    browser->setFocus();
}

Viewer::~Viewer() = default;
