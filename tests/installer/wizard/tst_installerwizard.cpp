/*
 * Qt Test suite that builds InstallerWizard and checks it from outside, through object names, page
 * ids and the QWizard API. It covers the form's layout and texts, and the settings the constructor
 * adds: commit and final pages, icons and the red advice note. It also covers the default
 * destination chosen from a user id, the licence and destination rules that gate Next, licence
 * text loaded from a source directory, and what a language change restores. Each test builds its
 * own wizard and drives it with next(), back() or Return key presses. Every lookup goes by widget
 * object name, so a renamed widget in the form breaks the matching check.
 */
#include "installerwizard.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QProgressBar>
#include <QRadioButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QToolButton>
#include <QWizardPage>
#include <QtTest>

// QtTest runs each private slot as a test function; a slot ending in _data supplies the rows for
// the test of the same name, and cleanup runs after every test function.
class tst_InstallerWizard : public QObject
{
    Q_OBJECT

private slots:
    // Resets the static user-id stub so a provider installed by one test cannot change the
    // defaults a later test sees.
    void cleanup();
    void form();
    void construction();
    void defaultDestination_data();
    void defaultDestination();
    void licenceRule();
    void destinationRule_data();
    void destinationRule();
    void destinationGivenBeforehand_data();
    void destinationGivenBeforehand();
    void setSource_data();
    void setSource();
    void retranslateOnLanguageChange();
};

// Searches the wizard's whole child tree by object name; on a miss it logs which name was not
// found and returns null.
template<typename T> static T *child(QWizard &wizard, const char *name)
{
    T *found = wizard.findChild<T *>(QLatin1String(name));
    if (!found)
        qWarning("no %s", name);
    return found;
}

// QWizard enables Next from the current page's completeness, so this reads whether the page's own
// rule currently lets the user on.
static bool nextEnabled(QWizard &wizard)
{
    return wizard.button(QWizard::NextButton)->isEnabled();
}

void tst_InstallerWizard::cleanup()
{
    // An empty function object replaces whatever provider the test installed.
    InstallerWizard::setUserIdProvider({});
}

