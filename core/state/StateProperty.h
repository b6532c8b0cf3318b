#pragma once

// The one mechanism behind the observable state objects: a typed field with a
// getter, a comparing setter that signals only on a change, and a QML reading
// in which an absent value is null.
//
// Inside a QObject class:
//   Q_PROPERTY(QVariant deviceId READ deviceIdForQml NOTIFY deviceIdChanged)
//   KORVALINTH_STATE_PROPERTY(std::optional<std::string>, deviceId, DeviceId);
//   Q_SIGNALS: void deviceIdChanged();
// Any initial value follows the three names; the field is value-initialized
// without one. The macro leaves the class in its private section.

#include "platform/defaults/UserDefaults.h"

#include <QDateTime>
#include <QMetaEnum>
#include <QString>
#include <QVariant>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace korvalinth::state {

// Stores `value` in `field`; calls `changed` after the store only when the new
// value differs from the old one. Returns whether it did.
template <class T, class Changed>
bool store(T& field, T value, Changed&& changed) {
    const bool differs = !(field == value);
    field = std::move(value);
    if (differs) std::invoke(std::forward<Changed>(changed));
    return differs;
}

inline QVariant toQml(bool value) { return value; }
inline QVariant toQml(std::int64_t value) { return QVariant::fromValue<qint64>(value); }
inline QVariant toQml(int value) { return value; }
inline QVariant toQml(const std::string& value) { return QString::fromStdString(value); }
inline QVariant toQml(const Date& value) {
    using namespace std::chrono;
    return QDateTime::fromMSecsSinceEpoch(duration_cast<milliseconds>(value.time_since_epoch()).count(), Qt::UTC);
}

// A Q_ENUM value reads as its case name.
template <class E>
    requires std::is_enum_v<E>
QVariant toQml(E value) {
    return QString::fromLatin1(QMetaEnum::fromType<E>().valueToKey(static_cast<int>(value)));
}

// A record reads as its own QML form (an object of its fields).
template <class R>
    requires requires(const R& r) {
        { r.toQml() } -> std::convertible_to<QVariant>;
    }
QVariant toQml(const R& record) {
    return record.toQml();
}

template <class T>
QVariant toQml(const std::optional<T>& value) {
    return value ? toQml(*value) : QVariant::fromValue(nullptr);
}

}  // namespace korvalinth::state

#define KORVALINTH_STATE_PROPERTY(Type, name, Name, ...)                                         \
public:                                                                                          \
    const Type& name() const noexcept { return name##_; }                                        \
    void set##Name(Type value) {                                                                 \
        ::korvalinth::state::store(name##_, std::move(value), [this] { Q_EMIT name##Changed(); }); \
    }                                                                                            \
                                                                                                 \
private:                                                                                         \
    QVariant name##ForQml() const { return ::korvalinth::state::toQml(name##_); }                \
    Type name##_ { __VA_ARGS__ }
