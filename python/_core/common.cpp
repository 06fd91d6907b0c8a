#include "common.hpp"

#include <pybind11/stl.h>

#include <mutex>
#include <unordered_map>

#include "ebics/error.hpp"
#include "ebics/log.hpp"

namespace ebics::binding {

namespace {

// Forwards the core's records to Python's logging, unformatted.
class PySink : public ebics::log::Sink {
 public:
  bool enabled(std::string_view logger, int level) override {
    py::gil_scoped_acquire gil;
    try {
      return get(logger).attr("isEnabledFor")(level).cast<bool>();
    } catch (py::error_already_set&) {
      return false;
    }
  }

  void write(std::string_view logger, int level, std::string_view format,
             const std::vector<ebics::log::Arg>& args) override {
    py::gil_scoped_acquire gil;
    try {
      py::tuple pargs(args.size() + 2);
      pargs[0] = py::int_(level);
      pargs[1] = to_str(format);
      for (size_t i = 0; i < args.size(); ++i) {
        const auto& a = args[i];
        if (auto s = std::get_if<std::string>(&a))
          pargs[i + 2] = to_str(*s);
        else if (auto n = std::get_if<int64_t>(&a))
          pargs[i + 2] = py::int_(*n);
        else if (auto d = std::get_if<double>(&a))
          pargs[i + 2] = py::float_(*d);
        else
          pargs[i + 2] = py::bytes(std::get<ebics::log::Bytes>(a).data);
      }
      get(logger).attr("log")(*pargs);
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("ebics logging");
    }
  }

 private:
  py::object get(std::string_view name) {
    std::string key(name);
    auto it = loggers_.find(key);
    if (it != loggers_.end()) return it->second;
    py::object lg = py::module_::import("logging").attr("getLogger")(key);
    loggers_.emplace(key, lg);
    return lg;
  }
  std::unordered_map<std::string, py::object> loggers_;
};

}  // namespace

void init_common(py::module_& m) {
  // libstdc++ allocates a thread's exception state on its first throw, and
  // an allocation failure there aborts the process. One throw now, at import,
  // makes that allocation while memory is there, so a later failure under
  // memory pressure reaches the caller as MemoryError.
  try {
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
  }

  init_convert(m);
  ebics::log::set_sink(std::make_shared<PySink>());
}

}  // namespace ebics::binding
