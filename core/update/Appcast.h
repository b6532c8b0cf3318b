#pragma once

#include "core/update/UpdateFramework.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalinth::update {

// The feed's own XML namespace, for the elements and the attribute that RSS 2.0 lacks.
inline constexpr const char* appcastNamespace = "https://korvalinth.example/xmlns/update";

// Compares two versions made of decimal components separated by dots, number
// by number ("1.10" > "1.9"; "1.2" == "1.2.0"). Nothing when either is not
// such a version.
std::optional<int> compareVersions(std::string_view a, std::string_view b);

// Whether `item` is newer than the installed version and build.
bool isNewerThan(const UpdateItem& item, std::string_view version, std::string_view build);

struct Appcast {
    std::vector<UpdateItem> items;
    // A short description of each item that could not be read (its title, or its place).
    std::vector<std::string> skipped;
};

// Reads an RSS 2.0 appcast:
//   <item>
//     <title>…</title>
//     <ku:version>1.4.2</ku:version> <ku:build>57</ku:build>
//     <ku:displayVersion>1.4.2</ku:displayVersion>
//     <ku:minimumSystemVersion>12.0</ku:minimumSystemVersion>   (optional)
//     <enclosure url="https://…" length="1234" type="application/x-tar" ku:edSignature="base64"/>
//   </item>
// with ku bound to appcastNamespace. An item without a numeric version and
// build, or without an https enclosure of a positive length, is skipped.
// Throws std::runtime_error when the document is not well-formed XML.
Appcast parseAppcast(std::string_view xml);

}  // namespace korvalinth::update
