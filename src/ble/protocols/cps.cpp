/*
 * Runs a control point procedure as a write and a wait for the indication that answers it.
 * start_offset_compensation takes the lock, publishes a Pending in pending_ and writes the
 * request; on_indication fills that Pending and sets its event, which lets the coroutine read the
 * result. The lock keeps a second procedure from replacing a Pending still waited for.
 */
#include "ble/protocols/cps.h"

#include <fmt/format.h>

#include "ble/stack/gatt_uuids.h"

namespace tavrin::ble::protocols::cps {

struct CyclingPowerClient::Pending {
  explicit Pending(std::uint8_t op) : op_code(op) {}
  std::uint8_t op_code;
  runtime::Event answered;
  std::optional<codec::cps::Response> response;
};

CyclingPowerClient::CyclingPowerClient(std::shared_ptr<stack::Client> client, runtime::Seconds response_timeout)
    : client_(std::move(client)),
      response_timeout_(response_timeout),
      self_(std::make_shared<CyclingPowerClient*>(this)) {}

bool CyclingPowerClient::has_control_point() const {
  return client_->has_characteristic(stack::cycling_power::CONTROL_POINT_UUID);
}

void CyclingPowerClient::on_indication(std::span<const std::uint8_t> value) {
  auto response = codec::cps::decode_response(value);
  // Dropped: what cannot be decoded, comes with no procedure waiting, repeats an answer or names
  // another op code.
  if (!response || !pending_ || pending_->response || response->request_op_code != pending_->op_code) return;
  pending_->response = std::move(*response);
  pending_->answered.set();
}

net::awaitable<std::int64_t> CyclingPowerClient::start_offset_compensation() {
  auto turn = co_await procedure_lock_.acquire();
  if (!indications_enabled_) {
    // Named: the co_await rule in core/runtime/settle.h.
    stack::NotifyHandler handler = [weak = std::weak_ptr(self_)](std::span<const std::uint8_t> value) {
      // self_ dies with this object, so a later indication finds the weak pointer expired and
      // touches nothing.
      if (auto self = weak.lock()) (*self)->on_indication(value);
    };
    co_await client_->start_notify(stack::cycling_power::CONTROL_POINT_UUID, std::move(handler));
    // Set only once the subscription succeeded: after a failure the next call subscribes again.
    indications_enabled_ = true;
  }
  const auto op = static_cast<std::uint8_t>(codec::cps::OpCode::start_offset_compensation);
  auto pending = std::make_shared<Pending>(op);
  // Published before the write, since the answer may arrive before the write returns.
  pending_ = pending;
  struct Done {
    CyclingPowerClient* client;
    // Clears pending_ on every way out, exceptions included, and before the lock is released, as
    // locals are destroyed in reverse order.
    ~Done() { client->pending_.reset(); }
  } done{this};
  co_await client_->write(stack::cycling_power::CONTROL_POINT_UUID, encode_request(codec::cps::OpCode::start_offset_compensation), true);
  if (!co_await pending->answered.wait_for(runtime::scaled(response_timeout_)))
    throw ProcedureFailed(fmt::format("The power meter did not answer the offset compensation within {:.0f} s",
                                      response_timeout_.count()));
  if (pending->response->result_code != static_cast<std::uint8_t>(codec::cps::ResultCode::success))
    throw ProcedureFailed(fmt::format("Offset compensation failed: {}", codec::cps::result_name(pending->response->result_code)));
  co_return *pending->response->offset;
}

}  // namespace tavrin::ble::protocols::cps
