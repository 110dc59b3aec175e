#include "core/timefmt.hpp"

#include <cstdint>

#include "core/encoding.hpp"

namespace marlevo {

namespace {

using namespace std::chrono;

void appendNum(std::string& out, std::int64_t v, int width) {
  char buf[24];
  int n = 0;
  std::uint64_t u = v < 0 ? std::uint64_t(0) - std::uint64_t(v) : std::uint64_t(v);
  do {
    buf[n++] = char('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) out.push_back('-');
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n) out.push_back(buf[--n]);
}

}  // namespace

std::string formatRFC3339(SystemTime t) {
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  auto day = floor<days>(ns);
  auto inDay = ns - day;
  year_month_day ymd{sys_days(day)};
  hh_mm_ss<nanoseconds> hms(inDay);
  std::string out;
  out.reserve(30);
  appendNum(out, int(ymd.year()), 4);
  out.push_back('-');
  appendNum(out, unsigned(ymd.month()), 2);
  out.push_back('-');
  appendNum(out, unsigned(ymd.day()), 2);
  out.push_back('T');
  appendNum(out, hms.hours().count(), 2);
  out.push_back(':');
  appendNum(out, hms.minutes().count(), 2);
  out.push_back(':');
  appendNum(out, hms.seconds().count(), 2);
  std::int64_t frac = hms.subseconds().count();
  if (frac != 0) {
    int digits = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    out.push_back('.');
    appendNum(out, frac, digits);
  }
  out.push_back('Z');
  return out;
}

Result<SystemTime> parseRFC3339(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return fail("parsing time " + quote(text) + ": " + std::string(why));
  };
  std::size_t pos = 0;
  // Reads exactly `n` decimal digits.
  auto number = [&](int n, int& out) {
    if (pos + std::size_t(n) > text.size()) return false;
    out = 0;
    for (int i = 0; i < n; ++i) {
      char c = text[pos + std::size_t(i)];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos += std::size_t(n);
    return true;
  };
  auto literal = [&](char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!number(4, year) || !literal('-') || !number(2, month) || !literal('-') || !number(2, day) ||
      !literal('T') || !number(2, hour) || !literal(':') || !number(2, minute) || !literal(':') ||
      !number(2, second)) {
    return bad("not in the form 2006-01-02T15:04:05Z07:00");
  }
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (++digits > 9) return bad("more than nine fraction digits");
      nanos = nanos * 10 + (text[pos] - '0');
      ++pos;
    }
    if (digits == 0) return bad("missing fraction digits");
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  int offsetSeconds = 0;
  if (literal('Z')) {
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!number(2, oh) || !literal(':') || !number(2, om)) return bad("bad time zone offset");
    if (oh > 23 || om > 59) return bad("time zone offset out of range");
    offsetSeconds = sign * (oh * 3600 + om * 60);
  } else {
    return bad(pos == text.size() ? "missing time zone" : "bad time zone");
  }
  if (pos != text.size()) return bad("extra text after time zone");

  if (month < 1 || month > 12) return bad("month out of range");
  year_month_day ymd{std::chrono::year(year), std::chrono::month(unsigned(month)), std::chrono::day(unsigned(day))};
  if (day < 1 || !ymd.ok()) return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  if (second > 59) return bad("second out of range");

  // Whole seconds since the epoch fit easily; their nanoseconds may not.
  std::int64_t secs = std::int64_t(sys_days(ymd).time_since_epoch().count()) * 86400 + hour * 3600 + minute * 60 +
                      second - offsetSeconds;
  std::int64_t total;
  if (__builtin_mul_overflow(secs, std::int64_t(1'000'000'000), &total) ||
      __builtin_add_overflow(total, nanos, &total)) {
    return bad("time out of range");
  }
  return SystemTime(duration_cast<SystemTime::duration>(nanoseconds(total)));
}

namespace {

constexpr std::uint64_t kOverflow = std::uint64_t(1) << 63;

Error invalidDuration(std::string_view orig) { return Error::make("time: invalid duration " + quote(orig)); }

// Consumes leading digits; false on overflow past 1<<63.
bool leadingInt(std::string_view& s, std::uint64_t& x) {
  std::size_t i = 0;
  x = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    if (x > kOverflow / 10) return false;
    x = x * 10 + std::uint64_t(c - '0');
    if (x > kOverflow) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading fraction digits; digits beyond what fits are dropped.
void leadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  std::size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    if (overflow) continue;
    if (x > (kOverflow - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t y = x * 10 + std::uint64_t(c - '0');
    if (y > kOverflow) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::uint64_t unitValue(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return 0;
}

}  // namespace

// Follows Go's time.ParseDuration step by step, including its rounding of
// fractions, so that texts written for either parse to the same value.
Result<Duration> parseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration::zero();
  if (s.empty()) return fail(invalidDuration(text));
  std::uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return fail(invalidDuration(text));
    std::size_t before = s.size();
    std::uint64_t v, f = 0;
    double scale = 1;
    if (!leadingInt(s, v)) return fail(invalidDuration(text));
    bool pre = before != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t at = s.size();
      leadingFraction(s, f, scale);
      post = at != s.size();
    }
    if (!pre && !post) return fail(invalidDuration(text));
    std::size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || (s[i] >= '0' && s[i] <= '9'))) ++i;
    if (i == 0) return fail("time: missing unit in duration " + quote(text));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    std::uint64_t unit = unitValue(u);
    if (unit == 0) return fail("time: unknown unit " + quote(u) + " in duration " + quote(text));
    if (v > kOverflow / unit) return fail(invalidDuration(text));
    v *= unit;
    if (f > 0) {
      v += std::uint64_t(double(f) * (double(unit) / scale));
      if (v > kOverflow) return fail(invalidDuration(text));
    }
    d += v;
    if (d > kOverflow) return fail(invalidDuration(text));
  }
  if (neg) return Duration(std::int64_t(std::uint64_t(0) - d));
  if (d > kOverflow - 1) return fail(invalidDuration(text));
  return Duration(std::int64_t(d));
}

namespace {

// Writes the low `prec` digits of v as a fraction without trailing zeros
// (and without the point when all are zero); returns v without them.
std::uint64_t fmtFrac(std::string& rev, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    std::uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) rev.push_back(char('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

void fmtInt(std::string& rev, std::uint64_t v) {
  do {
    rev.push_back(char('0' + v % 10));
    v /= 10;
  } while (v);
}

}  // namespace

std::string formatDuration(Duration d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  std::uint64_t u = neg ? std::uint64_t(0) - std::uint64_t(n) : std::uint64_t(n);
  // Built backwards, as Go does it.
  std::string rev;
  rev.reserve(32);
  rev.push_back('s');
  if (u < 1'000'000'000) {
    int prec;
    if (u < 1'000) {
      prec = 0;
      rev.push_back('n');
    } else if (u < 1'000'000) {
      prec = 3;
      rev += "\xb5\xc2";  // "µ" reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = fmtFrac(rev, u, prec);
    fmtInt(rev, u);
  } else {
    u = fmtFrac(rev, u, 9);
    fmtInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      fmtInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        fmtInt(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

}  // namespace marlevo
