#include "textinstaller.h"

#include "buildinfo.h"
#include "desktopintegration.h"
#include "installationfiles.h"
#include "installer.h"
#include "productidentity.h"
#include "progressdisplay.h"
#include "qshutdown.h"
#include "qshutdowngroup.h"
#include "terminalprompts.h"

#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <cstdlib>

namespace {

// Takes part in the shutdown that SIGINT and SIGTERM start: the installation is cancelled
// through the engine, which stops its worker within a block and reports one outcome.
class Interruption : public QShutdown
{
public:
    Interruption(QShutdownGroup *group, TextInstaller *installer)
        : QShutdown(group), installer(installer)
    { }

protected:
    void shutdown() override
    {
        installer->interrupt();
        shutdownDone();
    }

private:
    TextInstaller *installer;
};

// The shutdown group's handler of each signal, called for the first of them.
using SignalHandler = void (*)(int);
std::atomic<SignalHandler> firstHandlers[NSIG];
std::atomic<bool> signalled {false};

// After the first signal the program ends through its own steps; one more ends it at once, as
// users expect of a second Ctrl-C, but not with the cursor hidden. Decided here, in the handler,
// rather than once the first signal's notice is read: the group's handler, left alone, takes
// one signal and gives the next its default action, which would end the process with the cursor
// hidden if it came before the notice.
void firstThenAtOnce(int signalNumber)
{
    if (signalled.exchange(true)) {
        Console::restoreTerminalFromSignal();
        std::signal(signalNumber, SIG_DFL);
        ::raise(signalNumber);
        return;
    }
    if (const SignalHandler first = firstHandlers[signalNumber].load())
        first(signalNumber);
}

// Puts firstThenAtOnce in front of the handlers the group installed. A signal the program was
// started with ignored (nohup's SIGHUP) has none, and stays ignored, before and after a first
// Ctrl-C.
void handleSecondSignals()
{
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current
        { };
        if (::sigaction(signalNumber, nullptr, &current) != 0 ||
            (current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler == SIG_IGN ||
            current.sa_handler == SIG_DFL)
            continue;
        firstHandlers[signalNumber].store(current.sa_handler);
        struct sigaction action
        { };
        action.sa_handler = firstThenAtOnce;
        sigfillset(&action.sa_mask);
        ::sigaction(signalNumber, &action, nullptr);
    }
}

} // namespace

TextInstaller::TextInstaller(QObject *parent) : QObject(parent) { }

TextInstaller::~TextInstaller() = default;

void TextInstaller::say(const QString &line)
{
    if (!quiet)
        console.print(line);
    console.flush();
}

void TextInstaller::warn(const QString &line)
{
    console.printError(tr("Warning: %1").arg(line));
}

int TextInstaller::usageError(const QString &text)
{
    console.printError(QStringLiteral("%1: %2").arg(programName, text));
    console.printError(tr("Try '%1 --help' for more information.").arg(programName));
    return WrongCommandLine;
}

int TextInstaller::interruptedBeforeInstalling()
{
    console.printError(tr("Interrupted; nothing was installed."));
    return Interrupted;
}

bool TextInstaller::checkInterrupted()
{
    QCoreApplication::processEvents();
    return interrupted;
}

void TextInstaller::interrupt()
{
    interrupted = true;
    if (running && copyingAfterFailure)
        running->stop();
    else if (running)
        running->cancel();
}