// Checks the widget tree as the form builds it, before any navigation.
void tst_InstallerWizard::form()
{
    InstallerWizard wizard;
    QCOMPARE(wizard.objectName(), QStringLiteral("InstallerWizard"));
    QCOMPARE(wizard.size(), QSize(650, 450));
    QCOMPARE(wizard.wizardStyle(), QWizard::ModernStyle);
    QCOMPARE(wizard.options(), QWizard::WizardOptions(QWizard::IndependentPages));

    // Pages 0 to 5 form the install path and 100 to 102 are the end pages; pageIds() returns them
    // in ascending order, which matches the names and titles below.
    const QList<int> ids {0, 1, 2, 3, 4, 5, 100, 101, 102};
    QCOMPARE(wizard.pageIds(), ids);
    const QStringList names {QStringLiteral("welcomePage"),     QStringLiteral("licencePage"),
                             QStringLiteral("installTypePage"), QStringLiteral("destinationPage"),
                             QStringLiteral("readyPage"),       QStringLiteral("installPage"),
                             QStringLiteral("cancelPage"),      QStringLiteral("errorPage"),
                             QStringLiteral("finishPage")};
    const QStringList titles {QStringLiteral("Welcome to the Tavrin Orvex Installer"),
                              QStringLiteral("Licence Agreement"),
                              QStringLiteral("Install Type"),
                              QStringLiteral("Destination"),
                              QStringLiteral("Ready"),
                              QStringLiteral("Install"),
                              QStringLiteral("Cancelled"),
                              QStringLiteral("Error"),
                              QStringLiteral("Finished")};
    for (int i = 0; i < ids.size(); ++i) {
        QWizardPage *page = wizard.page(ids.at(i));
        QCOMPARE(page->objectName(), names.at(i));
        QCOMPARE(page->title(), titles.at(i));
        // Layout names follow the list index, not the page id: index 0 expects verticalLayout, and
        // index 6 (the cancel page, id 100) expects verticalLayout_7.
        QCOMPARE(page->layout()->objectName(),
                 i == 0 ? QStringLiteral("verticalLayout")
                        : QStringLiteral("verticalLayout_%1").arg(i + 1));
    }
    QVERIFY(wizard.page(0)->subTitle().isEmpty());

    // The destination page: the red note sits at the foot, below the stretch.
    QLayout *destination = wizard.page(3)->layout();
    // The last layout item must be the advice label and the one before it a spacer, so the note
    // stays at the bottom of the page.
    QCOMPARE(destination->itemAt(destination->count() - 1)->widget(),
             static_cast<QWidget *>(child<QLabel>(wizard, "directoryAdviceLabel")));
    QVERIFY(destination->itemAt(destination->count() - 2)->spacerItem());
    // The browse control is a QToolButton despite its name, shown by icon only with no text.
    auto *browse = child<QToolButton>(wizard, "pushButton");
    QVERIFY(browse->text().isEmpty());
    QVERIFY(!browse->icon().isNull());
    // The licence page has no spacer: the browser takes the free height.
    QLayout *licence = wizard.page(1)->layout();
    // Three items and no spacer, as the comment above requires for the browser's height.
    QCOMPARE(licence->count(), 3);
    QCOMPARE(child<QProgressBar>(wizard, "progressBar")->value(), 0);
    QVERIFY(child<QCheckBox>(wizard, "releaseNotesCheckBox")->isChecked());
    QVERIFY(!child<QRadioButton>(wizard, "acceptRadioButton")->isChecked());
    QVERIFY(!child<QRadioButton>(wizard, "radioButton_2")->isChecked());

    // Pairs of object name and expected text; reading the text property lets one loop check
    // labels, radio buttons and the check box alike.
    const QList<QPair<const char *, QString>> texts {
            {"label", QStringLiteral("This program will install Tavrin Orvex on your computer.")},
            {"label_2", QStringLiteral("Click the Next button to continue.")},
            {"acceptRadioButton",
             QStringLiteral("I &agree to the terms in the licence agreement.")},
            {"radioButton_2",
             QStringLiteral("I &do not accept the terms in the licence agreement.")},
            {"label_3", QStringLiteral("Who do you want to install Tavrin Orvex for?")},
            {"justForMeRadioButton", QStringLiteral("&Just For Me")},
            {"label_4", QStringLiteral("Install Tavrin Orvex to:")},
            {"label_5",
             QStringLiteral("This directory must be accessible on all the nodes in your cluster.")},
            {"directoryAdviceLabel",
             QStringLiteral("Note: this directory path must not contain whitespace.")},
            {"label_6", QStringLiteral("The Tavrin Orvex Installer is ready.")},
            {"label_7", QStringLiteral("Click the Install button to begin the installation.")},
            {"statusTextLabel", QString()},
            {"label_8", QStringLiteral("The installation was cancelled.")},
            {"label_9", QStringLiteral("To complete the installation run this installer again.")},
            {"label_10", QStringLiteral("There was an error during the installation.")},
            {"releaseNotesCheckBox", QStringLiteral("&View the RELEASE-NOTES file")},
    };
    // An empty expected string, as for the status label, requires the widget to start with no
    // text.
    for (const auto &text : texts) {
        QWidget *widget = wizard.findChild<QWidget *>(QLatin1String(text.first));
        // The object name doubles as the failure message, so a missing widget is named in the test
        // log.
        QVERIFY2(widget, text.first);
        QCOMPARE(widget->property("text").toString(), text.second);
    }
}

