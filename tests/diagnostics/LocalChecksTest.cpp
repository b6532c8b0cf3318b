// The checks that look only at this machine: the HTTP-date reading, the proxy
// states, the TURN host extraction, the interface kinds and the path snapshot
// (read from netlink in a namespace of the test's own).

#include "diagnostics/HttpDate.h"
#include "diagnostics/NetworkDiagnosticsService.h"
#include "diagnostics/NetworkPathCapture.h"
#include "diagnostics/SystemProxy.h"
#include "platform/runtime/Runtime.h"
#include "support/PrivateNetworkNamespace.h"
#include "support/RunOnMain.h"
#include "support/ScopedEnvironment.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <linux/if_arp.h>

namespace korvalinth::diagnostics {
namespace {

namespace bj = boost::json;
using namespace std::chrono;
using platform::InterfaceKind;
using platform::NetworkPath;
using platform::PathInterface;
using Service = NetworkDiagnosticsService;

// The value passed to elapsedMs is the difference between two time points, so a clock stepped
// backwards gives a negative duration. It is cut toward zero, not floored: -1500us becomes -1,
// where flooring would give -2, and 999us becomes 0.
TEST(Durations, WholeMillisecondsTruncatedTowardZero) {
    const auto start = system_clock::now();
    struct Case { system_clock::duration elapsed; std::int64_t ms; };
    const Case cases[] = {{1900us, 1}, {999us, 0}, {0us, 0}, {300ms, 300}, {-1500us, -1}, {10s + 1ms, 10001}};
    for (const auto& c : cases) EXPECT_EQ(elapsedMs(start, start + c.elapsed), c.ms) << c.elapsed.count();
}

TEST(HttpDate, ReadsOnlyThePreferredForm) {
    // The expected value is assembled from calendar parts and so does not depend on the parser or
    // on the machine's time zone.
    const auto expected = sys_days(year(1994) / November / 6) + hours(8) + minutes(49) + seconds(37);
    EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), expected);
    // 29 February exists in 2024, so the date must be accepted. Its counterpart is 31 November in
    // the list below, which has the right shape but names no real day.
    EXPECT_EQ(parseHttpDate("Thu, 29 Feb 2024 23:59:59 GMT"), sys_days(year(2024) / February / 29) + hours(23) +
                                                                 minutes(59) + seconds(59));
    // Near misses must come back as std::nullopt. They show that names are matched with their
    // case, the day takes two digits, the zone is the literal GMT, hour 24 and minute 60 are out
    // of range, and nothing may follow the zone, not even a space.
    for (const char* other : {
             "Sunday, 06-Nov-94 08:49:37 GMT",   // obsolete long weekday form
             "Sun Nov  6 08:49:37 1994",         // asctime form
             "Sun, 06 Nov 1994 08:49:37 +0000",  // numeric zone
             "Sun, 06 Nov 1994 08:49:37 UTC",
             "Sun, 6 Nov 1994 08:49:37 GMT",
             "sun, 06 nov 1994 08:49:37 GMT",
             "Sun, 31 Nov 1994 08:49:37 GMT",
             "Sun, 06 Nov 1994 24:00:00 GMT",
             "Sun, 06 Nov 1994 08:60:37 GMT",
             "Sun, 06 Nov 1994 08:49:37 GMT ",
             "",
         }) {
        EXPECT_EQ(parseHttpDate(other), std::nullopt) << other;
    }
}

