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

// Reads the proxy environment variables (http_proxy, https_proxy, all_proxy,
// in either case) and, where the desktop has them, the GSettings of
// org.gnome.system.proxy (manual hosts, or automatic configuration by URL or
// by discovery). Nothing when neither can be read.
std::optional<ProxySettings> readSystemProxySettings();

// "enabled" at the first of the five keys, in the order above, that holds a
// non-zero number or true; "disabled" when none does; "unknown" without settings.
std::string systemProxyStatus(const std::optional<ProxySettings>& settings);

// "configured_but_not_applied" when the proxy setting is on and its server,
// trimmed of white space and line breaks, is not empty; otherwise "disabled".
std::string appProxyStatus(bool proxyEnabled, const QString& proxyServer);

}  // namespace korvalinth::diagnostics
