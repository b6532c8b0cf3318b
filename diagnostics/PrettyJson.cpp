/*
 * Turns a JSON value into indented text by recursion: prettyJson starts write at level 0, and
 * write calls itself for each element or member one level deeper, appending to a single string
 * that all helpers share. Strings and keys take the same escaping, and object members are sorted
 * on output, so equal values give equal text whatever their insertion order. An exception for a
 * non-finite number leaves through the whole recursion, and the partial text is dropped with it.
 */
#include "diagnostics/PrettyJson.h"

#include "diagnostics/DiagnosticReport.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace korvalinth::diagnostics {
namespace {

namespace bj = boost::json;

void writeString(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += "\\/"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out += hex[byte >> 4];
                out += hex[byte & 0xF];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

void writeDouble(std::string& out, double number) {
    if (!std::isfinite(number)) throw EncodingError("a number that is not finite cannot be written as JSON");
    // Without a format or precision, to_chars writes the shortest text that reads back as the same
    // double, at most 24 characters, so 32 are enough and the error can be ignored. 5.0 comes out
    // as "5".
    char buffer[32];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, number);
    (void)error;
    out.append(buffer, end);
}

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

// `level` is the depth of the line the value starts on. The caller has already indented that line,
// so only inner lines and the closing bracket are indented here.
void write(std::string& out, const bj::value& value, int level) {
    switch (value.kind()) {
    case bj::kind::null: out += "null"; break;
    case bj::kind::bool_: out += value.get_bool() ? "true" : "false"; break;
    case bj::kind::int64: out += std::to_string(value.get_int64()); break;
    case bj::kind::uint64: out += std::to_string(value.get_uint64()); break;
    case bj::kind::double_: writeDouble(out, value.get_double()); break;
    case bj::kind::string: writeString(out, value.get_string()); break;
    case bj::kind::array: {
        const auto& array = value.get_array();
        if (array.empty()) {
            out += "[]";
            break;
        }
        out += "[\n";
        for (std::size_t i = 0; i < array.size(); ++i) {
            indent(out, level + 1);
            write(out, array[i], level + 1);
            out += i + 1 < array.size() ? ",\n" : "\n";
        }
        indent(out, level);
        out += ']';
        break;
    }
    case bj::kind::object: {
        const auto& object = value.get_object();
        if (object.empty()) {
            out += "{}";
            break;
        }
        // Pointers are sorted because the value is const, and this avoids copying members. Byte
        // order puts "B" before "a".
        std::vector<const bj::key_value_pair*> members;
        for (const auto& member : object) members.push_back(&member);
        std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
        out += "{\n";
        for (std::size_t i = 0; i < members.size(); ++i) {
            indent(out, level + 1);
            writeString(out, members[i]->key());
            out += " : ";
            write(out, members[i]->value(), level + 1);
            out += i + 1 < members.size() ? ",\n" : "\n";
        }
        indent(out, level);
        out += '}';
        break;
    }
    }
}

}  // namespace

std::string prettyJson(const bj::value& value) {
    std::string out;
    write(out, value, 0);
    return out;
}

}  // namespace korvalinth::diagnostics
