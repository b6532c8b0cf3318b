/*
 * Tells whether a URL's traffic would cross a network unencrypted, from its scheme and whether its
 * host is the loopback.
 */
#include "core/http/Cleartext.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>

namespace korvalinth::http {

namespace {

std::string lowered(std::string text) {
    // Taking unsigned char matters: tolower is undefined for negative values.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

bool isLoopbackHost(std::string host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    host = lowered(std::move(host));
    if (host == "localhost" || host.ends_with(".localhost")) return true;
    boost::system::error_code error;
    // Parses only and looks nothing up: any other name fails here and counts as not loopback.
    const auto address = boost::asio::ip::make_address(host, error);
    return !error && address.is_loopback();
}

bool travelsInTheClear(boost::urls::url_view url) {
    const auto scheme = lowered(std::string(url.scheme()));
    return (scheme == "http" || scheme == "ws") && !isLoopbackHost(std::string(url.encoded_host()));
}

}  // namespace korvalinth::http
