#include "common/common.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

TEST(JsonEscape, EscapesShortFormsDropsOtherControlsKeepsUtf8)
{
    EXPECT_EQ(jsonEscape("a\"b\\c\td\ne\rf"), "a\\\"b\\\\c\\td\\ne\\rf");
    EXPECT_EQ(jsonEscape(std::string("x\x01y\x0bz\x7f", 6)), "xyz\x7f");
    EXPECT_EQ(jsonEscape("caf\xc3\xa9"), "caf\xc3\xa9");
}

TEST(FormatNumber, DefaultStreamForm)
{
    struct Row { double value; const char* expected; };
    const Row rows[] = {{0.5, "0.5"},   {1.0, "1"},          {1234.5678, "1234.57"},
                        {1234567, "1.23457e+06"}, {45.0 / 255.0, "0.176471"}, {0.001, "0.001"},
                        {28.500009349617926, "28.5"}};
    for (const Row& row : rows) EXPECT_EQ(formatNumber(row.value), row.expected) << row.value;
}

TEST(LeadingNumbers, FollowTheLeadingNumberRules)
{
    struct Row { const char* text; std::optional<double> expected; };
    const Row rows[] = {{"20", 20.0},     {"  0.3", 0.3}, {"-5", -5.0},     {"1e6", 1e6},
                        {"2.9x", 2.9},    {".5", 0.5},    {"5.", 5.0},      {"1e", 1.0},
                        {"abc", std::nullopt}, {"", std::nullopt}, {"inf", std::nullopt},
                        {"nan", std::nullopt}, {"1e999", std::nullopt}, {"--logfile", std::nullopt}};
    for (const Row& row : rows) EXPECT_EQ(parseLeadingNumber(row.text), row.expected) << row.text;

    EXPECT_EQ(parseLeadingInteger("12k"), 12);
    EXPECT_EQ(parseLeadingInteger(" -3"), -3);
    EXPECT_EQ(parseLeadingInteger("2.9"), 2);
    EXPECT_EQ(parseLeadingInteger("abc"), std::nullopt);
    EXPECT_EQ(parseLeadingInteger("99999999999999999999999"), std::numeric_limits<std::int64_t>::max());
}
