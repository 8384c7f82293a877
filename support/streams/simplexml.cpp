/*
 * Finds an element, its attributes and named parameters in message text by plain substring search,
 * not by XML parsing. The constructor cuts out the element's attribute text once, and attribute()
 * searches only that text. parameter() searches the whole message. Each lookup gives a null string
 * when something is absent and an empty string when a value is empty, so callers can tell the two
 * apart.
 */
#include "simplexml.h"

#include "messageframer.h"

#include <QtDebug>

namespace {

// A text for a warning: the start of it, escaped, with its length when cut.
QByteArray shownText(const QString &text)
{
    return MessageFraming::shown(text.left(1024).toUtf8());
}

} // namespace

SimpleXML::SimpleXML(const QString &xmlText, const QString &elementName) : xml(xmlText)
{
    int pos = 0;
    if (!elementName.isNull()) {
        const int at = xml.indexOf(QLatin1Char('<') + elementName);
        if (at < 0)
            return;
        // pos lands just past the name: for "close" in <close reason="R"/> found at 0, pos is 0 +
        // 1 + 5 = 6, and the text up to ">" is ' reason="R"/'.
        pos = at + 1 + elementName.size();
    }
    const int close = xml.indexOf(QLatin1Char('>'), pos);
    if (close < 0) {
        qWarning("SimpleXML: Element \"%s\" has no closing angle bracket: %s",
                 shownText(elementName).constData(), shownText(xml).constData());
        return;
    }
    attributeText = xml.mid(pos, close - pos);
    // An element with nothing before its ">" still counts as found: its attribute text is empty,
    // not null.
    if (attributeText.isNull())
        attributeText = QLatin1String("");
    found = true;
}

QString SimpleXML::attribute(const QString &name) const
{
    // For reason the key is ' reason="' (9 characters). In ' reason="R"/' it is found at 0, so the
    // value starts at 9 and ends at the quote at 10, giving "R".
    const QString key = QLatin1Char(' ') + name + QLatin1String("=\"");
    const int at = attributeText.indexOf(key);
    if (at < 0)
        return QString();
    const int valueStart = at + key.size();
    const int valueEnd = attributeText.indexOf(QLatin1Char('"'), valueStart);
    if (valueEnd < 0) {
        qWarning("SimpleCommand: \"%s\" attribute has no closing double quote.",
                 shownText(name).constData());
        return QString();
    }
    const QString value = attributeText.mid(valueStart, valueEnd - valueStart);
    return value.isNull() ? QLatin1String("") : value;
}

QString SimpleXML::parameter(const QString &name) const
{
    const QString key = QLatin1String(" name=\"") + name + QLatin1Char('"');
    const int at = xml.indexOf(key);
    if (at < 0)
        return QString();
    const int open = xml.indexOf(QLatin1Char('>'), at + key.size());
    const int contentEnd = open < 0 ? -1 : xml.indexOf(QLatin1String("</parameter>"), open + 1);
    if (contentEnd < 0) {
        qWarning("SimpleCommand: \"%s\" parameter has no closing tag.",
                 shownText(name).constData());
        return QString();
    }
    const QString content = xml.mid(open + 1, contentEnd - open - 1);
    return content.isNull() ? QLatin1String("") : content;
}
