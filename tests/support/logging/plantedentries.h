#ifndef PLANTEDENTRIES_H
#define PLANTEDENTRIES_H

// What another user (nobody, through setpriv) may put at a log's name in a directory that others
// can write to, sticky or not, and where a log opened there would write. The test process is the
// victim: its own file, "precious", lies in a directory of its own that nobody cannot enter.

#include "processrunner.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

class PlantedEntry
{
public:
    // The kinds, as rows "<kind>, <sticky or not>" of a table with the columns kind (QString),
    // sticky (bool), reason (QString: the refusal, or empty where the log may write).
    static void addRows()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("sticky");
        QTest::addColumn<QString>("reason");
        const QString link = QStringLiteral("it is a symbolic link of another user");
        // The victim is root: a link of root's where others may write may have been moved there
        // from a tree of theirs that root installed into.
        const QString shared =
                QStringLiteral("it is a symbolic link in a directory others may write to");
        const struct
        {
            const char *kind;
            QString reason;
        } kinds[] = {
                {"their link to our file", link},
                {"their link to a missing file of ours", link},
                {"their pipe", QStringLiteral("it is a pipe without a reader, or a socket")},
                {"their pipe, read by them", QStringLiteral("it is a pipe of another user")},
                {"their file", QStringLiteral("it is a file of another user")},
                {"a hard link to our file", QStringLiteral("the file has other hard links")},
                {"nothing", QString()},
                {"our link to our file", shared},
                {"our link, in their directory", shared},
                // The directory is theirs outright: their link leads our log where they like.
                {"the directory owner's link", link},
                {"our pipe, read by us", QString()},
        };
        for (const auto &entry : kinds)
            for (const bool sticky : {true, false})
                QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(
                        QLatin1String(entry.kind),
                        sticky ? QStringLiteral("sticky") : QStringLiteral("not sticky"))))
                        << QString::fromLatin1(entry.kind) << sticky << entry.reason;
        QTest::newRow("a device") << QStringLiteral("a device") << false << QString();
        QTest::newRow("our link, in a directory of our own")
                << QStringLiteral("our link, in a directory of our own") << false << QString();
    }

    // Sets the scene; false (with a failed test) when it could not be set.
    bool plant(const QString &kind, bool sticky)
    {
        this->kind = kind;
        if (::geteuid() != 0) {
            QTest::qFail("needs root to act as another user", __FILE__, __LINE__);
            return false;
        }
        if (!shared.isValid() || !ours.isValid())
            return false;
        precious = ours.filePath(QStringLiteral("precious"));
        if (!write(precious, "precious\n"))
            return false;
        logPath = shared.filePath(QStringLiteral("run.log"));
        const QByteArray directory = QFile::encodeName(shared.path());
        const bool ownedByThem = kind == QLatin1String("the directory owner's link") ||
                kind == QLatin1String("our link, in their directory");
        const mode_t mode = kind == QLatin1String("our link, in a directory of our own") ? 0755
                : sticky                                                                 ? 01777
                                                                                         : 0777;
        if (::chmod(directory.constData(), mode) != 0 ||
            (ownedByThem && ::chown(directory.constData(), 65534, 65534) != 0))
            return false;
        if (kind == QLatin1String("their link to our file"))
            return asThem({QStringLiteral("ln"), QStringLiteral("-s"), precious, logPath});
        if (kind == QLatin1String("their link to a missing file of ours"))
            return asThem({QStringLiteral("ln"), QStringLiteral("-s"), missingFile(), logPath});
        if (kind == QLatin1String("their pipe"))
            return asThem({QStringLiteral("mkfifo"), logPath});
        if (kind == QLatin1String("their pipe, read by them")) {
            if (!asThem({QStringLiteral("mkfifo"), logPath}))
                return false;
            // Their reader holds the pipe open (read and write, which does not wait for a
            // writer) before it says so, and then reads whatever comes.
            reader = std::make_unique<QProcess>();
            reader->start(QStringLiteral("setpriv"),
                          {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                           QStringLiteral("--clear-groups"), QStringLiteral("--"),
                           QStringLiteral("sh"), QStringLiteral("-c"),
                           QStringLiteral("exec 3<>\"$0\" && echo ready && exec cat <&3"),
                           logPath});
            return reader->waitForStarted(10000) && reader->waitForReadyRead(10000) &&
                    reader->readLine() == "ready\n";
        }
        if (kind == QLatin1String("their file"))
            return asThem({QStringLiteral("sh"), QStringLiteral("-c"),
                           QStringLiteral("echo theirs > \"$0\" && chmod 666 \"$0\""), logPath});
        if (kind == QLatin1String("a hard link to our file"))
            return ::link(QFile::encodeName(precious).constData(),
                          QFile::encodeName(logPath).constData()) == 0;
        if (kind == QLatin1String("our link to our file") ||
            kind == QLatin1String("our link, in their directory") ||
            kind == QLatin1String("our link, in a directory of our own"))
            return QFile::link(precious, logPath);
        if (kind == QLatin1String("the directory owner's link"))
            return asThem({QStringLiteral("ln"), QStringLiteral("-s"), precious, logPath});
        if (kind == QLatin1String("our pipe, read by us")) {
            if (::mkfifo(QFile::encodeName(logPath).constData(), 0600) != 0)
                return false;
            ourReader = ::open(QFile::encodeName(logPath).constData(), O_RDONLY | O_NONBLOCK);
            return ourReader >= 0;
        }
        if (kind == QLatin1String("a device")) {
            logPath = QStringLiteral("/dev/null");
            return true;
        }
        return kind == QLatin1String("nothing");
    }

    ~PlantedEntry()
    {
        if (ourReader >= 0)
            ::close(ourReader);
        if (reader) {
            reader->kill();
            reader->waitForFinished(5000);
        }
    }

    QString logPath;

    // Nothing of ours was harmed: our file as it was, no file where their link pointed, their
    // file as they left it.
    bool untouched() const
    {
        return contents(precious) == "precious\n" && !QFileInfo::exists(missingFile()) &&
                (kind != QLatin1String("their file") || contents(logPath) == "theirs\n");
    }

    // What the log wrote, wherever it went where it was allowed to write.
    QByteArray written()
    {
        if (kind.contains(QLatin1String("link")) ||
            kind == QLatin1String("a hard link to our file"))
            return contents(precious);
        if (kind == QLatin1String("our pipe, read by us")) {
            QByteArray bytes(65536, '\0');
            const ssize_t got = ::read(ourReader, bytes.data(), size_t(bytes.size()));
            bytes.resize(got > 0 ? int(got) : 0);
            return bytes;
        }
        if (kind == QLatin1String("a device"))
            return QByteArray();
        return contents(logPath);
    }

    static QByteArray contents(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    }

private:
    QString missingFile() const { return ours.filePath(QStringLiteral("authorized_keys")); }

    static bool write(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    }

    static bool asThem(const QStringList &command)
    {
        const ProcessResult result = runAsNobody(command.first(), command.mid(1));
        if (!result.finished || result.exitCode != 0)
            qWarning("as nobody: %s: %s", qPrintable(command.join(QLatin1Char(' '))),
                     result.standardError.constData());
        return result.finished && result.exitCode == 0;
    }

    QString kind;
    QTemporaryDir shared;
    QTemporaryDir ours;
    QString precious;
    std::unique_ptr<QProcess> reader;
    int ourReader = -1;
};

#endif // PLANTEDENTRIES_H