// Settings that could not be read are "unknown", while settings that were read but hold nothing
// are "disabled"; the two must stay apart.
TEST(ProxyStates, SystemProxyFollowsTheFirstEnabledKey) {
    struct Case { const char* name; std::optional<ProxySettings> settings; const char* status; };
    // Numbers and booleans can switch a proxy on, text cannot, even "1". A number counts once it
    // reaches one: 2.0 enables and 0.5 does not. 1e300 fits no integer type and must still enable,
    // so a plain cast to an integer would not do. A key that is not recognised, such as FTPEnable,
    // has no effect.
    const Case cases[] = {
        {"unreadable", std::nullopt, "unknown"},
        {"nothing set", ProxySettings{}, "disabled"},
        {"all zero", ProxySettings{{"HTTPEnable", 0}, {"HTTPSEnable", 0}, {"SOCKSEnable", 0}}, "disabled"},
        {"HTTP 0, PAC 1", ProxySettings{{"HTTPEnable", 0}, {"ProxyAutoConfigEnable", 1}}, "enabled"},
        {"discovery true", ProxySettings{{"ProxyAutoDiscoveryEnable", true}}, "enabled"},
        {"false and text", ProxySettings{{"HTTPEnable", false}, {"SOCKSEnable", "1"}}, "disabled"},
        {"real number", ProxySettings{{"HTTPSEnable", 2.0}}, "enabled"},
        {"fraction below one, then 1e300", ProxySettings{{"HTTPEnable", 0.5}, {"SOCKSEnable", 1e300}}, "enabled"},
        {"fraction below one", ProxySettings{{"HTTPEnable", 0.5}}, "disabled"},
        {"unknown key", ProxySettings{{"FTPEnable", 1}}, "disabled"},
    };
    for (const auto& c : cases) EXPECT_EQ(systemProxyStatus(c.settings), c.status) << c.name;
}

