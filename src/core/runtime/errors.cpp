/*
 * Sorts a stored exception by rethrowing it, since an exception_ptr does not reveal its type
 * otherwise; null counts as no cancellation.
 */
#include "core/runtime/errors.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace tavrin::runtime {

bool is_cancellation(const std::exception_ptr& error) noexcept {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const Cancelled&) {
    return true;
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace tavrin::runtime
