#ifndef SIMPLEXML_H
#define SIMPLEXML_H

#include <QString>

// Pulls one element's attribute text, an attribute's value or a named parameter out of a message
// without parsing it as XML. The text may come from a peer and hold anything: every lookup stays
// within it, and a warning shows at most the start of it.
class SimpleXML
{
public:
    SimpleXML() = default;
    // Finds "<" and the element name (a longer name with the same beginning matches too; a
    // null name means the message's first element) and takes the text up to the next ">".
    SimpleXML(const QString &xml, const QString &elementName);

    bool isValid() const { return found; }
    // The raw text between the element's name and its ">": a leading blank, the attributes,
    // and the "/" of an empty element.
    QString attributes() const { return attributeText; }
    // The value of name="..." in the attribute text, verbatim; null when absent or unclosed.
    QString attribute(const QString &name) const;
    // The content of the element that carries name="name" up to the next "</parameter>"; null
    // when absent or unclosed.
    QString parameter(const QString &name) const;

private:
    bool found = false;
    QString xml;
    QString attributeText;
};

#endif // SIMPLEXML_H
