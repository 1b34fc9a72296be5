// The one way the system writes a moment in its logs and files: "2024-05-01T12:34:56.789Z",
// UTC with milliseconds. Header-only and needing nothing but the C++ library, so that the
// platform itself (the event log), the module's driver access and the stand-ins, which may not
// link one another, all write the same text.
#pragma once
#include <chrono>
#include <cstdio>
#include <string>

namespace platform {

// Appends `when`, cut to the millisecond. A year outside 0-9999 is written as printf's "%04d"
// writes it (a kernel time may reach year 30828).
inline void AppendIsoTime(std::string& text, std::chrono::sys_time<std::chrono::milliseconds> when) {
  using namespace std::chrono;
  const auto day = floor<days>(when);
  const year_month_day date(day);
  const int year = static_cast<int>(date.year());
  const auto sinceMidnight = static_cast<unsigned>((when - day).count());  // 0 to 86,399,999 ms
  if (year < 0 || year > 9999) {
    char other[48];
    std::snprintf(other, sizeof other, "%04d-%02u-%02uT%02u:%02u:%02u.%03uZ", year, static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), sinceMidnight / 3'600'000, sinceMidnight / 60'000 % 60,
                  sinceMidnight / 1000 % 60, sinceMidnight % 1000);
    text += other;
    return;
  }
  char digits[] = "0000-00-00T00:00:00.000Z";
  const auto put = [&digits](std::size_t end, unsigned value, int count) {
    for (int i = 0; i < count; ++i, value /= 10) digits[end - static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
  };
  put(3, static_cast<unsigned>(year), 4);
  put(6, static_cast<unsigned>(date.month()), 2);
  put(9, static_cast<unsigned>(date.day()), 2);
  put(12, sinceMidnight / 3'600'000, 2);
  put(15, sinceMidnight / 60'000 % 60, 2);
  put(18, sinceMidnight / 1000 % 60, 2);
  put(22, sinceMidnight % 1000, 3);
  text.append(digits, sizeof digits - 1);
}

inline void AppendIsoTime(std::string& text, std::chrono::system_clock::time_point when) {
  AppendIsoTime(text, std::chrono::floor<std::chrono::milliseconds>(when));
}

template <typename Time>
std::string IsoTime(Time when) {
  std::string text;
  AppendIsoTime(text, when);
  return text;
}

}  // namespace platform
