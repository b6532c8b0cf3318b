/*
 * Checks five observable state objects in two ways: when their properties notify, and what QML
 * reads from them. A table of property cases drives one shared test, which builds an object,
 * stores a first value, attaches a signal spy to each declared property and compares all the
 * counts after every setter call. The remaining tests cover what the table cannot: null and number
 * handling inside a real JavaScript engine, AuthState's bundled update, and the sequence-numbered
 * snapshots of FileTransferState. In those, hasActivity is derived from other fields and must
 * notify only when its own value flips.
 */
#include "core/state/AuthState.h"
#include "core/state/FileTransferState.h"
#include "core/state/IdentityState.h"
#include "core/state/RoomState.h"
#include "core/state/SocketState.h"

#include <QJSEngine>
#include <QMetaProperty>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

namespace korvalinth {
namespace {

using namespace std::chrono_literals;
using Offer = FileTransferState::PendingOffer;
using Progress = FileTransferState::Progress;

// One spy per notify signal of an object, keyed by property name.
class NotifySpies {
public:
    // Starts at propertyOffset, so inherited properties such as QObject's objectName are left out
    // and only those declared by the object's own class are watched. The spies count from this
    // moment on; anything emitted earlier is not seen. The object must outlive the calls that are
    // being counted.
    explicit NotifySpies(QObject& object) {
        const QMetaObject* meta = object.metaObject();
        for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
            QMetaProperty property = meta->property(i);
            spies_[property.name()] = std::make_unique<QSignalSpy>(&object, property.notifySignal());
        }
    }
    // Returns a copy of all counts, so a caller can keep it and compare it with a later one.
    // Comparing whole maps also catches a property that notified without being expected to, which
    // a check of a single spy would miss.
    std::map<std::string, int> counts() const {
        std::map<std::string, int> result;
        for (const auto& [name, spy] : spies_) result[name] = static_cast<int>(spy->count());
        return result;
    }

private:
    // QSignalSpy is a QObject and cannot be copied or moved, hence the pointers.
    std::map<std::string, std::unique_ptr<QSignalSpy>> spies_;
};

// One row of the table. The setters take a plain QObject so that rows for different classes fit in
// one vector; each casts back to the class that make creates, so the two must belong together.
struct PropertyCase {
    std::string label;
    std::string property;
    std::function<std::unique_ptr<QObject>()> make;
    // Runs before the spies are attached, so it makes no difference whether this value notifies.
    std::function<void(QObject&)> setFirst;  // a value, maybe the initial one
    // Holds its own copy of the first value, so a setter that compared addresses instead of
    // contents would be caught.
    std::function<void(QObject&)> setEqual;  // a separately built equal value
    std::function<void(QObject&)> setOther;
    // Optional values without content are expected as a QVariant holding nullptr, which QML shows
    // as null, not undefined.
    QVariant qmlOther;                    // the QML reading after setOther
    // Names further properties whose value flips when setOther runs. A property missing here is
    // expected to stay silent.
    std::vector<std::string> derived;     // properties that also notify
};

// Builds a row from a setter and two values. S and T are deduced from the setter alone, because
// decay_t blocks deduction from the values; these then convert to the stored type. The decay also
// turns a setter parameter such as a const reference into a type that can be kept by value.
template <class S, class T>
PropertyCase propertyCase(std::string property, void (S::*setter)(T), std::decay_t<T> first, std::decay_t<T> other,
                          QVariant qmlOther, std::vector<std::string> derived = {}) {
    // Each call of set makes a function with its own copy of the value. The copy is handed over as
    // const, so the same function can run repeatedly, as the test does with setOther.
    auto set = [setter](std::decay_t<T> value) {
        return [setter, value](QObject& object) { (static_cast<S&>(object).*setter)(value); };
    };
    // The class name includes its namespace, and the prefix "korvalinth::" is 12 characters long,
    // so "korvalinth::AuthState" becomes "AuthState" and the label reads "AuthState.phase". A
    // renamed namespace needs a new number here.
    std::string label = std::string(S::staticMetaObject.className()).substr(12) + "." + property;
    return PropertyCase{label,          property,           [] { return std::make_unique<S>(); },
                        set(first),     set(first),         set(other),
                        std::move(qmlOther), std::move(derived)};
}

// Spares the table from spelling out QVariantMap, the form in which structured values are expected
// from a property read.
QVariant map(std::initializer_list<std::pair<const QString, QVariant>> items) { return QVariantMap(items); }

// The values are chosen in pairs. Some rows start from the initial value, others from a stored
// one, so both "nothing to something" and "something to something else" occur. Where a property
// appears twice, the rows differ in exactly that respect.
std::vector<PropertyCase> propertyCases() {
    // The odd 123 milliseconds would expose a conversion that rounds to seconds. The
    // sessionStartTime row goes further and moves by 1 ms, to ...124, which must count as a
    // change.
    const Date when = Date{} + 1700000000123ms;
    const QVariant qmlWhen = QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC);
    // Each user lacks a different optional field: Ann has no image and Bob no name. Between them
    // the expected maps show that an absent field stays in the map as null instead of being
    // dropped.
    const AuthUser ann{"ann@example.com", "Ann", std::nullopt};
    const AuthUser bob{"bob@example.com", std::nullopt, "https://example.com/b.png"};
    const QVariant qmlBob = map({{"email", "bob@example.com"}, {"name", QVariant::fromValue(nullptr)},
                                 {"image", "https://example.com/b.png"}});
    const std::optional<std::string> none;
    // In the FileTransferState rows, hasActivity is listed as derived only when the object goes
    // from idle to active. A first offer does that; changing an offer's size from 12 to 13, or
    // receive progress from 1 to 2 of 9, does not. Send progress of 0 of 9 does, since having a
    // progress value is what counts, not its amount.
    return {
        propertyCase("phase", &AuthState::setPhase, AuthState::Phase::initializing, AuthState::Phase::loggingIn,
                     "loggingIn"),
        propertyCase("user", &AuthState::setUser, std::optional(ann), std::optional(bob), qmlBob),
        propertyCase("user", &AuthState::setUser, std::optional<AuthUser>(), std::optional(ann),
                     map({{"email", "ann@example.com"}, {"name", "Ann"}, {"image", QVariant::fromValue(nullptr)}})),
        propertyCase("deviceId", &AuthState::setDeviceId, none, std::optional<std::string>("dev-1"), "dev-1"),
        propertyCase("loginError", &AuthState::setLoginError, std::optional<std::string>("a"),
                     std::optional<std::string>("b"), "b"),
        propertyCase("deviceId", &IdentityState::setDeviceId, none, std::optional<std::string>("123456789"),
                     "123456789"),
        propertyCase("accessCode", &IdentityState::setAccessCode, none, std::optional<std::string>("A2C4E6"),
                     "A2C4E6"),
        propertyCase("uuid", &IdentityState::setUuid, std::string(), std::string("u-1"), "u-1"),
        propertyCase("macAddress", &IdentityState::setMacAddress, none,
                     std::optional<std::string>("02:00:00:00:00:01"), "02:00:00:00:00:01"),
        propertyCase("deviceName", &IdentityState::setDeviceName, none, std::optional<std::string>("desk"), "desk"),
        propertyCase("hostname", &IdentityState::setHostname, none, std::optional<std::string>("desk"), "desk"),
        propertyCase("osVersion", &IdentityState::setOsVersion, none, std::optional<std::string>("12.0.0"),
                     "12.0.0"),
        propertyCase("platform", &IdentityState::setPlatform, std::string("Linux"), std::string("Other"), "Other"),
        propertyCase("clientVersion", &IdentityState::setClientVersion, none, std::optional<std::string>("1.2.3"),
                     "1.2.3"),
        propertyCase("currentRoomId", &RoomState::setCurrentRoomId, none, std::optional<std::string>("abc1234"),
                     "abc1234"),
        propertyCase("sessionStartTime", &RoomState::setSessionStartTime, std::optional(when),
                     std::optional(when + 1ms), QDateTime::fromMSecsSinceEpoch(1700000000124, Qt::UTC)),
        propertyCase("peerSessionIp", &RoomState::setPeerSessionIp, none, std::optional<std::string>("10.77.0.2"),
                     "10.77.0.2"),
        propertyCase("peerSessionLocation", &RoomState::setPeerSessionLocation, none,
                     std::optional<std::string>("Oslo"), "Oslo"),
        propertyCase("connectionPermissions", &RoomState::setConnectionPermissions, ConnectionPermissions{},
                     ConnectionPermissions{true, false},
                     map({{"allowRemoteControl", true}, {"allowFileTransfer", false}})),
        propertyCase("isConnected", &SocketState::setIsConnected, false, true, true),
        propertyCase("connectionError", &SocketState::setConnectionError, std::optional<std::string>("x"), none,
                     QVariant::fromValue(nullptr)),
        propertyCase("retryCount", &SocketState::setRetryCount, 0, 3, 3),
        propertyCase("serverURL", &SocketState::setServerURL, std::optional<std::string>("https://a.example"),
                     std::optional<std::string>("https://b.example"), "https://b.example"),
        propertyCase("lastConnectedAt", &SocketState::setLastConnectedAt, std::optional<Date>(), std::optional(when),
                     qmlWhen),
        propertyCase("pendingOffer", &FileTransferState::setPendingOffer, std::optional<Offer>(),
                     std::optional(Offer{"t1", "a.txt", 12}), map({{"id", "t1"}, {"name", "a.txt"}, {"size", 12}}),
                     {"hasActivity"}),
        propertyCase("pendingOffer", &FileTransferState::setPendingOffer, std::optional(Offer{"t1", "a.txt", 12}),
                     std::optional(Offer{"t1", "a.txt", 13}), map({{"id", "t1"}, {"name", "a.txt"}, {"size", 13}})),
        propertyCase("receiveProgress", &FileTransferState::setReceiveProgress, std::optional(Progress{1, 9}),
                     std::optional(Progress{2, 9}), map({{"transferred", 2}, {"total", 9}})),
        propertyCase("sendProgress", &FileTransferState::setSendProgress, std::optional<Progress>(),
                     std::optional(Progress{0, 9}), map({{"transferred", 0}, {"total", 9}}), {"hasActivity"}),
        propertyCase("statusText", &FileTransferState::setStatusText, none, std::optional<std::string>("Sent a.txt"),
                     "Sent a.txt"),
        propertyCase("appliedSeq", &FileTransferState::setAppliedSeq, std::int64_t{0}, std::int64_t{4}, 4),
    };
}

