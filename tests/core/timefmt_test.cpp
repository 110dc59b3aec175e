#include "core/timefmt.hpp"

#include <gtest/gtest.h>

namespace marlevo {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

SystemTime at(year_month_day ymd, seconds tod, nanoseconds frac = 0ns) {
  return SystemTime(duration_cast<SystemTime::duration>(sys_days(ymd).time_since_epoch() + tod + frac));
}

constexpr auto kDay = 2026y / January / 2;
constexpr auto kTod = 3h + 4min + 5s;

TEST(RFC3339, FormatsShortestExactFraction) {
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "2026-01-02T03:04:05Z"},
      {100000000, "2026-01-02T03:04:05.1Z"},
      {120000000, "2026-01-02T03:04:05.12Z"},
      {123000000, "2026-01-02T03:04:05.123Z"},
      {123400000, "2026-01-02T03:04:05.1234Z"},
      {123450000, "2026-01-02T03:04:05.12345Z"},
      {123456000, "2026-01-02T03:04:05.123456Z"},
      {123456700, "2026-01-02T03:04:05.1234567Z"},
      {123456780, "2026-01-02T03:04:05.12345678Z"},
      {123456789, "2026-01-02T03:04:05.123456789Z"},
      {1, "2026-01-02T03:04:05.000000001Z"},
      {500, "2026-01-02T03:04:05.0000005Z"},
  };
  for (const auto& [ns, text] : cases) {
    SystemTime t = at(kDay, kTod, nanoseconds(ns));
    EXPECT_EQ(formatRFC3339(t), text);
    auto back = parseRFC3339(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, t) << text;
  }
}

TEST(RFC3339, FormatsCalendarEdges) {
  EXPECT_EQ(formatRFC3339(SystemTime{}), "1970-01-01T00:00:00Z");
  // Before the epoch the day and fraction still count forwards.
  EXPECT_EQ(formatRFC3339(SystemTime{} - 500ms), "1969-12-31T23:59:59.5Z");
  EXPECT_EQ(formatRFC3339(at(2024y / February / 29, 23h + 59min + 59s)), "2024-02-29T23:59:59Z");
}

TEST(RFC3339, ParsesOffsetsToTheSameInstant) {
  const SystemTime want = at(kDay, kTod);
  const std::string same[] = {
      "2026-01-02T03:04:05Z",
      "2026-01-02T03:04:05+00:00",
      "2026-01-02T03:04:05-00:00",
      "2026-01-02T05:04:05+02:00",
      "2026-01-01T19:34:05-07:30",
      "2026-01-02T17:49:05+14:45",
      "2026-01-02T03:04:05.000Z",
  };
  for (const auto& text : same) {
    auto t = parseRFC3339(text);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, want) << text;
  }
  auto frac = parseRFC3339("2026-01-02T05:04:05.25+02:00");
  ASSERT_TRUE(frac);
  EXPECT_EQ(formatRFC3339(*frac), "2026-01-02T03:04:05.25Z");
}

