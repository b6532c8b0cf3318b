#pragma once

// A console web service stand-in on loopback for the sign-in service's tests:
// each path answers through a handler the test sets, every request is
// recorded, and an answer can be held back for a while.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvalinth::testing {

class ScriptedConsole {
public:
    struct Request {
        std::string method;
        std::string path;
        std::string body;
        std::map<std::string, std::string> headers;  // names in lower case
    };
    struct Reply {
        unsigned status = 200;
        std::string body;
        std::chrono::milliseconds delay{0};
    };
    using Handler = std::function<Reply(const Request&)>;

    ScriptedConsole();
    ~ScriptedConsole();

    // "http://127.0.0.1:<port>"
    std::string baseUrl() const;
    // Paths without a handler answer 404.
    void on(const std::string& path, Handler handler);
    std::vector<Request> requests() const;
    int count(const std::string& path) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvalinth::testing
