// The clock the library reads "today" and "now" from. Due dates, dates of
// signature and mandate validity depend on the local date, so tests (and
// callers that plan ahead) install a clock of their own.
#pragma once

#include <memory>

#include "ebics/encoding.hpp"

namespace ebics {

class Clock {
 public:
  virtual ~Clock() = default;
  // The local date and time (the process's time zone), has_time set.
  virtual DateTime local_now() const = 0;
  // Seconds since the epoch.
  virtual double unix_time() const = 0;
};

// The system's clock: localtime_r over clock_gettime.
class SystemClock : public Clock {
 public:
  DateTime local_now() const override;
  double unix_time() const override;
};

// A clock that stands still at the given local time (unix_time derived from
// it as local time).
class FixedClock : public Clock {
 public:
  explicit FixedClock(DateTime local) : local_(local) { local_.has_time = true; }
  DateTime local_now() const override { return local_; }
  double unix_time() const override;

 private:
  DateTime local_;
};

// The process's clock (the system clock unless one was installed). Thread-
// safe: readers get a reference that stays valid while they use it.
std::shared_ptr<const Clock> clock();
// Installs a clock; nullptr returns to the system clock.
void set_clock(std::shared_ptr<const Clock> c);

}  // namespace ebics
