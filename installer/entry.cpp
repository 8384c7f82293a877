/*
 * Runs the installer for a command line: an unknown option is reported on standard error with exit
 * status 1, directories passed over while looking for installation files are named on standard
 * error, and finding none shows a message box with status 1. With the icons-only option, the found
 * source only gets its launch icons and menu entry registered; otherwise the wizard is shown and
 * the application's event loop decides the exit status.
 */
#include "entry.h"

#include "commandline.h"
#include "installationfiles.h"
#include "installer.h"
#include "installerwizard.h"
#include "messageboxprompts.h"
#include "productidentity.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>

namespace {

void writeToStandardError(const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    // The flush puts the text out at once, before any message box or event loop that follows.
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

QString passedOverLine(const PassedOver &passed)
{
    return QCoreApplication::translate("QApplication",
                                       "Passed over \"%1\": another user can change \"%2\".")
            .arg(passed.candidate, passed.changeable);
}

// Names the directories that were passed over, if any, and why: the files the user meant may
// well be among them.
int reportMissingInstallationFiles(const QString &directory,
                                   const QList<PassedOver> &passedOver = {})
{
    const QString product = identityText(productIdentity.productName);
    QString text;
    if (passedOver.isEmpty()) {
        text = QCoreApplication::translate("QApplication",
                                           "%1 installation files not found in \"%2\".")
                       .arg(product, directory);
    } else {
        QStringList candidates;
        for (const PassedOver &passed : passedOver)
            candidates.append(passed.candidate);
        text = QCoreApplication::translate("QApplication",
                                           "%1 installation files not found in \"%2\", and those "
                                           "in \"%3\" were passed over.")
                       .arg(product, directory, candidates.join(QStringLiteral("\", \"")));
        // Each passed-over directory gets its own line with the reason, below the summary that
        // names them all.
        for (const PassedOver &passed : passedOver)
            text += QLatin1Char('\n') + passedOverLine(passed);
    }
    QMessageBox::critical(nullptr,
                          QCoreApplication::translate("QApplication", "Missing Installation Files"),
                          text, QMessageBox::Ok);
    return 1;
}

// The source is an installed tree in this mode. Failures are shown in message boxes by the
// registration itself and do not change the exit status.
int registerLaunchIconsOnly(const QString &source)
{
    Installer installer;
    MessageBoxPrompts boxes;
    installer.setPrompts(&boxes);
    // The status is 0 whatever happens here, since failures are reported inside.
    installer.installMenuIcons(source);
    return 0;
}

} // namespace

int runInstaller(QApplication &application, const QStringList &arguments)
{
    // The first argument is the program's name: it is skipped for parsing and named in the report,
    // empty if there are no arguments.
    const CommandLine commandLine = parseCommandLine(arguments.mid(1));
    if (!commandLine.unknownOption.isNull()) {
        writeToStandardError(unknownOptionReport(commandLine.unknownOption, arguments.value(0)));
        return 1;
    }

    QList<PassedOver> passedOver;
    const QString source = findInstallationFiles(&passedOver);
    // These lines are written even when files were found elsewhere.
    for (const PassedOver &passed : qAsConst(passedOver))
        writeToStandardError(passedOverLine(passed) + QLatin1Char('\n'));
    if (source.isNull())
        return reportMissingInstallationFiles(QCoreApplication::applicationDirPath(), passedOver);

    if (commandLine.iconsOnly)
        return registerLaunchIconsOnly(source);

    QObject::connect(&application, &QGuiApplication::lastWindowClosed, &application,
                     &QCoreApplication::quit);
    InstallerWizard wizard;
    // The source was found, so no passed-over directories are named when the wizard rejects it.
    if (!wizard.setSource(source))
        return reportMissingInstallationFiles(source);
    // A null destination means the option was absent; an empty one is still passed on.
    if (!commandLine.destination.isNull())
        wizard.setDestination(commandLine.destination);
    wizard.show();
    return application.exec();
}
