/*
 * Pins the text and number helpers with tables of inputs and exact outputs. The text half covers
 * JSON escaping, cleaning for the console and decoding of STEP string escapes, with broken UTF-8
 * and broken surrogates among the inputs. The number half covers printing, where JSON and logs
 * differ on non-finite values, and reading a number from the start of a text. A failing row is
 * named by streaming its input.
 */
#include "common/common.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

TEST(JsonEscape, EscapesShortFormsDropsOtherControlsKeepsUtf8)
{
    EXPECT_EQ(jsonEscape("a\"b\\c\td\ne\rf"), "a\\\"b\\\\c\\td\\ne\\rf");
    // The explicit length covers all six bytes. The controls 0x01 and 0x0b are dropped, while 0x7f
    // stays in JSON.
    EXPECT_EQ(jsonEscape(std::string("x\x01y\x0bz\x7f", 6)), "xyz\x7f");
    EXPECT_EQ(jsonEscape("caf\xc3\xa9"), "caf\xc3\xa9");
}

// Texts from files and requests: valid UTF-8 kept, each byte of a bad sequence replaced,
// terminal controls taken out of what reaches the console and the log.
TEST(OutsideText, Utf8RepairedAndControlsRemoved)
{
    const std::string fffd = "\xEF\xBF\xBD";
    struct Row { std::string in, json, printable; };
    // Some literals are split because a hex escape takes every hex digit after it: joined, "\x9b"
    // "31m" would be read as \x9b31. The json column keeps valid bidirectional and C1 controls
    // that the printable column removes, and it escapes tab and newline where the printable one
    // puts a space.
    const Row rows[] = {
        {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80",
         "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80"},
        {"Sf\xe4r_part.stp", "Sf" + fffd + "r_part.stp", "Sf" + fffd + "r_part.stp"},  // Latin-1
        {"\xc0\xaf", fffd + fffd, fffd + fffd},                                       // overlong
        {"\xed\xa0\x80", fffd + fffd + fffd, fffd + fffd + fffd},                    // surrogate
        {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd, fffd + fffd + fffd + fffd}, // past U+10FFFF
        {"a\xe2\x82", "a" + fffd + fffd, "a" + fffd + fffd},                          // cut short
        {"\x1b[2Jname\x1b]0;title\x07", "[2Jname]0;title", "[2Jname]0;title"},
        {"c1\xc2\x9b" "31m", "c1\xc2\x9b" "31m", "c131m"},
        {"tab\tline\n", "tab\\tline\\n", "tab line "},
        // Right-to-left override and the other embeddings and isolates go; the marks stay.
        {"part\xe2\x80\xaegpj.exe", "part\xe2\x80\xaegpj.exe", "partgpj.exe"},
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9x",
         "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9x", "x"},
        {"a\xe2\x80\x8f\xe2\x80\xa9" "b", "a\xe2\x80\x8f\xe2\x80\xa9" "b", "a\xe2\x80\x8f\xe2\x80\xa9" "b"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(jsonEscape(row.in), row.json) << row.in;
        EXPECT_EQ(printableText(row.in), row.printable) << row.in;
    }
}

TEST(Text, StepStringEscapes)
{
    const std::string fffd(kReplacementCharacter);
    const std::pair<std::string, std::string> rows[] = {
        {"plain", "plain"},
        {"\\X2\\00E400F6\\X0\\", "\xc3\xa4\xc3\xb6"},
        {"\\X2\\D83DDE00\\X0\\", "\xf0\x9f\x98\x80"},      // a surrogate pair
        {"\\X2\\D800\\X0\\x", fffd + "x"},                      // a lone lead surrogate
        {"\\X2\\DC00\\X0\\", fffd},                             // a lone trail surrogate
        {"\\X4\\0001F600\\X0\\", "\xf0\x9f\x98\x80"},
        {"\\X4\\00110000\\X0\\", fffd},                         // past U+10FFFF
        {"\\X\\E9t\\X\\e9", "\xc3\xa9t\\X\\e9"},           // lower-case hex is not STEP
        {"\\PA\\\\S\\_", "\xc3\x9f"},
        {"a\\\\b", "a\\b"},
        {"\\X2\\00E4", "\\X2\\00E4"},                            // never closed
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(decodeStepString(in), out) << in;
}

TEST(FormatNumber, JsonNumbersAreAlwaysFinite)
{
    std::string json;
    for (const double v : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        json.clear();
        // An "n" or "i" would betray "nan" or "inf", which JSON has no number for.
        appendNumber(json, v);
        EXPECT_EQ(json.find_first_of("ni"), std::string::npos) << json;
    }
    EXPECT_EQ(formatNumber(std::nan("")), "nan"); // logs say what happened
}

TEST(FormatNumber, DefaultStreamForm)
{
    struct Row { double value; const char* expected; };
    // Six significant digits without trailing zeros: 45/255 = 0.17647058... gives 0.176471, and
    // 28.500009... gives 28.5.
    const Row rows[] = {{0.5, "0.5"},   {1.0, "1"},          {1234.5678, "1234.57"},
                        {1234567, "1.23457e+06"}, {45.0 / 255.0, "0.176471"}, {0.001, "0.001"},
                        {28.500009349617926, "28.5"}};
    for (const Row& row : rows) EXPECT_EQ(formatNumber(row.value), row.expected) << row.value;
}

TEST(LeadingNumbers, FollowTheLeadingNumberRules)
{
    struct Row { const char* text; std::optional<double> expected; };
    // The longest numeric start counts: "1e" has no exponent digits and reads as 1. A value beyond
    // double, such as 1e999, gives nothing.
    const Row rows[] = {{"20", 20.0},     {"  0.3", 0.3}, {"-5", -5.0},     {"1e6", 1e6},
                        {"2.9x", 2.9},    {".5", 0.5},    {"5.", 5.0},      {"1e", 1.0},
                        {"abc", std::nullopt}, {"", std::nullopt}, {"inf", std::nullopt},
                        {"nan", std::nullopt}, {"1e999", std::nullopt}, {"--logfile", std::nullopt}};
    for (const Row& row : rows) EXPECT_EQ(parseLeadingNumber(row.text), row.expected) << row.text;

    EXPECT_EQ(parseLeadingInteger("12k"), 12);
    EXPECT_EQ(parseLeadingInteger(" -3"), -3);
    // Reading stops at the point, so 2.9 gives 2 without rounding.
    EXPECT_EQ(parseLeadingInteger("2.9"), 2);
    EXPECT_EQ(parseLeadingInteger("abc"), std::nullopt);
    // Integers that overflow are clamped, whereas parseLeadingNumber refuses them.
    EXPECT_EQ(parseLeadingInteger("99999999999999999999999"), std::numeric_limits<std::int64_t>::max());
}
