// The checks against the signalling test server over HTTPS and WSS, with a CA
// made for this run as the only trust anchor; a certificate for another host
// fails them.

#include "DiagnosticsFixture.h"

#include "support/HostToken.h"

#include <cstdlib>
#include <filesystem>

namespace korvalinth::diagnostics {
namespace {

using testing::DiagnosticsFixture;
using Service = NetworkDiagnosticsService;
using Status = DiagnosticStatus;

// Certificates made for this run, before any TLS context of the process exists.
class TestCertificates : public ::testing::Environment {
public:
    // GoogleTest runs this once, before the first test. The order matters: the script fills the
    // folder, then the variables point OpenSSL at it, since OpenSSL looks them up when a context
    // loads its default trust paths.
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/korvalinth-diagnostics-tls-XXXXXX";
        folder() = mkdtemp(pattern);
        const auto command =
            std::string(KORVALINTH_SOURCE_DIR "/tests/core/http/make-test-certs.sh ") + folder().string();
        ASSERT_EQ(std::system(command.c_str()), 0);
        setenv("SSL_CERT_FILE", (folder() / "ca.pem").c_str(), 1);
        // Redirecting the directory as well keeps the system's certificate folder from adding
        // trust anchors beside ca.pem.
        setenv("SSL_CERT_DIR", folder().c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(folder()); }

    // The function-local static is built on first use, so the path exists whatever the order of
    // static initialisation.
    static std::filesystem::path& folder() {
        static std::filesystem::path path;
        return path;
    }
    // Usable only once SetUp has set the folder. The fixture constructors meet this, because
    // GoogleTest builds a fixture for each test after the environments are set up. The name picks
    // a pair: "localhost" gives localhost.pem and localhost.key.
    static std::vector<std::string> serverArgs(const std::string& name) {
        return {"--tls-cert", (folder() / (name + ".pem")).string(), "--tls-key", (folder() / (name + ".key")).string(),
                "--auth-message", "Authentication error"};
    }
};
// Registration happens during static initialisation, before the tests run. GoogleTest takes
// ownership and deletes the object, so nothing here may delete it.
const auto* const certificates = ::testing::AddGlobalTestEnvironment(new TestCertificates);

class TrustedServer : public DiagnosticsFixture {
protected:
    TrustedServer() : DiagnosticsFixture(TestCertificates::serverArgs("localhost")) {}
};

class WrongCertificate : public DiagnosticsFixture {
protected:
    WrongCertificate() : DiagnosticsFixture(TestCertificates::serverArgs("other-host")) {}
};

TEST_F(TrustedServer, EveryCheckPassesOverTls) {
    const auto server = serverUrl("https");
    const auto health = run([server](Service& s) { return s.checkHealth(server); });
    ASSERT_EQ(health.size(), 2u);
    EXPECT_EQ(health[0].status, Status::pass) << health[0].message.value_or("");
    EXPECT_EQ(health[1].status, Status::pass);

    const auto transport = run([server](Service& s) { return s.probeTransport(server); });
    EXPECT_EQ(transport.status, Status::pass) << transport.message.value_or("");

    const auto token = korvalinth::testing::hostToken();
    const auto auth = run([server, token](Service& s) { return s.probeAuth(server, token); });
    EXPECT_EQ(auth.auth.status, Status::pass) << auth.auth.message.value_or("");
    ASSERT_TRUE(auth.rtt);
    // The measured time depends on the machine, so any status short of a failure is accepted.
    EXPECT_NE(auth.rtt->status, Status::fail);

    const auto ice = run([server, token](Service& s) { return s.fetchIceConfig(server, token); });
    EXPECT_EQ(ice.result.status, Status::pass) << ice.result.message.value_or("");
}

TEST_F(WrongCertificate, EveryCheckFails) {
    const auto server = serverUrl("https");
    const auto health = run([server](Service& s) { return s.checkHealth(server); });
    // A failed connection leaves a single entry, where the passing run has two; the assertion also
    // guards the index below.
    ASSERT_EQ(health.size(), 1u);
    EXPECT_EQ(health[0].status, Status::fail);
    EXPECT_EQ(health[0].code, "health_unreachable");
    // Ties the failure to certificate verification, which the status and code do not spell out.
    EXPECT_NE(health[0].message.value_or("").find("certificate verify failed"), std::string::npos)
        << health[0].message.value_or("");

    const auto transport = run([server](Service& s) { return s.probeTransport(server); });
    EXPECT_EQ(transport.status, Status::fail);
    EXPECT_EQ(transport.code, "transport_unreachable");

    const auto token = korvalinth::testing::hostToken();
    const auto auth = run([server, token](Service& s) { return s.probeAuth(server, token); });
    EXPECT_EQ(auth.auth.status, Status::fail);
    EXPECT_FALSE(auth.rtt);

    const auto ice = run([server, token](Service& s) { return s.fetchIceConfig(server, token); });
    EXPECT_EQ(ice.result.code, "ice_config_fetch_failed");
}

}  // namespace
}  // namespace korvalinth::diagnostics
