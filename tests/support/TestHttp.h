#pragma once

// A blocking JSON POST to a local test server's control surface, and what the
// signalling test server's state tells.

#include <boost/json.hpp>

#include <string>

namespace korvalinth::testing {

struct TestHttpAnswer {
    int status = 0;
    boost::json::value body;
};

TestHttpAnswer postJson(int port, const std::string& path, const boost::json::value& body);

// Whether the signalling test server on `port` has the device online.
bool deviceOnline(int port, const std::string& deviceId);

}  // namespace korvalinth::testing
