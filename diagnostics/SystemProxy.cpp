/*
 * Works out whether a system proxy is in use from two sources, the process environment and the
 * GNOME proxy settings, and reduces them to one status word. Each source is read into plain flags,
 * the two sets are merged into a map with fixed keys, and the status is taken from that map.
 * Reading is kept apart from merging and judging, so the latter two depend on their arguments
 * alone. A missing map, unlike one full of zeros, means that nothing could be learned.
 */
#include "diagnostics/SystemProxy.h"

#include <gio/gio.h>

#include <cmath>
#include <cstdlib>
#include <memory>

namespace korvalinth::diagnostics {
namespace {

bool environmentSet(const char* lower, const char* upper) {
    for (const char* name : {lower, upper}) {
        const char* value = std::getenv(name);
        // A variable that is set but empty counts as unset, and the search goes on to the other
        // spelling.
        if (value && *value) return true;
    }
    return false;
}

struct GSettingsDeleter {
    void operator()(GSettings* settings) const { g_object_unref(settings); }
};
using GSettingsPtr = std::unique_ptr<GSettings, GSettingsDeleter>;

// The settings of `schema`, or nothing when the schema is not installed.
GSettingsPtr openSettings(const char* schema, GSettings* parent = nullptr) {
    // With a parent, `schema` is the name of a child such as "http", not a schema id, and the
    // installation check below is not made.
    if (parent) return GSettingsPtr(g_settings_get_child(parent, schema));
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return nullptr;
    // The lookup comes first because g_settings_new aborts the process when the schema is not
    // installed. TRUE also searches the parent sources. The lookup returns a reference of its own,
    // which is released below.
    GSettingsSchema* found = g_settings_schema_source_lookup(source, schema, TRUE);
    if (!found) return nullptr;
    g_settings_schema_unref(found);
    return GSettingsPtr(g_settings_new(schema));
}

// GLib hands over a newly allocated string, so it is copied and then released with g_free.
std::string text(GSettings* settings, const char* key) {
    gchar* value = g_settings_get_string(settings, key);
    std::string out = value ? value : "";
    g_free(value);
    return out;
}

bool hostSet(GSettings* proxy, const char* child) {
    auto settings = openSettings(child, proxy);
    return settings && !text(settings.get(), "host").empty();
}

}  // namespace

ProxyEnvironment readProxyEnvironment() {
    return {environmentSet("http_proxy", "HTTP_PROXY"), environmentSet("https_proxy", "HTTPS_PROXY"),
            environmentSet("all_proxy", "ALL_PROXY")};
}

std::optional<DesktopProxy> readDesktopProxy() {
    auto proxy = openSettings("org.gnome.system.proxy");
    if (!proxy) return std::nullopt;
    DesktopProxy desktop;
    const auto mode = text(proxy.get(), "mode");
    // Hosts count only in manual mode, so one left over from an earlier setup is ignored under
    // another mode. Any mode but "manual" and "auto" leaves all flags off.
    if (mode == "manual") {
        desktop.http = hostSet(proxy.get(), "http");
        desktop.https = hostSet(proxy.get(), "https");
        desktop.socks = hostSet(proxy.get(), "socks");
    } else if (mode == "auto") {
        // Automatic mode sets exactly one of the two flags: configuration by URL when one is
        // given, otherwise discovery.
        const bool byUrl = !text(proxy.get(), "autoconfig-url").empty();
        desktop.autoConfig = byUrl;
        desktop.autoDiscovery = !byUrl;
    }
    return desktop;
}

std::optional<ProxySettings> proxySettingsFrom(const ProxyEnvironment& environment,
                                               const std::optional<DesktopProxy>& desktop) {
    const bool environmentSaysSo = environment.http || environment.https || environment.socks;
    // With http_proxy set and no desktop settings, the map has HTTPEnable 1 and the rest 0. With
    // neither source it is absent. Readable desktop settings with everything off still give a map,
    // so the status becomes "disabled" and not "unknown".
    if (!environmentSaysSo && !desktop) return std::nullopt;
    const auto fromDesktop = desktop.value_or(DesktopProxy{});
    auto flag = [](bool on) { return boost::json::value(on ? 1 : 0); };
    return ProxySettings{{"HTTPEnable", flag(environment.http || fromDesktop.http)},
                         {"HTTPSEnable", flag(environment.https || fromDesktop.https)},
                         {"SOCKSEnable", flag(environment.socks || fromDesktop.socks)},
                         {"ProxyAutoConfigEnable", flag(fromDesktop.autoConfig)},
                         {"ProxyAutoDiscoveryEnable", flag(fromDesktop.autoDiscovery)}};
}

std::optional<ProxySettings> readSystemProxySettings() {
    return proxySettingsFrom(readProxyEnvironment(), readDesktopProxy());
}

std::string systemProxyStatus(const std::optional<ProxySettings>& settings) {
    if (!settings) return "unknown";
    for (const char* key : {"HTTPEnable", "HTTPSEnable", "SOCKSEnable", "ProxyAutoConfigEnable",
                            "ProxyAutoDiscoveryEnable"}) {
        auto entry = settings->find(key);
        // A missing key counts as off, as does a value of a kind not tested below, such as a
        // string.
        if (entry == settings->end()) continue;
        const auto& value = entry->second;
        if (value.is_int64() || value.is_uint64()) {
            if (value.is_int64() ? value.get_int64() != 0 : value.get_uint64() != 0) return "enabled";
        } else if (value.is_double()) {
            const double number = value.get_double();
            // The fraction is dropped before the test, so 0.5 counts as off and 1.5 as on; NaN is
            // off too.
            if (!std::isnan(number) && std::trunc(number) != 0) return "enabled";
        } else if (value.is_bool() && value.get_bool()) {
            return "enabled";
        }
    }
    return "disabled";
}

std::string appProxyStatus(bool proxyEnabled, const QString& proxyServer) {
    return proxyEnabled && !proxyServer.trimmed().isEmpty() ? "configured_but_not_applied" : "disabled";
}

}  // namespace korvalinth::diagnostics
