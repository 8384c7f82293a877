// The wizard driving real installations, offscreen: from the confirmation page to the finished,
// cancelled or error page, with the message boxes answered by the test.
#include "../installfixtures.h"
#include "../messageboxes.h"
#include "installerwizard.h"
#include "installthread.h"
#include "viewer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTimer>
#include <QtTest>

class tst_WizardFlow : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void finishes_data();
    void finishes();
    void missingDependencies_data();
    void missingDependencies();
    void installationError_data();
    void installationError();
    void cancelDuringInstallation();
    void destinationMadeAbsolute_data();
    void destinationMadeAbsolute();

private:
    // Makes a source with licence terms; walks a wizard to the confirmation page with the given
    // destination and presses Install.
    QString makeSource(int extraFiles = 0);
    void walkAndInstall(InstallerWizard &wizard, const QString &destination);

    // A fresh temporary directory for each test, holding the source, destinations, home and
    // working directory; init() replaces it, so nothing carries over between tests.
    QScopedPointer<QTemporaryDir> work;
    QString path(const QString &relative) const { return work->filePath(relative); }
    // HOME and the working directory as they were before init() redirected them, put back by
    // cleanup().
    QByteArray previousHome;
    QString previousDirectory;
};

// Finds a descendant of the wizard of type T by its object name.
template<typename T> static T *child(QWizard &wizard, const char *name)
{
    return wizard.findChild<T *>(QLatin1String(name));
}

// Release-notes viewers are top-level windows that outlive the wizard, so they are found by
// scanning every top-level widget rather than the wizard's children.
static QList<Viewer *> viewers()
{
    QList<Viewer *> found;
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows)
        if (auto *viewer = qobject_cast<Viewer *>(window))
            found.append(viewer);
    return found;
}

void tst_WizardFlow::init()
{
    work.reset(new QTemporaryDir);
    QVERIFY(work->isValid());
    // The marker check is pointed at a path inside the temporary directory that no test creates;
    // cleanup() restores the default path.
    InstallThread::setCrayMarkerPath(path(QStringLiteral("no-alps")));
    // No desktop session: the desktop steps leave the real user's desktop alone.
    qunsetenv("KDE_FULL_SESSION");
    qunsetenv("GNOME_DESKTOP_SESSION_ID");
    previousHome = qgetenv("HOME");
    QVERIFY(QDir().mkpath(path(QStringLiteral("home"))));
    // With HOME and the working directory inside the temporary directory, "~/x" and relative
    // destinations resolve to the paths destinationMadeAbsolute() expects under home and cwd.
    qputenv("HOME", path(QStringLiteral("home")).toLocal8Bit());
    previousDirectory = QDir::currentPath();
    QVERIFY(QDir().mkpath(path(QStringLiteral("cwd"))));
    QVERIFY(QDir::setCurrent(path(QStringLiteral("cwd"))));
}

void tst_WizardFlow::cleanup()
{
    // Viewers opened by finishes() survive the wizard's deletion, so they are deleted here before
    // the next test counts them.
    for (Viewer *viewer : viewers())
        delete viewer;
    qputenv("HOME", previousHome);
    QDir::setCurrent(previousDirectory);
    InstallThread::setCrayMarkerPath(QStringLiteral("/var/log/alps"));
}

QString tst_WizardFlow::makeSource(int extraFiles)
{
    const QString source = path(QStringLiteral("source"));
    // Any failed write gives an empty string, which each caller checks; extraFiles goes to
    // writeSuite(), and cancelDuringInstallation() asks for 3000 so that copying lasts long enough
    // to cancel.
    const bool ok = writeSuite(source, extraFiles) &&
            writeFile(source + QLatin1String("/license_terms/license_agreement.txt"), "A") &&
            writeFile(source + QLatin1String("/license_terms/supplementary_terms.txt"), "S") &&
            writeFile(source + QLatin1String("/doc/RELEASE-NOTES"), "Release <b>notes</b>\n") &&
            writeFile(source + QLatin1String("/icons/tavrin-orvex.desktop"),
                      "[Desktop Entry]\nName=Orvex\nExec=orvex\n");
    return ok ? source : QString();
}

