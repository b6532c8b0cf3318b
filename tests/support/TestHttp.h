#pragma once

// A blocking JSON POST to a local test server's control surface.

#include <boost/json.hpp>

#include <string>

namespace korvalinth::testing {

struct TestHttpAnswer {
    int status = 0;
    boost::json::value body;
};

TestHttpAnswer postJson(int port, const std::string& path, const boost::json::value& body);

}  // namespace korvalinth::testing
