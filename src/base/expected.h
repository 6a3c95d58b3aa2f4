// Copyright the libvarnelo authors.
//
// The value-or-error type of queries that may fail without it being an
// error of the caller's (socket and transport queries, "host:port" parsing,
// name resolution): the error alternative is a text for the log or the
// status pages. One alias, so that every layer speaks the same type.
//
// Thread-safety: a value type.

#ifndef VARNELO_BASE_EXPECTED_H_
#define VARNELO_BASE_EXPECTED_H_

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace varnelo {

template <typename T>
using Expected = tl::expected<T, std::string>;

// The error alternative: `return Unexpected("no route");`.
inline tl::unexpected<std::string> Unexpected(std::string error) {
  return tl::unexpected<std::string>(std::move(error));
}

}  // namespace varnelo

#endif  // VARNELO_BASE_EXPECTED_H_