TEST(ProxyStates, UnknownWhenNeitherTheEnvironmentNorTheDesktopSettingsSay) {
    struct Case { const char* name; ProxyEnvironment environment; std::optional<DesktopProxy> desktop; const char* status; };
    const Case cases[] = {
        {"no variables, no desktop settings", {}, std::nullopt, "unknown"},
        {"a variable, no desktop settings", {.https = true}, std::nullopt, "enabled"},
        {"no variables, desktop settings without a proxy", {}, DesktopProxy{}, "disabled"},
        {"no variables, automatic desktop proxy", {}, DesktopProxy{.autoDiscovery = true}, "enabled"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(systemProxyStatus(proxySettingsFrom(c.environment, c.desktop)), c.status) << c.name;
}

TEST(ProxyStates, ReadsTheEnvironmentAndTheDesktopSettings) {
    testing::ScopedEnvironment environment;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        environment.set(name, std::nullopt);
    environment.set("GSETTINGS_BACKEND", "memory");
    EXPECT_EQ(Service::systemProxyStatus(), "disabled");

    environment.set("HTTPS_PROXY", "http://proxy.test:3128");
    EXPECT_EQ(readSystemProxySettings()->at("HTTPSEnable"), bj::value(1));
    EXPECT_EQ(Service::systemProxyStatus(), "enabled");
    environment.set("HTTPS_PROXY", std::nullopt);

    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE) : nullptr;
    ASSERT_NE(schema, nullptr) << "the desktop's proxy schema is not installed (gsettings-desktop-schemas)";
    g_settings_schema_unref(schema);
    GSettings* proxy = g_settings_new("org.gnome.system.proxy");
    GSettings* http = g_settings_get_child(proxy, "http");
    struct Case { const char* mode; const char* httpHost; const char* autoconfigUrl; const char* key; };
    const Case cases[] = {
        {"manual", "proxy.test", "", "HTTPEnable"},
        {"auto", "", "http://wpad.test/proxy.pac", "ProxyAutoConfigEnable"},
        {"auto", "", "", "ProxyAutoDiscoveryEnable"},
        {"none", "proxy.test", "", nullptr},
    };
    for (const auto& c : cases) {
        g_settings_set_string(proxy, "mode", c.mode);
        g_settings_set_string(proxy, "autoconfig-url", c.autoconfigUrl);
        g_settings_set_string(http, "host", c.httpHost);
        const auto settings = readSystemProxySettings();
        for (const auto& [key, value] : *settings)
            EXPECT_EQ(value, bj::value(c.key && key == c.key ? 1 : 0)) << c.mode << " " << key;
        EXPECT_EQ(systemProxyStatus(settings), c.key ? "enabled" : "disabled") << c.mode;
    }
    g_object_unref(http);
    g_object_unref(proxy);
}

TEST(ProxyStates, AppProxyNeedsTheSettingOnAndAServer) {
    struct Case { bool enabled; const char* server; const char* status; };
    // The server text is judged after trimming: blanks, tabs, line breaks and the Unicode line
    // separator U+2028 count as no server. A server without the setting switched on is disabled as
    // well.
    const Case cases[] = {
        {true, "proxy.test:8080", "configured_but_not_applied"},
        {true, "   ", "disabled"},
        {true, "\n\t \u2028", "disabled"},
        {true, "", "disabled"},
        {false, "proxy.test:8080", "disabled"},
    };
    for (const auto& c : cases) EXPECT_EQ(appProxyStatus(c.enabled, QString::fromUtf8(c.server)), c.status) << c.server;
}

TEST(SignalHost, TheHostPartAsTheResolverTakesIt) {
    struct Case { const char* url; std::optional<std::string> host; };
    const Case cases[] = {
        {"http://[::1]:8791/", "::1"},
        {"wss://[2001:db8::7]/signal", "2001:db8::7"},
        {"https://user:secret@signal.test/", "signal.test"},
        {"http://127.0.0.1:8791", "127.0.0.1"},
        {"http:///health", ""},
        {"urn:signal", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Service::hostName(boost::urls::url(c.url)), c.host) << c.url;
}

TEST(TurnHosts, TakesTheHostsOfStunAndTurnUrlsSorted) {
    using signalling::IceServerConfig;
    struct Case { const char* name; std::vector<IceServerConfig> servers; std::vector<std::string> hosts; };
    const Case cases[] = {
        {"turn, turns and stun of two hosts",
         {{{"turn:b-relay.test:3478?transport=udp", "turns:b-relay.test:5349?transport=tcp", "stun:c-stun.test:3478"},
           "user", "secret"}},
         {"b-relay.test", "c-stun.test"}},
        {"two slashes", {{{"turn://relay.test:3478"}}}, {"relay.test"}},
        {"query but no port", {{{"turn:relay.test?transport=tcp"}}}, {"relay.test"}},
        {"two slashes, empty host", {{{"turn://"}}}, {""}},
        {"other schemes and no scheme", {{{"https://web.test/", "relay.test:3478", "TURN:Upper.test:1"}}}, {"Upper.test"}},
        {"case kept, duplicates dropped", {{{"stun:a.test", "stun:A.test"}}, {{"stun:a.test:1"}}}, {"A.test", "a.test"}},
        {"nothing after the scheme", {{{"turn:", "stun::3478"}}}, {"3478"}},
        {"not a URL", {{{"turn:bad host"}}}, {}},
        {"user information is not the host",
         {{{"turn:user:secret@relay.test:3478?transport=udp", "turns://user:secret@tls.test:5349"}}},
         {"relay.test", "tls.test"}},
        {"an IPv6 literal without brackets", {{{"stun://[::1]:3478"}}}, {"::1"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Service::turnHosts(c.servers), c.hosts) << c.name;
}

TEST(IceGathering, ResultFromTheProbesSummary) {
    const std::string skippedText = "ICE gathering skipped because no ICE server configuration is available.";
    struct Case { DiagnosticStatus status; std::size_t types; DiagnosticResult expected; };
    // The duration passes through unchanged. Of these statuses, fail alone carries a code, and
    // skipped replaces the count sentence with a fixed text.
    const Case cases[] = {
        {DiagnosticStatus::fail, 1, {"ice.gathering", DiagnosticStatus::fail, 10000, "gathering_timeout",
                                     "ICE gathering completed with 1 candidate type(s)."}},
        {DiagnosticStatus::pass, 3, {"ice.gathering", DiagnosticStatus::pass, 10000, std::nullopt,
                                     "ICE gathering completed with 3 candidate type(s)."}},
        {DiagnosticStatus::warning, 2, {"ice.gathering", DiagnosticStatus::warning, 10000, std::nullopt,
                                        "ICE gathering completed with 2 candidate type(s)."}},
        {DiagnosticStatus::skipped, 0, {"ice.gathering", DiagnosticStatus::skipped, 10000, std::nullopt, skippedText}},
    };
    for (const auto& c : cases) EXPECT_EQ(Service::gatheringResult(c.status, 10000, c.types), c.expected);
    // Gathering that was not started has the same text as a skipped probe but no duration, because
    // nothing was timed.
    EXPECT_EQ(Service::skippedGathering(),
              (DiagnosticResult{"ice.gathering", DiagnosticStatus::skipped, std::nullopt, std::nullopt, skippedText}));
}

TEST(NetworkPathSnapshot, MapsThePathAsTheReportStatesIt) {
    const PathInterface wifi{"wlp2s0", InterfaceKind::wifi}, wired{"enp3s0", InterfaceKind::wiredEthernet},
        vpn{"wg0", InterfaceKind::other}, cell{"wwan0", InterfaceKind::cellular};
    struct Case { const char* name; std::optional<NetworkPath> path; NetworkPathSnapshot expected; };
    // Fields are set by hand so that the expected value does not go through the constructor under
    // test.
    auto snapshot = [](const char* status, const char* type, bool vpnLike) {
        NetworkPathSnapshot s;
        s.status = status, s.interfaceType = type, s.hasVpnLikeInterface = vpnLike;
        return s;
    };
    // The first list of a path gives the interface type and the second is enough to raise the VPN
    // flag: wg0 beside Wi-Fi leaves the type "wifi" but sets the flag. When both kinds carry the
    // path, Wi-Fi wins although wired is listed first. An unsatisfied path reports "other" even
    // with a wired interface up.
    const Case cases[] = {
        {"no path", std::nullopt, snapshot("unknown", "unknown", false)},
        {"Wi-Fi with a VPN up", NetworkPath{true, {wifi}, {wifi, vpn}}, snapshot("satisfied", "wifi", true)},
        {"Wi-Fi and wired", NetworkPath{true, {wired, wifi}, {wired, wifi}}, snapshot("satisfied", "wifi", false)},
        {"cellular", NetworkPath{true, {cell}, {cell}}, snapshot("satisfied", "cellular", false)},
        {"VPN route only", NetworkPath{true, {vpn}, {vpn}}, snapshot("satisfied", "other", true)},
        {"unsatisfied", NetworkPath{false, {}, {wired}}, snapshot("unsatisfied", "other", false)},
    };
    for (const auto& c : cases) EXPECT_EQ(NetworkPathSnapshot(c.path), c.expected) << c.name;

    EXPECT_EQ(snapshot("satisfied", "wifi", false).result(),
              (DiagnosticResult{"net.path", DiagnosticStatus::pass, std::nullopt, std::nullopt,
                                "Network path is available."}));
    // Not knowing the path is reported as a failure, just like knowing there is none.
    for (const char* status : {"unsatisfied", "unknown"}) {
        EXPECT_EQ(snapshot(status, "unknown", false).result(),
                  (DiagnosticResult{"net.path", DiagnosticStatus::fail, std::nullopt, "no_network_path",
                                    "No usable network path."}));
    }
}

TEST(NetworkPathSnapshot, InterfaceKindsFromLinuxNamesAndTypes) {
    struct Case { const char* name; unsigned type; const char* kind; bool wireless; InterfaceKind expected; };
    // No single input settles the kind. wwan0 and wg0 share ARPHRD_NONE and differ by name and
    // link kind; tap0 has the Ethernet type, yet its "tun" kind makes it other. eth1 is Wi-Fi
    // through the wireless flag alone, wlp2s0 through its name alone. Virtual Ethernet and bridges
    // count as wired.
    const Case cases[] = {
        {"lo", ARPHRD_LOOPBACK, "", false, InterfaceKind::loopback},
        {"enp3s0", ARPHRD_ETHER, "", false, InterfaceKind::wiredEthernet},
        {"kv0", ARPHRD_ETHER, "veth", false, InterfaceKind::wiredEthernet},
        {"br0", ARPHRD_ETHER, "bridge", false, InterfaceKind::wiredEthernet},
        {"wlp2s0", ARPHRD_ETHER, "", false, InterfaceKind::wifi},
        {"eth1", ARPHRD_ETHER, "", true, InterfaceKind::wifi},
        {"wwan0", ARPHRD_NONE, "", false, InterfaceKind::cellular},
        {"rmnet_data0", ARPHRD_RAWIP, "rmnet", false, InterfaceKind::cellular},
        {"wg0", ARPHRD_NONE, "wireguard", false, InterfaceKind::other},
        {"tun0", ARPHRD_NONE, "tun", false, InterfaceKind::other},
        {"tap0", ARPHRD_ETHER, "tun", false, InterfaceKind::other},
        {"ppp0", ARPHRD_PPP, "", false, InterfaceKind::other},
        {"gre1", ARPHRD_IPGRE, "gre", false, InterfaceKind::other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::classifyInterface(c.name, c.type, c.kind, c.wireless), c.expected) << c.name;
}

class PathCaptureTest : public ::testing::Test {
protected:
    NetworkPathSnapshot capture(double timeoutSeconds = 2.0) {
        return testing::runOnMain(runtime_, [this, timeoutSeconds] {
            return NetworkPathCapture::capture(runtime_.pool(), timeoutSeconds);
        });
    }
    // Being a fixture member, the runtime exists before the test body creates its namespace and is
    // destroyed after that namespace.
    runtime::Runtime runtime_;
};

TEST_F(PathCaptureTest, ReadsTheNamespacesPathWithAndWithoutADefaultRoute) {
    // This has to come before the ip commands, so that they alter the test's own interfaces and
    // routes and not the machine's.
    testing::PrivateNetworkNamespace namespace_;
    testing::ip("link set lo up");
    auto snapshot = [](const char* status, const char* type, bool vpnLike) {
        NetworkPathSnapshot s;
        s.status = status, s.interfaceType = type, s.hasVpnLikeInterface = vpnLike;
        return s;
    };
    // Loopback is up at this point, and on its own it does not make a path.
    EXPECT_EQ(capture(), snapshot("unsatisfied", "other", false));

    testing::ip("link add kvd0 type veth peer name kvd1");
    testing::ip("addr add 10.77.0.1/24 dev kvd0");
    testing::ip("link set kvd0 up");
    // A veth end has a carrier only while its peer is up, so both ends are raised.
    testing::ip("link set kvd1 up");
    EXPECT_EQ(capture(), snapshot("unsatisfied", "other", false)) << "no default route yet";
    testing::ip("route add default via 10.77.0.2 dev kvd0");
    EXPECT_EQ(capture(), snapshot("satisfied", "ethernet", false));

    testing::ip("tuntap add dev kvtun0 mode tun");
    testing::ip("addr add 10.78.0.1/24 dev kvtun0");
    testing::ip("link set kvtun0 up");
    // The default route still leaves through kvd0, so the type stays "ethernet" and the tunnel
    // changes just the VPN flag.
    EXPECT_EQ(capture(), snapshot("satisfied", "ethernet", true)) << "a tunnel is up beside the path";

    testing::ip("route del default");
    // Links and addresses are still in place, so losing the default route is enough to lose the
    // path. The status alone is compared.
    EXPECT_EQ(capture().status, "unsatisfied");
}

}  // namespace
}  // namespace korvalinth::diagnostics
