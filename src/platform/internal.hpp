#pragma once
// A failure of a layer below that the request cannot get past (a database
// read or write that failed): logged with its cause, answered as the internal
// error. The cause is never shown; a failing database is never absence.
#include <string_view>

#include "platform/error.hpp"
#include "platform/log/log.hpp"

namespace platform {

inline std::unexpected<Error> Internal(const Error& cause, std::string_view message) {
  log::Error().Err(cause).Msg(message);
  return Fail(ErrInternal);
}

}  // namespace platform
