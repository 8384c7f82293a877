#include "xmlreader.h"

#include "settings.h"

int XmlReader::defaultMaxMessageSize()
{
    // Zero or less is no size at all: it takes the default like any other setting that makes no
    // sense, rather than a limit of one byte that ends nearly every stream.
    const int size = Settings::maxMessageSize.value();
    return size > 0 ? size : Settings::maxMessageSize.defaultValue;
}

XmlReader::XmlReader(QObject *parent) : QObject(parent), framer(true, defaultMaxMessageSize())
{
    framer.onInitialData = [this](const QByteArray &data) { emit initialData(data); };
    framer.onTooLarge = [this] { emit error(); };
}

void XmlReader::putBytes(const QByteArray &data)
{
    framer.append(data);
}

bool XmlReader::hasMessage()
{
    return framer.hasMessage();
}

QString XmlReader::readMessage()
{
    return framer.takeMessage();
}
