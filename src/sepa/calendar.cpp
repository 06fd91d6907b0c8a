// Bank holidays, business days and due dates.
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include "ebics/clock.hpp"
#include "ebics/error.hpp"
#include "ebics/sepa.hpp"

namespace ebics::sepa {

using namespace std::chrono;

namespace {

// Derives each year's bank holidays from its Easter date, tests days against them and counts
// business days forward to a due date. Holiday lists are computed once per year and kept behind a
// mutex until the process ends, so references to them stay valid after the lock is released.
// Saturdays, Sundays and listed days are closed. The current time comes from clock() unless the
// caller of get_due_date passes one.
constexpr int64_t kOrdinalEpoch = 719163;  // the host's ordinal of 1970-01-01

// Floor division and non-negative remainder, as the host's // and %.
constexpr int64_t fdiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
// Takes the sign of b, where C++'s % takes that of a: fmod(-1, 7) is 6, not -1.
constexpr int64_t fmod(int64_t a, int64_t b) { return a - b * fdiv(a, b); }

// Has to run before a year is narrowed to int in make() or used as a cache key.
void check_year(int64_t year) {
  if (year < 1 || year > 9999) throw ValueError("year " + std::to_string(year) + " is out of range");
}

Date make(int64_t y, unsigned m, unsigned d) { return Date{std::chrono::year(int(y)), month(m), day(d)}; }

Date add_days(Date d, int64_t n) { return Date{sys_days(d) + days(n)}; }

std::mutex holiday_mutex;
// Allocated once and never deleted, so the lists remain usable while other static objects are
// being destroyed.
std::map<int64_t, std::unique_ptr<const std::vector<Date>>>& holiday_cache() {
  static auto* cache = new std::map<int64_t, std::unique_ptr<const std::vector<Date>>>();
  return *cache;
}

// The list can hold a date twice: with Easter on 23 March, Easter + 39 is 1 May. Its size is
// therefore no count of distinct days.
std::vector<Date> compute_holidays(int64_t y) {
  Date e = easter_sunday(y);
  std::vector<Date> h = {
      make(y, 1, 1),   add_days(e, -2),   e,              add_days(e, 1),  make(y, 5, 1),
      make(y, 12, 25), make(y, 12, 26),   add_days(e, 39), add_days(e, 49), add_days(e, 50),
      make(y, 10, 3),  make(y, 1, 6),     add_days(e, 60), make(y, 8, 15), make(y, 10, 31),
      make(y, 11, 1),  make(y, 12, 24),   make(y, 12, 31)};
  // Day of Prayer and Repentance: the Wednesday from 16 to 22 November.
  Date d = make(y, 11, 16);
  while (weekday(sys_days(d)).iso_encoding() != 3) d = add_days(d, 1);
  h.push_back(d);
  std::sort(h.begin(), h.end());
  return h;
}

}  // namespace

// Counts in days of March. For 2024, D is 4 and R is 0, so OG is 25; SZ is 3, OE is 6 and OS is
// 31, giving 31 March. For 2025, OS is 51, which becomes 20 April.
Date easter_sunday(int64_t year) {
  check_year(year);
  int64_t K = fdiv(year, 100);
  int64_t M = 15 + fdiv(3 * K + 3, 4) - fdiv(8 * K + 13, 25);
  int64_t S = 2 - fdiv(3 * K + 3, 4);
  int64_t A = fmod(year, 19);
  int64_t D = fmod(19 * A + M, 30);
  // R is 1 when D is 29, or when D is 28 and A is at least 11; otherwise it is 0.
  int64_t R = fdiv(D, 29) + (fdiv(D, 28) - fdiv(D, 29)) * fdiv(A, 11);
  int64_t OG = 21 + D - R;
  int64_t SZ = 7 - fmod(year + fdiv(year, 4) + S, 7);
  // Lies between 1 and 7, so Easter falls strictly after OG even when OG is itself a Sunday.
  int64_t OE = 7 - fmod(OG - SZ, 7);
  int64_t OS = OG + OE;
  return OS > 31 ? make(year, 4, unsigned(OS - 31)) : make(year, 3, unsigned(OS));
}

const std::vector<Date>& get_bank_holidays(int64_t year) {
  check_year(year);
  // Held during the computation too, so two threads never build the same year twice.
  std::lock_guard<std::mutex> lock(holiday_mutex);
  auto& cache = holiday_cache();
  auto it = cache.find(year);
  if (it != cache.end()) return *it->second;
  auto list = std::make_unique<const std::vector<Date>>(compute_holidays(year));
  return *cache.emplace(year, std::move(list)).first->second;
}

bool is_business_day(Date d) {
  if (weekday(sys_days(d)).iso_encoding() >= 6) return false;
  const auto& h = get_bank_holidays(int(d.year()));
  return std::find(h.begin(), h.end(), d) == h.end();
}

int64_t to_ordinal(Date d) { return sys_days(d).time_since_epoch().count() + kOrdinalEpoch; }

Date from_ordinal(int64_t ordinal) {
  if (ordinal < 1 || ordinal > 3652059) throw ValueError("ordinal must be in 1..3652059");
  return Date{sys_days(days(ordinal - kOrdinalEpoch))};
}

Date today() {
  DateTime now = clock()->local_now();
  return make(now.year, unsigned(now.month), unsigned(now.day));
}

std::optional<Date> get_due_date(int64_t lead_days, std::optional<double> cutoff) {
  return get_due_date(lead_days, cutoff, clock()->local_now());
}

// Counts from today, which is itself the answer for zero lead days if it is a business day. One
// lead day on an ordinary Friday spends Friday, skips the weekend and gives Monday. A negative
// total gives nullopt.
std::optional<Date> get_due_date(int64_t lead_days, std::optional<double> cutoff, const DateTime& now) {
  // Beyond this many business days every search runs past 9999-12-31.
  constexpr int64_t kFar = 4000000;
  // A cut-off of 0 means the same as none.
  if (cutoff && *cutoff != 0) {
    double c = *cutoff;
    if (std::isnan(c)) throw ValueError("cannot convert float NaN to integer");
    // Splits the cut-off hours into whole days and an hour of the day: 30 gives 1 and 6, -6 gives
    // -1 and 18.
    double whole = std::floor(c / 24);
    if (std::isinf(whole)) throw OverflowError("cannot convert float infinity to integer");
    double hour = c - 24 * whole;
    if (whole > double(kFar)) throw OverflowError("date value out of range");
    // Bounded before the cast, since converting a double outside int64_t's range is undefined; the
    // next line keeps the sum from overflowing.
    int64_t add = whole < -double(kFar) ? -kFar : int64_t(whole);
    lead_days = lead_days > kFar ? kFar : lead_days < -kFar ? -kFar : lead_days;
    lead_days += add;
    // Reaching the cut-off exactly is already late: at 15:30, a cut-off of 15.5 adds a day.
    if (double(now.minute) / 60 + double(now.hour) >= hour) lead_days += 1;
  }
  if (lead_days < 0) return std::nullopt;
  if (lead_days > kFar) throw OverflowError("date value out of range");
  const Date last = make(9999, 12, 31);
  Date d = make(now.year, unsigned(now.month), unsigned(now.day));
  int year = 0;
  const std::vector<Date>* holidays = nullptr;
  for (;;) {
    // The list is fetched again only when the search enters a new year, which avoids taking the
    // lock for every day.
    if (int(d.year()) > year) {
      year = int(d.year());
      holidays = &get_bank_holidays(year);
    }
    if (weekday(sys_days(d)).iso_encoding() < 6 && std::find(holidays->begin(), holidays->end(), d) == holidays->end()) {
      if (lead_days == 0) return d;
      --lead_days;
    }
    // Tested before the step, so d never passes the last supported date.
    if (d == last) throw OverflowError("date value out of range");
    d = add_days(d, 1);
  }
}

}  // namespace ebics::sepa
