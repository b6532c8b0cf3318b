#pragma once

#include <boost/json/value.hpp>

#include <QVariant>

#include <optional>
#include <string>

namespace korvalinth {

// The signed-in person as the console reports it.
struct AuthUser {
    std::optional<std::string> email;
    std::optional<std::string> name;
    std::optional<std::string> image;

    bool operator==(const AuthUser&) const = default;

    // {"email", "name", "image"}: an absent field is left out; reading takes a
    // missing or null key as absent and fails on any other non-string value.
    static AuthUser fromJson(const boost::json::value& json);
    boost::json::value toJson() const;

    // {email, name, image}, absent fields as null.
    QVariant toQml() const;
};

}  // namespace korvalinth
