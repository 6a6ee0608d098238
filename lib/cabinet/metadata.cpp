// SPDX-License-Identifier: GPL-2.0-or-later
#include "lib/cabinet/metadata.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <memory>

#include "lib/cabinet/device_ids.h"
#include "lib/cabinet/xml_nodes.h"
#include "lib/cabinet/glib_support.h"

namespace cab {

using namespace xml;

namespace {


xmlNode* add(xmlNode* parent, const char* name, const std::string& text = "") {
    return xmlNewTextChild(parent, nullptr, X(name), text.empty() ? nullptr : X(text.c_str()));
}

void set(xmlNode* n, const char* name, const std::string& value) { xmlNewProp(n, X(name), X(value.c_str())); }

bool sha256_text(std::string& s) {
    if (s.size() != 64) return false;
    for (char& c : s) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return true;
}

std::optional<uint64_t> number(const std::string& t) {
    if (t.empty() || t.size() > 15 || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoull(t);
}

// Deeper than the bound anywhere under `n`.
bool too_deep(const xmlNode* n, int depth) {
    if (depth > METADATA_DEPTH_MAX) return true;
    for (const xmlNode* c = n->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE && too_deep(c, depth + 1)) return true;
    return false;
}

uint64_t day_timestamp(const std::string& date) {
    std::tm tm{};
    if (std::sscanf(date.c_str(), "%4d-%2d-%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday) != 3) return 0;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    const time_t t = timegm(&tm);
    return t < 0 ? 0 : static_cast<uint64_t>(t);
}

bool parse_release(const xmlNode* rel, MetaRelease& r, std::string& error) {
    r.version = attr(rel, "version");
    r.urgency = attr(rel, "urgency");
    if (auto t = number(attr(rel, "timestamp"))) r.timestamp = *t;
    if (r.version.empty()) {
        error = "a release without a version";
        return false;
    }
    for (const xmlNode* c = rel->children; c; c = c->next) {
        if (named(c, "location")) {
            if (r.location.empty()) r.location = text_of(c);
        } else if (named(c, "checksum") && attr(c, "type") == "sha256") {
            std::string sum = text_of(c);
            if (!sha256_text(sum)) {
                error = "release " + r.version + ": a SHA-256 checksum that is no SHA-256";
                return false;
            }
            if (attr(c, "target") == "container") r.container_sha256 = sum;
            else if (attr(c, "target") == "content") {
                r.content_sha256 = sum;
                r.payload = attr(c, "filename");
            }
        } else if (named(c, "size")) {
            auto n = number(text_of(c));
            if (!n) {
                error = "release " + r.version + ": a size that is no number";
                return false;
            }
            if (attr(c, "type") == "installed") r.installed_size = n;
            else if (attr(c, "type") == "download") r.download_size = n;
        }
    }
    return true;
}

bool parse_component(const xmlNode* comp, MetaComponent& m, std::string& error) {
    for (const xmlNode* c = comp->children; c; c = c->next) {
        if (named(c, "id")) m.id = text_of(c);
        else if (named(c, "name")) m.name = text_of(c);
        else if (named(c, "summary")) m.summary = text_of(c);
        else if (named(c, "developer_name")) m.developer_name = text_of(c);
        else if (named(c, "metadata_license")) m.metadata_license = text_of(c);
        else if (named(c, "project_license")) m.project_license = text_of(c);
        else if (named(c, "url") && m.url.empty()) m.url = text_of(c);
        else if (named(c, "description")) m.description = text_of(c);
        else if (named(c, "provides")) {
            for (const xmlNode* p = c->children; p; p = p->next) {
                if (!named(p, "firmware") || attr(p, "type") != "flashed") continue;
                std::string g = text_of(p);
                for (char& ch : g) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                if (!devids::looks_like_guid(g)) {
                    error = "component " + m.id + " provides '" + text_of(p) + "', which is no GUID";
                    return false;
                }
                if (m.provides.size() >= METADATA_LIST_MAX) {
                    error = "component " + m.id + " provides more than " + std::to_string(METADATA_LIST_MAX) + " GUIDs";
                    return false;
                }
                m.provides.push_back(g);
            }
        } else if (named(c, "requires")) {
            for (const xmlNode* q = c->children; q; q = q->next) {
                if (q->type != XML_ELEMENT_NODE) continue;
                Requirement r;
                if (!requirement_of(q, r)) {
                    error = "component " + m.id + " requires <" + reinterpret_cast<const char*>(q->name) +
                            ">, which is unknown";
                    return false;
                }
                if (m.requires_.size() >= METADATA_LIST_MAX) {
                    error = "component " + m.id + " has more than " + std::to_string(METADATA_LIST_MAX) + " requirements";
                    return false;
                }
                m.requires_.push_back(r);
            }
        } else if (named(c, "custom")) {
            for (const xmlNode* v = c->children; v; v = v->next)
                if (named(v, "value") && attr(v, "key") == "LVFS::VersionFormat") m.version_format = text_of(v);
        } else if (named(c, "releases")) {
            for (const xmlNode* rel = c->children; rel; rel = rel->next) {
                if (!named(rel, "release")) continue;
                if (m.releases.size() >= METADATA_RELEASES_MAX) {
                    error = "component " + m.id + " has more than " + std::to_string(METADATA_RELEASES_MAX) + " releases";
                    return false;
                }
                MetaRelease r;
                std::string why;
                if (!parse_release(rel, r, why)) {
                    error = "component " + m.id + ": " + why;
                    return false;
                }
                m.releases.push_back(std::move(r));
            }
        }
    }
    return true;
}

bool convert(GConverter* conv, std::span<const uint8_t> in, size_t max, std::vector<uint8_t>& out,
             std::string& error) {
    out.clear();
    std::vector<uint8_t> buf(64 * 1024);
    size_t used = 0;
    for (;;) {
        gsize read = 0, written = 0;
        Err err;
        const GConverterResult r = g_converter_convert(conv, in.data() + used, in.size() - used, buf.data(), buf.size(),
                                                       G_CONVERTER_INPUT_AT_END, &read, &written, err.out());
        if (r == G_CONVERTER_ERROR) {
            error = err.text();
            return false;
        }
        used += read;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(written));
        if (out.size() > max) {
            error = "inflates to more than " + std::to_string(max / 1048576) + " MB";
            return false;
        }
        if (r == G_CONVERTER_FINISHED) return true;
        if (read == 0 && written == 0) {
            error = "the compressed data is cut short";
            return false;
        }
    }
}

std::string base_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

MetaComponent metadata_component(const CabinetEntry& c, const std::string& base_uri) {
    const Metainfo& mi = c.loaded.meta;
    MetaComponent m;
    m.id = mi.id;
    m.name = mi.name;
    m.summary = mi.summary;
    m.developer_name = mi.developer_name;
    m.description = mi.description;
    m.metadata_license = mi.metadata_license;
    m.project_license = mi.project_license;
    m.url = mi.url;
    m.version_format = mi.version_format.empty() ? "plain" : mi.version_format;
    m.provides = mi.provides;
    m.requires_ = mi.requires_;
    MetaRelease r;
    r.version = mi.version;
    r.urgency = mi.urgency;
    r.timestamp = day_timestamp(mi.date);
    r.location = base_uri.empty() ? c.filename
                                  : base_uri + (base_uri.back() == '/' ? "" : "/") + c.filename;
    r.container_sha256 = c.sha256;
    r.content_sha256 = mi.content_sha256;
    r.payload = mi.payload;
    r.installed_size = c.loaded.payload.size();
    r.download_size = c.size;
    m.releases.push_back(r);
    return m;
}

std::string metadata_build(const Metadata& md) {
    Doc doc(xmlNewDoc(X("1.0")), xmlFreeDoc);
    xmlNode* root = xmlNewNode(nullptr, X("components"));
    xmlDocSetRootElement(doc.get(), root);
    set(root, "origin", md.origin);
    set(root, "version", "0.9");
    for (const MetaComponent& m : md.components) {
        xmlNode* comp = add(root, "component");
        set(comp, "type", "firmware");
        add(comp, "id", m.id);
        add(comp, "name", m.name);
        add(comp, "summary", m.summary);
        if (!m.description.empty()) add(add(comp, "description"), "p", m.description);
        if (!m.metadata_license.empty()) add(comp, "metadata_license", m.metadata_license);
        if (!m.project_license.empty()) add(comp, "project_license", m.project_license);
        if (!m.url.empty()) set(add(comp, "url", m.url), "type", "homepage");
        add(comp, "developer_name", m.developer_name);
        xmlNode* provides = add(comp, "provides");
        for (const std::string& g : m.provides) set(add(provides, "firmware", g), "type", "flashed");
        if (!m.requires_.empty()) {
            xmlNode* req = add(comp, "requires");
            for (const Requirement& r : m.requires_) {
                xmlNode* n = add(req, r.kind == Requirement::Kind::hardware ? "hardware"
                                      : r.kind == Requirement::Kind::client ? "id"
                                                                            : "firmware",
                                 r.text);
                if (!r.compare.empty()) set(n, "compare", r.compare);
                if (!r.version.empty()) set(n, "version", r.version);
            }
        }
        xmlNode* releases = add(comp, "releases");
        for (const MetaRelease& r : m.releases) {
            xmlNode* rel = add(releases, "release");
            if (!r.urgency.empty()) set(rel, "urgency", r.urgency);
            set(rel, "version", r.version);
            set(rel, "timestamp", std::to_string(r.timestamp));
            if (!r.location.empty()) add(rel, "location", r.location);
            if (!r.container_sha256.empty()) {
                xmlNode* sum = add(rel, "checksum", r.container_sha256);
                set(sum, "type", "sha256");
                set(sum, "filename", base_name(r.location));
                set(sum, "target", "container");
            }
            if (!r.content_sha256.empty()) {
                xmlNode* sum = add(rel, "checksum", r.content_sha256);
                set(sum, "type", "sha256");
                if (!r.payload.empty()) set(sum, "filename", r.payload);
                set(sum, "target", "content");
            }
            if (r.installed_size) set(add(rel, "size", std::to_string(*r.installed_size)), "type", "installed");
            if (r.download_size) set(add(rel, "size", std::to_string(*r.download_size)), "type", "download");
        }
        xmlNode* v = add(add(comp, "custom"), "value", m.version_format);
        set(v, "key", "LVFS::VersionFormat");
    }
    xmlChar* buf = nullptr;
    int len = 0;
    xmlDocDumpFormatMemoryEnc(doc.get(), &buf, &len, "UTF-8", 1);
    std::string s(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
    xmlFree(buf);
    return s;
}

bool metadata_parse(std::string_view xml, Metadata& out, std::string& error) {
    out = Metadata{};
    if (xml.size() > METADATA_XML_MAX) {
        error = "the metadata is larger than " + std::to_string(METADATA_XML_MAX / 1048576) + " MB";
        return false;
    }
    // Refused before libxml2 sees it: a document type may declare entities.
    for (const char* decl : {"<!DOCTYPE", "<!ENTITY"})
        if (xml.find(decl) != std::string_view::npos) {
            error = std::string("the metadata carries a ") + (decl[2] == 'D' ? "document type declaration" : "entity declaration");
            return false;
        }
    Doc doc = read_document(xml, "firmware.xml", "the metadata", error);
    if (!doc) return false;
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (root == nullptr || !named(root, "components")) {
        error = "the metadata is no <components> document";
        return false;
    }
    if (too_deep(root, 1)) {
        error = "the metadata nests elements deeper than " + std::to_string(METADATA_DEPTH_MAX);
        return false;
    }
    out.origin = attr(root, "origin");
    for (const xmlNode* c = root->children; c; c = c->next) {
        if (c->type == XML_ENTITY_REF_NODE) {
            error = "the metadata refers to an entity";
            return false;
        }
        if (!named(c, "component") || attr(c, "type") != "firmware") continue;
        if (out.components.size() >= METADATA_COMPONENTS_MAX) {
            error = "the metadata holds more than " + std::to_string(METADATA_COMPONENTS_MAX) + " components";
            return false;
        }
        MetaComponent m;
        if (!parse_component(c, m, error)) return false;
        out.components.push_back(std::move(m));
    }
    return true;
}

bool gzip_bytes(std::span<const uint8_t> in, std::vector<uint8_t>& out, std::string& error) {
    Ref<GZlibCompressor> z(g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, 9));
    if (!convert(G_CONVERTER(z.get()), in, METADATA_XML_MAX, out, error)) {
        error = "gzip: " + error;
        return false;
    }
    return true;
}

bool gunzip_bytes(std::span<const uint8_t> in, size_t max, std::vector<uint8_t>& out, std::string& error) {
    Ref<GZlibDecompressor> z(g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP));
    return convert(G_CONVERTER(z.get()), in, max, out, error);
}

bool jcat_for_file(const std::string& name, std::span<const uint8_t> bytes, const std::optional<SignWith>& sign,
                   std::vector<uint8_t>& out, std::string& error) {
    Ref<JcatContext> ctx(jcat_context_new());
    Ref<JcatFile> jfile(jcat_file_new());
    Ref<JcatItem> item(jcat_item_new(name.c_str()));
    Bytes data(bytes);
    Err err;
    Ref<JcatEngine> sha(jcat_context_get_engine(ctx, JCAT_BLOB_KIND_SHA256, err.out()));
    Ref<JcatBlob> sum(sha.get() ? jcat_engine_self_sign(sha, data, JCAT_SIGN_FLAG_NONE, err.out()) : nullptr);
    if (!sum.get()) {
        error = "JCat: " + err.text();
        return false;
    }
    jcat_item_add_blob(item, sum);
    if (sign) {
        Ref<JcatEngine> pkcs7(jcat_context_get_engine(ctx, JCAT_BLOB_KIND_PKCS7, err.out()));
        Bytes cert(std::span<const uint8_t>(sign->cert)), key(std::span<const uint8_t>(sign->key));
        Ref<JcatBlob> sig(pkcs7.get() ? jcat_engine_pubkey_sign(pkcs7, data, cert, key,
                                                                static_cast<JcatSignFlags>(JCAT_SIGN_FLAG_ADD_TIMESTAMP |
                                                                                           JCAT_SIGN_FLAG_ADD_CERT),
                                                                err.out())
                                      : nullptr);
        if (!sig.get()) {
            error = "signing: " + err.text();
            return false;
        }
        jcat_item_add_blob(item, sig);
    }
    jcat_file_add_item(jfile, item);
    Ref<GOutputStream> jout(g_memory_output_stream_new_resizable());
    const JcatExportFlags eflags = sign ? JCAT_EXPORT_FLAG_NONE : JCAT_EXPORT_FLAG_NO_TIMESTAMP;
    if (!jcat_file_export_stream(jfile, jout, eflags, nullptr, err.out()) ||
        !g_output_stream_close(jout, nullptr, err.out())) {
        error = "JCat: " + err.text();
        return false;
    }
    Bytes jbytes(g_memory_output_stream_steal_as_bytes(G_MEMORY_OUTPUT_STREAM(jout.get())));
    gsize n = 0;
    const auto* p = static_cast<const uint8_t*>(g_bytes_get_data(jbytes, &n));
    out.assign(p, p + n);
    return true;
}

bool jcat_check_file(std::span<const uint8_t> jcat, const std::string& name, std::span<const uint8_t> bytes,
                     const std::string& trust_dir, std::string& signer, std::string& error) {
    std::string json;
    if (jcat.size() > METADATA_JCAT_MAX) {
        error = "larger than " + std::to_string(METADATA_JCAT_MAX / 1024) + " KB, the bound of a JCat file";
        return false;
    }
    if (!detail::jcat_inflate(jcat, json, error)) return false;
    Ref<JcatFile> file(jcat_file_new());
    Err err;
    if (!jcat_file_import_json(file, json.c_str(), JCAT_IMPORT_FLAG_NONE, err.out())) {
        error = "not a readable JCat file: " + err.text();
        return false;
    }
    GPtrArray* items = jcat_file_get_items(file);
    const std::string mine = sha256_hex(bytes);
    bool found = false, matched = false;
    for (guint k = 0; items != nullptr && k < items->len; ++k) {
        JcatItem* it = JCAT_ITEM(g_ptr_array_index(items, k));
        if (jcat_item_get_id(it) == nullptr || name != jcat_item_get_id(it)) continue;
        GPtrArray* sums = jcat_item_get_blobs_by_kind(it, JCAT_BLOB_KIND_SHA256);
        for (guint i = 0; sums != nullptr && i < sums->len; ++i) {
            found = true;
            gchar* text = jcat_blob_get_data_as_string(JCAT_BLOB(g_ptr_array_index(sums, i)));
            std::string theirs = text ? text : "";
            g_free(text);
            while (!theirs.empty() && (theirs.back() == '\n' || theirs.back() == ' ')) theirs.pop_back();
            matched = theirs == mine;
            if (!matched) break;
        }
        if (sums) g_ptr_array_unref(sums);
    }
    if (!found || !matched) {
        if (items) g_ptr_array_unref(items);
        error = !found ? "it gives no SHA-256 of " + name
                       : "the SHA-256 it gives of " + name + " is not that file's (a mirror not fully synced?)";
        return false;
    }
    if (!trust_dir.empty()) {
        Ref<JcatContext> ctx(jcat_context_new());
        jcat_context_add_public_keys(ctx, trust_dir.c_str());
        Member m{name, std::vector<uint8_t>(bytes.begin(), bytes.end())};
        std::string why;
        if (!detail::trusted_signature(ctx, items, m, signer, why)) {
            if (items) g_ptr_array_unref(items);
            error = "no signature of " + name + " verifies against " + trust_dir + (why.empty() ? "" : ": " + why);
            return false;
        }
    }
    if (items) g_ptr_array_unref(items);
    return true;
}

bool metadata_read(const std::string& path, const std::string& trust_dir, Metadata& out, std::string& folder,
                   std::string& error) {
    std::string file = path;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) file = path + (path.back() == '/' ? "" : "/") + "firmware.xml.gz";
    const size_t slash = file.rfind('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    std::vector<uint8_t> bytes, jcat;
    if (!cab_file_read(file, bytes, error)) return false;
    if (bytes.size() > METADATA_FILE_MAX) {
        error = file + ": larger than " + std::to_string(METADATA_FILE_MAX / 1048576) + " MB, the bound of a metadata file";
        return false;
    }
    std::string why;
    if (::access((file + ".jcat").c_str(), F_OK) != 0) {
        error = file + ".jcat is missing: metadata is read only with its JCat file beside it";
        return false;
    }
    if (!cab_file_read(file + ".jcat", jcat, error)) return false;
    std::string signer;
    if (!jcat_check_file(jcat, base_name(file), bytes, trust_dir, signer, why)) {
        error = file + ".jcat: " + why;
        return false;
    }
    std::vector<uint8_t> xml;
    if (bytes.size() >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b) {
        if (!gunzip_bytes(bytes, METADATA_XML_MAX, xml, why)) {
            error = file + ": not readable gzip: " + why;
            return false;
        }
    } else {
        xml = std::move(bytes);
    }
    if (!metadata_parse(std::string_view(reinterpret_cast<const char*>(xml.data()), xml.size()), out, why)) {
        error = file + ": " + why;
        return false;
    }
    return true;
}

}  // namespace cab
