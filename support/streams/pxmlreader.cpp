/*
 * Feeds bytes to a framer with no initial data and emits getXml() for each completed message, or
 * error() once when it fails.
 */
#include "pxmlreader.h"

#include "xmlreader.h"

PXmlReader::PXmlReader() : framer(false, XmlReader::defaultMaxMessageSize())
{
    framer.onTooLarge = [this] { emit error(); };
}

void PXmlReader::putData(const QByteArray &data)
{
    framer.append(data);
    // After a failure hasMessage() gives false, so the loop ends.
    while (framer.hasMessage())
        emit getXml(framer.takeMessage());
}
