// SPDX-License-Identifier: GPL-2.0-or-later
// Crafting cabinets for the tests: archives packed by libgcab with names and
// bytes taken as given, JCat files rebuilt item by item with libjcat, and the
// CAB file table patched where no honest writer would go.
#pragma once
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libgcab.h>
extern "C" {
#include <jcat.h>
}

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace cabcraft {

using Files = std::vector<std::pair<std::string, std::string>>;

inline std::string stream_bytes(GOutputStream* out) {
    return std::string(static_cast<const char*>(g_memory_output_stream_get_data(G_MEMORY_OUTPUT_STREAM(out))),
                       g_memory_output_stream_get_data_size(G_MEMORY_OUTPUT_STREAM(out)));
}

// An MSZIP archive of one folder.
inline std::string pack(const Files& files) {
    GCabCabinet* cab = gcab_cabinet_new();
    GCabFolder* folder = gcab_folder_new(GCAB_COMPRESSION_MSZIP);
    for (const auto& [name, bytes] : files) {
        GBytes* b = g_bytes_new(bytes.data(), bytes.size());
        GCabFile* f = gcab_file_new_with_bytes(name.c_str(), b);
        EXPECT_TRUE(gcab_folder_add_file(folder, f, FALSE, nullptr, nullptr));
        g_object_unref(f);
        g_bytes_unref(b);
    }
    EXPECT_TRUE(gcab_cabinet_add_folder(cab, folder, nullptr));
    GOutputStream* out = g_memory_output_stream_new_resizable();
    EXPECT_TRUE(gcab_cabinet_write_simple(cab, out, nullptr, nullptr, nullptr, nullptr));
    g_output_stream_close(out, nullptr, nullptr);
    std::string s = stream_bytes(out);
    g_object_unref(out);
    g_object_unref(folder);
    g_object_unref(cab);
    return s;
}

// An item of the new JCat: its ID, and the blobs of the source's item `from`
// (only its signatures when `signatures_only`).
struct ItemFrom {
    std::string id, from;
    bool signatures_only = false;
};

// A JCat of the given items, their blobs taken from `jcat`.
inline std::string rejcat(const std::string& jcat, const std::vector<ItemFrom>& items) {
    JcatFile* src = jcat_file_new();
    GInputStream* in = g_memory_input_stream_new_from_data(jcat.data(), static_cast<gssize>(jcat.size()), nullptr);
    EXPECT_TRUE(jcat_file_import_stream(src, in, JCAT_IMPORT_FLAG_NONE, nullptr, nullptr));
    g_object_unref(in);
    JcatFile* dst = jcat_file_new();
    for (const ItemFrom& i : items) {
        JcatItem* from = jcat_file_get_item_by_id(src, i.from.c_str(), nullptr);
        EXPECT_NE(from, nullptr) << i.from;
        if (from == nullptr) continue;
        JcatItem* item = jcat_item_new(i.id.c_str());
        GPtrArray* blobs = jcat_item_get_blobs(from);
        for (guint k = 0; k < blobs->len; ++k) {
            JcatBlob* b = JCAT_BLOB(g_ptr_array_index(blobs, k));
            const JcatBlobKind kind = jcat_blob_get_kind(b);
            if (i.signatures_only && (kind == JCAT_BLOB_KIND_SHA256 || kind == JCAT_BLOB_KIND_SHA1)) continue;
            jcat_item_add_blob(item, b);
        }
        g_ptr_array_unref(blobs);
        jcat_file_add_item(dst, item);
        g_object_unref(item);
        g_object_unref(from);
    }
    GOutputStream* out = g_memory_output_stream_new_resizable();
    EXPECT_TRUE(jcat_file_export_stream(dst, out, JCAT_EXPORT_FLAG_NONE, nullptr, nullptr));
    g_output_stream_close(out, nullptr, nullptr);
    std::string s = stream_bytes(out);
    g_object_unref(out);
    g_object_unref(dst);
    g_object_unref(src);
    return s;
}

// `bytes` gzip-compressed, as a JCat file is.
inline std::string gzip(const std::string& bytes) {
    GConverter* z = G_CONVERTER(g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, 9));
    GOutputStream* mem = g_memory_output_stream_new_resizable();
    GOutputStream* out = g_converter_output_stream_new(mem, z);
    EXPECT_TRUE(g_output_stream_write_all(out, bytes.data(), bytes.size(), nullptr, nullptr, nullptr));
    EXPECT_TRUE(g_output_stream_close(out, nullptr, nullptr));
    std::string s = stream_bytes(mem);
    g_object_unref(out);
    g_object_unref(mem);
    g_object_unref(z);
    return s;
}

inline uint32_t le32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
    return v;
}

// The archive with the file table's entry of member `name` saying `size`
// bytes (and, given, starting `start` bytes into its folder): members may then
// sit far into their folder, or overlap, while the declared sizes stay small.
inline std::string with_entry(std::string cab, const std::string& name, uint32_t size, int64_t start = -1) {
    const uint16_t files = static_cast<uint16_t>(static_cast<uint8_t>(cab[28]) | static_cast<uint8_t>(cab[29]) << 8);
    size_t at = le32(cab, 16);  // coffFiles
    auto put = [&](size_t where, uint32_t v) {
        for (size_t k = 0; k < 4; ++k) cab[where + k] = static_cast<char>(v >> (8 * k));
    };
    for (uint16_t i = 0; i < files && at + 16 < cab.size(); ++i) {
        const size_t end = cab.find('\0', at + 16);
        if (cab.compare(at + 16, end - at - 16, name) == 0) {
            put(at, size);
            if (start >= 0) put(at + 4, static_cast<uint32_t>(start));
            return cab;
        }
        at = end + 1;
    }
    ADD_FAILURE() << name << " is not in the archive";
    return cab;
}

// The JSON inside a JCat file.
inline std::string jcat_json(const std::string& jcat) {
    JcatFile* f = jcat_file_new();
    GInputStream* in = g_memory_input_stream_new_from_data(jcat.data(), static_cast<gssize>(jcat.size()), nullptr);
    EXPECT_TRUE(jcat_file_import_stream(f, in, JCAT_IMPORT_FLAG_NONE, nullptr, nullptr));
    gchar* text = jcat_file_export_json(f, JCAT_EXPORT_FLAG_NONE, nullptr);
    std::string s = text ? text : "";
    g_free(text);
    g_object_unref(in);
    g_object_unref(f);
    return s;
}

}  // namespace cabcraft