// Runs every row through the same three steps: an equal value, a different value, and the
// different value again. After each step the counts of all properties are compared, so a stray
// signal from an unrelated property fails the row too.
TEST(StateObjects, EqualValueIsSilentAndAChangeNotifiesItsOwnPropertyOnce) {
    for (const auto& c : propertyCases()) {
        SCOPED_TRACE(c.label);
        auto object = c.make();
        c.setFirst(*object);
        // Must come after setFirst; otherwise a first value that differs from the initial one
        // would already be counted.
        NotifySpies spies(*object);
        std::map<std::string, int> expected = spies.counts();

        c.setEqual(*object);
        EXPECT_EQ(spies.counts(), expected) << "an equal value notified";

        c.setOther(*object);
        // The expected counts are absolute. They started at zero, so the changed property and its
        // derived ones must now stand at one and everything else at zero.
        expected[c.property] = 1;
        for (const auto& d : c.derived) expected[d] = 1;
        EXPECT_EQ(spies.counts(), expected);
        // Reads through the meta-object by name, the route QML takes, so the property's registered
        // getter and its conversion are tested as well as the setter.
        EXPECT_EQ(object->property(c.property.c_str()), c.qmlOther);

        c.setOther(*object);
        EXPECT_EQ(spies.counts(), expected) << "storing the same value again notified";
    }
}

