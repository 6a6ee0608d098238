// SPDX-License-Identifier: GPL-2.0-or-later
#include "lib/cabinet/cabinet.h"

#include <fcntl.h>
#include <unistd.h>

#include <gio/gio.h>
// libjcat's headers declare no C linkage of their own.
extern "C" {
#include <jcat.h>
}
#include <libgcab.h>
#include <openssl/evp.h>

#include "base/fifo_open.h"
#include "lib/cabinet/glib_support.h"
#include "base/family.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

namespace cab {

namespace {


bool safe_name(const std::string& n) {
    if (n.empty() || n.size() > 255 || n[0] == '/' || n[0] == '\\') return false;
    for (char c : n)
        if (static_cast<unsigned char>(c) < 0x20 || c == ':') return false;
    // Every component, split at either separator, is a plain name.
    size_t pos = 0;
    while (pos <= n.size()) {
        size_t end = n.find_first_of("/\\", pos);
        std::string part = n.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return true;
}

bool ends_with(const std::string& s, const char* tail) {
    size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

uint32_t le(std::span<const uint8_t> a, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | a[at + static_cast<size_t>(i)];
    return v;
}

// libgcab keeps to itself where each file starts in its folder, and inflates
// a folder from its start up to each file it extracts (again from the start
// when files overlap): read that from the archive's own file table (CFFILE
// entries), and refuse before anything is inflated a member that ends past
// the bound, or folders whose inflating adds up past it.
bool folder_extents_bounded(std::span<const uint8_t> a, std::string& error) {
    constexpr size_t HEADER = 36, ENTRY = 16;
    if (a.size() < HEADER) {
        error = "not a readable cabinet: too short";
        return false;
    }
    const uint32_t folders = le(a, 26, 2), files = le(a, 28, 2);
    struct Span {
        uint64_t start, end;
    };
    std::vector<std::vector<Span>> by_folder(folders + 1);
    size_t at = le(a, 16, 4);
    for (uint32_t i = 0; i < files; ++i) {
        const auto* name_end = at + ENTRY < a.size()
                                   ? static_cast<const uint8_t*>(std::memchr(a.data() + at + ENTRY, 0, a.size() - at - ENTRY))
                                   : nullptr;
        if (name_end == nullptr) {
            error = "not a readable cabinet: its file table is cut short";
            return false;
        }
        const std::string name(reinterpret_cast<const char*>(a.data() + at + ENTRY), name_end - (a.data() + at + ENTRY));
        const uint64_t size = le(a, at, 4), start = le(a, at + 4, 4);
        uint32_t folder = le(a, at + 8, 2);
        // Continued from the cabinet before (0xFFFD, 0xFFFF) or into the next
        // (0xFFFE): the first or the last folder.
        if (folder == 0xFFFD || folder == 0xFFFF) folder = 0;
        else if (folder == 0xFFFE) folder = folders == 0 ? 0 : folders - 1;
        if (folder >= by_folder.size()) folder = folders;
        if (start + size > CAB_UNPACKED_MAX) {
            error = "the cabinet's file '" + (safe_name(name) ? name : std::string("?")) + "' ends " +
                    std::to_string((start + size) / 1048576) + " MB into its folder, past the " +
                    std::to_string(CAB_UNPACKED_MAX / 1048576) + " MB a cabinet may unpack to";
            return false;
        }
        by_folder[folder].push_back({start, start + size});
        at = static_cast<size_t>(name_end - a.data()) + 1;
    }
    uint64_t work = 0;
    for (std::vector<Span>& spans : by_folder) {
        std::sort(spans.begin(), spans.end(), [](const Span& x, const Span& y) { return x.start < y.start; });
        uint64_t pos = 0;
        for (const Span& s : spans) {
            work += s.start < pos ? s.end : s.end - pos;
            pos = s.end;
        }
    }
    if (work > CAB_UNPACKED_MAX) {
        error = "the cabinet unpacks to more than " + std::to_string(CAB_UNPACKED_MAX / 1048576) + " MB";
        return false;
    }
    return true;
}


struct Extract {
    std::set<std::string> wanted;
};

gboolean extract_cb(GCabFile* file, gpointer user_data) {
    auto* x = static_cast<Extract*>(user_data);
    return x->wanted.count(gcab_file_get_name(file)) ? TRUE : FALSE;
}

}  // namespace

namespace detail {

// A JCat file inflated (gzip) into `json`, at most JCAT_INFLATED_MAX bytes.
bool jcat_inflate(std::span<const uint8_t> in, std::string& json, std::string& error) {
    json.clear();
    Ref<GZlibDecompressor> z(g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP));
    std::vector<char> buf(64 * 1024);
    size_t used = 0;
    for (;;) {
        gsize read = 0, written = 0;
        Err err;
        const GConverterResult r =
            g_converter_convert(G_CONVERTER(z.get()), in.data() + used, in.size() - used, buf.data(), buf.size(),
                                G_CONVERTER_INPUT_AT_END, &read, &written, err.out());
        if (r == G_CONVERTER_ERROR) {
            error = "not a readable JCat file: " + err.text();
            return false;
        }
        used += read;
        json.append(buf.data(), written);
        if (json.size() > JCAT_INFLATED_MAX) {
            error = "inflates to more than " + std::to_string(JCAT_INFLATED_MAX / 1048576) +
                    " MB, the bound of a JCat file";
            return false;
        }
        if (r == G_CONVERTER_FINISHED) break;
        if (read == 0 && written == 0) {
            error = "not a readable JCat file: its compressed data is cut short";
            return false;
        }
    }
    if (json.find('\0') != std::string::npos) {
        error = "not a readable JCat file: it holds a NUL byte";
        return false;
    }
    return true;
}

// A signature blob, in an item named exactly as the file (aliases aside),
// that a key in the context verifies over the file's own bytes. False with
// `why` empty when no item has that name.
bool trusted_signature(JcatContext* ctx, GPtrArray* items, const Member& m, std::string& signer, std::string& why) {
    Bytes data(std::span<const uint8_t>(m.bytes));
    bool named = false;
    for (guint k = 0; items != nullptr && k < items->len; ++k) {
        JcatItem* it = JCAT_ITEM(g_ptr_array_index(items, k));
        if (jcat_item_get_id(it) == nullptr || m.name != jcat_item_get_id(it)) continue;
        named = true;
        GPtrArray* blobs = jcat_item_get_blobs(it);
        for (guint i = 0; blobs != nullptr && i < blobs->len; ++i) {
            JcatBlob* blob = JCAT_BLOB(g_ptr_array_index(blobs, i));
            Err none;
            Ref<JcatEngine> engine(jcat_context_get_engine(ctx, jcat_blob_get_kind(blob), none.out()));
            if (!engine.get() || jcat_engine_get_method(engine) != JCAT_BLOB_METHOD_SIGNATURE) continue;
            Err verr;
            Ref<JcatResult> result(jcat_context_verify_blob(ctx, data, blob, JCAT_VERIFY_FLAG_NONE, verr.out()));
            if (!result.get()) {
                why = verr.text();
                continue;
            }
            const gchar* who = jcat_result_get_authority(result);
            signer = who ? who : "";
            g_ptr_array_unref(blobs);
            return true;
        }
        if (blobs) g_ptr_array_unref(blobs);
    }
    if (named && why.empty()) why = "signatures were required, but none supplied";
    return false;
}

}  // namespace detail

using detail::jcat_inflate;
using detail::trusted_signature;

std::string sha256_hex(std::span<const uint8_t> bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
    std::string s;
    char hex[3];
    for (unsigned int i = 0; i < len; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", md[i]);
        s += hex;
    }
    return s;
}

bool cab_file_read(const std::string& path, std::vector<uint8_t>& out, std::string& error) {
    out.clear();
    int fd = open_fifo_bounded(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    std::FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "rb");
    if (f == nullptr) {
        error = path + ": " + (errno == ETIMEDOUT ? FIFO_TIMEOUT_TEXT : std::strerror(errno));
        if (fd >= 0) ::close(fd);
        return false;
    }
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        out.insert(out.end(), buf, buf + n);
        if (out.size() > CAB_FILE_MAX) {
            std::fclose(f);
            error = path + ": larger than " + std::to_string(CAB_FILE_MAX / 1048576) + " MB, the bound of a cabinet";
            return false;
        }
    }
    const bool failed = std::ferror(f) != 0;
    const int err = errno;
    std::fclose(f);
    if (failed) {
        error = path + ": " + std::strerror(err);
        return false;
    }
    return true;
}

std::vector<devids::InstanceId> family_instance_ids(uint8_t family, const std::vector<uint32_t>& subsys) {
    std::vector<devids::InstanceId> out;
    for (const SupportedDevice& d : supported_device_ids) {
        if (d.device_type != family) continue;
        devids::PciIdentity p;
        p.vendor = KVX_VENDOR_ID;
        p.device = d.device_id;
        if (subsys.empty()) {
            out.push_back(devids::pci_instance_ids(p).front());
            continue;
        }
        for (uint32_t s : subsys) {
            p.subsystem_vendor = static_cast<uint16_t>(s >> 16);
            p.subsystem = static_cast<uint16_t>(s);
            for (const devids::InstanceId& i : devids::pci_instance_ids(p))
                if (i.id.find("&SUBSYS_") != std::string::npos && i.id.find("&REV_") == std::string::npos)
                    out.push_back(i);
        }
    }
    return out;
}

bool looks_like_cabinet(std::span<const uint8_t> bytes) {
    return bytes.size() >= 4 && std::memcmp(bytes.data(), "MSCF", 4) == 0;
}

bool cab_unpack(std::span<const uint8_t> archive, std::vector<Member>& members, std::string& error) {
    members.clear();
    if (archive.size() > CAB_FILE_MAX) {
        error = "the cabinet is larger than " + std::to_string(CAB_FILE_MAX / 1048576) + " MB";
        return false;
    }
    Ref<GCabCabinet> cabinet(gcab_cabinet_new());
    Ref<GInputStream> in(g_memory_input_stream_new_from_data(archive.data(), static_cast<gssize>(archive.size()), nullptr));
    Err err;
    if (!gcab_cabinet_load(cabinet, in, nullptr, err.out())) {
        error = "not a readable cabinet: " + err.text();
        return false;
    }
    Extract x;
    uint64_t total = 0;
    uint32_t count = 0;
    GPtrArray* folders = gcab_cabinet_get_folders(cabinet);
    for (guint i = 0; folders != nullptr && i < folders->len; ++i) {
        GSList* files = gcab_folder_get_files(GCAB_FOLDER(g_ptr_array_index(folders, i)));
        bool ok = true;
        for (GSList* l = files; l != nullptr && ok; l = l->next) {
            GCabFile* f = GCAB_FILE(l->data);
            const std::string name = gcab_file_get_name(f) ? gcab_file_get_name(f) : "";
            total += gcab_file_get_size(f);
            if (!safe_name(name)) {
                error = "the cabinet holds a file named '" + name + "', outside the archive's own folder";
                ok = false;
            } else if (!x.wanted.insert(name).second) {
                error = "the cabinet holds '" + name + "' twice";
                ok = false;
            } else if (++count > CAB_FILES_MAX) {
                error = "the cabinet holds more than " + std::to_string(CAB_FILES_MAX) + " files";
                ok = false;
            } else if (total > CAB_UNPACKED_MAX) {
                error = "the cabinet unpacks to more than " + std::to_string(CAB_UNPACKED_MAX / 1048576) + " MB";
                ok = false;
            }
        }
        g_slist_free(files);
        if (!ok) return false;
    }
    if (!folder_extents_bounded(archive, error)) return false;
    // Into memory: no path is ever created from a name in the archive.
    if (!gcab_cabinet_extract_simple(cabinet, nullptr, extract_cb, &x, nullptr, err.out())) {
        error = "the cabinet cannot be unpacked: " + err.text();
        return false;
    }
    for (guint i = 0; folders != nullptr && i < folders->len; ++i) {
        GSList* files = gcab_folder_get_files(GCAB_FOLDER(g_ptr_array_index(folders, i)));
        for (GSList* l = files; l != nullptr; l = l->next) {
            GCabFile* f = GCAB_FILE(l->data);
            GBytes* b = gcab_file_get_bytes(f);
            Member m;
            m.name = gcab_file_get_name(f);
            if (b != nullptr) {
                gsize n = 0;
                const auto* p = static_cast<const uint8_t*>(g_bytes_get_data(b, &n));
                m.bytes.assign(p, p + n);
            }
            if (m.bytes.size() != gcab_file_get_size(f)) {
                error = "the cabinet's file '" + m.name + "' unpacks to another size than it declares";
                g_slist_free(files);
                return false;
            }
            members.push_back(std::move(m));
        }
        g_slist_free(files);
    }
    return true;
}

bool cab_load(std::span<const uint8_t> archive, const std::string& trust_dir, Loaded& out, std::string& error) {
    out = Loaded{};
    error.clear();  // the checks below read it
    std::vector<Member> members;
    if (!cab_unpack(archive, members, error)) return false;
    const Member* metainfo = nullptr;
    const Member* jcat = nullptr;
    for (const Member& m : members) {
        if (ends_with(m.name, ".metainfo.xml")) {
            if (metainfo) {
                error = "the cabinet holds more than one metainfo (" + metainfo->name + ", " + m.name + ")";
                return false;
            }
            metainfo = &m;
        } else if (ends_with(m.name, ".jcat")) {
            if (jcat) {
                error = "the cabinet holds more than one JCat file";
                return false;
            }
            jcat = &m;
        }
    }
    if (!metainfo) {
        error = "the cabinet holds no *.metainfo.xml";
        return false;
    }
    out.metainfo_name = metainfo->name;
    std::string why;
    if (!metainfo_parse(std::string_view(reinterpret_cast<const char*>(metainfo->bytes.data()), metainfo->bytes.size()),
                        out.meta, why)) {
        error = metainfo->name + ": " + why;
        return false;
    }
    const Member* payload = nullptr;
    for (const Member& m : members)
        if (m.name == out.meta.payload) payload = &m;
    if (!payload) {
        error = "the cabinet holds no " + out.meta.payload + ", the payload its metainfo names";
        return false;
    }
    out.payload = payload->bytes;
    if (sha256_hex(out.payload) != out.meta.content_sha256) {
        error = out.meta.payload + ": its SHA-256 is not the one the metainfo gives";
        return false;
    }
    if (out.meta.installed_size && *out.meta.installed_size != out.payload.size()) {
        error = out.meta.payload + ": " + std::to_string(out.payload.size()) + " bytes, the metainfo says " +
                std::to_string(*out.meta.installed_size);
        return false;
    }

    if (!jcat) {
        if (!trust_dir.empty()) {
            error = "the cabinet carries no JCat file, so no signature to check against " + trust_dir;
            return false;
        }
        return true;
    }
    out.jcat_name = jcat->name;
    Ref<JcatFile> file(jcat_file_new());
    // libjcat would inflate it without a bound.
    std::string json, why_not;
    if (!jcat_inflate(jcat->bytes, json, why_not)) {
        error = jcat->name + ": " + why_not;
        return false;
    }
    Err err;
    if (!jcat_file_import_json(file, json.c_str(), JCAT_IMPORT_FLAG_NONE, err.out())) {
        error = jcat->name + ": not a readable JCat file: " + err.text();
        return false;
    }
    // Every SHA-256 it gives of a file in the archive must be that file's.
    GPtrArray* items = jcat_file_get_items(file);
    for (guint k = 0; items != nullptr && k < items->len; ++k) {
        JcatItem* it = JCAT_ITEM(g_ptr_array_index(items, k));
        const std::string id = jcat_item_get_id(it) ? jcat_item_get_id(it) : "";
        const Member* of = nullptr;
        for (const Member& m : members)
            if (m.name == id) of = &m;
        if (of == nullptr) continue;
        const std::string mine = sha256_hex(of->bytes);
        GPtrArray* sums = jcat_item_get_blobs_by_kind(it, JCAT_BLOB_KIND_SHA256);
        for (guint i = 0; sums != nullptr && i < sums->len && error.empty(); ++i) {
            gchar* text = jcat_blob_get_data_as_string(JCAT_BLOB(g_ptr_array_index(sums, i)));
            std::string theirs = text ? text : "";
            g_free(text);
            while (!theirs.empty() && (theirs.back() == '\n' || theirs.back() == ' ')) theirs.pop_back();
            if (theirs != mine) error = jcat->name + ": the SHA-256 of " + id + " is not that file's";
            else if (id == out.meta.payload) out.checksum_in_jcat = true;
        }
        if (sums) g_ptr_array_unref(sums);
    }
    if (!error.empty()) {
        if (items) g_ptr_array_unref(items);
        return false;
    }
    if (trust_dir.empty()) {
        if (items) g_ptr_array_unref(items);
        return true;
    }

    // Each file that decides what is written and where (the payload and the
    // metainfo read above, whatever their names) needs a signature by a
    // trusted key over its own bytes. The JCat itself is unsigned: its items
    // only say where to look.
    Ref<JcatContext> ctx(jcat_context_new());
    jcat_context_add_public_keys(ctx, trust_dir.c_str());
    for (const Member* m : {payload, metainfo}) {
        std::string who, reason;
        if (!trusted_signature(ctx, items, *m, who, reason)) {
            error = reason.empty() ? jcat->name + ": nothing about " + m->name + ", so no signature to check"
                                : m->name + ": no signature verifies against " + trust_dir + ": " + reason;
            if (items) g_ptr_array_unref(items);
            return false;
        }
        if (m == payload) out.signer = who;
    }
    if (items) g_ptr_array_unref(items);
    out.signature_checked = true;
    return true;
}

bool cab_build(Metainfo meta, std::span<const uint8_t> payload, const std::vector<Member>& extra,
               const std::optional<SignWith>& sign, std::vector<uint8_t>& out, std::string& error) {
    meta.content_sha256 = sha256_hex(payload);
    meta.installed_size = payload.size();
    const std::string xml = metainfo_build(meta);
    const std::string base = meta.payload.substr(0, meta.payload.rfind('.'));

    // The JCat: the payload's SHA-256 and, when asked, its PKCS#7 signature.
    Ref<JcatContext> ctx(jcat_context_new());
    Ref<JcatFile> jfile(jcat_file_new());
    Bytes data(payload);
    Bytes xml_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(xml.data()), xml.size()));
    Err err;
    // One item a file: its SHA-256 and, when asked, its PKCS#7 signature. The
    // metainfo is signed only with the payload, so that --trust covers both.
    auto add_item = [&](const std::string& name, GBytes* bytes) {
        Ref<JcatItem> item(jcat_item_new(name.c_str()));
        Ref<JcatEngine> sha(jcat_context_get_engine(ctx, JCAT_BLOB_KIND_SHA256, err.out()));
        if (!sha.get()) return false;
        Ref<JcatBlob> sum(jcat_engine_self_sign(sha, bytes, JCAT_SIGN_FLAG_NONE, err.out()));
        if (!sum.get()) return false;
        jcat_item_add_blob(item, sum);
        if (sign) {
            Ref<JcatEngine> pkcs7(jcat_context_get_engine(ctx, JCAT_BLOB_KIND_PKCS7, err.out()));
            if (!pkcs7.get()) return false;
            Bytes cert(std::span<const uint8_t>(sign->cert)), key(std::span<const uint8_t>(sign->key));
            Ref<JcatBlob> sig(jcat_engine_pubkey_sign(
                pkcs7, bytes, cert, key,
                static_cast<JcatSignFlags>(JCAT_SIGN_FLAG_ADD_TIMESTAMP | JCAT_SIGN_FLAG_ADD_CERT), err.out()));
            if (!sig.get()) return false;
            jcat_item_add_blob(item, sig);
        }
        jcat_file_add_item(jfile, item);
        return true;
    };
    if (!add_item(meta.payload, data) || (sign && !add_item(base + ".metainfo.xml", xml_bytes))) {
        error = std::string(sign ? "signing: " : "JCat: ") + err.text();
        return false;
    }
    Ref<GOutputStream> jout(g_memory_output_stream_new_resizable());
    // A checksum needs no time: without one the same release builds the same
    // JCat. A signature keeps the time it was made.
    const JcatExportFlags eflags = sign ? JCAT_EXPORT_FLAG_NONE : JCAT_EXPORT_FLAG_NO_TIMESTAMP;
    if (!jcat_file_export_stream(jfile, jout, eflags, nullptr, err.out()) ||
        !g_output_stream_close(jout, nullptr, err.out())) {
        error = "JCat: " + err.text();
        return false;
    }
    Bytes jbytes(g_memory_output_stream_steal_as_bytes(G_MEMORY_OUTPUT_STREAM(jout.get())));

    Ref<GCabCabinet> cabinet(gcab_cabinet_new());
    GCabFolder* folder = gcab_folder_new(GCAB_COMPRESSION_MSZIP);
    // Every file carries the release's date (noon UTC), so that the same
    // release builds the same archive.
    int y = 0, mo = 0, d = 0;
    GDateTime* when = std::sscanf(meta.date.c_str(), "%4d-%2d-%2d", &y, &mo, &d) == 3
                          ? g_date_time_new_utc(y, mo, d, 12, 0, 0)
                          : nullptr;
    auto add = [&](const std::string& name, GBytes* bytes) {
        Ref<GCabFile> f(gcab_file_new_with_bytes(name.c_str(), bytes));
        if (when) gcab_file_set_date_time(f, when);
        return gcab_folder_add_file(folder, f, FALSE, nullptr, err.out()) != FALSE;
    };
    bool ok = add(meta.payload, data) && add(base + ".metainfo.xml", xml_bytes) && add(base + ".jcat", jbytes);
    for (const Member& m : extra) {
        if (!ok) break;
        Bytes b(std::span<const uint8_t>(m.bytes));
        ok = add(m.name, b);
    }
    ok = ok && gcab_cabinet_add_folder(cabinet, folder, err.out());
    g_object_unref(folder);
    if (when) g_date_time_unref(when);
    Ref<GOutputStream> cout_(g_memory_output_stream_new_resizable());
    ok = ok && gcab_cabinet_write_simple(cabinet, cout_, nullptr, nullptr, nullptr, err.out()) &&
         g_output_stream_close(cout_, nullptr, err.out());
    if (!ok) {
        error = "cabinet: " + err.text();
        return false;
    }
    Bytes cbytes(g_memory_output_stream_steal_as_bytes(G_MEMORY_OUTPUT_STREAM(cout_.get())));
    gsize n = 0;
    const auto* p = static_cast<const uint8_t*>(g_bytes_get_data(cbytes, &n));
    out.assign(p, p + n);
    return true;
}

}  // namespace cab
