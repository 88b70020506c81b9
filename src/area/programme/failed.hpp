#pragma once
// A failure of the database under a programme register: the cause goes to
// the log, the caller gets a plain error that carries none of its text (the
// envelope answers it 500 "An unexpected error occurred").
#include <expected>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/log/log.hpp"

namespace area::programme {

inline std::unexpected<platform::Error> Failed(const platform::Error& cause, std::string_view message) {
  platform::log::Error().Err(cause).Msg(message);
  return platform::Fail(std::string(message));
}

}  // namespace area::programme
