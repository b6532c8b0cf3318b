#pragma once

#include <QString>

#include <boost/json/value.hpp>

#include <map>
#include <optional>
#include <string>

namespace korvalinth::diagnostics {

// The desktop's proxy settings as flags under the keys "HTTPEnable",
// "HTTPSEnable", "SOCKSEnable", "ProxyAutoConfigEnable" and
// "ProxyAutoDiscoveryEnable" (numbers 0 or 1).
using ProxySettings = std::map<std::string, boost::json::value>;

// Which proxies the environment variables name (http_proxy, https_proxy,
// all_proxy, in either case).
struct ProxyEnvironment {
    bool http = false, https = false, socks = false;
};
ProxyEnvironment readProxyEnvironment();

// What the desktop's proxy settings (the GSettings of org.gnome.system.proxy)
// turn on: manual hosts, or automatic configuration by URL or by discovery.
struct DesktopProxy {
    bool http = false, https = false, socks = false, autoConfig = false, autoDiscovery = false;
};
// Nothing when this desktop has no such settings to read.
std::optional<DesktopProxy> readDesktopProxy();

// The settings under the five keys; nothing when neither the environment
// names a proxy nor the desktop's settings can be read, since the desktop may
// then keep its proxy where this host cannot see it.
std::optional<ProxySettings> proxySettingsFrom(const ProxyEnvironment& environment,
                                               const std::optional<DesktopProxy>& desktop);
std::optional<ProxySettings> readSystemProxySettings();

// "enabled" at the first of the five keys, in the order above, that holds a
// non-zero number or true; "disabled" when none does; "unknown" without settings.
std::string systemProxyStatus(const std::optional<ProxySettings>& settings);

// "configured_but_not_applied" when the proxy setting is on and its server,
// trimmed of white space and line breaks, is not empty; otherwise "disabled".
std::string appProxyStatus(bool proxyEnabled, const QString& proxyServer);

}  // namespace korvalinth::diagnostics
