/*
 * Pins how JSON values turn into C++ records and back. A small Sample record passes through
 * ObjectWriter on the way out and StrictReader on the way in, where one bad field fails the whole
 * record with DecodeError. LenientReader is held against it: there a bad field is just missing and
 * the others still count. The last test covers toInteger and the limits of each integer type.
 */
#include "core/json/JsonRecord.h"

#include <gtest/gtest.h>

using namespace korvalinth;
namespace bj = boost::json;

namespace {

// Has one required and two optional fields. Its fromJson also lets the readers decode it as a
// nested record, which the tests with "inner" use.
struct Sample {
    std::string name;
    std::optional<int> count;
    std::optional<std::vector<std::string>> tags;

    static Sample fromJson(const bj::value& value) {
        json::StrictReader reader(value, "Sample");
        // Braced initialisers run from left to right, so the fields are read in the order of the
        // members. The first bad one throws and no partly filled Sample is returned.
        return Sample{reader.required<std::string>("name"), reader.optional<int>("count"),
                      reader.optional<std::vector<std::string>>("tags")};
    }
    bj::value toJson() const {
        return json::ObjectWriter().field("name", name).field("count", count).field("tags", tags).take();
    }
    bool operator==(const Sample&) const = default;
};

}  // namespace

TEST(JsonRecord, EncodingLeavesAbsentOptionalsOut) {
    EXPECT_EQ(bj::serialize(Sample{"a", std::nullopt, std::nullopt}.toJson()), R"({"name":"a"})");
    EXPECT_EQ(bj::serialize(Sample{"a", 3, std::vector<std::string>{"x"}}.toJson()),
              R"({"name":"a","count":3,"tags":["x"]})");
}

TEST(JsonRecord, StrictDecoding) {
    struct Case {
        const char* json;
        std::optional<Sample> expected;  // nothing: the record fails
    };
    // For an optional field null means the same as absent, but for a required one it is an error.
    // Unknown keys are ignored. A number is judged by its value, not its spelling: 2.0 is the
    // integer 2, while 2.5 and 1e300 fail. One wrong element fails the whole list, and with it the
    // record.
    const std::vector<Case> cases = {
        {R"({"name":"a"})", Sample{"a", std::nullopt, std::nullopt}},
        {R"({"name":"a","count":null,"tags":null})", Sample{"a", std::nullopt, std::nullopt}},
        {R"({"name":"a","count":2.0,"extra":true})", Sample{"a", 2, std::nullopt}},
        {R"({"name":"a","count":"2"})", std::nullopt},
        {R"({"name":"a","count":2.5})", std::nullopt},
        {R"({"name":"a","count":1e300})", std::nullopt},
        {R"({"name":"a","tags":["x",1]})", std::nullopt},
        {R"({"count":1})", std::nullopt},
        {R"({"name":null})", std::nullopt},
        {R"(["name"])", std::nullopt},
    };
    for (const auto& c : cases) {
        auto value = json::parse(c.json);
        if (c.expected) {
            EXPECT_EQ(Sample::fromJson(value), *c.expected) << c.json;
        } else {
            EXPECT_THROW(Sample::fromJson(value), json::DecodeError) << c.json;
        }
    }
    // Broken text throws the same type as a wrong field, so a caller needs one handler for both.
    EXPECT_THROW(json::parse("{broken"), json::DecodeError);
}

TEST(JsonRecord, NestedRecordsFailTheWholeRecord) {
    auto value = json::parse(R"({"inner":{"name":5}})");
    json::StrictReader reader(value, "Outer");
    // The field is optional, but it is present and malformed, so it must throw and not pass as
    // absent.
    EXPECT_THROW(reader.optional<Sample>("inner"), json::DecodeError);
    auto good = json::parse(R"({"inner":{"name":"b"}})");
    EXPECT_EQ(json::StrictReader(good).required<Sample>("inner").name, "b");
}

TEST(JsonRecord, LenientReadingTakesEachFieldOnItsOwn) {
    auto value = json::parse(R"({"name":7,"count":4,"inner":{"name":1},"flag":true})");
    json::LenientReader reader(value);
    EXPECT_FALSE(reader.get<std::string>("name"));
    EXPECT_EQ(reader.get<int>("count"), 4);
    // The nested Sample still decodes strictly: its bad name makes all of "inner" missing, yet
    // "flag" after it is read.
    EXPECT_FALSE(reader.get<Sample>("inner"));
    EXPECT_EQ(reader.get<bool>("flag"), true);
    EXPECT_FALSE(reader.get<bool>("missing"));
    json::LenientReader notObject(json::parse("[1]"));
    // A value that is not an object is no error here; it acts like an object without fields.
    EXPECT_FALSE(notObject.isObject());
    EXPECT_FALSE(notObject.get<int>("count"));
}

TEST(JsonRecord, IntegersAreRangeCheckedBeforeConversion) {
    struct Case {
        const char* json;
        std::optional<std::int64_t> asInt64;
        std::optional<std::uint32_t> asUInt32;
        std::optional<std::uint64_t> asUInt64;
    };
    // The values lie on both sides of each limit. INT64_MAX has no exact double and rounds up to
    // 2^63, so a check against that rounded limit would let 2^63 through to a conversion that is
    // undefined. The same holds for 2^64 and UINT64_MAX. Booleans and quoted digits are not
    // numbers, even where they could be converted.
    const std::vector<Case> cases = {
        {"0", 0, 0u, 0u},
        {"-1", -1, std::nullopt, std::nullopt},
        {"4294967295", 4294967295, 4294967295u, 4294967295u},
        {"4294967296", 4294967296, std::nullopt, 4294967296u},
        {"9223372036854775807", INT64_MAX, std::nullopt, 9223372036854775807u},
        {"18446744073709551615", std::nullopt, std::nullopt, UINT64_MAX},
        {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt},  // 2^64, parsed as a double
        {"9.2233720368547758e18", std::nullopt, std::nullopt, 9223372036854775808u},  // 2^63
        {"1e300", std::nullopt, std::nullopt, std::nullopt},
        {"-1e300", std::nullopt, std::nullopt, std::nullopt},
        {"3.0", 3, 3u, 3u},
        {"3.5", std::nullopt, std::nullopt, std::nullopt},
        {"true", std::nullopt, std::nullopt, std::nullopt},
        {"\"7\"", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto value = json::parse(c.json);
        EXPECT_EQ(json::toInteger<std::int64_t>(value), c.asInt64) << c.json;
        EXPECT_EQ(json::toInteger<std::uint32_t>(value), c.asUInt32) << c.json;
        EXPECT_EQ(json::toInteger<std::uint64_t>(value), c.asUInt64) << c.json;
    }
}