void tst_WizardFlow::walkAndInstall(InstallerWizard &wizard, const QString &destination)
{
    // The walk: next() from the first page, accept the licence by its radio button, next() twice,
    // set the destination through the wizard rather than the line edit, then next() to the
    // confirmation page, id 4, where Install is the commit button.
    wizard.show();
    wizard.next();
    child<QRadioButton>(wizard, "acceptRadioButton")->click();
    wizard.next();
    wizard.next();
    wizard.setDestination(destination);
    wizard.next();
    QCOMPARE(wizard.currentId(), 4);
    wizard.button(QWizard::CommitButton)->click();
    // On the progress page, or past it already where the outcome came before any copy could
    // start (a refused destination).
    QVERIFY2(wizard.currentId() == 5 || wizard.currentId() >= 100,
             qPrintable(QString::number(wizard.currentId())));
}

void tst_WizardFlow::finishes_data()
{
    QTest::addColumn<bool>("releaseNotes");
    QTest::newRow("with release notes") << true;
    QTest::newRow("without release notes") << false;
}

void tst_WizardFlow::finishes()
{
    QFETCH(bool, releaseNotes);
    const QString source = makeSource();
    QVERIFY(!source.isEmpty());
    const QString destination = path(QStringLiteral("opt/orvex"));

    QPointer<InstallerWizard> wizard = new InstallerWizard;
    QVERIFY(wizard->setSource(source));
    // boxes answers each message box shown while it lives and records its count, title, text, icon
    // and parent; none is expected here.
    BoxAnswerer boxes;
    walkAndInstall(*wizard, destination);
    // Install cannot be pressed twice.
    QVERIFY(!wizard->button(QWizard::CommitButton)->isEnabled() ||
            !wizard->button(QWizard::CommitButton)->isVisible());
    // Copying runs in the install thread; the test polls for up to 60 seconds for id 102, the page
    // whose labels are checked below.
    QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), 102, 60000);

    QCOMPARE(boxes.count, 0);
    QCOMPARE(child<QLabel>(*wizard, "statusTextLabel")->text(), QStringLiteral("Finished"));
    const QString finish = child<QLabel>(*wizard, "finishTextLabel")->text();
    // The label text is HTML, so the quotes around the destination appear as &quot; entities.
    QVERIFY2(finish.contains(QStringLiteral("Tavrin Orvex is installed in &quot;%1&quot;.")
                                     .arg(destination)),
             qPrintable(finish));
    // A "%2" left over would be a placeholder the finish text never filled.
    QVERIFY(!finish.contains(QLatin1String("%2")));
    // The run must leave a .installed file in the destination.
    QVERIFY(QFileInfo(destination + QLatin1String("/.installed")).isFile());
    QVERIFY(!wizard->button(QWizard::BackButton)->isVisible() ||
            !wizard->button(QWizard::BackButton)->isEnabled());
    QVERIFY(!wizard->button(QWizard::CancelButton)->isEnabled() ||
            !wizard->button(QWizard::CancelButton)->isVisible());
    QVERIFY(wizard->button(QWizard::FinishButton)->isVisible());
    // The last page: nothing lies beyond it.
    QVERIFY(wizard->currentPage()->isFinalPage());
    QCOMPARE(wizard->nextId(), -1);
    QVERIFY(!wizard->button(QWizard::NextButton)->isVisible());

    // On Finish, this checkbox decides whether a Viewer of the installed notes opens.
    child<QCheckBox>(*wizard, "releaseNotesCheckBox")->setChecked(releaseNotes);
    wizard->button(QWizard::FinishButton)->click();
    QCOMPARE(wizard->result(), int(QDialog::Accepted));
    QVERIFY(!wizard->isVisible());
    // The wizard is deleted before the viewers are counted, to show that a viewer does not depend
    // on it.
    delete wizard;

    const QList<Viewer *> open = viewers();
    QCOMPARE(open.size(), releaseNotes ? 1 : 0);
    if (releaseNotes) {
        // The viewer outlives the wizard and shows the installed notes.
        QCOMPARE(open.at(0)->windowTitle(), QStringLiteral("RELEASE-NOTES"));
        QVERIFY(open.at(0)->isVisible());
        auto *browser = qobject_cast<QTextBrowser *>(open.at(0)->centralWidget());
        // The installed copy's exact text, tags included, as makeSource() wrote it.
        QCOMPARE(browser->toPlainText(), QStringLiteral("Release <b>notes</b>\n"));
    }
}

