/*
 * Supplies throwaway folders, reproducible file contents with their SHA-256 hex, and ways to pick
 * out captured channel messages. Text messages are decoded by control; isType and controls both
 * build on it, so binary messages drop out the same way in each. Fields of the decoded objects can
 * then be read with str. The functions keep no state between calls, while a TempFolder owns its
 * directory on disk until it is destroyed.
 */
#pragma once

// Shared pieces of the file-transfer tests: temporary folders, files with
// known content, and reading the messages an endpoint sent.

#include "session/filetransfer/FileMessageCoding.h"
#include "session/filetransfer/Sha256.h"

#include "support/InMemoryFileChannel.h"

#include <QUuid>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace korvalinth::testing {

namespace fs = std::filesystem;

class TempFolder {
public:
    TempFolder()
        : path_(fs::temp_directory_path() /
                ("korvalinth-ft-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString())) {
        fs::create_directories(path_);
    }
    ~TempFolder() {
        // With an error code, a failed removal is dropped instead of thrown out of the destructor,
        // which would end the test process.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The same size and seed give the same bytes on every run. With one seed a shorter result is a
// prefix of a longer one, so use different seeds for unrelated contents.
inline std::string patternBytes(std::size_t size, unsigned seed = 1) {
    std::string bytes(size, '\0');
    std::mt19937 random(seed);
    for (auto& b : bytes) b = static_cast<char>(random());
    return bytes;
}

inline void writeFile(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string sha256Hex(std::string_view bytes) {
    session::Sha256 hasher;
    hasher.update(bytes);
    return session::Sha256::hexDigest(hasher.finish());
}

// Names in `folder`, hidden ones included.
inline std::vector<std::string> folderNames(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename());
    // Directory order is unspecified; sorting lets tests compare against a fixed list. A folder
    // that can't be opened gives an empty list.
    std::sort(names.begin(), names.end());
    return names;
}

inline std::optional<boost::json::object> control(const ChannelMessage& message) {
    if (message.isBinary) return std::nullopt;
    return session::FileMessageCoding::decodeControl(message.bytes);
}

inline auto isType(std::string type, std::optional<std::string> id = std::nullopt) {
    return [type = std::move(type), id = std::move(id)](const ChannelMessage& m) {
        auto decoded = control(m);
        // A decoded message without "type" makes at() throw, as does a missing "id" once the type
        // matches and an id was asked for.
        if (!decoded || decoded->at("type").as_string() != type) return false;
        return !id || decoded->at("id").as_string() == *id;
    };
}

inline std::vector<boost::json::object> controls(const std::vector<ChannelMessage>& messages) {
    std::vector<boost::json::object> out;
    for (const auto& m : messages) {
        if (auto decoded = control(m)) out.push_back(std::move(*decoded));
    }
    return out;
}

inline std::string str(const boost::json::object& message, std::string_view key) {
    const auto* found = message.if_contains(key);
    return found && found->is_string() ? std::string(found->get_string()) : std::string();
}

}  // namespace korvalinth::testing