int TextInstaller::run(const QStringList &arguments)
{
    programName = QFileInfo(arguments.value(0, QStringLiteral("orvex-install"))).fileName();

    QCommandLineParser parser;
    const QCommandLineOption acceptOption(QStringLiteral("accept-license"));
    const QCommandLineOption yesOption(QStringList {QStringLiteral("y"), QStringLiteral("yes")});
    const QCommandLineOption noDesktopOption(QStringLiteral("no-desktop"));
    const QCommandLineOption desktopOnlyOption(QStringLiteral("desktop-only"), QString(),
                                               QStringLiteral("DIR"));
    const QCommandLineOption quietOption(
            QStringList {QStringLiteral("q"), QStringLiteral("quiet")});
    const QCommandLineOption verboseOption(
            QStringList {QStringLiteral("v"), QStringLiteral("verbose")});
    const QCommandLineOption helpOption(QStringList {QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption versionOption(QStringLiteral("version"));
    parser.addOptions({acceptOption, yesOption, noDesktopOption, desktopOnlyOption, quietOption,
                       verboseOption, helpOption, versionOption});
    if (!parser.parse(arguments))
        return usageError(parser.errorText());

    const QString product = identityText(productIdentity.productName);
    if (parser.isSet(helpOption)) {
        console.print(
                tr("Usage: %1 [OPTION]... DESTINATION\n"
                   "Installs %2 into DESTINATION without a display, from the installation files\n"
                   "beside this program (or in the working directory, or their parents).\n"
                   "\n"
                   "      --accept-license    accept the licence terms without showing them\n"
                   "  -y, --yes               install into a DESTINATION that exists without "
                   "asking\n"
                   "      --no-desktop        do not register the menu entry and icons\n"
                   "      --desktop-only DIR  only register the menu entry and icons of the suite\n"
                   "                          installed in DIR\n"
                   "  -q, --quiet             print only warnings and errors\n"
                   "  -v, --verbose           print a line for every file installed\n"
                   "  -h, --help              display this help and exit\n"
                   "      --version           output version information and exit\n"
                   "\n"
                   "On a terminal the licence terms are shown through $PAGER (or less) and are\n"
                   "accepted by typing \"yes\"; an existing DESTINATION is asked about. Without a\n"
                   "terminal nothing is asked: pass --accept-license, and --yes for an existing\n"
                   "DESTINATION.\n"
                   "\n"
                   "Exit status: 0 installed, 1 failed, 2 wrong command line, 3 licence terms not\n"
                   "accepted, 130 interrupted.")
                        .arg(programName, product));
        return Installed;
    }
    if (parser.isSet(versionOption)) {
        console.print(QStringLiteral("%1 (%2) %3")
                              .arg(programName, product, identityText(buildInfo.version)));
        return Installed;
    }

    quiet = parser.isSet(quietOption);
    verbose = parser.isSet(verboseOption);
    assumeYes = parser.isSet(yesOption);
    licenceAccepted = parser.isSet(acceptOption);
    withDesktop = !parser.isSet(noDesktopOption);
    if (quiet && verbose)
        return usageError(tr("--quiet and --verbose exclude each other"));
    const QStringList positional = parser.positionalArguments();
    if (parser.isSet(desktopOnlyOption)) {
        if (parser.value(desktopOnlyOption).isEmpty())
            return usageError(tr("--desktop-only takes a directory"));
        if (!positional.isEmpty())
            return usageError(tr("--desktop-only takes no DESTINATION"));
        if (!withDesktop)
            return usageError(tr("--desktop-only and --no-desktop exclude each other"));
    } else if (positional.isEmpty()) {
        return usageError(tr("missing DESTINATION"));
    } else if (positional.size() > 1) {
        return usageError(tr("more than one DESTINATION: \"%1\"")
                                  .arg(positional.join(QStringLiteral("\", \""))));
    }

    // From here on SIGINT and SIGTERM end the program through its own steps: questions stop
    // waiting, a running installation is cancelled through the engine.
    QShutdownGroup group;
    Interruption interruption(&group, this);
    group.installSignalHandlers();
    handleSecondSignals();
    console.setInterruptCheck([this] { return checkInterrupted(); });
    if (console.outputIsTerminal())
        Console::handleSuspend();

    if (parser.isSet(desktopOnlyOption))
        return registerDesktopOnly(parser.value(desktopOnlyOption));

    const QString destinationText = positional.constFirst();
    QString destination;
    const int destinationStatus = checkDestination(destinationText, &destination);
    if (destinationStatus != Installed)
        return destinationStatus;

    QList<PassedOver> passedOver;
    const QString source = findInstallationFiles(&passedOver);
    QStringList passedOverCandidates;
    for (const PassedOver &passed : qAsConst(passedOver)) {
        warn(tr("Passed over \"%1\": another user can change \"%2\".")
                     .arg(passed.candidate, passed.changeable));
        passedOverCandidates.append(passed.candidate);
    }
    if (source.isNull() && !passedOver.isEmpty()) {
        console.printError(tr("%1 installation files not found in \"%2\", and those in \"%3\" "
                              "were passed over.")
                                   .arg(product, QCoreApplication::applicationDirPath(),
                                        passedOverCandidates.join(QStringLiteral("\", \""))));
        return Failed;
    }
    if (source.isNull()) {
        console.printError(tr("%1 installation files not found in \"%2\".")
                                   .arg(product, QCoreApplication::applicationDirPath()));
        return Failed;
    }

    const int licence = acceptLicence(source);
    if (licence != Installed)
        return licence;
    if (checkInterrupted())
        return interruptedBeforeInstalling();
    return install(source, destination);
}

int TextInstaller::checkDestination(const QString &text, QString *destination)
{
    // Bytes that are no text in the locale's encoding came through as replacement characters:
    // the directory made would not be the one named.
    if (text.contains(QChar::ReplacementCharacter))
        return usageError(tr("the destination \"%1\" is not valid text in this locale").arg(text));
    if (text.startsWith(QLatin1Char('~'))) {
        // The wizard expands "~" and "~/..." only; another user's home is a shell's business.
        if (text != QLatin1String("~") && !text.startsWith(QLatin1String("~/")))
            return usageError(tr("the destination \"%1\" names another user's home; give the "
                                 "path itself")
                                      .arg(text));
        // Without a home "~" would be "/".
        if (qEnvironmentVariableIsEmpty("HOME"))
            return usageError(
                    tr("the destination \"%1\" starts with ~, but HOME is not set").arg(text));
    }
    *destination = absoluteDestination(text);
    // The rule is about the installation's path, which a relative text or the home directory
    // may bring whitespace into.
    if (!acceptableDestination(text) || !acceptableDestination(*destination)) {
        return usageError(tr("the destination \"%1\" is empty or contains whitespace; choose a "
                             "directory whose path has none")
                                  .arg(acceptableDestination(text) ? *destination : text));
    }
    return Installed;
}

int TextInstaller::acceptLicence(const QString &source)
{
    QString terms;
    const QStringList files = licenceTermFiles(source);
    switch (readLicenceTerms(source, &terms)) {
    case LicenceTerms::Missing:
        console.printError(tr("The licence terms are missing: \"%1\" and \"%2\" must lie beside "
                              "the installation files.")
                                   .arg(files.at(0), files.at(1)));
        return Failed;
    case LicenceTerms::Unreadable:
        console.printError(tr("Could not read the licence terms \"%1\" and \"%2\".")
                                   .arg(files.at(0), files.at(1)));
        return Failed;
    case LicenceTerms::Read:
        break;
    }
    if (licenceAccepted)
        return Installed;
    // Shown on the terminal, or not at all: with the output going to a log, the pager would
    // write the terms into the log and the user would answer for terms never seen.
    if (!console.inputIsTerminal() || !console.outputIsTerminal()) {
        console.printError(tr("The licence terms in \"%1\" must be accepted before installing, "
                              "and there is no terminal to ask on: read them, then pass "
                              "--accept-license to accept them.")
                                   .arg(QFileInfo(files.at(0)).path()));
        return LicenceNotAccepted;
    }
    showThroughPager(terms);
    // SIGTERM while the pager was open: noticed now, not after a question nobody may answer.
    if (checkInterrupted())
        return interruptedBeforeInstalling();
    QString answer;
    if (!console.ask(tr("Do you accept the terms of the licence agreement? Type \"yes\" to "
                        "accept: "),
                     &answer)) {
        if (checkInterrupted())
            return interruptedBeforeInstalling();
        answer.clear();
    }
    if (answer.trimmed() != QLatin1String("yes")) {
        console.printError(tr("The licence terms were not accepted; nothing was installed."));
        return LicenceNotAccepted;
    }
    return Installed;
}

void TextInstaller::showThroughPager(const QString &text)
{
    TerminalPrompts(&console, assumeYes).showThroughPager(text, [this] {
        return checkInterrupted();
    });
}

int TextInstaller::registerDesktopOnly(const QString &directoryText)
{
    const QString directory = absoluteDestination(directoryText);
    if (!QFileInfo(directory).isDir()) {
        console.printError(tr("\"%1\" is not a directory.").arg(directory));
        return Failed;
    }
    TerminalPrompts prompts(&console, assumeYes);
    Installer installer;
    installer.setPrompts(&prompts);
    if (!inDesktopSession())
        say(tr("Not in a KDE or GNOME session: the menu entry and icons are not registered."));
    else
        say(tr("Registering the menu entry"));
    installer.installMenuIcons(directory);
    if (checkInterrupted()) {
        console.printError(tr("Interrupted; the menu entry and icons may not all be registered."));
        return Interrupted;
    }
    // The registration is all this mode does: when it failed (the warnings said how), so did
    // the program.
    return prompts.warningCount() == 0 ? Installed : Failed;
}

int TextInstaller::install(const QString &source, const QString &destination)
{
    TerminalPrompts prompts(&console, assumeYes);
    Installer installer;
    installer.setPrompts(&prompts);
    // A terminal that cannot redraw a line in place gets the plain lines of a log.
    const ProgressDisplay::Mode mode = quiet ? ProgressDisplay::Mode::Quiet
            : console.outputIsTerminal() && Console::terminalTakesEscapes()
            ? ProgressDisplay::Mode::Redraw
            : ProgressDisplay::Mode::Lines;
    ProgressDisplay display(&console, mode, verbose);
    QElapsedTimer clock;
    clock.start();

    enum class Outcome { None, Finished, Failed, Cancelled } outcome = Outcome::None;
    QEventLoop loop;
    connect(&installer, &Installer::status, &loop, [&](const QString &text) {
        display.status(text, installer.transferProgress(), clock.elapsed());
    });
    connect(&installer, &Installer::finished, &loop, [&] {
        outcome = Outcome::Finished;
        loop.quit();
    });
    // Told as it comes: a tree's copy goes on after a file that failed, and may take long (or
    // hang on what it writes into) before the next one.
    connect(&installer, &Installer::error, &loop, [&](const QString &message) {
        if (outcome != Outcome::Failed)
            display.abandon();
        console.printError(message);
        if (outcome == Outcome::Failed)
            return;
        outcome = Outcome::Failed;
        copyingAfterFailure = true;
        loop.quit();
    });
    connect(&installer, &Installer::cancelled, &loop, [&] {
        outcome = Outcome::Cancelled;
        loop.quit();
    });
    QTimer ticker;
    ticker.setInterval(int(mode == ProgressDisplay::Mode::Redraw
                                   ? ProgressDisplay::redrawInterval
                                   : ProgressDisplay::lineInterval / 4));
    connect(&ticker, &QTimer::timeout, &loop,
            [&] { display.update(installer.transferProgress(), clock.elapsed()); });

    running = &installer;
    installer.install(source, destination);
    if (outcome == Outcome::None) {
        ticker.start();
        loop.exec();
        ticker.stop();
    }
    // A tree's copy goes on after a file that failed and reports each one: every failure is
    // told, not just those that came with the first. A signal meanwhile stops the copy through
    // running, keeping what it reported until then.
    if (outcome == Outcome::Failed && installer.isRunning()) {
        QTimer poll;
        connect(&poll, &QTimer::timeout, &loop, [&] {
            if (!installer.isRunning())
                loop.quit();
        });
        poll.start(20);
        loop.exec();
    }
    if (outcome == Outcome::Failed)
        installer.deliverPending();
    running = nullptr;
    copyingAfterFailure = false;
    if (outcome == Outcome::Failed && interrupted) {
        console.printError(
                tr("Interrupted; the installation in \"%1\" is not complete.").arg(destination));
        return Interrupted;
    }

    switch (outcome) {
    case Outcome::None:
    case Outcome::Cancelled:
        display.abandon();
        if (interrupted) {
            // Stopped at the question about an existing destination: nothing was begun.
            if (installer.installDirectory().isNull())
                return interruptedBeforeInstalling();
            console.printError(tr("Interrupted; the installation in \"%1\" is not complete.")
                                       .arg(destination));
            return Interrupted;
        }
        // A refusal for want of a terminal has said why already.
        if (!prompts.refusedUnasked())
            console.printError(tr("Nothing was installed."));
        return Failed;
    case Outcome::Failed:
        // Each failure has been told as it came.
        return Failed;
    case Outcome::Finished:
        break;
    }
    display.finish(installer.transferProgress(), clock.elapsed());

    // What follows the copy, in the wizard's order. A signal now ends the program after the step
    // under way: the files are in place, the steps left are not done.
    const auto stopHere = [&] {
        if (!checkInterrupted())
            return false;
        console.printError(tr("Interrupted; %1 is installed in \"%2\", but the steps after the "
                              "copy were not all done.")
                                   .arg(identityText(productIdentity.productName), destination));
        return true;
    };
    QStringList missing = installer.missingDependencies();
    missing.removeDuplicates();
    for (const QString &library : qAsConst(missing))
        warn(tr("The shared library %1 is not installed.").arg(library));
    if (!missing.isEmpty()) {
        const QString product = identityText(productIdentity.productName);
        warn(missing.size() == 1
                     ? tr("%1 may not run correctly without this library.").arg(product)
                     : tr("%1 may not run correctly without these libraries.").arg(product));
    }
    if (stopHere())
        return Interrupted;
    if (withDesktop) {
        say(tr("Registering the menu entry"));
        installer.installMenuIcons(destination);
        if (stopHere())
            return Interrupted;
    }
    say(tr("Creating the file association"));
    installer.installMimeTypes();
    if (stopHere())
        return Interrupted;
    say(tr("Running the post-install script"));
    installer.runPostInstallScript();
    if (stopHere())
        return Interrupted;
    say(tr("%1 is installed in \"%2\".")
                .arg(identityText(productIdentity.productName), destination));
    return Installed;
}
