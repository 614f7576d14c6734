// Request bodies from the front end: the two readers either answer an
// object or refuse with a 400, and every member of that object goes through
// the two number fields and truthy, which either convert or refuse with a
// 400.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/conventions.h"
#include "core/util/json.h"

using namespace tavrin;

namespace {

// Refusals are 400s; anything else is a fault.
template <class Read>
void refused_or_read(Read read) {
  try {
    read();
  } catch (const api::ClientError& e) {
    if (e.status() != 400) std::abort();
  }
}

void convert(const Json& value) {
  (void)truthy(value);
  const Json body{{"v", value}};
  refused_or_read([&] { (void)api::whole_number_field(body, "v"); });
  refused_or_read([&] {
    if (!std::isfinite(*api::number_field(body, "v"))) std::abort();
  });
}

void read(Json (*reader)(const api::http::Request&), const api::http::Request& request) {
  Json body;
  try {
    body = reader(request);
  } catch (const api::ClientError& e) {
    if (e.status() != 400) std::abort();
    return;
  }
  if (!body.is_object()) std::abort();
  for (const auto& [key, value] : body.items()) {
    if (api::field(body, key) == nullptr) std::abort();
    convert(value);
  }
  // Answers echo values back, including invalid UTF-8 from the body.
  (void)dump_written(body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  api::http::Request request;
  request.method = "POST";
  request.headers = {{"Content-Type", "application/json"}};
  request.body.assign(reinterpret_cast<const char*>(data), size);
  read(api::read_lenient, request);
  read(api::read_body, request);
  // A bare value, as a field would hold it.
  convert(Json(request.body));
  return 0;
}
