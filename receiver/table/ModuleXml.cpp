#include "receiver/table/ModuleXml.h"

#include <tinyxml2.h>

namespace korvex {

namespace {

using tinyxml2::XMLNode;

void escaped(std::string& out, const char* s, bool attribute) {
    if (!s) return;
    for (;;) {
        const char* run = s;
        while (*s && *s != '&' && *s != '<' && *s != '>' && *s != '\r' &&
               !(attribute && (*s == '"' || *s == '\''))) {
            ++s;
        }
        out.append(run, static_cast<std::size_t>(s - run));
        switch (*s) {
            case '\0':
                return;
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\r':
                // A raw CR would come back as a line feed: the parser normalises line ends.
                out += "&#13;";
                break;
            default:
                out += "&apos;";
        }
        ++s;
    }
}

void indent(std::string& out, int depth) {
    out.append(static_cast<std::size_t>(depth) * 4, ' ');
}

bool holdsText(const tinyxml2::XMLElement& e) {
    for (const XMLNode* c = e.FirstChild(); c; c = c->NextSibling())
        if (c->ToText()) return true;
    return false;
}

void openTag(std::string& out, const tinyxml2::XMLElement& e) {
    out += '<';
    out += e.Name();
    for (const tinyxml2::XMLAttribute* a = e.FirstAttribute(); a; a = a->Next()) {
        out += ' ';
        out += a->Name();
        out += "=\"";
        escaped(out, a->Value(), true);
        out += '"';
    }
}

// A node that is not an element, on the current line.
void printLeaf(std::string& out, const XMLNode& n) {
    if (const auto* t = n.ToText()) {
        if (t->CData()) {
            out += "<![CDATA[";
            out += t->Value();
            out += "]]>";
        } else {
            escaped(out, t->Value(), false);
        }
    } else if (n.ToComment()) {
        out += "<!--";
        out += n.Value();
        out += "-->";
    } else if (n.ToDeclaration()) {
        out += "<?";
        out += n.Value();
        out += "?>";
    } else if (n.ToUnknown()) {
        out += "<!";
        out += n.Value();
        out += ">";
    }
}

// An element and everything inside it on the current line (elements that hold text).
void printInline(std::string& out, const XMLNode& n) {
    const auto* e = n.ToElement();
    if (!e) return printLeaf(out, n);
    openTag(out, *e);
    if (!e->FirstChild()) {
        out += "/>";
        return;
    }
    out += '>';
    for (const XMLNode* c = e->FirstChild(); c; c = c->NextSibling()) printInline(out, *c);
    out += "</";
    out += e->Name();
    out += '>';
}

// A node starting on a line of its own at the given depth; the caller ends the line.
void printBlock(std::string& out, const XMLNode& n, int depth) {
    indent(out, depth);
    const auto* e = n.ToElement();
    if (!e || !e->FirstChild() || holdsText(*e)) return printInline(out, n);
    openTag(out, *e);
    out += ">\n";
    for (const XMLNode* c = e->FirstChild(); c; c = c->NextSibling()) {
        printBlock(out, *c, depth + 1);
        out += '\n';
    }
    indent(out, depth);
    out += "</";
    out += e->Name();
    out += '>';
}

}  // namespace

std::string printModuleDocument(const tinyxml2::XMLDocument& doc, std::size_t sizeHint) {
    std::string out;
    out.reserve(sizeHint);
    if (doc.HasBOM()) out += "\xEF\xBB\xBF";
    for (const XMLNode* n = doc.FirstChild(); n; n = n->NextSibling()) {
        // Text outside every element (after the last one, say) is not XML the loader takes
        // back: a file ending in it would be found corrupt at the next start.
        if (n->ToText()) continue;
        printBlock(out, *n, 0);
        out += '\n';
    }
    return out;
}

bool loadsAsModuleDocument(const std::string& bytes) {
    if (bytes.empty() || bytes == "\xEF\xBB\xBF") return true;
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    return doc.Parse(bytes.data(), bytes.size()) == tinyxml2::XML_SUCCESS;
}

}  // namespace korvex
