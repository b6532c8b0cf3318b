/*
 * Sends one JSON POST over a fresh loopback connection and blocks for the answer; deviceOnline()
 * builds on it by searching the device list in the server's state.
 */
#include "support/TestHttp.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>

namespace korvalinth::testing {

namespace beast = boost::beast;
namespace http = beast::http;

TestHttpAnswer postJson(int port, const std::string& path, const boost::json::value& body) {
    boost::asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(std::chrono::seconds(15));
    stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                  static_cast<unsigned short>(port)));
    http::request<http::string_body> req(http::verb::post, path, 11);
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.body() = boost::json::serialize(body);
    // Sets Content-Length from the body, so it has to come after the body is filled in.
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    TestHttpAnswer answer{static_cast<int>(res.result_int()), nullptr};
    // An empty body leaves the value null, because parsing empty text would throw; text that is
    // not JSON does throw.
    if (!res.body().empty()) answer.body = boost::json::parse(res.body());
    return answer;
}

bool deviceOnline(int port, const std::string& deviceId) {
    auto state = postJson(port, "/test/state", boost::json::object{});
    for (const auto& device : state.body.at("devices").as_array())
        if (device.at("deviceId") == deviceId.c_str()) return device.at("online").as_bool();
    // A device missing from the list counts as offline.
    return false;
}

}  // namespace korvalinth::testing
