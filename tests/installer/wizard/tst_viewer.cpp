/*
 * Checks the Viewer window against files of many kinds, each test building its own Viewer from a
 * path in a fresh temporary directory. A readable file must appear as its exact text in a
 * read-only, sunken-panel QTextBrowser that is the central widget, under a title holding the file
 * name alone. A missing file, a pipe, a link to an endless device, a directory or a huge sparse
 * file must still give a window, empty or cut short. The window's size must come from the font,
 * and closing the window must delete it.
 */
#include "viewer.h"

#include <QDir>
#include <QFile>
#include <QFontMetrics>
#include <QPointer>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QtTest>

#include <sys/stat.h>

class tst_Viewer : public QObject
{
    Q_OBJECT

private slots:
    void showsFileLiterally();
    void missingFile_data();
    void missingFile();
    void sizeFollowsTheFont();
    void deletesItselfWhenClosed();
};

// The expected window width is this line's horizontal advance in the browser's font; only its
// measured width matters.
static const char sampleLine[] =
        "    Your chosen program will be run using mpirun. If you have problems startingMMMMM";

void tst_Viewer::showsFileLiterally()
{
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    const QString path = directory.filePath(QStringLiteral("RELEASE-NOTES"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Tags and an entity: shown as rich text, toPlainText() would give "bold" without its tags and
    // "&" for "&amp;", so an exact match proves plain display.
    const QByteArray text = "Notes with <b>bold</b> &amp; <i>tags</i>\nsecond line\n";
    QCOMPARE(file.write(text), qint64(text.size()));
    file.close();

    // A QPointer, since the viewer deletes itself on close; it is never shown or closed here, so
    // the test deletes it.
    QPointer<Viewer> viewer = new Viewer(path);
    QCOMPARE(viewer->windowTitle(), QStringLiteral("RELEASE-NOTES"));
    auto *browser = qobject_cast<QTextBrowser *>(viewer->centralWidget());
    QVERIFY(browser);
    QVERIFY(browser->isReadOnly());
    QCOMPARE(browser->frameShape(), QFrame::Panel);
    QCOMPARE(browser->frameShadow(), QFrame::Sunken);
    // Shown as written: the tags are text, not formatting.
    QCOMPARE(browser->toPlainText(), QString::fromLatin1(text));
    QVERIFY(viewer->testAttribute(Qt::WA_DeleteOnClose));
    delete viewer;
}

void tst_Viewer::missingFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("missing") << QStringLiteral("missing");
    // Reading either would never end: the window would not open.
    QTest::newRow("a pipe") << QStringLiteral("pipe");
    QTest::newRow("a link to an endless device") << QStringLiteral("device");
    QTest::newRow("a directory") << QStringLiteral("directory");
    // Sparse: megabytes that take no room (gigabytes would cost no more); only the first four
    // are read.
    QTest::newRow("huge") << QStringLiteral("huge");
}

void tst_Viewer::missingFile()
{
    QFETCH(QString, kind);
    QTemporaryDir directory;
    const QString notes = directory.filePath(QStringLiteral("doc/RELEASE-NOTES"));
    QVERIFY(QDir().mkpath(directory.filePath(QStringLiteral("doc"))));
    if (kind == QLatin1String("pipe"))
        QVERIFY(::mkfifo(QFile::encodeName(notes).constData(), 0644) == 0);
    else if (kind == QLatin1String("device"))
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), notes));
    else if (kind == QLatin1String("directory"))
        QVERIFY(QDir().mkpath(notes));
    else if (kind == QLatin1String("huge")) {
        QFile file(notes);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write("Notes\n"), qint64(6));
        // Resizing after the six written bytes grows the file to 64 << 20 = 67108864 bytes, all
        // but the first six of them holes.
        QVERIFY(file.resize(64 << 20));
    }
    QScopedPointer<Viewer> viewer(new Viewer(notes));
    QCOMPARE(viewer->windowTitle(), QStringLiteral("RELEASE-NOTES"));
    auto *browser = qobject_cast<QTextBrowser *>(viewer->centralWidget());
    QVERIFY(browser);
    if (kind == QLatin1String("huge")) {
        const QString text = browser->toPlainText();
        QVERIFY(text.startsWith(QLatin1String("Notes\n")));
        // At most 4 << 20 = 4194304 characters may reach the browser.
        QVERIFY(text.size() <= 4 << 20);
    } else {
        QVERIFY(browser->toPlainText().isEmpty());
    }
}

void tst_Viewer::sizeFollowsTheFont()
{
    QTemporaryDir directory;
    const QString path = directory.filePath(QStringLiteral("notes"));
    // The path is never created, so the size cannot depend on content.
    QScopedPointer<Viewer> small(new Viewer(path));
    const QFontMetrics metrics(small->centralWidget()->font());
    QCOMPARE(small->size(),
             QSize(metrics.horizontalAdvance(QString::fromLatin1(sampleLine)),
                   40 * metrics.lineSpacing()));

    QFont larger = QApplication::font();
    larger.setPointSizeF(larger.pointSizeF() * 2);
    const QFont previous = QApplication::font();
    // The application font is doubled only while the second viewer is built, then restored so that
    // later tests see the usual font.
    QApplication::setFont(larger);
    QScopedPointer<Viewer> large(new Viewer(path));
    QApplication::setFont(previous);
    QVERIFY(large->width() > small->width());
    QVERIFY(large->height() > small->height());
}

void tst_Viewer::deletesItselfWhenClosed()
{
    QPointer<Viewer> viewer = new Viewer(QStringLiteral("/nonexistent/RELEASE-NOTES"));
    viewer->show();
    QVERIFY(QTest::qWaitForWindowExposed(viewer));
    // Showing the window must put keyboard focus in the browser.
    QCOMPARE(QApplication::focusWidget(), viewer->centralWidget());
    viewer->close();
    // Deletion on close happens later, from the event loop, so the test polls until the QPointer
    // clears.
    QTRY_VERIFY(viewer.isNull());
}

QTEST_MAIN(tst_Viewer)
#include "tst_viewer.moc"
