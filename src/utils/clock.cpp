/*
 * Gives the program its current time through one shared, replaceable clock. clock() hands out a
 * shared_ptr copy under the mutex, so a clock swapped out by set_clock() lives on while a caller
 * still holds it. SystemClock reads the host's real-time clock, and FixedClock derives Unix
 * seconds from its stored local date.
 */
#include "ebics/clock.hpp"

#include <time.h>

#include <mutex>

namespace ebics {

namespace {

std::mutex clock_mutex;

// Built on first use, so initialisation order does not matter. Callers must hold clock_mutex.
std::shared_ptr<const Clock>& clock_slot() {
  static std::shared_ptr<const Clock> c = std::make_shared<SystemClock>();
  return c;
}

}  // namespace

DateTime SystemClock::local_now() const {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t t = ts.tv_sec;
  struct tm tm;
  localtime_r(&t, &tm);
  DateTime d;
  d.year = tm.tm_year + 1900;
  d.month = tm.tm_mon + 1;
  d.day = tm.tm_mday;
  d.has_time = true;
  d.hour = tm.tm_hour;
  d.minute = tm.tm_min;
  // A leap second reads as the last second of its minute, as the host does.
  d.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
  d.microsecond = int(ts.tv_nsec / 1000);
  return d;
}

double SystemClock::unix_time() const {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double FixedClock::unix_time() const {
  struct tm tm = {};
  tm.tm_year = local_.year - 1900;
  tm.tm_mon = local_.month - 1;
  tm.tm_mday = local_.day;
  tm.tm_hour = local_.hour;
  tm.tm_min = local_.minute;
  tm.tm_sec = local_.second;
  // -1 lets mktime decide from the host's time zone whether summer time applies.
  tm.tm_isdst = -1;
  return double(mktime(&tm)) + local_.microsecond * 1e-6;
}

std::shared_ptr<const Clock> clock() {
  std::lock_guard<std::mutex> lock(clock_mutex);
  return clock_slot();
}

// A null pointer restores the system clock, so the slot is never empty.
void set_clock(std::shared_ptr<const Clock> c) {
  std::lock_guard<std::mutex> lock(clock_mutex);
  clock_slot() = c ? std::move(c) : std::make_shared<SystemClock>();
}

}  // namespace ebics
