#pragma once

#include "platform/defaults/UserDefaults.h"
#include "platform/device/SystemFacts.h"

#include <QObject>
#include <QString>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvalinth {

// Facts about this machine and the application. It keeps no state: every
// call reads its source again. Callable from any thread.
class DeviceInfo : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString appVersion READ appVersionForQml CONSTANT)
    Q_PROPERTY(QString osVersionString READ osVersionStringForQml CONSTANT)
    Q_PROPERTY(QString osPrettyName READ osPrettyNameForQml CONSTANT)
    Q_PROPERTY(QString hostName READ hostNameForQml CONSTANT)

public:
    explicit DeviceInfo(std::shared_ptr<const platform::SystemFacts> facts =
                            std::make_shared<platform::LinuxSystemFacts>(),
                        QObject* parent = nullptr);

    // The first suitable interface's link-layer address, "xx:xx:xx:xx:xx:xx".
    std::optional<std::string> primaryMACAddress() const;
    // The system's version as "major.minor.patch"; "0.0.0" when unknown.
    std::string osVersionString() const;
    // The system's own name and version for people ("Debian GNU/Linux 12
    // (bookworm)"); without one, "Linux" and the version.
    std::string osPrettyName() const;
    // The host's pretty name as the desktop shows it; without one, the
    // kernel's host name; "" when neither can be read.
    std::string hostName() const;
    std::optional<std::string> hardwareModel() const;
    // The machine's maker as its firmware names it (DMI system vendor).
    std::optional<std::string> manufacturer() const;
    // The release this program was built as (core/BuildInfo.h); "0.0.0"
    // when the build sets no version, "0" when it sets no build number.
    std::string appVersion() const;
    std::string appBuild() const;
    // An id of this machine for this application, as an upper-case UUID. It
    // is derived from the machine id, which itself never leaves the machine.
    std::optional<std::string> platformUUID() const;

private:
    QString appVersionForQml() const { return QString::fromStdString(appVersion()); }
    QString osVersionStringForQml() const { return QString::fromStdString(osVersionString()); }
    QString osPrettyNameForQml() const { return QString::fromStdString(osPrettyName()); }
    QString hostNameForQml() const { return QString::fromStdString(hostName()); }

    std::shared_ptr<const platform::SystemFacts> facts_;
};

// The install id stored under "installId": kept when it is a UUID in the
// canonical hyphenated form (either case), else replaced by a new lower-case
// one that is written back.
std::string installId(UserDefaults& defaults);

// `length` symbols, each drawn independently and uniformly from `alphabet`
// (not empty) with the secure random source.
std::string randomSymbols(std::string_view alphabet, std::size_t length);

// `length` symbols, each drawn uniformly from "023456789ACDEFGHJKLMNPQRSTUVWXYZ"
// with the secure random source.
std::string randomCode(std::size_t length);

}  // namespace korvalinth
