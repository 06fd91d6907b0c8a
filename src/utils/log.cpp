/*
 * Passes log calls to one shared sink that is swapped and read atomically; while no sink is set,
 * calls do nothing.
 */
#include "ebics/log.hpp"

#include <atomic>

namespace ebics::log {

namespace {
std::shared_ptr<Sink>& slot() {
  static std::shared_ptr<Sink> s;
  return s;
}
}  // namespace

void set_sink(std::shared_ptr<Sink> s) { std::atomic_store(&slot(), std::move(s)); }

std::shared_ptr<Sink> sink() { return std::atomic_load(&slot()); }

bool enabled(std::string_view logger, int level) {
  // This copy keeps the sink alive during the call even if set_sink replaces it.
  auto s = sink();
  return s && s->enabled(logger, level);
}

void write(std::string_view logger, int level, std::string_view format, std::vector<Arg> args) {
  if (auto s = sink()) s->write(logger, level, format, args);
}

}  // namespace ebics::log
