/*
 * Assembles a tar archive as a string. Each add() appends a 512-byte header and the content padded
 * to whole blocks, and finish() returns a copy closed by two zero blocks. Paths are not checked,
 * so a test can write entries that climb out of their folder.
 */
#pragma once

// Builds ustar archives in memory, including the malformed ones a release
// tool would never write.

#include <cstdio>
#include <string>

namespace korvalinth::testing {

class TarWriter {
public:
    // `type`: '0' a file, '5' a folder, '2' a symbolic link to `link`.
    TarWriter& add(const std::string& name, const std::string& content = {}, char type = '0', unsigned mode = 0644,
                   const std::string& link = {}) {
        std::string header(512, '\0');
        auto put = [&header](std::size_t offset, const std::string& text) { header.replace(offset, text.size(), text); };
        auto octal = [](std::size_t width, unsigned long long value) {
            char text[32];
            // Leaves one byte of the field for the NUL already in the header: width 8 and mode
            // 0644 give "0000644".
            std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(width - 1), value);
            return std::string(text);
        };
        put(0, name.substr(0, 100));
        put(100, octal(8, mode));
        put(108, octal(8, 0));
        put(116, octal(8, 0));
        put(124, octal(12, content.size()));
        put(136, octal(12, 0));
        // The checksum counts its own field as spaces, so it is blanked first and filled in after
        // all the others.
        put(148, std::string(8, ' '));
        header[156] = type;
        put(157, link.substr(0, 100));
        put(257, std::string("ustar\0" "00", 8));
        unsigned long long sum = 0;
        for (unsigned char c : header) sum += c;
        put(148, octal(7, sum));
        archive_ += header;
        archive_ += content;
        // 10 bytes get 502 zeros; the outer remainder keeps empty content or a full block from
        // getting 512 more.
        archive_.append((512 - content.size() % 512) % 512, '\0');
        return *this;
    }

    std::string finish() const { return archive_ + std::string(1024, '\0'); }

private:
    std::string archive_;
};

}  // namespace korvalinth::testing
