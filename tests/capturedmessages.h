#ifndef CAPTUREDMESSAGES_H
#define CAPTUREDMESSAGES_H

// Collects the texts of the messages of one type that the process logs while it lives, in place
// of the message handler that was installed (which it puts back when it goes). One at a time.

#include <QString>
#include <QStringList>
#include <QtGlobal>

class CapturedMessages
{
public:
    explicit CapturedMessages(QtMsgType type) : wanted(type)
    {
        current() = this;
        previous = qInstallMessageHandler(&CapturedMessages::handle);
    }
    ~CapturedMessages()
    {
        qInstallMessageHandler(previous);
        current() = nullptr;
    }
    CapturedMessages(const CapturedMessages &) = delete;
    CapturedMessages &operator=(const CapturedMessages &) = delete;

    QStringList texts;

private:
    static CapturedMessages *&current()
    {
        static CapturedMessages *capturing = nullptr;
        return capturing;
    }
    static void handle(QtMsgType type, const QMessageLogContext &, const QString &message)
    {
        if (current() && type == current()->wanted)
            current()->texts << message;
    }

    QtMsgType wanted;
    QtMessageHandler previous = nullptr;
};

#endif // CAPTUREDMESSAGES_H
