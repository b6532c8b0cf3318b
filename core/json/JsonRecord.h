#pragma once

// Helpers for the plain records that cross a wire or a store.
//
// Writing leaves an absent optional out (never null). Strict reading treats a
// missing or null key as absent and fails the whole record on a present value
// of the wrong kind. Lenient reading (server-pushed events) takes each field on
// its own and treats a wrong kind as absent. Integers are range-checked before
// any conversion.
//
// A record type R takes part by providing
//   static R fromJson(const boost::json::value&);   // throws DecodeError
//   boost::json::value toJson() const;

#include <boost/json.hpp>

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvalinth::json {

namespace bj = boost::json;

class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

template <class T>
concept JsonRecordType = requires(const bj::value& v, const T& r) {
    { T::fromJson(v) } -> std::same_as<T>;
    { r.toJson() } -> std::convertible_to<bj::value>;
};

// A JSON number as an integer of type Int, when it is a whole number that fits.
template <std::integral Int>
std::optional<Int> toInteger(const bj::value& value) {
    if (value.is_int64()) {
        auto v = value.get_int64();
        if (std::in_range<Int>(v)) return static_cast<Int>(v);
        return std::nullopt;
    }
    if (value.is_uint64()) {
        auto v = value.get_uint64();
        if (std::in_range<Int>(v)) return static_cast<Int>(v);
        return std::nullopt;
    }
    if (value.is_double()) {
        double d = value.get_double();
        if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
        const double bound = std::ldexp(1.0, std::numeric_limits<Int>::digits);
        const double lowest = std::numeric_limits<Int>::is_signed ? -bound : 0.0;
        if (d < lowest || d >= bound) return std::nullopt;
        return static_cast<Int>(d);
    }
    return std::nullopt;
}

// Conversion of one JSON value to T; nothing when the kind differs.
template <class T>
std::optional<T> read(const bj::value& value);

template <class T>
struct Codec;

template <>
struct Codec<std::string> {
    static std::optional<std::string> read(const bj::value& v) {
        if (!v.is_string()) return std::nullopt;
        return std::string(v.get_string());
    }
    static bj::value write(const std::string& s) { return bj::value(s); }
};

template <>
struct Codec<bool> {
    static std::optional<bool> read(const bj::value& v) {
        if (!v.is_bool()) return std::nullopt;
        return v.get_bool();
    }
    static bj::value write(bool b) { return bj::value(b); }
};

template <>
struct Codec<double> {
    static std::optional<double> read(const bj::value& v) {
        if (!v.is_number()) return std::nullopt;
        return v.to_number<double>();
    }
    static bj::value write(double d) { return bj::value(d); }
};

template <std::integral Int>
    requires(!std::same_as<Int, bool>)
struct Codec<Int> {
    static std::optional<Int> read(const bj::value& v) { return toInteger<Int>(v); }
    static bj::value write(Int i) { return bj::value(i); }
};

template <>
struct Codec<bj::value> {
    static std::optional<bj::value> read(const bj::value& v) { return v; }
    static bj::value write(const bj::value& v) { return v; }
};

template <>
struct Codec<bj::object> {
    static std::optional<bj::object> read(const bj::value& v) {
        if (!v.is_object()) return std::nullopt;
        return v.get_object();
    }
    static bj::value write(const bj::object& o) { return bj::value(o); }
};

template <JsonRecordType R>
struct Codec<R> {
    static std::optional<R> read(const bj::value& v) { return R::fromJson(v); }
    static bj::value write(const R& r) { return r.toJson(); }
};

template <class T>
struct Codec<std::vector<T>> {
    static std::optional<std::vector<T>> read(const bj::value& v) {
        if (!v.is_array()) return std::nullopt;
        std::vector<T> items;
        items.reserve(v.get_array().size());
        for (const auto& item : v.get_array()) {
            auto decoded = Codec<T>::read(item);
            if (!decoded) return std::nullopt;
            items.push_back(std::move(*decoded));
        }
        return items;
    }
    static bj::value write(const std::vector<T>& items) {
        bj::array out;
        out.reserve(items.size());
        for (const auto& item : items) out.push_back(Codec<T>::write(item));
        return out;
    }
};

template <class T>
std::optional<T> read(const bj::value& value) {
    return Codec<T>::read(value);
}

template <class T>
bj::value write(const T& value) {
    return Codec<T>::write(value);
}

// Builds a record's object in key order.
class ObjectWriter {
public:
    template <class T>
    ObjectWriter& field(std::string_view key, const T& value) {
        object_.insert_or_assign(key, json::write(value));
        return *this;
    }
    template <class T>
    ObjectWriter& field(std::string_view key, const std::optional<T>& value) {
        if (value) object_.insert_or_assign(key, json::write(*value));
        return *this;
    }
    bj::object take() { return std::move(object_); }

private:
    bj::object object_;
};

// Strict reading of one record; any fault fails the record with DecodeError.
class StrictReader {
public:
    explicit StrictReader(const bj::value& value, std::string_view record = "record")
        : record_(record) {
        if (!value.is_object()) throw DecodeError(record_ + ": not an object");
        object_ = &value.get_object();
    }

    template <class T>
    T required(std::string_view key) const {
        auto value = optional<T>(key);
        if (!value) throw DecodeError(record_ + ": missing \"" + std::string(key) + "\"");
        return std::move(*value);
    }

    template <class T>
    std::optional<T> optional(std::string_view key) const {
        const auto* found = object_->if_contains(key);
        if (found == nullptr || found->is_null()) return std::nullopt;
        std::optional<T> value;
        try {
            value = json::read<T>(*found);
        } catch (const DecodeError& nested) {
            throw DecodeError(record_ + ": \"" + std::string(key) + "\": " + nested.what());
        }
        if (!value) throw DecodeError(record_ + ": \"" + std::string(key) + "\" has the wrong type");
        return value;
    }

private:
    std::string record_;
    const bj::object* object_ = nullptr;
};

// Lenient reading of a pushed event: each field on its own, a value of the
// wrong kind (or not an object at all) reads as absent.
class LenientReader {
public:
    explicit LenientReader(const bj::value& value) : object_(value.if_object()) {}

    bool isObject() const noexcept { return object_ != nullptr; }

    template <class T>
    std::optional<T> get(std::string_view key) const {
        if (object_ == nullptr) return std::nullopt;
        const auto* found = object_->if_contains(key);
        if (found == nullptr || found->is_null()) return std::nullopt;
        try {
            return json::read<T>(*found);
        } catch (const DecodeError&) {
            return std::nullopt;
        }
    }

private:
    const bj::object* object_;
};

// Parses text into JSON; DecodeError when it is not JSON.
inline bj::value parse(std::string_view text) {
    boost::system::error_code error;
    auto value = bj::parse(text, error);
    if (error) throw DecodeError("invalid JSON: " + error.message());
    return value;
}

}  // namespace korvalinth::json
