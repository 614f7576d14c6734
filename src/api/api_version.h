#pragma once
#include <string_view>

namespace tavrin::api {

// The version of the HTTP and Socket.IO API, apart from the program's own:
// a client checks it in /api/status. The major number changes when an
// answer, a body or an event stops being what a client built on the last
// one can read (a route, member or event removed or renamed, a type or
// meaning changed, a field newly required); the minor one when something is
// only added; the patch one for corrections of the description alone. The
// build writes it into the API descriptions (cmake/api_description.py).
inline constexpr std::string_view API_VERSION = "1.3.0";

}  // namespace tavrin::api
