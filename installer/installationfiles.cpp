#include "installationfiles.h"

#include "filedescriptor.h"
#include "productidentity.h"
#include "tar.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextStream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace {

// A licence is a few pages: more than this is no licence, and would be read whole into memory.
constexpr off_t largestTerms = 4 << 20;

// The whole of a regular file of at most largestTerms bytes, decoded as the locale's text. Not
// blocking on a pipe put in its place, nor reading a device without end.
bool readTerms(const QString &path, QString *text)
{
    const FileDescriptor fd(
            ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status;
    if (!fd.isOpen() || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size > largestTerms)
        return false;
    QFile file;
    if (!file.open(fd.get(), QIODevice::ReadOnly | QIODevice::Text, QFileDevice::DontCloseHandle))
        return false;
    QTextStream stream(&file);
    *text = stream.readAll();
    return stream.status() == QTextStream::Ok;
}

} // namespace

LicenceTerms readLicenceTerms(const QString &source, QString *text)
{
    text->clear();
    const QStringList files = licenceTermFiles(source);
    if (!QFileInfo::exists(files.at(0)) || !QFileInfo::exists(files.at(1)))
        return LicenceTerms::Missing;
    QString agreement;
    QString supplementary;
    if (!readTerms(files.at(0), &agreement) || !readTerms(files.at(1), &supplementary))
        return LicenceTerms::Unreadable;
    *text = agreement + QLatin1String("\n\n") + supplementary;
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
