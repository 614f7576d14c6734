#pragma once
// The BlueZ stack's tests run against tests/bluez/mock_bluez.py: a private
// dbus-daemon with python-dbusmock's BlueZ template, driven through the
// helper's command lines.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ble/stack/central.h"
#include "ble/stack/platform_central.h"
#include "core/runtime/loop.h"
#include "support/eventually.h"


namespace tavrin::testing {

inline const char* PYTHON = "/usr/bin/python3";

// One run of the mock helper, ended when this object goes.
class MockBluez {
 public:
  explicit MockBluez(const std::vector<std::string>& options = {}) {
    int to_child[2];
    int from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> argv_strings{PYTHON, TAVRIN_MOCK_BLUEZ_SCRIPT, "--commands"};
    argv_strings.insert(argv_strings.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(to_child[0], STDIN_FILENO);
      dup2(from_child[1], STDOUT_FILENO);
      execv(PYTHON, argv.data());
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    to_ = to_child[1];
    from_ = from_child[0];
    const auto first = read_line(std::chrono::seconds(20));
    const std::string prefix = "DBUS_SYSTEM_BUS_ADDRESS=";
    if (!first || first->rfind(prefix, 0) != 0) {
      stop();
      throw std::runtime_error("the BlueZ mock did not start: " + first.value_or("(no output)"));
    }
    address_ = first->substr(prefix.size());
  }

  MockBluez(const MockBluez&) = delete;
  MockBluez& operator=(const MockBluez&) = delete;
  ~MockBluez() { stop(); }

  const std::string& address() const { return address_; }

  // Sends one command and returns its answer without the leading "ok"; a
  // refused command fails the test.
  std::string command(const std::string& line) {
    const auto text = line + "\n";
    if (write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      ADD_FAILURE() << "cannot send '" << line << "' to the BlueZ mock";
      return {};
    }
    const auto answer = read_line(std::chrono::seconds(10));
    if (!answer || answer->rfind("ok", 0) != 0) {
      ADD_FAILURE() << "the BlueZ mock refused '" << line << "': " << answer.value_or("(no answer)");
      return {};
    }
    return answer->size() > 3 ? answer->substr(3) : std::string();
  }

  // Why these tests cannot run here, if they cannot.
  static std::optional<std::string> unavailable() {
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
      if (std::system("command -v dbus-daemon >/dev/null 2>&1") != 0) return "dbus-daemon is not installed";
      if (std::system("/usr/bin/python3 -c 'import dbusmock' >/dev/null 2>&1") != 0) {
        return "python3-dbusmock is not installed";
      }
      return std::nullopt;
    }();
    return reason;
  }

 private:
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        auto line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{from_, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      const auto n = read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void stop() {
    if (pid_ <= 0) return;
    // Closing its input ends the helper, which stops its dbus-daemon.
    close(to_);
    if (!eventually([this] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(5))) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = 0;
    close(from_);
  }

  pid_t pid_ = 0;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
  std::string address_;
};

// A loop like the program's and the platform central on it, against a mock
// started by start().
class BluezTest : public ::testing::Test {
 protected:
  static constexpr const char* TRAINER = "F0:00:00:00:00:01";
  static constexpr const char* HRM = "F0:00:00:00:00:02";

  void SetUp() override {
    if (auto reason = MockBluez::unavailable()) GTEST_SKIP() << *reason;
  }

  void TearDown() override {
    if (central_) {
      on_loop<void>([&] {
        clients_.clear();
        central_.reset();
      });
    }
    // The bus goes with the mock; let the loop see it before the loop goes.
    mock_.reset();
    on_loop<void>([] {});
  }

  void start(const std::vector<std::string>& options = {}) {
    mock_.emplace(options);
    use_bus(mock_->address());
  }

  void use_bus(const std::string& address) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    central_ = ble::stack::make_platform_central(loop_.executor());
  }

  MockBluez& mock() { return *mock_; }
  ble::stack::Central& central() { return *central_; }

  // Runs `op` on the loop and waits for it, as the program's request threads
  // do.
  template <typename T>
  T run(std::function<net::awaitable<T>()> op, double timeout_s = 10.0) {
    return loop_.run<T>(std::move(op), timeout_s);
  }

  // Runs a plain function on the loop, where the stack's state lives.
  template <typename T>
  T on_loop(std::function<T()> fn) {
    return loop_.run<T>([fn = std::move(fn)]() -> net::awaitable<T> { co_return fn(); }, 10.0);
  }

  std::shared_ptr<ble::stack::Client> make_client(const std::string& address, double timeout_s = 5.0,
                                           ble::stack::DropHandler on_drop = {}) {
    auto client = on_loop<std::shared_ptr<ble::stack::Client>>(
        [&] { return central_->make_client(address, timeout_s, std::move(on_drop)); });
    clients_.push_back(client);
    return client;
  }

  std::shared_ptr<ble::stack::Client> connected(const std::string& address, ble::stack::DropHandler on_drop = {}) {
    auto client = make_client(address, 5.0, std::move(on_drop));
    run<void>([client] { return client->connect(); });
    return client;
  }

  // Waits until the mock answers `command` with `answer`.
  bool mock_eventually(const std::string& command, const std::string& answer) {
    return eventually([&] { return mock().command(command) == answer; });
  }

  runtime::Loop loop_{"ble-loop"};
  std::optional<MockBluez> mock_;
  std::shared_ptr<ble::stack::Central> central_;
  std::vector<std::shared_ptr<ble::stack::Client>> clients_;
};

}  // namespace tavrin::testing
