#include "InputMethod/AppIdentity.hpp"

#include "MurvelCore/Version.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace murvel::InputMethod {

namespace {

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> reply(T* r) {
    return Reply<T>(r, &std::free);
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    auto r = reply(xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(std::strlen(name)), name),
                                         nullptr));
    return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

std::optional<std::string> property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name) {
    if (name == XCB_ATOM_NONE) return std::nullopt;
    auto prop = reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr));
    if (!prop || prop->type == XCB_ATOM_NONE) return std::nullopt;
    const int len = xcb_get_property_value_length(prop.get());
    if (len <= 0) return std::nullopt;
    return std::string(static_cast<const char*>(xcb_get_property_value(prop.get())), static_cast<std::size_t>(len));
}

std::optional<std::string> nonEmpty(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

std::optional<WindowClues> focusedX11WindowClues() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return std::nullopt;
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(xcb_connect(nullptr, nullptr),
                                                                            &xcb_disconnect);
    xcb_connection_t* c = connection.get();
    if (xcb_connection_has_error(c)) return std::nullopt;
    auto focus = reply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (!focus || focus->focus == XCB_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT) return std::nullopt;
    const xcb_atom_t gtkID = atom(c, "_GTK_APPLICATION_ID");
    const xcb_atom_t pidAtom = atom(c, "_NET_WM_PID");
    // The focus may sit on a child of the application's window, or on the
    // window inside the frame a window manager adds: the first one up that
    // names its class is the application's.
    xcb_window_t window = focus->focus;
    for (int depth = 0; depth < 64 && window != XCB_NONE; ++depth) {
        if (auto wmClass = property(c, window, XCB_ATOM_WM_CLASS)) {
            WindowClues clues;
            // "instance\0class\0"
            const std::string both = *wmClass;
            const auto nul = both.find('\0');
            clues.wmClassInstance = nonEmpty(both.substr(0, nul));
            if (nul != std::string::npos) {
                std::string cls = both.substr(nul + 1);
                clues.wmClassClass = nonEmpty(cls.substr(0, cls.find('\0')));
            }
            if (auto id = property(c, window, gtkID)) clues.applicationID = nonEmpty(id->substr(0, id->find('\0')));
            if (auto pid = property(c, window, pidAtom); pid && pid->size() >= 4) {
                std::uint32_t value = 0;
                std::memcpy(&value, pid->data(), 4);
                if (value > 0) clues.pid = value;
            }
            return clues;
        }
        auto tree = reply(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
        if (!tree || tree->parent == XCB_NONE || tree->parent == tree->root) break;
        window = tree->parent;
    }
    return std::nullopt;
}

std::vector<DesktopAppIds::Entry> installedDesktopEntries() {
    std::vector<DesktopAppIds::Entry> entries;
    GList* all = g_app_info_get_all();
    for (GList* item = all; item; item = item->next) {
        auto* info = static_cast<GAppInfo*>(item->data);
        if (!G_IS_DESKTOP_APP_INFO(info)) continue;
        GDesktopAppInfo* desktop = G_DESKTOP_APP_INFO(info);
        const char* id = g_app_info_get_id(info);
        if (!id) continue;
        DesktopAppIds::Entry entry;
        entry.id = std::string(DesktopAppIds::withoutDesktopSuffix(id));
        if (const char* name = g_app_info_get_name(info)) entry.name = name;
        if (const char* wmClass = g_desktop_app_info_get_startup_wm_class(desktop)) entry.startupWMClass = wmClass;
        if (gchar* exec = g_desktop_app_info_get_string(desktop, "Exec")) {
            entry.exec = exec;
            g_free(exec);
        }
        entry.hidden = g_desktop_app_info_get_nodisplay(desktop) || g_desktop_app_info_get_is_hidden(desktop);
        entries.push_back(std::move(entry));
    }
    g_list_free_full(all, g_object_unref);
    return entries;
}

std::optional<std::string> processExecutable(std::int64_t pid) {
    if (pid <= 0) return std::nullopt;
    char path[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
    if (n <= 0) return std::nullopt;
    return std::string(path, static_cast<std::size_t>(n));
}

std::optional<std::string> processFlatpakID(std::int64_t pid) {
    if (pid <= 0) return std::nullopt;
    auto info = readFile("/proc/" + std::to_string(pid) + "/root/.flatpak-info");
    if (!info) return std::nullopt;
    return DesktopAppIds::flatpakApplicationID(*info);
}

AppIdentityResolver::Sources AppIdentityResolver::systemSources() {
    Sources s;
    s.focusedWindow = focusedX11WindowClues;
    s.installedEntries = installedDesktopEntries;
    s.executable = processExecutable;
    s.flatpakID = processFlatpakID;
    s.ownPid = static_cast<std::int64_t>(::getpid());
    return s;
}

std::vector<DesktopAppIds::Entry> AppIdentityResolver::entries() {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if ((!haveEntries_ || now - readAt_ > refresh) && sources_.installedEntries) {
        entries_ = sources_.installedEntries();
        readAt_ = now;
        haveEntries_ = true;
    }
    return entries_;
}

std::optional<FrontmostApplication> AppIdentityResolver::resolve(const IdentityQuery& query) {
    const auto window = sources_.focusedWindow ? sources_.focusedWindow() : std::nullopt;
    // The window's process when there is a window, else the tree's (whose
    // focus may still be on the window left).
    std::optional<std::int64_t> pid = window ? window->pid : query.accessiblePid;
    if (pid && *pid == sources_.ownPid)
        return FrontmostApplication{std::string(kApplicationIdentifier), std::string("Murvel")};

    DesktopAppIds::Clues clues;
    if (window) {
        clues.applicationID = window->applicationID;
        clues.wmClassClass = window->wmClassClass;
        clues.wmClassInstance = window->wmClassInstance;
    }
    if (pid) {
        if (sources_.flatpakID) clues.flatpakID = sources_.flatpakID(*pid);
        if (sources_.executable) clues.executable = sources_.executable(*pid);
    }
    clues.programName = query.programName;
    const std::vector<DesktopAppIds::Entry> installed = entries();
    auto found = DesktopAppIds::resolve(clues, installed);
    if (!found) return std::nullopt;
    std::string name = !found->name.empty() ? found->name : query.accessibleName.value_or(found->id);
    if (found->id == kApplicationIdentifier) name = "Murvel";
    return FrontmostApplication{found->id, std::move(name)};
}

std::optional<FrontmostApplication> AppIdentityResolver::resolveFromReadEntries(const IdentityQuery& query) {
    if (!query.programName || query.programName->empty()) return std::nullopt;
    std::vector<DesktopAppIds::Entry> known;
    {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock() || !haveEntries_) return std::nullopt;
        known = entries_;
    }
    DesktopAppIds::Clues clues;
    clues.programName = query.programName;
    auto found = DesktopAppIds::resolve(clues, known);
    if (!found || found->name.empty()) return std::nullopt;  // only an installed entry's id
    return FrontmostApplication{found->id, found->name};
}

std::optional<FrontmostApplication> focusedApplicationIdentity() {
    static AppIdentityResolver resolver(AppIdentityResolver::systemSources());
    return resolver.resolve({});
}

}  // namespace murvel::InputMethod
