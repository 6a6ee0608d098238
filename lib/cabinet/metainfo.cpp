// SPDX-License-Identifier: GPL-2.0-or-later
#include "lib/cabinet/metainfo.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cctype>
#include <memory>

#include "lib/cabinet/device_ids.h"
#include "lib/cabinet/xml_nodes.h"

namespace cab {

using namespace xml;

namespace {


const xmlNode* child(const xmlNode* n, const char* name) {
    for (const xmlNode* c = n->children; c; c = c->next)
        if (named(c, name)) return c;
    return nullptr;
}

bool lower_hex(std::string& s, size_t len) {
    if (s.size() != len) return false;
    for (char& c : s) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return true;
}

xmlNode* add(xmlNode* parent, const char* name, const std::string& text = "") {
    return xmlNewTextChild(parent, nullptr, reinterpret_cast<const xmlChar*>(name),
                           text.empty() ? nullptr : reinterpret_cast<const xmlChar*>(text.c_str()));
}

void set(xmlNode* n, const char* name, const std::string& value) {
    xmlNewProp(n, reinterpret_cast<const xmlChar*>(name), reinterpret_cast<const xmlChar*>(value.c_str()));
}

// A description is AppStream markup: one paragraph per line of the text.
void add_description(xmlNode* parent, const std::string& text) {
    xmlNode* d = add(parent, "description");
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t eol = text.find('\n', pos);
        std::string line = text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        if (!line.empty()) add(d, "p", line);
        if (eol == std::string::npos) break;
        pos = eol + 1;
    }
}

}  // namespace

bool metainfo_parse(std::string_view xml, Metainfo& out, std::string& error) {
    out = Metainfo{};
    if (xml.size() > METAINFO_MAX) {
        error = "the metainfo is larger than " + std::to_string(METAINFO_MAX / 1024) + " KB";
        return false;
    }
    Doc doc = read_document(xml, "metainfo.xml", "the metainfo", error);
    if (!doc) return false;
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (root == nullptr || !named(root, "component") || attr(root, "type") != "firmware") {
        error = "the metainfo is no <component type=\"firmware\">";
        return false;
    }
    for (const xmlNode* c = root->children; c; c = c->next) {
        if (named(c, "id")) out.id = text_of(c);
        else if (named(c, "name")) out.name = text_of(c);
        else if (named(c, "summary")) out.summary = text_of(c);
        else if (named(c, "description")) out.description = text_of(c);
        else if (named(c, "developer_name")) out.developer_name = text_of(c);
        else if (named(c, "metadata_license")) out.metadata_license = text_of(c);
        else if (named(c, "project_license")) out.project_license = text_of(c);
        else if (named(c, "url") && out.url.empty()) out.url = text_of(c);
        else if (named(c, "update_contact")) out.update_contact = text_of(c);
        else if (named(c, "provides")) {
            for (const xmlNode* p = c->children; p; p = p->next) {
                if (!named(p, "firmware") || attr(p, "type") != "flashed") continue;
                std::string g = text_of(p);
                for (char& ch : g) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                if (!devids::looks_like_guid(g)) {
                    error = "the metainfo provides '" + text_of(p) + "', which is no GUID";
                    return false;
                }
                out.provides.push_back(g);
            }
        } else if (named(c, "requires")) {
            for (const xmlNode* q = c->children; q; q = q->next) {
                if (q->type != XML_ELEMENT_NODE) continue;
                Requirement r;
                if (!requirement_of(q, r)) {
                    error = std::string("the metainfo requires <") + reinterpret_cast<const char*>(q->name) +
                            ">, which is unknown";
                    return false;
                }
                out.requires_.push_back(r);
            }
        } else if (named(c, "custom")) {
            for (const xmlNode* v = c->children; v; v = v->next)
                if (named(v, "value") && attr(v, "key") == "LVFS::VersionFormat") out.version_format = text_of(v);
        } else if (named(c, "releases")) {
            const xmlNode* rel = child(c, "release");
            if (rel == nullptr) continue;
            out.version = attr(rel, "version");
            out.date = attr(rel, "date");
            out.urgency = attr(rel, "urgency");
            for (const xmlNode* r = rel->children; r; r = r->next) {
                if (named(r, "checksum") && attr(r, "target") == "content" && attr(r, "type") == "sha256") {
                    out.payload = attr(r, "filename");
                    out.content_sha256 = text_of(r);
                    if (!lower_hex(out.content_sha256, 64)) {
                        error = "the content checksum is no SHA-256";
                        return false;
                    }
                } else if (named(r, "size") && attr(r, "type") == "installed") {
                    std::string t = text_of(r);
                    if (t.empty() || t.size() > 12 || t.find_first_not_of("0123456789") != std::string::npos) {
                        error = "the installed size '" + t + "' is no number";
                        return false;
                    }
                    out.installed_size = std::stoull(t);
                } else if (named(r, "description")) {
                    out.release_description = text_of(r);
                }
            }
        }
    }
    if (out.provides.empty()) error = "the metainfo provides no firmware GUID";
    else if (out.version.empty()) error = "the metainfo has no release with a version";
    else if (out.content_sha256.empty()) error = "the release has no SHA-256 checksum of its content";
    if (out.payload.empty()) out.payload = "firmware.bin";
    return error.empty();
}

std::string metainfo_build(const Metainfo& m) {
    Doc doc(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")), xmlFreeDoc);
    xmlNode* root = xmlNewNode(nullptr, reinterpret_cast<const xmlChar*>("component"));
    xmlDocSetRootElement(doc.get(), root);
    set(root, "type", "firmware");
    add(root, "id", m.id);
    add(root, "name", m.name);
    add(root, "summary", m.summary);
    add_description(root, m.description);
    xmlNode* provides = add(root, "provides");
    for (const std::string& g : m.provides) set(add(provides, "firmware", g), "type", "flashed");
    if (!m.url.empty()) set(add(root, "url", m.url), "type", "homepage");
    if (!m.update_contact.empty()) add(root, "update_contact", m.update_contact);
    add(root, "metadata_license", m.metadata_license);
    add(root, "project_license", m.project_license);
    add(root, "developer_name", m.developer_name);
    if (!m.requires_.empty()) {
        xmlNode* req = add(root, "requires");
        for (const Requirement& r : m.requires_) {
            xmlNode* n = add(req, r.kind == Requirement::Kind::hardware ? "hardware"
                                  : r.kind == Requirement::Kind::client ? "id"
                                                                        : "firmware",
                             r.text);
            if (!r.compare.empty()) set(n, "compare", r.compare);
            if (!r.version.empty()) set(n, "version", r.version);
        }
    }
    xmlNode* rel = add(add(root, "releases"), "release");
    if (!m.urgency.empty()) set(rel, "urgency", m.urgency);
    set(rel, "version", m.version);
    set(rel, "date", m.date);
    xmlNode* sum = add(rel, "checksum", m.content_sha256);
    set(sum, "filename", m.payload);
    set(sum, "target", "content");
    set(sum, "type", "sha256");
    if (m.installed_size) set(add(rel, "size", std::to_string(*m.installed_size)), "type", "installed");
    add_description(rel, m.release_description);
    if (!m.version_format.empty()) {
        xmlNode* v = add(add(root, "custom"), "value", m.version_format);
        set(v, "key", "LVFS::VersionFormat");
    }
    xmlChar* buf = nullptr;
    int len = 0;
    xmlDocDumpFormatMemoryEnc(doc.get(), &buf, &len, "UTF-8", 1);
    std::string s(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
    xmlFree(buf);
    return s;
}

}  // namespace cab
