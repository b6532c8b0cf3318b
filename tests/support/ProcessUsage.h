#pragma once

// What this process holds right now: open descriptors, threads and resident
// memory, and its resident peak, read from /proc/self.

#include <QCoreApplication>
#include <QEventLoop>

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace korvalinth::testing {

struct ProcessUsage {
    std::size_t descriptors = 0;
    std::size_t threads = 0;
    std::uint64_t residentBytes = 0;

    static ProcessUsage now() {
        namespace fs = std::filesystem;
        ProcessUsage usage;
        usage.descriptors = std::size_t(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
        usage.threads = std::size_t(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
        std::ifstream statm("/proc/self/statm");
        std::uint64_t size = 0, resident = 0;
        statm >> size >> resident;
        usage.residentBytes = resident * std::uint64_t(sysconf(_SC_PAGESIZE));
        return usage;
    }

    // The most this process has held resident since it began or since the
    // last restartResidentPeak() (the kernel's VmHWM), however briefly.
    static std::uint64_t residentPeakBytes() {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
        throw std::runtime_error("/proc/self/status gives no VmHWM");
    }

    // Starts the resident peak again from what is resident now.
    static void restartResidentPeak() {
        std::ofstream clearRefs("/proc/self/clear_refs");
        clearRefs << "5";
        clearRefs.close();
        if (!clearRefs) throw std::runtime_error("cannot reset the resident peak through /proc/self/clear_refs");
    }

    // After the work that was handed to other threads has ended: pumps the
    // main loop for a while and gives freed heap back to the system, so that
    // only what is still held counts.
    static ProcessUsage settled(std::chrono::milliseconds wait = std::chrono::seconds(3)) {
        auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            else std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        malloc_trim(0);
        return now();
    }

    // The open descriptors by kind ("socket", "anon_inode:[eventfd]", a path),
    // for a message that says what grew.
    static std::string openDescriptors() {
        namespace fs = std::filesystem;
        std::map<std::string, int> kinds;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            auto target = fs::read_symlink(entry.path(), error).string();
            if (target.rfind("socket:", 0) == 0) target = "socket";
            else if (target.rfind("pipe:", 0) == 0) target = "pipe";
            ++kinds[target];
        }
        std::ostringstream text;
        for (const auto& [kind, count] : kinds) text << kind << " x" << count << "\n";
        return text.str();
    }
};

}  // namespace korvalinth::testing
