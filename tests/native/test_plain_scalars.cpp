/*
 * Checks which type an unquoted YAML scalar gets from each of three readers, since the same text
 * can be a string to one and a number or boolean to another. One table holds the texts, each with
 * the type expected under every schema, near misses included. The first test resolves each text
 * under the three schemas; the second works out from the same row whether the text is a string to
 * all of them. A row added to the table is thus checked by both, and needs no code of its own.
 */
#include <gtest/gtest.h>

#include <string>

#include "PlainScalars.hpp"

using namespace oxlet::trimvault;

namespace {

using T = PlainType;

// Rows are filled in by position, so the order of the three types matters: {"y", String, String,
// Bool} says that only the last reader takes "y" for a boolean. An empty `text` is a case too, and
// resolves to null.
struct Case {
    const char* text;
    T yaml11;  // PyYAML
    T yaml12;  // ruamel.yaml, YAML 1.2
    T read11;  // ruamel.yaml under "%YAML 1.1"
};

// Cases from the YAML 1.2 spec's examples 2.19-2.22 and 10.9 ("Core Tag
// Resolution", in the YAML test suite too), from the YAML 1.1 type pages
// (yaml.org/type: bool, int, float, null, merge, value, timestamp) that
// PyYAML's resolver follows, and the look-alikes a calibration file met.
const Case kCases[] = {
    // bool
    {"true", T::Bool, T::Bool, T::Bool},
    {"False", T::Bool, T::Bool, T::Bool},
    {"TRUE", T::Bool, T::Bool, T::Bool},
    {"tRUE", T::String, T::String, T::String},
    {"yes", T::Bool, T::String, T::Bool},
    {"on", T::Bool, T::String, T::Bool},
    {"OFF", T::Bool, T::String, T::Bool},
    {"y", T::String, T::String, T::Bool},
    {"N", T::String, T::String, T::Bool},
    // null
    {"", T::Null, T::Null, T::Null},
    {"~", T::Null, T::Null, T::Null},
    {"null", T::Null, T::Null, T::Null},
    {"NULL", T::Null, T::Null, T::Null},
    {"nUll", T::String, T::String, T::String},
    // int
    {"0", T::Int, T::Int, T::Int},
    {"-19", T::Int, T::Int, T::Int},
    {"+12345", T::Int, T::Int, T::Int},
    {"1_000", T::Int, T::Int, T::Int},
    {"017", T::Int, T::Int, T::Int},
    {"09", T::String, T::Int, T::String},
    {"0o14", T::String, T::Int, T::String},
    {"0x1F", T::Int, T::Int, T::Int},
    {"0xC", T::Int, T::Int, T::Int},
    {"0x", T::String, T::String, T::String},
    {"0b101", T::Int, T::Int, T::Int},
    {"-0b1_0", T::Int, T::Int, T::Int},
    {"190:20:30", T::Int, T::String, T::Int},
    {"1:20", T::Int, T::String, T::Int},
    {"1:60", T::String, T::String, T::String},
    {"0:20", T::String, T::String, T::String},
    {"-_", T::String, T::Int, T::Int},
    {"_1", T::String, T::String, T::String},
    // float
    {"1.", T::Float, T::Float, T::Float},
    {"0.5", T::Float, T::Float, T::Float},
    {"-1.5", T::Float, T::Float, T::Float},
    {".5", T::Float, T::Float, T::Float},
    {"+.5", T::String, T::Float, T::String},
    {"._", T::String, T::Float, T::Float},
    {"1.23015e+3", T::Float, T::Float, T::Float},
    {"12.3015e+02", T::Float, T::Float, T::Float},
    {"1.0e5", T::String, T::Float, T::Float},
    {"1e+10", T::String, T::Float, T::Float},
    {"1e+300", T::String, T::Float, T::Float},
    {"1.0e+10", T::Float, T::Float, T::Float},
    {"9.99999975e-06", T::Float, T::Float, T::Float},
    {"0.800000012", T::Float, T::Float, T::Float},
    {"1e", T::String, T::String, T::String},
    {"190:20:30.15", T::Float, T::String, T::Float},
    {".inf", T::Float, T::Float, T::Float},
    {"-.Inf", T::Float, T::Float, T::Float},
    {"+.INF", T::Float, T::Float, T::Float},
    {".NaN", T::Float, T::Float, T::Float},
    {"-.nan", T::String, T::String, T::String},
    {".", T::String, T::String, T::String},
    // merge and value
    {"<<", T::Merge, T::Merge, T::Merge},
    {"<", T::String, T::String, T::String},
    {"=", T::Value, T::Value, T::Value},
    {"==", T::String, T::String, T::String},
    // timestamp
    {"2001-01-01", T::Timestamp, T::Timestamp, T::Timestamp},
    {"2002-12-14", T::Timestamp, T::Timestamp, T::Timestamp},
    {"2001-12-14t21:59:43.10-05:00", T::Timestamp, T::Timestamp, T::Timestamp},
    {"2001-12-14 21:59:43.10 -5", T::Timestamp, T::Timestamp, T::Timestamp},
    {"2001-12-15T02:59:43.1Z", T::Timestamp, T::Timestamp, T::Timestamp},
    {"2001-12-15 2:59:43.10", T::Timestamp, T::Timestamp, T::Timestamp},
    {"2001-1-1", T::String, T::String, T::String},
    {"2001-01-01x", T::String, T::String, T::String},
    // strings
    {"white_tresh", T::String, T::String, T::String},
    {"default", T::String, T::String, T::String},
    {"ir-calibration", T::String, T::String, T::String},
    {"1.2.3", T::String, T::String, T::String},
    {"0.5 m", T::String, T::String, T::String},
    {"- 1", T::String, T::String, T::String},
};

}  // namespace

TEST(PlainScalars, ResolveAsEachReaderDoes) {
    // EXPECT and not ASSERT, so one wrong row does not hide those after it. The message quotes the
    // text, as the loop gives no other hint of which row failed.
    for (const Case& c : kCases) {
        // The strictest of the three on exponents: "1.0e+10" is a float, but "1e+10" without a dot
        // and "1.0e5" without a sign are strings. It takes "190:20:30" for an integer in base 60.
        EXPECT_EQ(resolve_plain(c.text, Schema::Yaml11), c.yaml11)
            << "'" << c.text << "' under YAML 1.1";
        // Here "yes", "on" and "190:20:30" are strings, while "09" and "0o14", strings to the
        // other two, are integers.
        EXPECT_EQ(resolve_plain(c.text, Schema::Yaml12), c.yaml12)
            << "'" << c.text << "' under YAML 1.2";
        // A mix of the other two and not a copy of either: "09" is a string as under 1.1, "1e+10"
        // a float as under 1.2, and "y" a boolean here alone. That is why it has a column of its
        // own.
        EXPECT_EQ(resolve_plain(c.text, Schema::Yaml12Read11), c.read11)
            << "'" << c.text << "' under ruamel's YAML 1.1";
    }
}

TEST(PlainScalars, AStringEverywhereOnlyWhenEveryReaderTakesOne) {
    for (const Case& c : kCases) {
        // A single reader that sees something else is enough to make this false: "on" is a string
        // under 1.2 only, so it does not count, while "1:60" is a string to all three and does.
        const bool everywhere = c.yaml11 == T::String && c.yaml12 == T::String && c.read11 == T::String;
        // Compared for equality, so both mistakes fail: calling "on" a string everywhere, and
        // denying it for "default".
        EXPECT_EQ(plain_reads_as_string(c.text), everywhere) << "'" << c.text << "'";
    }
}