// Evaluates real JavaScript, because a QVariant that looks right in C++ can still reach a script
// as undefined or as an object of the wrong kind. Two values are set first, since a date and a
// large size cannot be checked on untouched objects.
TEST(StateObjects, InitialValuesReadInQmlAsNullOrValue) {
    AuthState auth;
    IdentityState identity;
    RoomState room;
    SocketState socket;
    FileTransferState fileTransfer;
    room.setSessionStartTime(Date{} + 1700000000123ms);
    // Five billion does not fit in 32 bits. Cut down to 32 bits it would read as 705032704, and
    // the size expression below would be false.
    fileTransfer.setPendingOffer(Offer{"t1", "a.txt", 5'000'000'000});

    // Declared after the state objects, so it is destroyed before them and its wrappers never
    // outlive what they wrap.
    QJSEngine engine;
    for (auto [name, object] : {std::pair<const char*, QObject*>{"auth", &auth}, {"identity", &identity},
                                {"room", &room}, {"socket", &socket}, {"ft", &fileTransfer}}) {
        // These objects live on the stack and have no parent. Without this call the engine would
        // take ownership when wrapping them, and its garbage collector could delete them.
        QJSEngine::setObjectOwnership(object, QJSEngine::CppOwnership);
        engine.globalObject().setProperty(name, engine.newQObject(object));
    }
    // Strict equality matters here: with == an undefined property would pass as null, and an empty
    // string would pass as 0.
    for (const char* expression : {
             "auth.phase === 'initializing'",
             "auth.user === null && auth.deviceId === null && auth.loginError === null",
             "identity.deviceId === null && identity.uuid === '' && identity.platform === 'Linux'",
             "room.currentRoomId === null && room.peerSessionIp === null",
             "room.connectionPermissions.allowRemoteControl === true",
             "room.connectionPermissions.allowFileTransfer === true",
             "room.sessionStartTime.getTime() === 1700000000123",
             "socket.isConnected === false && socket.retryCount === 0 && socket.serverURL === null",
             "ft.pendingOffer.name === 'a.txt' && ft.pendingOffer.size === 5000000000",
             "ft.receiveProgress === null && ft.statusText === null && ft.appliedSeq === 0",
             "ft.hasActivity === true",
         }) {
        QJSValue result = engine.evaluate(QString::fromLatin1(expression));
        // Checks the type before the value, because a script error comes back as an object, and
        // objects convert to true.
        EXPECT_TRUE(result.isBool() && result.toBool()) << expression << " gave " << result.toString().toStdString();
    }
}

// One apply call stores user and device id, clears the login error and moves the phase to
// loggedIn. The error is set beforehand so that its clearing can be observed.
TEST(AuthStateTest, ApplySetsTheBundleFieldsAndIsSilentWhenNothingChanges) {
    AuthState auth;
    auth.setLoginError("expired");
    AuthUser user{"ann@example.com", "Ann", std::nullopt};
    auth.apply(user, "console-device");
    EXPECT_EQ(auth.user(), user);
    EXPECT_EQ(auth.deviceId(), "console-device");
    EXPECT_EQ(auth.loginError(), std::nullopt);
    EXPECT_EQ(auth.phase(), AuthState::Phase::loggedIn);

    NotifySpies spies(auth);
    const auto before = spies.counts();
    // Passes a newly built but equal user. All properties must stay silent, including the phase
    // and the error, which apply also touches.
    auth.apply(AuthUser{"ann@example.com", "Ann", std::nullopt}, "console-device");
    EXPECT_EQ(spies.counts(), before);
}

// Each case starts from a fresh object and sets a single field, so a true result can come only
// from that field. Progress of 0 of 1 already counts as active; status text and sequence number do
// not.
TEST(FileTransferStateTest, HasActivityCountsOfferReceiveAndSendOnly) {
    struct Case {
        const char* label;
        std::function<void(FileTransferState&)> set;
        bool active;
    };
    const std::vector<Case> cases = {
        {"nothing", [](FileTransferState&) {}, false},
        {"offer only", [](FileTransferState& s) { s.setPendingOffer(Offer{"t", "n", 1}); }, true},
        {"receive only", [](FileTransferState& s) { s.setReceiveProgress(Progress{0, 1}); }, true},
        {"send only", [](FileTransferState& s) { s.setSendProgress(Progress{0, 1}); }, true},
        {"status text only", [](FileTransferState& s) { s.setStatusText("Saved a.txt"); }, false},
        {"sequence only", [](FileTransferState& s) { s.setAppliedSeq(9); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FileTransferState state;
        c.set(state);
        EXPECT_EQ(state.hasActivity(), c.active);
        // Reads the same answer through the property system, which QML bindings use, so getter and
        // property cannot drift apart.
        EXPECT_EQ(state.property("hasActivity").toBool(), c.active);
    }
}

// Follows one spy through a sequence of overlapping transfers. Starting to receive is the first
// flip; the progress update and the added send change nothing, because the object is active
// already.
TEST(FileTransferStateTest, HasActivityNotifiesOnlyWhenItFlips) {
    FileTransferState state;
    QSignalSpy spy(&state, &FileTransferState::hasActivityChanged);
    state.setReceiveProgress(Progress{0, 10});
    state.setReceiveProgress(Progress{5, 10});
    state.setSendProgress(Progress{0, 3});
    EXPECT_EQ(spy.count(), 1);
    // The send is still running, so ending the receive leaves the object active and the count at
    // 1. Only clearing the send as well makes the second flip.
    state.setReceiveProgress(std::nullopt);
    EXPECT_EQ(spy.count(), 1);
    state.setSendProgress(std::nullopt);
    EXPECT_EQ(spy.count(), 2);
    EXPECT_FALSE(state.hasActivity());

    // A snapshot that turns an accepted offer into a running receive keeps
    // the transfer active throughout.
    state.apply({1, Offer{"t", "n", 10}, std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(spy.count(), 3);
    // Clears the offer and starts the receive in one snapshot. If activity were announced after
    // each field, the cleared offer would signal idle and the progress active again, giving 5
    // instead of 3.
    state.apply({2, std::nullopt, Progress{0, 10}, std::nullopt, "Receiving n"});
    EXPECT_EQ(spy.count(), 3);
    state.apply({3, std::nullopt, std::nullopt, std::nullopt, "Saved n"});
    EXPECT_EQ(spy.count(), 4);
    EXPECT_FALSE(state.property("hasActivity").toBool());
}

// Sequence numbers must rise strictly. With 7 applied, both 5 and a second 7 are refused, and
// apply reports that by returning false.
TEST(FileTransferStateTest, ALateSnapshotNeverOverwritesANewerOne) {
    FileTransferState state;
    const FileTransferState::Snapshot seven{7, Offer{"t7", "seven.txt", 7}, Progress{1, 7}, std::nullopt,
                                            "Receiving seven.txt"};
    // Differs from the newer snapshot in every field, so a refused apply that still stored a part
    // of it would show up in the checks below.
    const FileTransferState::Snapshot five{5, std::nullopt, std::nullopt, Progress{2, 5}, "Sending five.txt"};

    EXPECT_TRUE(state.apply(seven));
    EXPECT_FALSE(state.apply(five));
    EXPECT_FALSE(state.apply(FileTransferState::Snapshot{7, std::nullopt, std::nullopt, std::nullopt, "again"}));

    EXPECT_EQ(state.appliedSeq(), 7);
    EXPECT_EQ(state.pendingOffer(), seven.pendingOffer);
    EXPECT_EQ(state.receiveProgress(), seven.receiveProgress);
    EXPECT_EQ(state.sendProgress(), std::nullopt);
    EXPECT_EQ(state.statusText(), "Receiving seven.txt");

    // An accepted snapshot replaces everything: the fields it leaves empty are cleared, which is
    // why the offer and the receive of number 7 are gone and activity ends.
    EXPECT_TRUE(state.apply(FileTransferState::Snapshot{8, std::nullopt, std::nullopt, std::nullopt, "Saved"}));
    EXPECT_EQ(state.appliedSeq(), 8);
    EXPECT_FALSE(state.hasActivity());
    EXPECT_EQ(state.statusText(), "Saved");
}

// Records the five field signals in the order they fire. Comparing the complete list also shows
// that each fires exactly once for one snapshot. The appliedSeq signal comes first, ahead of the
// fields that belong to that number.
TEST(FileTransferStateTest, ASnapshotIsStoredBeforeItsFieldsAreAnnounced) {
    FileTransferState state;
    std::vector<std::string> order;
    for (auto [name, signal] : {std::pair{"appliedSeq", &FileTransferState::appliedSeqChanged},
                                {"pendingOffer", &FileTransferState::pendingOfferChanged},
                                {"receiveProgress", &FileTransferState::receiveProgressChanged},
                                {"sendProgress", &FileTransferState::sendProgressChanged},
                                {"statusText", &FileTransferState::statusTextChanged}}) {
        // The name is copied into the lambda, since the loop variable is gone by the time the
        // signal fires.
        QObject::connect(&state, signal, [&order, name = std::string(name)] { order.push_back(name); });
    }
    // Every field differs from its initial value; an unchanged one would stay silent and be
    // missing from the list.
    state.apply({3, Offer{"t", "n", 1}, Progress{0, 1}, Progress{0, 2}, "s"});
    EXPECT_EQ(order, (std::vector<std::string>{"appliedSeq", "pendingOffer", "receiveProgress", "sendProgress",
                                               "statusText"}));
}

}  // namespace
}  // namespace korvalinth
