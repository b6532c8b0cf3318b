#pragma once

#include <boost/url/url_view.hpp>

#include <string>

namespace korvalinth::http {

// True when `host`, as a URL writes it (a name, an IPv4 address or an IPv6
// address in brackets), is this machine's loopback: "localhost", a name under
// ".localhost", 127.0.0.0/8 or ::1.
bool isLoopbackHost(std::string host);

// True for a plain http or ws URL to a host other than the loopback: what it
// carries can be read on its way.
bool travelsInTheClear(boost::urls::url_view url);

}  // namespace korvalinth::http
