// The JSON conversion moved into the toolkit.
#pragma once

#include "convert.hpp"
