/*
 * Runs control point procedures as write-and-answer pairs, passes decoded notifications to
 * handlers and reads the trainer's ranges and features. The setters encode a request and give it
 * to run_procedure, which takes procedure_lock_, records the request in pending_, writes it and
 * sleeps until on_control_point stores the matching answer. After a timeout the entry stays in
 * pending_, and the next procedure first gives the trainer time to answer it. The plain reads use
 * neither the lock nor pending_.
 */
#include "ble/protocols/ftms.h"

#include <fmt/format.h>

namespace tavrin::ble::protocols::ftms {

ProcedureFailed::ProcedureFailed(std::uint8_t op_code, std::uint8_t result_code)
    : std::runtime_error(fmt::format("{} failed: {}", codec::ftms::procedure_name(op_code), codec::ftms::result_name(result_code))),
      op_code_(op_code),
      result_code_(result_code) {}

ProcedureTimedOut::ProcedureTimedOut(std::uint8_t op_code, runtime::Seconds waited)
    : std::runtime_error(fmt::format("{} got no answer from the trainer within {:.1f} s", codec::ftms::procedure_name(op_code),
                                     waited.count())) {}

// One procedure from its write to its answer. run_procedure and pending_ share it, so it outlives
// a call that timed out and can still take the late answer.
struct FtmsClient::Pending {
  explicit Pending(std::uint8_t op) : op_code(op) {}
  std::uint8_t op_code;
  runtime::Event answered;
  std::optional<codec::ftms::ControlPointResponse> response;
  // Until when the next procedure waits for this one's answer: the
  // response wait, and as long again for a trainer that answers late.
  runtime::Clock::time_point late_until;
};

FtmsClient::FtmsClient(std::shared_ptr<stack::Client> client, runtime::Seconds response_timeout)
    : client_(std::move(client)), response_timeout_(response_timeout), self_(std::make_shared<FtmsClient*>(this)) {}

FtmsClient::~FtmsClient() = default;

net::awaitable<void> FtmsClient::start_indoor_bike_data() {
  // Handlers are named: the co_await rule in core/runtime/settle.h.
  stack::NotifyHandler handler = [weak = std::weak_ptr(self_)](std::span<const std::uint8_t> value) {
    auto self = weak.lock();
    // The handler is looked up at each notification, so it may be set or replaced after
    // subscribing. With none set, the value is dropped before it is decoded.
    if (!self || !(*self)->on_indoor_bike_data_) return;
    if (auto data = codec::ftms::decode_indoor_bike_data(value)) (*self)->on_indoor_bike_data_(*data);
  };
  co_await client_->start_notify(stack::ftms::INDOOR_BIKE_DATA_UUID, std::move(handler));
}

net::awaitable<void> FtmsClient::start_status_notifications() {
  // Both characteristics are optional, and a missing one is skipped without an error. If the first
  // subscription throws, the second is not tried.
  if (client_->has_characteristic(stack::ftms::MACHINE_STATUS_UUID)) {
    stack::NotifyHandler handler = [weak = std::weak_ptr(self_)](std::span<const std::uint8_t> value) {
      auto self = weak.lock();
      if (!self || !(*self)->on_machine_status_) return;
      if (auto status = codec::ftms::decode_machine_status(value)) (*self)->on_machine_status_(*status);
    };
    co_await client_->start_notify(stack::ftms::MACHINE_STATUS_UUID, std::move(handler));
  }
  if (client_->has_characteristic(stack::ftms::TRAINING_STATUS_UUID)) {
    stack::NotifyHandler handler = [weak = std::weak_ptr(self_)](std::span<const std::uint8_t> value) {
      auto self = weak.lock();
      if (!self || !(*self)->on_training_status_) return;
      if (auto status = codec::ftms::decode_training_status(value)) (*self)->on_training_status_(*status);
    };
    co_await client_->start_notify(stack::ftms::TRAINING_STATUS_UUID, std::move(handler));
  }
}

net::awaitable<void> FtmsClient::enable_control_point_indications() {
  // The stack keeps one subscription per characteristic and link; asking
  // again would only be refused or replace the same handler.
  if (indications_enabled_) co_return;
  stack::NotifyHandler handler = [weak = std::weak_ptr(self_)](std::span<const std::uint8_t> value) {
    // Unlike the data handlers this one calls a method of the client, so the lock on self_ is what
    // keeps an indication from reaching a destroyed object.
    if (auto self = weak.lock()) (*self)->on_control_point(value);
  };
  co_await client_->start_notify(stack::ftms::CONTROL_POINT_UUID, std::move(handler));
  // Set after the subscription has succeeded: when start_notify throws, the flag stays false and
  // the next call tries again.
  indications_enabled_ = true;
}

void FtmsClient::on_control_point(std::span<const std::uint8_t> value) {
  auto response = codec::ftms::decode_control_point_response(value);
  // A late answer to a procedure that already timed out must not be taken
  // for the answer to the one now waiting, hence the op code match.
  if (!response || !pending_ || pending_->response || response->request_op_code != pending_->op_code) return;
  // Stored before the event is set, because the waiting procedure reads it on waking. The first
  // matching answer stands and repeats are ignored. This also serves a procedure that has timed
  // out: its late answer wakes the call waiting out the grace time.
  pending_->response = std::move(*response);
  pending_->answered.set();
}

net::awaitable<codec::ftms::ControlPointResponse> FtmsClient::run_procedure(codec::ftms::Bytes request) {
  // Taken before the request is moved into the write. at() throws std::out_of_range on an empty
  // request, before the lock or pending_ is touched.
  const std::uint8_t op_code = request.at(0);
  // Held through the grace wait, the write and the answer, so pending_ belongs to one call at a
  // time.
  auto turn = co_await procedure_lock_.acquire();
  // A trainer still busy with a procedure whose wait ran out refuses the
  // next write ("Procedure Already In Progress"), and its late answer could
  // pass for the next procedure's when both have the same op code: give it
  // its grace first.
  if (const auto owed = pending_; owed && !owed->answered.is_set()) {
    // With the default 2 s and no time scaling, late_until lies 4 s after the entry was made. A
    // call that starts at 2.5 s waits up to 1.5 s more; one that starts at 5 s does not wait. An
    // answer ends the wait early, and if none comes the new procedure goes ahead anyway.
    const auto left = owed->late_until - runtime::Clock::now();
    if (left > runtime::Clock::duration::zero()) co_await owed->answered.wait_for(left);
  }
  const auto wait = runtime::scaled(response_timeout_);
  auto pending = std::make_shared<Pending>(op_code);
  // Counted from before the write, and from the scaled wait, so that the grace time stretches
  // together with the response wait.
  pending->late_until = runtime::Clock::now() + 2 * wait;
  // In place before the write, since the answer may arrive while the write is still being awaited.
  // It replaces an entry whose grace has run out.
  pending_ = pending;

  try {
    co_await client_->write(stack::ftms::CONTROL_POINT_UUID, std::move(request), true);
  } catch (...) {
    pending_.reset();  // a refused write is owed no answer
    throw;
  }
  if (!co_await pending->answered.wait_for(wait)) {
    // An answer the stack had already queued when the wait ran out is still
    // in time: let the loop hand it over before giving up. Without it the
    // procedure stays pending_, owed an answer.
    co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
    if (!pending->response) throw ProcedureTimedOut(op_code, response_timeout_);
  }
  // Cleared before the result is looked at: a refusal is an answer too, and the next procedure
  // owes it no grace. The local pointer keeps the response alive for the lines below.
  pending_.reset();
  if (pending->response->result_code != static_cast<std::uint8_t>(codec::ftms::ResultCode::success))
    throw ProcedureFailed(op_code, pending->response->result_code);
  co_return std::move(*pending->response);
}

// This and the setters below drop the response: returning normally means success, and every other
// result arrives as an exception. encode_procedure is found through the namespace of its argument.
net::awaitable<void> FtmsClient::request_control() { co_await run_procedure(encode_procedure(codec::ftms::OpCode::request_control)); }

net::awaitable<void> FtmsClient::reset() { co_await run_procedure(encode_procedure(codec::ftms::OpCode::reset)); }

net::awaitable<void> FtmsClient::start_or_resume() { co_await run_procedure(encode_procedure(codec::ftms::OpCode::start_or_resume)); }

net::awaitable<void> FtmsClient::stop_or_pause(codec::ftms::StopOrPause what) { co_await run_procedure(encode_stop_or_pause(what)); }

net::awaitable<void> FtmsClient::set_target_power(std::int64_t watts) {
  co_await run_procedure(codec::ftms::encode_set_target_power(watts));
}

net::awaitable<void> FtmsClient::set_target_resistance_level(std::int64_t level) {
  co_await run_procedure(codec::ftms::encode_set_target_resistance_level(level));
}

net::awaitable<void> FtmsClient::set_target_inclination(std::int64_t inclination) {
  co_await run_procedure(codec::ftms::encode_set_target_inclination(inclination));
}

net::awaitable<void> FtmsClient::set_indoor_bike_simulation_parameters(codec::ftms::SimulationParameters params) {
  co_await run_procedure(encode_indoor_bike_simulation_parameters(params));
}

net::awaitable<void> FtmsClient::spin_down_control(codec::ftms::SpinDown what) {
  co_await run_procedure(encode_spin_down_control(what));
}

net::awaitable<codec::ftms::SpinDownWindow> FtmsClient::start_spin_down() {
  // Goes through run_procedure directly and not through spin_down_control, which would throw away
  // the parameter bytes that hold the window.
  const auto response = co_await run_procedure(encode_spin_down_control(codec::ftms::SpinDown::start));
  const auto window = codec::ftms::decode_spin_down_window(response.parameter);
  // The trainer has already accepted the start at this point, so this exception tells of a missing
  // window and not of a refused procedure.
  if (!window) throw std::runtime_error("The trainer started the spin-down without a target speed window");
  co_return *window;
}

// Shared by the four readers below, with three outcomes: nullopt without a read when the
// characteristic is missing, an exception when the value does not decode, otherwise the decoded
// value. The template is defined in this source file, so its uses have to be here as well. `what`
// serves the error text alone.
template <typename T>
net::awaitable<std::optional<T>> FtmsClient::read_decoded(const char* characteristic, const char* what,
                                                          codec::Decoded<T> (*decode)(std::span<const std::uint8_t>)) {
  if (!client_->has_characteristic(characteristic)) co_return std::nullopt;
  // Kept in a named variable because decode gets a view of these bytes and the error message needs
  // their count.
  const codec::ftms::Bytes value = co_await client_->read(characteristic);
  auto decoded = decode(value);
  if (!decoded)
    throw std::runtime_error(fmt::format("The trainer's {} could not be read ({} bytes)", what, value.size()));
  co_return std::move(*decoded);
}

net::awaitable<std::optional<codec::ftms::PowerRange>> FtmsClient::read_supported_power_range() {
  // The type is spelled out because the result type, the decoder and the name in the error text
  // must all belong to the same characteristic.
  co_return co_await read_decoded<codec::ftms::PowerRange>(stack::ftms::SUPPORTED_POWER_RANGE_UUID, "Supported Power Range",
                                              &codec::ftms::decode_supported_power_range);
}

net::awaitable<std::optional<codec::ftms::ResistanceRange>> FtmsClient::read_supported_resistance_level_range() {
  co_return co_await read_decoded<codec::ftms::ResistanceRange>(stack::ftms::SUPPORTED_RESISTANCE_LEVEL_RANGE_UUID,
                                                   "Supported Resistance Level Range",
                                                   &codec::ftms::decode_supported_resistance_level_range);
}

net::awaitable<std::optional<codec::ftms::InclinationRange>> FtmsClient::read_supported_inclination_range() {
  co_return co_await read_decoded<codec::ftms::InclinationRange>(stack::ftms::SUPPORTED_INCLINATION_RANGE_UUID, "Supported Inclination Range",
                                                    &codec::ftms::decode_supported_inclination_range);
}

net::awaitable<std::optional<codec::ftms::Features>> FtmsClient::read_fitness_machine_feature() {
  // Read like the ranges, so a trainer without this characteristic gives nullopt and not an empty
  // set of features.
  co_return co_await read_decoded<codec::ftms::Features>(stack::ftms::FEATURE_UUID, "Fitness Machine Feature", &codec::ftms::decode_fitness_machine_feature);
}

}  // namespace tavrin::ble::protocols::ftms