// Checks what the constructor fills in beyond the form: product-name substitutions, links, page
// roles, icons and the advice colour.
void tst_InstallerWizard::construction()
{
    InstallerWizard wizard;
    QCOMPARE(wizard.windowTitle(), QStringLiteral("Tavrin Orvex Installer"));

    // The error page's contact text is matched by prefix, suffix and colour rather than as a whole
    // string.
    const QString error = child<QLabel>(wizard, "label_11")->text();
    QVERIFY2(error.startsWith(QStringLiteral(
                     "If you continue to have problems installing Tavrin Orvex please contact <a "
                     "href=\"mailto:support@tavrin.example\">")),
             qPrintable(error));
    QVERIFY(error.endsWith(QStringLiteral("Tavrin</span></a>.")));
    QVERIFY(error.contains(QStringLiteral("color:#0000ff")));

    // The finish text has its product name now and keeps %2 for the destination.
    const QString finish = child<QLabel>(wizard, "finishTextLabel")->text();
    QVERIFY2(finish.contains(QStringLiteral(
                     "The installation is finished.<br/>Tavrin Orvex is installed in "
                     "&quot;%2&quot;.")),
             qPrintable(finish));
    // The finish text also names three other products, each of which must appear.
    QVERIFY(finish.contains(QStringLiteral("Tavrin ZUV")) &&
            finish.contains(QStringLiteral("Tavrin HOK")) &&
            finish.contains(QStringLiteral("Tavrin Quanta")));
    QVERIFY(finish.contains(QStringLiteral(
            "Please contact <a href=\"mailto:support@tavrin.example\"><span "
            "style=\"text-decoration: "
            "underline; color:#0000ff;\">support@tavrin.example</span></a> for support.")));
    QVERIFY(child<QLabel>(wizard, "finishTextLabel")->wordWrap());
    QVERIFY(child<QLabel>(wizard, "finishTextLabel")->openExternalLinks());
    QVERIFY(child<QLabel>(wizard, "label_11")->openExternalLinks());

    // The cancel, error and finish pages are final pages, so the wizard offers Finish on each of
    // them.
    for (int id : {100, 101, 102})
        QVERIFY(wizard.page(id)->isFinalPage());
    for (int id : {0, 1, 2, 3})
        QVERIFY(!wizard.page(id)->isCommitPage());
    // The ready and install pages are commit pages: once the user passes one, Back cannot return
    // before it, and the commit button reads Install.
    QVERIFY(wizard.page(4)->isCommitPage());
    QVERIFY(wizard.page(5)->isCommitPage());
    QCOMPARE(wizard.page(4)->buttonText(QWizard::CommitButton), QStringLiteral("Install"));
    QCOMPARE(wizard.page(5)->buttonText(QWizard::CommitButton), QStringLiteral("Install"));

    // Nine square sizes from 16 to 256; availableSizes() promises no order, so both lists are
    // compared after sorting by width.
    QList<QSize> sizes;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 192, 256})
        sizes.append(QSize(size, size));
    QList<QSize> available = wizard.windowIcon().availableSizes();
    std::sort(available.begin(), available.end(),
              [](const QSize &a, const QSize &b) { return a.width() < b.width(); });
    QCOMPARE(available, sizes);
    // The application icon carries the same nine sizes as the window icon.
    QCOMPARE(QApplication::windowIcon().availableSizes().size(), 9);

    // The welcome page's watermark must come out at exactly 164 by 314.
    const QPixmap banner = wizard.page(0)->pixmap(QWizard::WatermarkPixmap);
    QCOMPARE(banner.size(), QSize(164, 314));
    QVERIFY(wizard.sideWidget());

    auto *advice = child<QLabel>(wizard, "directoryAdviceLabel");
    // Hidden at construction, because the default destination passes the rule.
    QVERIFY(advice->isHidden());
    // Red still once the window is up and styled, not only as constructed.
    wizard.show();
    QVERIFY(QTest::qWaitForWindowExposed(&wizard));
    // All three colour groups are checked so the note stays red when the window is inactive or the
    // label is disabled.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        QCOMPARE(advice->palette().color(group, advice->foregroundRole()), QColor(Qt::red));
    advice->show();
    // Rendering the shown label checks the pixels the style actually draws. The scan stops at the
    // first strongly red pixel: red above 200, with green and blue below 80.
    QImage picture(advice->size(), QImage::Format_RGB32);
    advice->render(&picture);
    bool red = false;
    for (int y = 0; y < picture.height() && !red; ++y)
        for (int x = 0; x < picture.width() && !red; ++x) {
            const QColor pixel = picture.pixelColor(x, y);
            red = pixel.red() > 200 && pixel.green() < 80 && pixel.blue() < 80;
        }
    QVERIFY2(red, "the advice is drawn in red");
}

