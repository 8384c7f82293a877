#ifndef QUIETMESSAGES_H
#define QUIETMESSAGES_H

#include <QtGlobal>

// Junk lines and warnings about the inputs would fill the fuzzer's output: they are dropped,
// once per process.
inline void quietMessages()
{
    static const bool installed =
            (qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {}),
             true);
    (void)installed;
}

#endif // QUIETMESSAGES_H
