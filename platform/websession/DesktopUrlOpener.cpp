#include "platform/websession/UrlOpener.h"

#include "platform/runtime/TaskFailures.h"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <memory>
#include <string_view>
#include <variant>

extern char** environ;

namespace korvalinth::websession {
namespace {

using namespace std::chrono_literals;

// How much of the opener's error output is read for the reason, and how much
// of the reason reaches the log.
constexpr std::size_t kReadErrorBytes = 4096;
constexpr std::size_t kLoggedErrorBytes = 400;
// How long a failed opener's error output may still be on its way.
constexpr auto kErrorOutputGrace = 250ms;

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// The opener's own words, fit for the log: the address's query and fragment
// (the login's PKCE challenge and state) taken out, also piece by piece, as
// an opener may quote or split the address; control characters escaped; cut
// short on a character boundary.
std::string loggable(std::string text, std::string_view url) {
    if (auto cut = url.find_first_of("?#"); cut != std::string_view::npos) {
        const auto secret = url.substr(cut + 1);
        replaceAll(text, secret, "…");
        for (std::size_t start = 0; start < secret.size();) {
            auto end = std::min(secret.find_first_of("&;#", start), secret.size());
            auto piece = secret.substr(start, end - start);
            const auto equals = piece.find('=');
            const auto value = equals == std::string_view::npos ? piece : piece.substr(equals + 1);
            if (value.size() >= 4) replaceAll(text, value, "…");
            start = end + 1;
        }
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();

    std::string out;
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7f) {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (out.size() > kLoggedErrorBytes) {
        auto end = kLoggedErrorBytes;
        while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xc0) == 0x80) --end;
        out.resize(end);
        out += "…";
    }
    return out;
}

struct Spawned {
    pid_t pid;
    int pidfd;
    int errorOutput;  // read end of the opener's standard error
};

// Starts `program url` with no input, its output discarded, its error output
// into a pipe and the signal state of a fresh process. The failure's text
// when it could not start.
std::variant<Spawned, std::string> spawnOpener(const std::string& program, const std::string& url) {
    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) return "could not run " + program + ": " + std::strerror(errno);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errorPipe[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    const int spawnError = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(errorPipe[1]);
    if (spawnError != 0) {
        ::close(errorPipe[0]);
        return "could not run " + program + ": " + std::strerror(spawnError);
    }
    // Through syscall(): this glibc's <sys/pidfd.h> lacks C linkage in C++.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        const int watchError = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(errorPipe[0]);
        return "could not watch " + program + ": " + std::strerror(watchError);
    }
    return Spawned{pid, pidfd, errorPipe[0]};
}

// One run of the opener, watched on its own strand.
struct Run {
    Run(const asio::any_io_executor& pool, const Spawned& spawned)
        : strand(asio::make_strand(pool)),
          process(strand, spawned.pidfd),
          errorOutput(strand, spawned.errorOutput),
          grace(strand),
          pid(spawned.pid) {}

    asio::strand<asio::any_io_executor> strand;
    asio::posix::stream_descriptor process;
    asio::posix::stream_descriptor errorOutput;
    asio::steady_timer grace;
    pid_t pid;
    std::string errorText;
    bool errorOutputClosed = false;
};

// Drains the error output until every holder has closed it (a browser that
// the opener started may hold it long after), keeping its beginning.
awaitable<void> readErrorOutput(std::shared_ptr<Run> run) {
    std::array<char, 1024> chunk;
    for (;;) {
        auto [error, size] = co_await run->errorOutput.async_read_some(asio::buffer(chunk), asio::as_tuple(use_awaitable));
        const auto room = kReadErrorBytes - std::min(run->errorText.size(), kReadErrorBytes);
        run->errorText.append(chunk.data(), std::min(size, room));
        if (error) break;
    }
    run->errorOutputClosed = true;
    run->grace.cancel();
}

std::string endOf(const std::string& program, int status) {
    if (WIFSIGNALED(status)) return program + " was ended by signal " + std::to_string(WTERMSIG(status));
    return program + " exited with status " + std::to_string(WEXITSTATUS(status));
}

awaitable<void> watch(std::shared_ptr<Run> run, std::string program, std::string url,
                      UrlOpener::FailureHandler failed) {
    asio::co_spawn(run->strand, readErrorOutput(run), runtime::loggedDetached("URL opener error output"));
    auto [waitError] = co_await run->process.async_wait(asio::posix::descriptor_base::wait_read,
                                                        asio::as_tuple(use_awaitable));
    if (waitError) co_return;
    int status = 0;
    // The process has ended, so this returns at once.
    if (::waitpid(run->pid, &status, 0) != run->pid) co_return;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) co_return;
    if (!run->errorOutputClosed) {
        run->grace.expires_after(kErrorOutputGrace);
        co_await run->grace.async_wait(asio::as_tuple(use_awaitable));
    }
    auto reason = endOf(program, status);
    if (auto output = loggable(run->errorText, url); !output.empty()) reason += ": " + output;
    failed(std::move(reason));
}

}  // namespace

void DesktopUrlOpener::open(const std::string& url, FailureHandler failed) {
    auto started = spawnOpener(program_, url);
    if (auto* error = std::get_if<std::string>(&started)) {
        failed(std::move(*error));
        return;
    }
    auto run = std::make_shared<Run>(pool_, std::get<Spawned>(started));
    asio::co_spawn(run->strand, watch(run, program_, url, std::move(failed)), runtime::loggedDetached("URL opener watch"));
}

}  // namespace korvalinth::websession