void tst_InstallerWizard::defaultDestination_data()
{
    // Columns: the user id the stub reports, the expected default path, whether All Users is
    // chosen and enabled, and that button's text.
    QTest::addColumn<unsigned>("userId");
    QTest::addColumn<QString>("destination");
    QTest::addColumn<bool>("allUsers");
    QTest::addColumn<QString>("allUsersText");

    // A non-zero id gets a path under the home directory and a disabled All Users button marked as
    // needing root; id 0 gets the system path with All Users checked.
    QTest::newRow("ordinary user")
            << 1000u << QDir::home().filePath(QStringLiteral("tavrin/orvex/26.0.2")) << false
            << QStringLiteral("&All Users (must be root)");
    QTest::newRow("root") << 0u << QStringLiteral("/opt/tavrin/orvex/26.0.2") << true
                          << QStringLiteral("&All Users");
}

void tst_InstallerWizard::defaultDestination()
{
    QFETCH(unsigned, userId);
    QFETCH(QString, destination);
    QFETCH(bool, allUsers);
    QFETCH(QString, allUsersText);

    // The stub must be in place before construction, since the defaults checked below are already
    // set on a freshly built wizard; the lambda captures userId by value.
    InstallerWizard::setUserIdProvider([userId] { return userId; });
    InstallerWizard wizard;
    QCOMPARE(child<QLineEdit>(wizard, "destLineEdit")->text(), destination);
    auto *allUsersButton = child<QRadioButton>(wizard, "allUsersRadioButton");
    auto *justForMe = child<QRadioButton>(wizard, "justForMeRadioButton");
    QCOMPARE(allUsersButton->isChecked(), allUsers);
    QCOMPARE(justForMe->isChecked(), !allUsers);
    // All Users is enabled only for the root row, so a non-root user cannot pick it.
    QCOMPARE(allUsersButton->isEnabled(), allUsers);
    QCOMPARE(allUsersButton->text(), allUsersText);
    // The default is an acceptable destination: no note.
    QVERIFY(child<QLabel>(wizard, "directoryAdviceLabel")->isHidden());
}

void tst_InstallerWizard::licenceRule()
{
    // Walks the licence page to show that Next follows the radio choice and that the choice
    // survives moving back and forth.
    InstallerWizard wizard;
    wizard.show();
    QCOMPARE(wizard.currentId(), 0);
    QVERIFY(nextEnabled(wizard));
    wizard.next();
    QCOMPARE(wizard.currentId(), 1);
    // Neither radio is checked on arrival, so Next starts disabled.
    QVERIFY(!nextEnabled(wizard));

    auto *accept = child<QRadioButton>(wizard, "acceptRadioButton");
    auto *decline = child<QRadioButton>(wizard, "radioButton_2");
    accept->click();
    QVERIFY(nextEnabled(wizard));
    // The two radios are exclusive: choosing decline clears accept and disables Next again.
    decline->click();
    QVERIFY(!accept->isChecked());
    QVERIFY(!nextEnabled(wizard));
    accept->click();
    QVERIFY(nextEnabled(wizard));

    wizard.next();
    QCOMPARE(wizard.currentId(), 2);
    // Going back from page 2 keeps the acceptance and Next stays enabled.
    wizard.back();
    QCOMPARE(wizard.currentId(), 1);
    QVERIFY(accept->isChecked());
    QVERIFY(nextEnabled(wizard));
    // Back to the welcome page and forward again: the licence page still counts as complete.
    wizard.back();
    wizard.next();
    QVERIFY(nextEnabled(wizard));

    // Walk on to the confirmation page: 2, 3, 4.
    wizard.next();
    wizard.next();
    QCOMPARE(wizard.currentId(), 3);
    wizard.next();
    QCOMPARE(wizard.currentId(), 4);
    // On the ready page the commit button takes Next's place and shows Install.
    QCOMPARE(wizard.button(QWizard::CommitButton)->text(), QStringLiteral("Install"));
}

