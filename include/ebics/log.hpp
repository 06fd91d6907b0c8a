// Logging without formatting: a record is a logger name, a level, a format
// string and its arguments, handed unformatted to the sink (the binding
// forwards them to Python's logging, so record.msg and record.args stay the
// library's own).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ebics::log {

enum Level : int { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40 };

struct Bytes {
  std::string data;
};
using Arg = std::variant<std::string, int64_t, double, Bytes>;

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(std::string_view logger, int level) = 0;
  virtual void write(std::string_view logger, int level, std::string_view format,
                     const std::vector<Arg>& args) = 0;
};

// Installs the process's sink (nullptr: records are dropped).
void set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> sink();

bool enabled(std::string_view logger, int level);
void write(std::string_view logger, int level, std::string_view format, std::vector<Arg> args = {});

template <typename... A>
void debug(std::string_view logger, std::string_view format, A&&... args) {
  if (enabled(logger, DEBUG)) write(logger, DEBUG, format, {Arg(std::forward<A>(args))...});
}
template <typename... A>
void info(std::string_view logger, std::string_view format, A&&... args) {
  if (enabled(logger, INFO)) write(logger, INFO, format, {Arg(std::forward<A>(args))...});
}
template <typename... A>
void warning(std::string_view logger, std::string_view format, A&&... args) {
  if (enabled(logger, WARNING)) write(logger, WARNING, format, {Arg(std::forward<A>(args))...});
}
template <typename... A>
void error(std::string_view logger, std::string_view format, A&&... args) {
  if (enabled(logger, ERROR)) write(logger, ERROR, format, {Arg(std::forward<A>(args))...});
}

}  // namespace ebics::log
