#ifndef SIMPLEXML_H
#define SIMPLEXML_H

#include <QString>

// Pulls one element's attribute text, an attribute's value or a named parameter out of a message
// without parsing it as XML. The text may come from a peer and hold anything: every lookup stays
// within it, and a warning shows at most the start of it.
class SimpleXML
{
public:
    // An invalid lookup with no text: attribute() and parameter() give null.
    SimpleXML() = default;
    // Finds "<" and the element name (a longer name with the same beginning matches too; a
    // null name means the message's first element) and takes the text up to the next ">". With
    // a null name that text starts at the message's start, "<" and element name included.
    SimpleXML(const QString &xml, const QString &elementName);

    // Whether the element and its ">" were found. Not found: silently invalid; no ">": a warning.
    bool isValid() const { return found; }
    // The raw text between the element's name and its ">": a leading blank, the attributes,
    // and the "/" of an empty element.
    QString attributes() const { return attributeText; }
    // The value of name="..." in the attribute text, verbatim; null when absent or unclosed.
    // Found only as ' name="' (a blank before, none around "="); entities are not decoded, and
    // an unclosed value warns. An empty value is "", not null.
    QString attribute(const QString &name) const;
    // The content of the element that carries name="name" up to the next "</parameter>"; null
    // when absent or unclosed. Searched in the whole message, not only this element, and even
    // when it is invalid; an unclosed one warns.
    QString parameter(const QString &name) const;

private:
    bool found = false;
    QString xml;
    QString attributeText;
};

#endif // SIMPLEXML_H
