#pragma once
#include <string>

namespace tavrin::api::socketio {

// 20 URL-safe characters from 15 random bytes of the system's generator.
// Engine sids are bearer tokens, so they must not be guessable.
std::string random_id();

}  // namespace tavrin::api::socketio
