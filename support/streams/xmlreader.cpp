#include "xmlreader.h"

#include "settings.h"

int XmlReader::defaultMaxMessageSize()
{
    return Settings::maxMessageSize.value();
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
