// SPDX-License-Identifier: GPL-2.0-or-later
// What the metainfo and the metadata readers ask of a libxml2 node, and the
// one reading of a <requires> entry that both documents share.
#pragma once
#include <libxml/tree.h>

#include <string>

#include "lib/cabinet/metainfo.h"

namespace cab::xml {

inline const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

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