TEST(RFC3339, RefusesBadInputWithReason) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "not in the form 2006-01-02T15:04:05Z07:00"},
      {"2026-01-02 03:04:05Z", "not in the form 2006-01-02T15:04:05Z07:00"},
      {"2026-01-02t03:04:05Z", "not in the form 2006-01-02T15:04:05Z07:00"},
      {"2026-1-02T03:04:05Z", "not in the form 2006-01-02T15:04:05Z07:00"},
      {"2026-01-02T03:04Z", "not in the form 2006-01-02T15:04:05Z07:00"},
      {"+2026-01-02T03:04:05Z", "not in the form 2006-01-02T15:04:05Z07:00"},
      {"2026-01-02T03:04:05", "missing time zone"},
      {"2026-01-02T03:04:05z", "bad time zone"},
      {"2026-01-02T03:04:05 Z", "bad time zone"},
      {"2026-01-02T03:04:05.Z", "missing fraction digits"},
      {"2026-01-02T03:04:05.1234567890Z", "more than nine fraction digits"},
      {"2026-01-02T03:04:05,5Z", "bad time zone"},
      {"2026-01-02T03:04:05+02", "bad time zone offset"},
      {"2026-01-02T03:04:05+0200", "bad time zone offset"},
      {"2026-01-02T03:04:05+24:00", "time zone offset out of range"},
      {"2026-01-02T03:04:05+02:60", "time zone offset out of range"},
      {"2026-01-02T03:04:05Zjunk", "extra text after time zone"},
      {"2026-01-02T03:04:05+02:00\n", "extra text after time zone"},
      {"2026-00-02T03:04:05Z", "month out of range"},
      {"2026-13-02T03:04:05Z", "month out of range"},
      {"2026-01-00T03:04:05Z", "day out of range"},
      {"2026-02-29T03:04:05Z", "day out of range"},
      {"2026-04-31T03:04:05Z", "day out of range"},
      {"2026-01-02T24:00:00Z", "hour out of range"},
      {"2026-01-02T03:60:05Z", "minute out of range"},
      {"2026-01-02T03:04:60Z", "second out of range"},
      // Beyond what 64-bit nanoseconds since 1970 can hold.
      {"2262-04-12T00:00:00Z", "time out of range"},
      {"1677-09-21T00:00:00Z", "time out of range"},
  };
  for (const auto& [text, why] : cases) {
    auto t = parseRFC3339(text);
    ASSERT_FALSE(t) << text;
    EXPECT_EQ(t.error().text(), "parsing time " + std::string(1, '"') +
                                    (text.back() == '\n' ? text.substr(0, text.size() - 1) + "\\n" : text) + "\": " + why);
  }
}

TEST(Duration, ParsesGoForms) {
  constexpr std::int64_t kMax = INT64_MAX, kMin = INT64_MIN;
  const std::pair<std::string, Duration> cases[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"90s", 90s},
      {"1h", 1h},
      {"720h", 720h},
      {"1.5h", 90min},
      {"300ms", 300ms},
      {"1h30m", 90min},
      {"-5s", -5s},
      {"+5s", 5s},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100s + 1ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00b5s", 12us},
      {"12\u03bcs", 12us},
      {"15m", 15min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"9007199254740993ns", Duration((std::int64_t(1) << 53) + 1)},
      {"0.3333333333333333333h", 20min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
      {"9223372036854775807ns", Duration(kMax)},
      {"9223372036854775.807us", Duration(kMax)},
      {"9223372036s854ms775us807ns", Duration(kMax)},
      {"-9223372036854775808ns", Duration(kMin)},
      {"-2562047h47m16.854775808s", Duration(kMin)},
  };
  for (const auto& [text, want] : cases) {
    auto d = parseDuration(text);
    ASSERT_TRUE(d) << text << ": " << d.error().text();
    EXPECT_EQ(d->count(), want.count()) << text;
  }
}

TEST(Duration, RefusesBadUnitsAndOverflow) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"s", R"(time: invalid duration "s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"1sec", R"(time: unknown unit "sec" in duration "1sec")"},
      {"\xff" "1s", R"(time: invalid duration "\xff1s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& [text, err] : cases) {
    auto d = parseDuration(text);
    ASSERT_FALSE(d) << text;
    EXPECT_EQ(d.error().text(), err);
  }
}

TEST(Duration, FormatsCanonically) {
  const std::pair<Duration, std::string> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\u00b5s"},
      {2200us, "2.2ms"},
      {300ms, "300ms"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {720h, "720h0m0s"},
      {4min + 5001ms, "4m5.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {Duration(INT64_MAX), "2562047h47m16.854775807s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, text] : cases) {
    EXPECT_EQ(formatDuration(d), text);
    auto back = parseDuration(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, d) << text;
  }
}

}  // namespace
}  // namespace marlevo
