#pragma once
// One spelling of the networking namespaces for the whole program.
#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>

namespace tavrin {
namespace net = boost::asio;
}  // namespace tavrin
