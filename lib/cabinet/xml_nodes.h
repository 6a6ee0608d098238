// SPDX-License-Identifier: GPL-2.0-or-later
// What the metainfo and the metadata readers ask of a libxml2 node, and the
// one reading of a <requires> entry that both documents share.
#pragma once
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <string>
#include <string_view>

#include "lib/cabinet/metainfo.h"

namespace cab::xml {

inline const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

using Doc = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;

// `xml` as a document: no network, no DTD loading, no entity substitution.
// Null, with `error` naming `what` ("the metainfo"), where it is not XML or
// carries a document type declaration.
inline Doc read_document(std::string_view xml, const char* file, const std::string& what, std::string& error) {
    Doc doc(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), file, nullptr,
                          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
            xmlFreeDoc);
    if (!doc) {
        const xmlError* e = xmlGetLastError();
        error = what + " is not XML" + (e && e->message ? std::string(": ") + e->message : std::string());
        while (!error.empty() && error.back() == '\n') error.pop_back();
        return doc;
    }
    if (doc->intSubset != nullptr) {
        error = what + " carries a document type declaration";
        doc.reset();
    }
    return doc;
}

inline bool named(const xmlNode* n, const char* name) {
    return n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, X(name)) == 0;
}

// The node's text, blanks at both ends trimmed.
inline std::string text_of(const xmlNode* n) {
    xmlChar* t = xmlNodeGetContent(n);
    std::string s = t ? reinterpret_cast<const char*>(t) : "";
    xmlFree(t);
    size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

inline std::string attr(const xmlNode* n, const char* name) {
    xmlChar* v = xmlGetProp(n, X(name));
    std::string s = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return s;
}

// One element of <requires>. False for an element fwupd does not know (so
// neither does this reader).
inline bool requirement_of(const xmlNode* q, Requirement& r) {
    r.compare = attr(q, "compare");
    r.version = attr(q, "version");
    r.text = text_of(q);
    if (named(q, "firmware"))
        r.kind = r.text.empty() ? Requirement::Kind::firmware_version : Requirement::Kind::other_firmware;
    else if (named(q, "hardware"))
        r.kind = Requirement::Kind::hardware;
    else if (named(q, "id"))
        r.kind = Requirement::Kind::client;
    else
        return false;
    return true;
}

}  // namespace cab::xml
