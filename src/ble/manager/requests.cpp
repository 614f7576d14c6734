// What a rider's request to connect, disconnect or forget a device does,
// each as one task on the loop, and how requests of one device, or of one
// type, take turns.
#include <set>

#include <fmt/format.h>

#include "ble/manager/manager.h"
#include "ble/manager/support.h"
#include "core/runtime/errors.h"
#include "core/runtime/settle.h"
#include "storage/devices.h"

namespace tavrin::ble::manager {

using support::logger;

namespace {

// Sets of one, built outside the coroutines (see runtime/settle.h).
std::set<DeviceType> only(DeviceType type) { return std::set<DeviceType>{std::move(type)}; }
std::set<std::string> only(const std::string& id) { return std::set<std::string>{id}; }

std::optional<std::string> stored_type_name(const std::optional<DeviceType>& type) {
  return type ? std::optional<std::string>(device_type_name(*type)) : std::nullopt;
}

}  // namespace

std::shared_ptr<BLEDeviceManager::DeviceTurn> BLEDeviceManager::_turn(const std::string& device_id) {
  // A turn that nobody holds and no connect uses is no longer needed.
  std::erase_if(turns_, [](const auto& entry) {
    const auto& [id, turn] = entry;
    return turn.use_count() == 1 && !turn->connect && !turn->lock.locked();
  });
  auto& turn = turns_[device_id];
  if (!turn) turn = std::make_shared<DeviceTurn>();
  return turn;
}

void BLEDeviceManager::_supersede(const std::shared_ptr<PendingConnect>& pending, std::string reason) {
  if (!pending || pending->task->done()) return;
  logger().info("Connect of {} cancelled: {}", pending->device_id, reason);
  pending->cancelled_by = std::move(reason);
  pending->task->cancel();
}

bool BLEDeviceManager::_connect_pending_of_type(DeviceType device_type) const {
  for (const auto& [id, turn] : turns_)
    if (turn->connect && !turn->connect->task->done() && turn->connect->type == device_type) return true;
  return false;
}

net::awaitable<void> BLEDeviceManager::connect_and_mark(std::string device_id, DeviceType device_type) {
  TAVRIN_ASSERT_ON_LOOP(loop_->on_loop_thread());
  auto turn = _turn(device_id);
  auto pending = turn->connect;
  if (pending && !pending->task->done() && pending->type == device_type) {
    // A second click on a device that is connecting gets the first one's
    // answer.
    co_await _await_connect(pending);
    co_return;
  }
  // The latest request wins: a connect of the same device as another type,
  // and those of other devices of this type, give way.
  _supersede(pending, fmt::format("a connect of {} as {} was asked for", device_id, device_type));
  for (const auto& [id, other] : turns_)
    if (other != turn && other->connect && other->connect->type == device_type)
      _supersede(other->connect, fmt::format("a connect of {} was asked for", device_id));

  pending = std::make_shared<PendingConnect>();
  pending->device_id = device_id;
  pending->type = device_type;
  pending->task = runtime::Task::spawn(
      executor(), "connect " + device_id,
      [this, device_id, device_type, turn](runtime::Task&) -> net::awaitable<void> {
        auto my_turn = co_await turn->lock.acquire();
        co_await _connect_and_mark(device_id, device_type);
      },
      [turn, weak = std::weak_ptr<PendingConnect>(pending)](runtime::Task&) {
        if (auto ended = weak.lock(); ended && turn->connect == ended) turn->connect.reset();
      });
  turn->connect = pending;
  co_await _await_connect(pending);
}

net::awaitable<void> BLEDeviceManager::_await_connect(std::shared_ptr<PendingConnect> pending) {
  // Every caller waits as an owner: a caller that gives up (its time limit)
  // takes the connect with it, which then undoes what it had done.
  const auto joined = co_await runtime::settle(pending->task->join());
  if (!joined.failed()) co_return;
  if (pending->task->cancelled() && !pending->cancelled_by.empty())
    throw WorkflowSuperseded(fmt::format("Connect of {} was cancelled: {}", pending->device_id, pending->cancelled_by));
  std::rethrow_exception(joined.failure);
}

net::awaitable<void> BLEDeviceManager::_connect_and_mark(std::string device_id, DeviceType device_type) {
  // A running scan answers its own request as cancelled.
  co_await cancel_scan();
  co_await cancel_reconnects(std::nullopt, only(device_type), true);
  // Their own marks stay: they are the ones auto-reconnect falls back on.
  co_await disconnect_devices_of_type(device_type, device_id);
  co_await connect_device(device_id, device_type);
  const auto capabilities = trainer_capabilities(device_id);
  if (capabilities && capabilities->protocol == drivers::TrainerProtocol::power_meter) power_meters_.insert(device_id);
  else power_meters_.erase(device_id);
  // A reconnect of the type may have brought another one back meanwhile.
  co_await disconnect_devices_of_type(device_type, device_id);
  _mark_in_store(device_id, device_type);
}

net::awaitable<void> BLEDeviceManager::disconnect_and_unmark(std::string device_id) {
  TAVRIN_ASSERT_ON_LOOP(loop_->on_loop_thread());
  auto turn = _turn(device_id);
  _supersede(turn->connect, fmt::format("a disconnect of {} was asked for", device_id));
  auto my_turn = co_await turn->lock.acquire();
  const auto type = _saved_type(device_id);
  if (type) co_await cancel_reconnects(std::nullopt, only(*type), true);
  co_await disconnect_device(device_id);
  _let_go_in_store(device_id, stored_type_name(type));
  if (type) co_await restart_reconnect_for_type(*type, 0.0);
}

net::awaitable<void> BLEDeviceManager::forget_device(std::string device_id) {
  TAVRIN_ASSERT_ON_LOOP(loop_->on_loop_thread());
  auto turn = _turn(device_id);
  _supersede(turn->connect, fmt::format("{} is being forgotten", device_id));
  auto my_turn = co_await turn->lock.acquire();
  const auto type = _saved_type(device_id);
  if (has_client(device_id) || has_controller(device_id)) co_await disconnect_device(device_id);
  else co_await cancel_reconnects(only(device_id), std::nullopt, true);
  forget_trainer_target(device_id);
  auto changes = let_go_changes(*storage_->view(), device_id, stored_type_name(type));
  changes.push_back(storage::RemoveDevice{device_id, std::nullopt});
  storage_->submit(std::move(changes));
  if (type) co_await restart_reconnect_for_type(*type, 0.0);
}

net::awaitable<void> BLEDeviceManager::_cancel_pending_connects(double timeout) {
  std::vector<std::shared_ptr<runtime::Task>> tasks;
  for (const auto& [id, turn] : turns_) {
    if (!turn->connect || turn->connect->task->done()) continue;
    _supersede(turn->connect, "the server is stopping");
    tasks.push_back(turn->connect->task);
  }
  const auto deadline = runtime::Clock::now() + runtime::scaled(runtime::Seconds(timeout));
  for (const auto& task : tasks)
    co_await task->wait_for(std::max(deadline - runtime::Clock::now(), runtime::Clock::duration::zero()));
}

std::optional<DeviceType> BLEDeviceManager::_saved_type(const std::string& device_id) const {
  const auto saved = storage_->view();
  const auto* row = saved->device(device_id);
  return row ? parse_device_type(row->type) : std::nullopt;
}

void BLEDeviceManager::_mark_in_store(const std::string& device_id, const DeviceType& device_type) {
  const std::string stored_type(device_type_name(device_type));
  std::vector<storage::StoreChange> changes{storage::TouchConnected{device_id, stored_type, storage::DeviceStorage::now()},
                                   storage::MergeSettings{device_id, Json{{"auto_connect", true}}, stored_type}};
  // Kept, so that the next run tells the meter from the trainer before
  // either has a link: auto-reconnect brings back one of each.
  if (power_meters_.contains(device_id))
    changes.push_back(storage::MergeSettings{device_id, Json{{"power_meter", true}}, stored_type});
  if (device_type == DeviceType::trainer) changes.push_back(storage::SetMetadata{"last_trainer_id", device_id});
  if (device_type == DeviceType::hrm) changes.push_back(storage::SetMetadata{"last_hrm_id", device_id});
  storage_->submit(std::move(changes));
}

void BLEDeviceManager::_let_go_in_store(const std::string& device_id, const std::optional<std::string>& stored_type) {
  storage_->submit(let_go_changes(*storage_->view(), device_id, stored_type));
}

}  // namespace tavrin::ble::manager
