/*
 * Tests the pieces of the updater inside the test process: comparing versions, reading a feed,
 * checking signatures, unpacking archives, switching installed versions, and refusing to check
 * where no update could be installed. Keys and archives are made in memory and the folders are
 * temporary, so no server or installed program is needed. The last test puts the pieces together
 * in an updater and reads the log store, which the whole process shares, so it looks only at
 * entries added after it began.
 */
#include "core/logging/LogStore.h"
#include "core/update/Appcast.h"
#include "core/update/AppcastUpdater.h"
#include "core/update/InstallLayout.h"
#include "core/update/TarArchive.h"
#include "core/update/UpdateSignature.h"
#include "core/update/Updater.h"
#include "platform/defaults/MemoryDefaults.h"
#include "platform/runtime/Runtime.h"

#include "TarWriter.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <fstream>

namespace korvalinth::update {
namespace {

namespace fs = std::filesystem;

TEST(VersionTest, ComparesNumberByNumber) {
    struct Case {
        const char* a;
        const char* b;
        // 1, 0 or -1 as a is newer than, equal to or older than b, and empty when a text is not a
        // version.
        std::optional<int> order;
    };
    // 1.10 is above 1.9 because 10 is above 9, a missing part counts as 0, and leading zeros do
    // not matter. The two long numbers differ in the last digit and do not fit into 64 bits, so
    // turning the parts into integers would not do. Empty parts, letters, signs and spaces make a
    // text no version at all.
    const std::vector<Case> cases = {
        {"1.10", "1.9", 1},       {"1.9", "1.10", -1},  {"1.2", "1.2.0", 0},       {"1.02", "1.2", 0},
        {"2", "1.99.99", 1},      {"0.0.1", "0", 1},    {"10000000000000000000001", "10000000000000000000000", 1},
        {"1.a", "1", std::nullopt}, {"1..2", "1", std::nullopt}, {"", "1", std::nullopt}, {"-1", "1", std::nullopt},
        {"1.2 ", "1.2", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

// The build counts only between equal versions: 1.4.2 (57) is newer than 1.4.1 (99) although its
// build is lower, and the same version and build is not newer.
TEST(VersionTest, AnItemIsNewerByVersionThenByBuild) {
    UpdateItem item;
    item.version = "1.4.2";
    item.build = "57";
    EXPECT_TRUE(isNewerThan(item, "1.4.1", "99"));
    EXPECT_TRUE(isNewerThan(item, "1.4.2", "56"));
    EXPECT_FALSE(isNewerThan(item, "1.4.2", "57"));
    // Builds compare as numbers; as texts, "57" would come after "100".
    EXPECT_FALSE(isNewerThan(item, "1.4.2", "100"));
    EXPECT_FALSE(isNewerThan(item, "1.10", "1"));
}

// Binds ku to the parser's own namespace constant, so the items below are found by the name the
// parser looks for.
std::string rss(const std::string& items) {
    return std::string("<?xml version=\"1.0\"?><rss version=\"2.0\" xmlns:ku=\"") + appcastNamespace +
           "\"><channel><title>t</title>" + items + "</channel></rss>";
}

// Takes the enclosure as a whole element, so a case can give a faulty one or none.
std::string itemXml(const std::string& title, const std::string& version, const std::string& build,
                    const std::string& enclosure, const std::string& extra = {}) {
    return "<item><title>" + title + "</title><ku:version>" + version + "</ku:version><ku:build>" + build +
           "</ku:build>" + extra + enclosure + "</item>";
}

// Ten items go in and two come out. An item that cannot be used does not spoil the others; it is
// listed in skipped by its title, in feed order. The last one has no title and is named by its
// place, counted from 1 over all items. Its version and build lack the ku prefix, so they do not
// count as given.
TEST(AppcastTest, ReadsItemsAndSkipsThoseItCannotUse) {
    const std::string good = R"(<enclosure url="https://updates.test/k.tar" length="1234" type="application/x-tar" ku:edSignature="c2ln"/>)";
    const auto appcast = parseAppcast(rss(
        itemXml("Full", "1.4.2", "57", good,
                "<ku:displayVersion>1.4.2 beta</ku:displayVersion><ku:minimumSystemVersion>12.1</ku:minimumSystemVersion>") +
        itemXml("Plain", "1.4.3", "58", good) +
        itemXml("Word version", "one", "1", good) + itemXml("No build", "1.5", "", good) +
        itemXml("Plain http", "1.5", "1", R"(<enclosure url="http://updates.test/k.tar" length="5"/>)") +
        itemXml("Zero length", "1.5", "1", R"(<enclosure url="https://updates.test/k.tar" length="0"/>)") +
        itemXml("Bad length", "1.5", "1", R"(<enclosure url="https://updates.test/k.tar" length="12x"/>)") +
        itemXml("No enclosure", "1.5", "1", "") +
        itemXml("Bad minimum", "1.5", "1", good, "<ku:minimumSystemVersion>bookworm</ku:minimumSystemVersion>") +
        "<item><version>1.6</version><build>1</build>" + good + "</item>"));

    ASSERT_EQ(appcast.items.size(), 2u);
    const auto& full = appcast.items[0];
    EXPECT_EQ(full.version, "1.4.2");
    EXPECT_EQ(full.build, "57");
    EXPECT_EQ(full.displayVersion, "1.4.2 beta");
    EXPECT_EQ(full.minimumSystemVersion, "12.1");
    EXPECT_EQ(full.url, "https://updates.test/k.tar");
    EXPECT_EQ(full.length, 1234u);
    EXPECT_EQ(full.signature, "c2ln");
    EXPECT_EQ(appcast.items[1].displayVersion, "1.4.3");  // the version, when no display version is given
    EXPECT_EQ(appcast.items[1].minimumSystemVersion, std::nullopt);
    EXPECT_EQ(appcast.skipped, (std::vector<std::string>{"Word version", "No build", "Plain http", "Zero length",
                                                         "Bad length", "No enclosure", "Bad minimum", "item 10"}));
    // Text that is not well-formed XML throws instead, since no items can be told apart in it.
    EXPECT_THROW(parseAppcast("<rss><channel><item>"), std::runtime_error);
}

// A fresh Ed25519 key for each object, so two of them never stand for the same signer in practice.
// The unique_ptr frees the key and makes the type impossible to copy.
struct KeyPair {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                            &EVP_PKEY_free};

    std::string publicKey() const {
        // A raw Ed25519 public key is 32 bytes. The length goes in as the room available and comes
        // back as the bytes written.
        unsigned char raw[32];
        std::size_t length = sizeof raw;
        EVP_PKEY_get_raw_public_key(key.get(), raw, &length);
        return base64(std::string(reinterpret_cast<char*>(raw), length));
    }
    std::string sign(const std::string& data) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        // Ed25519 does its own hashing, so no digest is named, and OpenSSL signs the data in one
        // call rather than piece by piece. The signature is 64 bytes long.
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get());
        unsigned char signature[64];
        std::size_t length = sizeof signature;
        EVP_DigestSign(context.get(), signature, &length, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size());
        return base64(std::string(reinterpret_cast<char*>(signature), length));
    }
    static std::string base64(const std::string& bytes) {
        // Base64 needs 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a closing
        // zero byte. For a key of 32 bytes that is 4 * 11 + 1 = 45, and the resize below cuts it
        // to the 44 characters of text.
        std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
        const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                           reinterpret_cast<const unsigned char*>(bytes.data()),
                                           static_cast<int>(bytes.size()));
        text.resize(static_cast<std::size_t>(length));
        return text;
    }
};

// Padding sets the decoded length: eight characters give 6 bytes, less one for each equals sign,
// so 4 for "sign" and 5 for "signa".
TEST(UpdateSignatureTest, Base64IsReadStrictly) {
    EXPECT_EQ(decodeBase64("c2lnbg=="), "sign");
    EXPECT_EQ(decodeBase64("c2lnbmE="), "signa");
    EXPECT_EQ(decodeBase64("c2ln"), "sig");
    // In turn: empty, not a multiple of four, padding in the middle, foreign characters, and a
    // line break in the last place. The last is eight characters long, so its length alone would
    // not give it away.
    for (const char* bad : {"", "c2l", "c2=n", "c2ln!!!!", "c2lnbg=\n"}) EXPECT_EQ(decodeBase64(bad), std::nullopt) << bad;
}

TEST(UpdateSignatureTest, OnlyTheSignerKeyOverTheSameBytesVerifies) {
    const KeyPair signer, other;
    const std::string archive(100000, 'a');
    const auto signature = signer.sign(archive);
    EXPECT_TRUE(verifyEd25519(archive, signature, signer.publicKey()));
    std::string altered = archive;
    altered[50000] = 'b';
    EXPECT_FALSE(verifyEd25519(altered, signature, signer.publicKey()));
    EXPECT_FALSE(verifyEd25519(archive, other.sign(archive), signer.publicKey()));
    EXPECT_FALSE(verifyEd25519(archive, signature, other.publicKey()));
    EXPECT_FALSE(verifyEd25519(archive, "", signer.publicKey()));
    // Without its first four characters the signature is still good base64, but it decodes to 61
    // bytes instead of 64.
    EXPECT_FALSE(verifyEd25519(archive, signature.substr(4), signer.publicKey()));
    EXPECT_FALSE(verifyEd25519(archive, signature, ""));
}

TEST(TarArchiveTest, UnpacksFilesAndFoldersKeepingTheExecutableBit) {
    QTemporaryDir folder;
    const fs::path into = folder.path().toStdString();
    // 1500 bytes fill two tar blocks of 512 and part of a third, which is padded to 1536. The size
    // check below shows that the 36 bytes of padding do not end up in the file.
    const std::string big(1500, 'x');
    // Only bin has an entry of its own. The folders share and doc must be made on the way to the
    // file in them, and the leading ./ must not get in the way.
    unpackTar(testing::TarWriter()
                  .add("bin/", {}, '5', 0755)
                  .add("bin/korvalinth", "#!/bin/sh\n", '0', 0755)
                  .add("./share/doc/readme", big)
                  .add("bundle.json", "{}")
                  .finish(),
              into);
    EXPECT_EQ((fs::status(into / "bin" / "korvalinth").permissions() & fs::perms::owner_exec), fs::perms::owner_exec);
    EXPECT_EQ((fs::status(into / "bundle.json").permissions() & fs::perms::owner_exec), fs::perms::none);
    EXPECT_EQ(fs::file_size(into / "share" / "doc" / "readme"), big.size());
    EXPECT_TRUE(fs::exists(into / "bundle.json"));
}

TEST(TarArchiveTest, RefusesEntriesThatLeaveTheFolderLinksAndDamage) {
    QTemporaryDir outside;
    // An absolute path inside a temporary folder, so that even a file written there by mistake is
    // cleaned up with it.
    const auto absolute = fs::path(outside.path().toStdString()) / "escaped";
    const auto good = testing::TarWriter().add("a", "1").finish();
    std::string badSum = good;
    // Changes the first letter of the entry's name. The header's checksum is then off by one.
    badSum[0] = 'b';
    struct Case {
        const char* name;
        std::string archive;
    };
    // The good archive starts with a 512-byte header and one 512-byte data block. Cut at 600 it
    // ends inside the data; cut at 1024 the entry is whole, but the zero blocks that close an
    // archive are gone.
    const std::vector<Case> cases = {
        {"climbing", testing::TarWriter().add("../escaped", "x").finish()},
        {"climbing inside a path", testing::TarWriter().add("bin/../../escaped", "x").finish()},
        {"absolute", testing::TarWriter().add(absolute.string(), "x").finish()},
        // The link makes the run throw whatever became of the first entry.
        {"absolute before a link", testing::TarWriter().add(absolute.string(), "x").add("link", {}, '2').finish()},
        {"symbolic link", testing::TarWriter().add("link", {}, '2', 0777, "/etc").finish()},
        {"hard link", testing::TarWriter().add("link", {}, '1', 0644, "../../etc/passwd").finish()},
        {"device", testing::TarWriter().add("dev", {}, '3').finish()},
        {"checksum", badSum},
        {"truncated", good.substr(0, 600)},
        {"no end", good.substr(0, 1024)},
        {"not tar", std::string(2048, 'z')},
    };
    for (const auto& c : cases) {
        QTemporaryDir folder;
        // One level below the temporary folder, so ../escaped would land in a place that belongs
        // to this case and can be looked at.
        const fs::path into = fs::path(folder.path().toStdString()) / "version";
        fs::create_directory(into);
        EXPECT_THROW(unpackTar(c.archive, into), ArchiveError) << c.name;
        EXPECT_FALSE(fs::exists(into.parent_path() / "escaped")) << c.name;
        EXPECT_FALSE(fs::exists(absolute)) << c.name;
        EXPECT_FALSE(fs::exists(into / "link")) << c.name;
    }
}

// An install layout as tools/make-install-layout leaves it.
struct LayoutFolder {
    // Runs after the members are initialised, so root is set by now. 1.0.0-1 becomes the current
    // version and 0.9.0-1 an older one to clear away; the link is relative to the install root.
    LayoutFolder() {
        for (const char* version : {"1.0.0-1", "0.9.0-1"}) {
            fs::create_directories(root / "versions" / version / "bin");
            std::ofstream(root / "versions" / version / "bin" / "korvalinth") << "#!/bin/sh\n";
        }
        fs::create_directory_symlink("versions/1.0.0-1", root / "current");
    }
    // Must stay above root, whose initial value is taken from it.
    QTemporaryDir folder;
    fs::path root = fs::path(folder.path().toStdString()) / "install";
};

TEST(InstallLayoutTest, IsFoundOnlyForAProgramInAVersionFolderWithACurrentLink) {
    LayoutFolder layoutFolder;
    std::string whyNot;
    // The path leads through the current link, yet the version folder found is the real one behind
    // it.
    auto layout = InstallLayout::of(layoutFolder.root / "current" / "bin" / "korvalinth", whyNot);
    ASSERT_TRUE(layout) << whyNot;
    // Compared in canonical form, because the temporary folder may itself be reached through a
    // link.
    EXPECT_EQ(layout->root(), fs::canonical(layoutFolder.root));
    EXPECT_EQ(layout->versionFolder(), fs::canonical(layoutFolder.root / "versions" / "1.0.0-1"));
    // Keeps current in the path instead of the resolved version, so a relaunch after an install
    // starts whatever the link points to by then.
    EXPECT_EQ(layout->relaunchProgram(), fs::canonical(layoutFolder.root) / "current" / "bin" / "korvalinth");

    EXPECT_FALSE(InstallLayout::of(KORVALINTH_BINARY_DIR "/tests/core/updater_framework_tests", whyNot));
    EXPECT_NE(whyNot.find("not in an install layout"), std::string::npos) << whyNot;
    fs::remove(layoutFolder.root / "current");
    // The same program in the same version folder is refused once the link is gone.
    EXPECT_FALSE(InstallLayout::of(layoutFolder.root / "versions" / "1.0.0-1" / "bin" / "korvalinth", whyNot));
}

TEST(InstallLayoutTest, AnInstallSwitchesCurrentAndAConfirmedLaunchRemovesTheOthers) {
    LayoutFolder layoutFolder;
    std::string whyNot;
    const auto layout = InstallLayout::of(layoutFolder.root / "current" / "bin" / "korvalinth", whyNot);
    ASSERT_TRUE(layout);
    const auto staging = layout->makeStagingFolder();
    std::ofstream(staging / "new-file") << "new";
    // The staging folder itself becomes versions/1.1.0-2 and current is pointed at it, so the file
    // written above appears under current and the staging path no longer exists.
    layout->install(staging, "1.1.0-2");
    EXPECT_EQ(fs::read_symlink(layoutFolder.root / "current"), fs::path("versions/1.1.0-2"));
    EXPECT_TRUE(fs::exists(layoutFolder.root / "current" / "new-file"));
    EXPECT_FALSE(fs::exists(staging));
    // The running version stays until the new one confirms its launch.
    EXPECT_TRUE(fs::exists(layoutFolder.root / "versions" / "1.0.0-1"));
    // Stands for a staging folder that an unfinished update left behind; the clean-up below has to
    // take it too.
    const auto leftOver = layout->makeStagingFolder();

    // Two folders survive: the one current points to and the one this layout was found from.
    layout->removeSuperseded();
    EXPECT_TRUE(fs::exists(layoutFolder.root / "versions" / "1.1.0-2"));
    EXPECT_TRUE(fs::exists(layoutFolder.root / "versions" / "1.0.0-1"));  // it still runs
    EXPECT_FALSE(fs::exists(layoutFolder.root / "versions" / "0.9.0-1"));
    EXPECT_FALSE(fs::exists(leftOver));
}

TEST(AppcastUpdaterTest, OutsideAnInstallLayoutNoCheckCanStartAndTheLogSaysWhyOnce) {
    runtime::Runtime runtime(1);
    MemoryDefaults defaults;
    Updater updater(std::make_unique<UpdateLaunchTracker>(defaults));
    // Entries made earlier in the process are in the same store, so the count is taken first and
    // only later ones are read.
    const auto before = LogStore::shared().entries().size();
    AppcastUpdater::Environment environment{runtime.main(),
                                            runtime.pool(),
                                            http::UrlSession::shared(),
                                            {"https://updates.test/appcast.xml", KeyPair().publicKey()},
                                            [](std::string& whyNot) { return InstallLayout::ofRunningProgram(whyNot); },
                                            "12.0.0",
                                            [](Relaunch) {}};
    updater.setUp({true, true, [] { return false; }, AppcastUpdater::factory(environment), runtime.main()});
    EXPECT_FALSE(updater.canCheck());
    // Asked although no check can start; the phase has to stay at its initial value.
    updater.checkForUpdates();
    EXPECT_EQ(updater.phase(), Updater::Phase{});
    updater.refreshState();
    // Lets whatever is queued on the main thread run before the log is read, so that a second line
    // would be there to be counted.
    QCoreApplication::processEvents();
    const auto& entries = LogStore::shared().entries();
    std::vector<std::string> lines;
    for (auto i = before; i < entries.size(); ++i) lines.push_back(entries[i].message);
    // One line in spite of the setup, the question whether a check can start, the check and the
    // refresh.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Updates unavailable: ")) << lines[0];
    EXPECT_NE(lines[0].find("not in an install layout"), std::string::npos) << lines[0];

    // A build without a feed or a key says so instead.
    environment.configuration = {};
    // The updater's driver serves as both delegates here, so the updater has to outlive this
    // second framework. It does, being declared earlier.
    auto unconfigured = AppcastUpdater::factory(environment)(updater.driver(), updater.driver());
    EXPECT_FALSE(unconfigured->updater().canCheckForUpdates());
    QCoreApplication::processEvents();
    EXPECT_EQ(LogStore::shared().entries().back().message,
              "Updates unavailable: this build has no update feed or signing key");
}

}  // namespace
}  // namespace korvalinth::update
