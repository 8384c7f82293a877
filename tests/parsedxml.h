#ifndef PARSEDXML_H
#define PARSEDXML_H

#include <QString>
#include <QXmlStreamReader>

// What an XML parser reads from a text: elements with their attributes, and characters, adjacent
// characters joined whatever sections they came in; comments and instructions left out. A null
// string when the text is not well-formed. For comparing what was sent with what arrived.
inline QString parsedXml(const QString &xml)
{
    QXmlStreamReader reader(xml);
    QString content;
    QString text;
    const auto flush = [&] {
        if (!text.isEmpty())
            content += QLatin1String("text(") + text + QLatin1Char(')');
        text.clear();
    };
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            flush();
            content += QLatin1Char('<') + reader.name().toString();
            for (const QXmlStreamAttribute &a : reader.attributes())
                content += QLatin1Char(' ') + a.name().toString() + QLatin1String("=[") +
                        a.value().toString() + QLatin1Char(']');
            content += QLatin1Char('>');
            break;
        case QXmlStreamReader::EndElement:
            flush();
            content += QLatin1String("</") + reader.name().toString() + QLatin1Char('>');
            break;
        case QXmlStreamReader::Characters:
            text += reader.text().toString();
            break;
        default:
            break;
        }
    }
    if (reader.hasError())
        return QString();
    flush();
    return content;
}

#endif // PARSEDXML_H
