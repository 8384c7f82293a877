#include "installationfiles.h"

#include "productidentity.h"
#include "tar.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextStream>

QStringList installationCandidates(const QString &programDirectory, const QString &workingDirectory)
{
    // QFileInfo::path() is the directory part of a path; for "/" it is "/" again.
    return {programDirectory, QFileInfo(programDirectory).path(), workingDirectory,
            QFileInfo(workingDirectory).path()};
}

QString findInstallationFiles(const QString &programDirectory, const QString &workingDirectory)
{
    const QString archive = QLatin1Char('/') + identityText(productIdentity.payloadArchiveName);
    const QStringList candidates = installationCandidates(programDirectory, workingDirectory);
    for (const QString &candidate : candidates) {
        if (entryExists(candidate + archive) ||
            entryExists(candidate + QLatin1String("/bin/zuv")) ||
            entryExists(candidate + QLatin1String("/bin/hok")))
            return candidate;
    }
    return QString();
}

QString findInstallationFiles()
{
    return findInstallationFiles(QCoreApplication::applicationDirPath(), QDir::currentPath());
}

QStringList licenceTermFiles(const QString &source)
{
    const QDir terms(QDir(source).filePath(QStringLiteral("license_terms")));
    return {terms.filePath(QStringLiteral("license_agreement.txt")),
            terms.filePath(QStringLiteral("supplementary_terms.txt"))};
}

LicenceTerms readLicenceTerms(const QString &source, QString *text)
{
    text->clear();
    const QStringList files = licenceTermFiles(source);
    QFile agreement(files.at(0));
    QFile supplementary(files.at(1));
    if (!agreement.exists() || !supplementary.exists())
        return LicenceTerms::Missing;
    if (!agreement.open(QIODevice::ReadOnly | QIODevice::Text) ||
        !supplementary.open(QIODevice::ReadOnly | QIODevice::Text))
        return LicenceTerms::Unreadable;
    QTextStream agreementText(&agreement);
    QTextStream supplementaryText(&supplementary);
    *text = agreementText.readAll() + QLatin1String("\n\n") + supplementaryText.readAll();
    return LicenceTerms::Read;
}

bool acceptableDestination(const QString &text)
{
    static const QRegularExpression noWhitespace(QStringLiteral("^\\S+$"));
    return noWhitespace.match(text).hasMatch();
}

QString absoluteDestination(const QString &text)
{
    QString path = text;
    if (path == QLatin1String("~") || path.startsWith(QLatin1String("~/")))
        path.replace(0, 1, QDir::homePath());
    return QDir::cleanPath(QDir::current().absoluteFilePath(path));
}