void tst_InstallerWizard::destinationRule_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("acceptable");

    // A relative name passes here; the empty string and any whitespace, including a tab, a line
    // feed or a trailing space, are refused.
    QTest::newRow("absolute path") << QStringLiteral("/opt/orvex") << true;
    QTest::newRow("relative path") << QStringLiteral("orvex") << true;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("inner space") << QStringLiteral("/opt/my orvex") << false;
    QTest::newRow("trailing space") << QStringLiteral("/opt/orvex ") << false;
    QTest::newRow("tab") << QStringLiteral("/opt/\torvex") << false;
    QTest::newRow("line feed") << QStringLiteral("/opt/\norvex") << false;
}

void tst_InstallerWizard::destinationRule()
{
    QFETCH(QString, text);
    QFETCH(bool, acceptable);

    // Accepting the licence is needed to get past page 1 and reach the destination page.
    InstallerWizard wizard;
    wizard.show();
    wizard.next();
    child<QRadioButton>(wizard, "acceptRadioButton")->click();
    wizard.next();
    wizard.next();
    QCOMPARE(wizard.currentId(), 3);
    auto *advice = child<QLabel>(wizard, "directoryAdviceLabel");

    // Typed into the field, and given by the command line: the same rule.
    child<QLineEdit>(wizard, "destLineEdit")->setText(text);
    QCOMPARE(nextEnabled(wizard), acceptable);
    QCOMPARE(advice->isVisible(), !acceptable);

    // A known-good value first, so the next setDestination has to change the state itself rather
    // than leave it as typing left it.
    wizard.setDestination(QStringLiteral("/fine"));
    QVERIFY(nextEnabled(wizard));
    QVERIFY(!advice->isVisible());
    wizard.setDestination(text);
    QCOMPARE(nextEnabled(wizard), acceptable);
    QCOMPARE(advice->isVisible(), !acceptable);
    // setDestination writes its text into the field, so typing and the command line go through the
    // same check.
    QCOMPARE(child<QLineEdit>(wizard, "destLineEdit")->text(), text);
}

void tst_InstallerWizard::destinationGivenBeforehand_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("acceptable");

    // The relative row is refused only because the test below makes the working directory a folder
    // whose name contains a space.
    QTest::newRow("a space") << QStringLiteral("/tmp/with space") << false;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("relative, below a directory with a space") << QStringLiteral("rel") << false;
    QTest::newRow("absolute path") << QStringLiteral("/opt/orvex") << true;
}

// The command line fills the field before the wizard is shown, and the toolkit enables Next on
// every page it enters: the destination page checks the field again when it is entered, on the
// way there and on the way back, and Return does not pass a destination it refuses.
void tst_InstallerWizard::destinationGivenBeforehand()
{
    QFETCH(QString, text);
    QFETCH(bool, acceptable);

    // A temporary directory holds the spaced working directory; the scope guard restores the
    // previous one even when a QVERIFY returns early.
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString previous = QDir::currentPath();
    QVERIFY(QDir().mkpath(work.filePath(QStringLiteral("with space"))));
    QVERIFY(QDir::setCurrent(work.filePath(QStringLiteral("with space"))));
    const auto restore = qScopeGuard([&previous] { QDir::setCurrent(previous); });

    InstallerWizard wizard;
    wizard.setDestination(text);
    wizard.show();
    // Waiting for activation makes the key clicks reach the wizard.
    QVERIFY(QTest::qWaitForWindowActive(&wizard));
    // The pages before it are not held up by the field.
    QVERIFY(nextEnabled(wizard));
    // Return presses the wizard's default button, which is Next here.
    QTest::keyClick(&wizard, Qt::Key_Return);
    QCOMPARE(wizard.currentId(), 1);
    child<QRadioButton>(wizard, "acceptRadioButton")->click();
    QTest::keyClick(&wizard, Qt::Key_Return);
    QCOMPARE(wizard.currentId(), 2);
    QVERIFY(nextEnabled(wizard));
    QTest::keyClick(&wizard, Qt::Key_Return);
    QCOMPARE(wizard.currentId(), 3);

    auto *advice = child<QLabel>(wizard, "directoryAdviceLabel");
    QCOMPARE(nextEnabled(wizard), acceptable);
    QCOMPARE(advice->isVisible(), !acceptable);
    QTest::keyClick(&wizard, Qt::Key_Return);
    // A refused destination keeps the wizard on page 3 even though Return was pressed.
    QCOMPARE(wizard.currentId(), acceptable ? 4 : 3);
    // Back and in again: checked again.
    wizard.back();
    // An accepted destination left the wizard on page 4, so it takes two steps back to reach page
    // 2.
    if (acceptable)
        wizard.back();
    QCOMPARE(wizard.currentId(), 2);
    QVERIFY(nextEnabled(wizard));
    wizard.next();
    QCOMPARE(wizard.currentId(), 3);
    QCOMPARE(nextEnabled(wizard), acceptable);
    // A destination typed in its place lets the user on.
    child<QLineEdit>(wizard, "destLineEdit")->setText(QStringLiteral("/opt/fine"));
    QVERIFY(nextEnabled(wizard));
    QVERIFY(!advice->isVisible());
    QTest::keyClick(&wizard, Qt::Key_Return);
    QCOMPARE(wizard.currentId(), 4);
}

