// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306 report: the LVFS history report of the updates kept in the
// history, for a self-hosted LVFS or a fleet's own collector (nothing is
// uploaded). With a key, a detached PKCS#7 signature of the report (PEM)
// beside it, as fwupd sends one.
#include "programs/kvx9306/commands.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <sys/utsname.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "programs/kvx9306/document/fwupd_json.h"
#include "programs/kvx9306/document/json_text.h"
#include "programs/kvx9306/state/history.h"
#include "programs/kvx9306/state/journal.h"
#include "programs/kvx9306/state/sha256.h"
#include "programs/kvx9306/state/state_dir.h"

namespace companion {

namespace {

using ojson = nlohmann::ordered_json;

// fwupd's machine ID: the SHA-256 of "fwupd" and the machine ID file.
bool machine_id(std::string& out, std::string& why) {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::vector<uint8_t> bytes;
        if (!read_whole_file(path, bytes, why, 4096) || bytes.empty()) continue;
        std::vector<uint8_t> salted = {'f', 'w', 'u', 'p', 'd'};
        salted.insert(salted.end(), bytes.begin(), bytes.end());
        out = sha256_hex(salted);
        return true;
    }
    why = "no machine ID to name this machine by (/etc/machine-id, /var/lib/dbus/machine-id)";
    return false;
}

std::string os_release_value(const std::string& key) {
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + "=", 0) != 0) continue;
        std::string v = line.substr(key.size() + 1);
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
        return v;
    }
    return {};
}

ojson machine_metadata() {
    ojson m;
    m["DistroId"] = os_release_value("ID");
    m["DistroVersion"] = os_release_value("VERSION_ID");
    struct utsname u {};
    if (::uname(&u) == 0) {
        m["KernelName"] = u.sysname;
        m["KernelVersion"] = u.release;
    }
    m["Kvx9306Version"] = KVX_VERSION;
    return m;
}

std::string openssl_reason() {
    const unsigned long e = ERR_get_error();
    char text[256] = "unknown reason";
    if (e != 0) ERR_error_string_n(e, text, sizeof text);
    return text;
}

// The detached PKCS#7 signature (PEM) of `payload`; false with `why`.
bool sign(const std::string& payload, const std::string& cert_path, const std::string& key_path, std::string& pem,
          std::string& why) {
    std::vector<uint8_t> cert_bytes, key_bytes;
    if (!read_whole_file(cert_path, cert_bytes, why, 1 << 20) || !read_whole_file(key_path, key_bytes, why, 1 << 20)) {
        why = "--sign-cert/--sign-key: " + why;
        return false;
    }
    using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
    Bio cert_bio(BIO_new_mem_buf(cert_bytes.data(), static_cast<int>(cert_bytes.size())), BIO_free);
    Bio key_bio(BIO_new_mem_buf(key_bytes.data(), static_cast<int>(key_bytes.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr),
                                                     X509_free);
    if (!cert) {
        why = "--sign-cert " + cert_path + ": not a PEM certificate (" + openssl_reason() + ")";
        return false;
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!key) {
        why = "--sign-key " + key_path + ": not a PEM private key without a passphrase (" + openssl_reason() + ")";
        return false;
    }
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        why = "--sign-key " + key_path + " is not the key of the certificate " + cert_path;
        return false;
    }
    Bio data(BIO_new_mem_buf(payload.data(), static_cast<int>(payload.size())), BIO_free);
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(
        PKCS7_sign(cert.get(), key.get(), nullptr, data.get(), PKCS7_DETACHED | PKCS7_BINARY), PKCS7_free);
    Bio out(BIO_new(BIO_s_mem()), BIO_free);
    if (!p7 || !out || PEM_write_bio_PKCS7(out.get(), p7.get()) != 1) {
        why = "the report could not be signed: " + openssl_reason();
        return false;
    }
    char* text = nullptr;
    const long n = BIO_get_mem_data(out.get(), &text);
    pem.assign(text, static_cast<size_t>(n));
    return true;
}

bool write_beside(const std::string& path, const std::string& text, std::string& why) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) {
        why = path + ": not a file name";
        return false;
    }
    return write_file_atomically(dir, name, text, why);
}

}  // namespace

std::string cmd_report_refusal(const Options& o) {
    if (!o.sign_key.empty() && o.report_output.empty())
        return "--sign-key: the signature goes beside the report: give -o FILE (it writes FILE and FILE.p7b)";
    return {};
}

int cmd_report(CommandRun& run) {
    const Options& o = run.o;
    std::vector<HistoryEntry> history;
    std::string why, id;
    if (!history_read(state_folder(o.state_dir), history, why) || !machine_id(id, why)) {
        run.r.error(std::nullopt, why);
        return EXIT_USAGE;
    }
    const ojson report = lvfs_report(history, id, machine_metadata());
    if (report["Reports"].empty()) {
        run.r.error(std::nullopt, "no update from a firmware cabinet in the history; no report written");
        return EXIT_USAGE;
    }
    const std::string payload = json_dump(report, 2) + "\n";
    if (o.report_output.empty()) {
        run.own_output = payload;
        return EXIT_OK;
    }
    std::string signature;
    if (!o.sign_key.empty() && !sign(payload, o.sign_cert, o.sign_key, signature, why)) {
        run.r.error(std::nullopt, why);
        return EXIT_USAGE;
    }
    // The signature first: a report beside an old signature would not verify.
    if ((!signature.empty() && !write_beside(o.report_output + ".p7b", signature, why)) ||
        !write_beside(o.report_output, payload, why)) {
        run.r.error(std::nullopt, "-o " + o.report_output + ": " + why);
        return EXIT_USAGE;
    }
    run.own_output = "";
    std::fprintf(stderr, "kvx9306: %zu update%s reported in %s%s\n", report["Reports"].size(),
                 report["Reports"].size() == 1 ? "" : "s", o.report_output.c_str(),
                 signature.empty() ? "" : (", signed in " + o.report_output + ".p7b").c_str());
    return EXIT_OK;
}

}  // namespace companion
