// The RapidJSON headers used by the JSON protocol, included in one place.
//
// RapidJSON 1.1.0 (Debian's rapidjson-dev) grows its internal stacks with a
// check that adds an offset to the stack pointer before the first allocation,
// while the pointer is still null. The comparison gives the right answer on
// every target we build for, but clang's pointer-overflow sanitizer stops the
// program there, so that one check is switched off for the library's own
// functions (later RapidJSON releases compare differently). Our code keeps
// every check.
#pragma once

// The standard headers RapidJSON uses come first, so that the attribute below
// reaches only RapidJSON's own functions.
#include <cassert>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("pointer-overflow"))), apply_to = function)
#endif
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#if defined(__clang__)
#pragma clang attribute pop
#endif
