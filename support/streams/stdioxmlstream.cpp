/*
 * Connects the stream to the process's own descriptors 0 and 1 through a pipe reader and a pipe
 * writer that the stream owns. open() keeps both devices only when both open; otherwise neither
 * remains. End of input, end of output and a failure of either pipe all lead to streamEnded(),
 * which reports the disconnection only once, and an error's text becomes the close reason when no
 * reason is set yet.
 */
#include "stdioxmlstream.h"

#include "processstartup.h"
#include "qpipereader.h"
#include "qpipewriter.h"

StdioXmlStream::StdioXmlStream(const QString &name, QObject *parent)
    : QIODeviceXmlStream(name, parent)
{ }

StdioXmlStream::~StdioXmlStream()
{
    // The pipe devices report nothing more to a stream that is being destroyed.
    if (pipeReader)
        pipeReader->disconnect(this);
    if (pipeWriter)
        pipeWriter->disconnect(this);
}

bool StdioXmlStream::open()
{
    // A parent that has gone must end the stream with an error, not end the program.
    ignoreSigpipe();
    auto *reader = new QPipeReader(this);
    connect(reader, &QPipeReader::eof, this, &StdioXmlStream::streamEnded);
    connect(reader, &QPipeReader::readError, this, &StdioXmlStream::streamReadError);
    // On failure the reader is deleted at once, so a stream that fails to open keeps no devices.
    if (!reader->open(0, QIODevice::ReadOnly)) {
        delete reader;
        return false;
    }
    auto *writer = new QPipeWriter(this);
    connect(writer, &QPipeWriter::eof, this, &StdioXmlStream::streamEnded);
    connect(writer, &QPipeWriter::writeError, this, &StdioXmlStream::streamWriteError);
    if (!writer->open(1, QIODevice::WriteOnly)) {
        delete writer;
        // The reader opened already, but a stream without a writer is of no use, so both are
        // deleted.
        delete reader;
        return false;
    }
    pipeReader = reader;
    pipeWriter = writer;
    // Cleared so that a stream opened again can report its next end.
    ended = false;
    setDevices(reader, writer);
    streamConnected();
    return true;
}

void StdioXmlStream::flush()
{
    if (pipeWriter)
        pipeWriter->flush();
}

void StdioXmlStream::streamReadError()
{
    // The first reason wins: a write error that follows a read error keeps the read error's text.
    if (closeReason().isNull() && pipeReader)
        setCloseReason(pipeReader->errorString());
    streamEnded();
}

void StdioXmlStream::streamWriteError()
{
    if (closeReason().isNull() && pipeWriter)
        setCloseReason(pipeWriter->errorString());
    streamEnded();
}

void StdioXmlStream::streamEnded()
{
    if (ended)
        return;
    ended = true;
    streamDisconnected();
}
