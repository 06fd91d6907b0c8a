// Host values and the core's ordered JSON value, for every binding that
// stores or reads JSON (the mandate metadata line, the key file).
#pragma once

#include <pybind11/pybind11.h>

#include "ebics/json.hpp"

namespace ebics::binding {

// As json.dumps takes them: None, bool, int (64 bits), float, str, bytes
// (as UTF-8 text), list and tuple, dict and other mappings in their own
// order; keys str, bytes, int, float, bool or None. TypeError "Object of type
// X is not JSON serializable" otherwise, ValueError for a circular reference.
ebics::json::Value to_json(pybind11::handle obj);
// Objects become dicts in member order, strings str.
pybind11::object from_json(const ebics::json::Value& value);

}  // namespace ebics::binding
