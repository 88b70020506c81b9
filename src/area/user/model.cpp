/*
 * Encodes an account through a UserJSON copy, so members unlisted there stay out.
 */
#include "area/user/model.hpp"

#include "platform/json/encode.hpp"
#include "platform/records.hpp"

namespace area::user {

void User::EncodeJSON(platform::json::Writer& w) const { platform::json::Encode(w, platform::Copied<UserJSON>(*this)); }

}  // namespace area::user