void tst_WizardFlow::missingDependencies_data()
{
    QTest::addColumn<bool>("both");
    QTest::addColumn<QString>("text");

    QTest::newRow("one library")
            << false
            << QStringLiteral("The shared library liborvexabsenttoo.so is not installed.\n"
                              "Tavrin Orvex may not run correctly without this library.");
    QTest::newRow("several libraries")
            << true
            << QStringLiteral("The shared libraries liborvexabsent.so, liborvexabsenttoo.so, "
                              "liborvexabsenttoo.so are not installed.\n"
                              "Tavrin Orvex may not run correctly without these libraries.");
}

void tst_WizardFlow::missingDependencies()
{
    QFETCH(bool, both);
    QFETCH(QString, text);

    const QString source = makeSource();
    QVERIFY(!source.isEmpty());
    QVERIFY(QDir().mkpath(source + QLatin1String("/libexec")));
    // The file named by ORVEX_NEEDS_ONE_PATH is copied in as libexec/gdb, and for "both" the one
    // named by ORVEX_NEEDS_TWO_PATH as libexec/orvex.bin; the expected texts name the libraries
    // reported missing for them.
    QVERIFY(QFile::copy(QStringLiteral(ORVEX_NEEDS_ONE_PATH),
                        source + QLatin1String("/libexec/gdb")));
    if (both)
        QVERIFY(QFile::copy(QStringLiteral(ORVEX_NEEDS_TWO_PATH),
                            source + QLatin1String("/libexec/orvex.bin")));

    InstallerWizard wizard;
    QVERIFY(wizard.setSource(source));
    BoxAnswerer boxes;
    walkAndInstall(wizard, path(QStringLiteral("dest")));
    QTRY_COMPARE_WITH_TIMEOUT(wizard.currentId(), 102, 60000);
    // The installation still finishes, and however many libraries are missing the user sees a
    // single warning listing them, with no parent widget.
    QCOMPARE(boxes.count, 1);
    QCOMPARE(boxes.title, QStringLiteral("Missing Dependancies"));
    QCOMPARE(boxes.text, text);
    QCOMPARE(boxes.icon, QMessageBox::Warning);
    QCOMPARE(boxes.parent, static_cast<QWidget *>(nullptr));
}

void tst_WizardFlow::installationError_data()
{
    QTest::addColumn<QString>("destination"); // below the test's directory
    QTest::addColumn<QString>("message");     // %1: the destination
    // Said by the controller before anything starts, without asking about the file.
    QTest::newRow("destination is a file")
            << QStringLiteral("plain-file")
            << QStringLiteral("Destination \"%1\" is not a directory.");
    // Said by the install thread.
    QTest::newRow("destination below a file")
            << QStringLiteral("plain-file/orvex")
            << QStringLiteral("Could not create destination directory \"%1\". File exists");
}

