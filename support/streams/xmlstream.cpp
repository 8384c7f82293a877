/*
 * Builds the stream base and names its communications log; destruction needs nothing extra.
 */
#include "xmlstream.h"

XmlStream::XmlStream(const QString &name, QObject *parent) : QObject(parent), XmlLog(name) { }

XmlStream::~XmlStream() = default;
