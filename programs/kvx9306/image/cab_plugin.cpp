// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/image/cab_plugin.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace companion {

namespace {

// The plugin's path beside this program (/proc/self/exe: symbolic links to
// the program resolved), the path normalised as the user would look for it.
std::string plugin_path() {
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
    const size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
    std::string rel = CAB_PLUGIN_PATH;
    while (rel.rfind("../", 0) == 0) {
        const size_t up = dir.rfind('/');
        dir = up == std::string::npos || up == 0 ? std::string("/") : dir.substr(0, up);
        rel.erase(0, 3);
    }
    return (dir == "/" ? std::string() : dir) + "/" + rel;
}

struct Loaded {
    const CabPlugin* plugin = nullptr;
    std::string error;
};

Loaded load_plugin() {
    const std::string path = plugin_path();
    Loaded l;
    if (::access(path.c_str(), F_OK) != 0) {
        l.error = "kvx9306 reads firmware cabinets with its plugin " + path + ", which is missing (" +
                  std::strerror(errno) + "); install the package " KVX_CABINET_PACKAGE
                  " (or reinstall kvx9306 with make install)";
        return l;
    }
    // Never closed: GLib cannot be unloaded once its types are registered.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        l.error = "kvx9306's cabinet plugin " + path + " cannot be loaded: " + (why ? why : "unknown reason") +
                  "; reinstall kvx9306 and " KVX_CABINET_PACKAGE ", or the libraries the plugin needs (Debian: "
                  "libgcab-1.0-0 libjcat1 libxml2 libglib2.0-0)";
        return l;
    }
    using Entry = const CabPlugin* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, CAB_PLUGIN_ENTRY));
    const CabPlugin* p = entry != nullptr ? entry() : nullptr;
    if (p == nullptr || p->version == nullptr || std::strcmp(p->version, KVX_VERSION) != 0 ||
        p->loaded_size != sizeof(cab::Loaded) || p->metadata_size != sizeof(cab::Metadata) || p->file_read == nullptr ||
        p->load == nullptr || p->metadata_read == nullptr) {
        l.error = "kvx9306's cabinet plugin " + path + " is not the one of this kvx9306 " KVX_VERSION +
                  std::string(p != nullptr && p->version != nullptr ? " (it is of " + std::string(p->version) + ")"
                                                                     : "") +
                  "; reinstall kvx9306 and " KVX_CABINET_PACKAGE " of one version";
        return l;
    }
    l.plugin = p;
    return l;
}

}  // namespace

const CabPlugin* cab_plugin(std::string& error) {
    static std::once_flag once;
    static Loaded loaded;
    std::call_once(once, [] { loaded = load_plugin(); });
    if (loaded.plugin == nullptr) error = loaded.error;
    return loaded.plugin;
}

}  // namespace companion