void tst_InstallerWizard::setSource_data()
{
    // All four combinations of which licence files exist in the source directory.
    QTest::addColumn<bool>("agreement");
    QTest::addColumn<bool>("supplementary");

    QTest::newRow("both") << true << true;
    QTest::newRow("agreement only") << true << false;
    QTest::newRow("supplementary only") << false << true;
    QTest::newRow("neither") << false << false;
}

void tst_InstallerWizard::setSource()
{
    QFETCH(bool, agreement);
    QFETCH(bool, supplementary);

    QTemporaryDir source;
    QVERIFY(source.isValid());
    QVERIFY(QDir(source.path()).mkdir(QStringLiteral("license_terms")));
    // Returns true only if the file opened and every byte was written; the lambda holds source by
    // reference, so the directory must outlive it.
    const auto write = [&](const char *name, const QByteArray &text) {
        QFile file(source.filePath(QStringLiteral("license_terms/") + QLatin1String(name)));
        return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
    };
    if (agreement)
        QVERIFY(write("license_agreement.txt", "The agreement.\nSecond line."));
    if (supplementary)
        QVERIFY(write("supplementary_terms.txt", "The terms."));

    InstallerWizard wizard;
    // setSource succeeds only when both files exist. The browser then shows the agreement, a blank
    // line and the terms, for example "The agreement.\nSecond line." + "\n\n" + "The terms.".
    // Otherwise it stays empty.
    QCOMPARE(wizard.setSource(source.path()), agreement && supplementary);
    const QString shown = child<QTextBrowser>(wizard, "licenceTextBrowser")->toPlainText();
    if (agreement && supplementary)
        QCOMPARE(shown, QStringLiteral("The agreement.\nSecond line.\n\nThe terms."));
    else
        QVERIFY(shown.isEmpty());
}

void tst_InstallerWizard::retranslateOnLanguageChange()
{
    // Changes the destination first, so clearing the field shows the language change reset it.
    InstallerWizard wizard;
    wizard.setDestination(QStringLiteral("/opt/x"));
    QEvent change(QEvent::LanguageChange);
    // sendEvent delivers the event synchronously, so the checks below see the wizard after it has
    // handled the change.
    QApplication::sendEvent(&wizard, &change);
    // The form's texts come back as the form holds them: placeholders and an empty field.
    QCOMPARE(wizard.windowTitle(), QStringLiteral("%1 Installer"));
    QCOMPARE(child<QLabel>(wizard, "label")->text(),
             QStringLiteral("This program will install %1 on your computer."));
    QVERIFY(child<QLineEdit>(wizard, "destLineEdit")->text().isEmpty());
    QVERIFY(child<QLabel>(wizard, "statusTextLabel")->text().isEmpty());
}

// Supplies main and the application object that the widget tests need; the moc include follows
// because the test class with Q_OBJECT is declared in this source file.
QTEST_MAIN(tst_InstallerWizard)
#include "tst_installerwizard.moc"