void tst_WizardFlow::installationError()
{
    QFETCH(QString, destination);
    QFETCH(QString, message);
    const QString source = makeSource();
    QVERIFY(!source.isEmpty());
    // A regular file stands where the destination, or its parent, should be a directory.
    QVERIFY(writeFile(path(QStringLiteral("plain-file")), "in the way"));
    destination = path(destination);

    InstallerWizard wizard;
    QVERIFY(wizard.setSource(source));
    BoxAnswerer boxes;
    walkAndInstall(wizard, destination);
    // Both cases end on id 101 with one error box parented to the wizard; Back is unavailable and
    // Finish is the only way out.
    QTRY_COMPARE_WITH_TIMEOUT(wizard.currentId(), 101, 60000);
    QCOMPARE(boxes.count, 1);
    QCOMPARE(boxes.title, QStringLiteral("Install Error"));
    QCOMPARE(boxes.text, message.arg(destination));
    QCOMPARE(boxes.parent, static_cast<QWidget *>(&wizard));
    QVERIFY(!wizard.button(QWizard::BackButton)->isVisible() ||
            !wizard.button(QWizard::BackButton)->isEnabled());
    QVERIFY(wizard.button(QWizard::FinishButton)->isVisible());
    QCOMPARE(wizard.nextId(), -1);
}

void tst_WizardFlow::cancelDuringInstallation()
{
    // 3000 extra files keep the copy running long enough for the Cancel below to land during it.
    const QString source = makeSource(3000);
    QVERIFY(!source.isEmpty());

    InstallerWizard wizard;
    QVERIFY(wizard.setSource(source));
    walkAndInstall(wizard, path(QStringLiteral("dest")));
    // Once files are being copied, Cancel: the wizard stays open and ends on "Cancelled".
    auto *progress = wizard.findChild<QProgressBar *>(QStringLiteral("progressBar"));
    // Cancel is pressed only after the progress bar moves, so copying has begun.
    QTRY_VERIFY_WITH_TIMEOUT(progress->value() > 0, 60000);
    wizard.button(QWizard::CancelButton)->click();
    QVERIFY(wizard.isVisible());
    QTRY_COMPARE_WITH_TIMEOUT(wizard.currentId(), 100, 60000);
    // Cancel must not close the wizard, neither at once nor after the thread stops on id 100.
    QVERIFY(wizard.isVisible());
    QCOMPARE(wizard.nextId(), -1);
    // A cancelled run leaves no .installed marker.
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("dest/.installed"))));
}

void tst_WizardFlow::destinationMadeAbsolute_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("installed"); // %H the home directory, %W the working directory

    QTest::newRow("home") << QStringLiteral("~/tavrin/orvex") << QStringLiteral("%H/tavrin/orvex");
    QTest::newRow("relative") << QStringLiteral("local/orvex") << QStringLiteral("%W/local/orvex");
    // "./a/../orvex" collapses to "%W/orvex": dot segments are resolved, not kept.
    QTest::newRow("dot segments") << QStringLiteral("./a/../orvex") << QStringLiteral("%W/orvex");
    QTest::newRow("tilde inside a name") << QStringLiteral("x~/y") << QStringLiteral("%W/x~/y");
    // Only "~" alone or before a slash stands for the home directory.
    QTest::newRow("tilde before another name")
            << QStringLiteral("~other/x") << QStringLiteral("%W/~other/x");
}

void tst_WizardFlow::destinationMadeAbsolute()
{
    QFETCH(QString, typed);
    QFETCH(QString, installed);
    // %H and %W become the temporary home and working directories set up by init().
    installed.replace(QLatin1String("%H"), path(QStringLiteral("home")))
            .replace(QLatin1String("%W"), path(QStringLiteral("cwd")));

    const QString source = makeSource();
    QVERIFY(!source.isEmpty());
    InstallerWizard wizard;
    QVERIFY(wizard.setSource(source));
    walkAndInstall(wizard, typed);
    // The line edit shows the absolute path once the walk has passed the destination page.
    QCOMPARE(child<QLineEdit>(wizard, "destLineEdit")->text(), installed);
    QTRY_COMPARE_WITH_TIMEOUT(wizard.currentId(), 102, 60000);
    QVERIFY(QFileInfo(installed + QLatin1String("/.installed")).isFile());
    QVERIFY(child<QLabel>(wizard, "finishTextLabel")->text().contains(installed));
    // No directory literally named "~" may appear in the working directory, as it would if
    // "~/tavrin/orvex" were taken as a relative path.
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("cwd/~"))));
}

QTEST_MAIN(tst_WizardFlow)
#include "tst_wizardflow.moc"
