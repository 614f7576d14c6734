/*
 * Checks the HTTP server over real loopback connections, and the router, the worker pool and the
 * loopback host check by direct calls. Server tests start a TestServer on a free port, usually
 * with the routes of service_router(), and send requests through HttpConnection. Tests under load
 * park clients on threads of their own while the handlers wait on a shared future or at a Gate.
 * They wait until the handlers are known to be held, probe the server with another connection, and
 * then release the handlers before collecting the parked answers, which could not arrive
 * otherwise.
 */
#include "api/http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <set>

#include <pthread.h>

#include "api/http/embedded_files.h"
#include "api/http/origin_policy.h"
#include "api/http/static_files.h"
#include "api/http/worker_pool.h"
#include "core/runtime/event.h"
#include "core/runtime/loop.h"
#include "support/temp_dir.h"
#include "support/web_client.h"

namespace tavrin::testing {
namespace {

Json body_json(const HttpResponse& response) { return Json::parse(response.body()); }

// Covers the three ways a handler is run: as a plain function that may block, as a plain function
// marked Blocking::never, and as a coroutine. Each way has a route that answers and one that
// throws; the latter two also have one that refuses with a RequestError of its own status and
// text.
api::http::Router service_router() {
  api::http::Router router;
  router.add("GET", "/health", [](const api::http::Request&) { return api::http::Response::json({{"status", "ok"}}); });
  router.add("POST", "/echo", [](const api::http::Request& request) {
    return api::http::Response::json({{"length", request.body.size()}, {"path", request.path}});
  });
  router.add("GET", "/items/<id>", [](const api::http::Request& request) {
    return api::http::Response::json({{"id", request.params.at("id")}});
  });
  // The return type is spelled out because a body that just throws would be deduced to return
  // void.
  router.add("GET", "/boom", [](const api::http::Request&) -> api::http::Response { throw std::runtime_error("kaput"); });
  router.add(
      "GET", "/inline/<id>",
      [](const api::http::Request& request) { return api::http::Response::json({{"inline", request.params.at("id")}}); },
      api::http::Blocking::never);
  router.add(
      "GET", "/inline-boom", [](const api::http::Request&) -> api::http::Response { throw std::runtime_error("kaput"); },
      api::http::Blocking::never);
  router.add(
      "POST", "/inline-refusal",
      [](const api::http::Request&) -> api::http::Response { throw api::http::RequestError(422, "no thanks"); },
      api::http::Blocking::never);
  router.add("GET", "/awaited/<id>", [](const api::http::Request& request) -> net::awaitable<api::http::Response> {
    co_return api::http::Response::json({{"awaited", request.params.at("id")}});
  });
  router.add("GET", "/awaited-boom", [](const api::http::Request&) -> net::awaitable<api::http::Response> {
    throw std::runtime_error("kaput");
    // Never reached, but it makes the lambda a coroutine: the exception then comes out when the
    // handler is awaited, not when it is called.
    co_return api::http::Response{};
  });
  router.add("POST", "/awaited-refusal", [](const api::http::Request&) -> net::awaitable<api::http::Response> {
    throw api::http::RequestError(409, "not now");
    co_return api::http::Response{};
  });
  return router;
}

// Sixteen bytes hold the longest thread name Linux allows, fifteen characters and the terminating
// zero.
std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

class HttpServerTest : public ::testing::Test {
 protected:
  // Runs just while a client call waits in await(), so a client makes no progress between calls.
  // As a member it outlives the connections that a test body creates on it.
  net::io_context ioc;
};

struct AnswerCase {
  std::string name;
  bhttp::verb method;
  std::string target;
  int status;
  Json body;
};

class HttpAnswers : public HttpServerTest, public ::testing::WithParamInterface<AnswerCase> {};

// Compares the whole body, so the text of an exception from a handler ("kaput") must not show up
// in the 500 answer, while the text of a RequestError must.
TEST_P(HttpAnswers, AreJsonWithTheRightStatus) {
  TestServer server(service_router());
  HttpConnection connection(ioc, server.port());
  const auto& c = GetParam();
  const auto response = connection.send(c.method, c.target);
  EXPECT_EQ(response.result_int(), c.status);
  EXPECT_EQ(response[bhttp::field::content_type], "application/json");
  EXPECT_EQ(body_json(response), c.body);
}

// The targets also cover decoding: "/items/AA%3ABB?x=1" has its query cut off and %3A turned into
// a colon, so the handler sees the id "AA:BB". The last argument names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Routes, HttpAnswers,
    ::testing::Values(
        AnswerCase{"routed", bhttp::verb::get, "/health", 200, {{"status", "ok"}}},
        AnswerCase{"percent_decoded_segment", bhttp::verb::get, "/items/AA%3ABB?x=1", 200, {{"id", "AA:BB"}}},
        AnswerCase{"unknown_path", bhttp::verb::get, "/nope", 404, {{"error", "Not found: /nope"}}},
        AnswerCase{"wrong_method", bhttp::verb::delete_, "/health", 405,
                   {{"error", "Method DELETE is not allowed on /health"}}},
        AnswerCase{"handler_throws", bhttp::verb::get, "/boom", 500, {{"error", "Internal Server Error"}}},
        AnswerCase{"inline_routed", bhttp::verb::get, "/inline/a%20b", 200, {{"inline", "a b"}}},
        AnswerCase{"inline_wrong_method", bhttp::verb::post, "/inline/x", 405,
                   {{"error", "Method POST is not allowed on /inline/x"}}},
        AnswerCase{"inline_handler_throws", bhttp::verb::get, "/inline-boom", 500,
                   {{"error", "Internal Server Error"}}},
        AnswerCase{"inline_request_error", bhttp::verb::post, "/inline-refusal", 422, {{"error", "no thanks"}}},
        AnswerCase{"awaited", bhttp::verb::get, "/awaited/a%20b", 200, {{"awaited", "a b"}}},
        AnswerCase{"awaited_handler_throws", bhttp::verb::get, "/awaited-boom", 500,
                   {{"error", "Internal Server Error"}}},
        AnswerCase{"awaited_request_error", bhttp::verb::post, "/awaited-refusal", 409, {{"error", "not now"}}}),
    [](const auto& info) { return info.param.name; });

TEST_F(HttpServerTest, KeepsTheConnectionAliveUntilTheClientAsksToClose) {
  TestServer server(service_router());
  HttpConnection connection(ioc, server.port());
  for (int i = 0; i < 3; ++i) {
    // Sends bodies of 0, 10 and 20 bytes over the same connection; the empty one still goes out
    // with a Content-Length, as a POST does in make_request.
    const auto response = connection.send(bhttp::verb::post, "/echo", std::string(10 * i, 'x'));
    ASSERT_EQ(response.result_int(), 200);
    EXPECT_TRUE(response.keep_alive());
    EXPECT_EQ(body_json(response)["length"], 10 * i);
  }
  // The answer must announce the close as well as the server carry it out, hence the two checks.
  const auto last = connection.send(bhttp::verb::get, "/health", {}, {{"Connection", "close"}});
  EXPECT_FALSE(last.keep_alive());
  EXPECT_TRUE(connection.closed_by_server());
}

TEST_F(HttpServerTest, HeadAnswersTheLengthWithoutTheBody) {
  TestServer server(service_router());
  HttpConnection connection(ioc, server.port());
  const auto response = connection.send(bhttp::verb::head, "/health");
  EXPECT_EQ(response.result_int(), 200);
  // The length is that of the body GET would send: {"status":"ok"} has 15 characters.
  EXPECT_EQ(response[bhttp::field::content_length], "15");
  EXPECT_TRUE(response.body().empty());
  // Using the same connection again shows that no body bytes followed the HEAD answer; they would
  // be read as the start of this one.
  EXPECT_EQ(connection.send(bhttp::verb::get, "/health").body(), R"({"status":"ok"})");
}

// Checks the limit from four sides: a body exactly at it, one byte over, a length merely
// announced, and chunks that announce no total. Each has its own connection, since a refusal can
// end the one it was sent on.
TEST_F(HttpServerTest, RefusesOversizedBodiesWithJson413) {
  TestServer server(service_router());
  {
    HttpConnection connection(ioc, server.port());
    // 1024 * 1024 is 1048576 bytes, the limit named in the message below, and is still accepted.
    const auto at_limit = connection.send(bhttp::verb::post, "/echo", std::string(1024 * 1024, 'a'));
    EXPECT_EQ(at_limit.result_int(), 200);
  }
  {
    HttpConnection connection(ioc, server.port());
    const auto over = connection.send(bhttp::verb::post, "/echo", std::string(1024 * 1024 + 1, 'a'));
    EXPECT_EQ(over.result_int(), 413);
    EXPECT_EQ(body_json(over)["error"], "Request body too large (limit 1048576 bytes)");
  }
  {
    // Refused from the announced length alone, before any of the body.
    HttpConnection connection(ioc, server.port());
    const auto announced = connection.send_raw(
        "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 50000000\r\n\r\n");
    EXPECT_EQ(announced.result_int(), 413);
    EXPECT_TRUE(connection.closed_by_server());
  }
  {
    HttpConnection connection(ioc, server.port());
    std::string chunked = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    // A chunk of 0x80000 bytes is 524288, so two reach the limit exactly and the third goes past
    // it, to 1572864. No header gives that total, so the server has to count what it receives.
    for (int i = 0; i < 3; ++i) chunked += "80000\r\n" + std::string(0x80000, 'b') + "\r\n";
    const auto response = connection.send_raw(chunked + "0\r\n\r\n");
    EXPECT_EQ(response.result_int(), 413);
  }
}

TEST_F(HttpServerTest, AnswersMalformedRequestsWith400) {
  TestServer server(service_router());
  // The three are broken in different places: the request line, a header without its colon, and a
  // length that is not a number.
  for (const std::string raw : {"GARBAGE\r\n\r\n", "GET /health HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n",
                                "GET /health HTTP/1.1\r\nContent-Length: x\r\n\r\n"}) {
    HttpConnection connection(ioc, server.port());
    const auto response = connection.send_raw(raw);
    EXPECT_EQ(response.result_int(), 400) << raw;
    EXPECT_EQ(body_json(response)["error"], "Bad Request");
  }
  HttpConnection connection(ioc, server.port());
  // A header that is well formed but too large gets a status of its own, 431 instead of 400.
  const auto huge_header = connection.send_raw("GET /health HTTP/1.1\r\nX-Big: " + std::string(20000, 'h') + "\r\n\r\n");
  EXPECT_EQ(huge_header.result_int(), 431);
}

// One client sends nothing and the other stops in the middle of a header name. Both must be closed
// without an answer: closed_by_server reads one byte and returns true just for an end or reset of
// the connection.
TEST_F(HttpServerTest, SilentAndSlowClientsAreCutOff) {
  api::http::ServerOptions options;
  options.read_timeout = 100ms;
  options.idle_timeout = 150ms;
  TestServer server(service_router(), {}, options);
  HttpConnection idle(ioc, server.port());
  HttpConnection slow(ioc, server.port());
  slow.write_raw("GET /health HTTP/1.1\r\nHo");
  // The waits come one after the other, which is no problem for the idle client: if it is closed
  // in the meantime, its later read still finds the end.
  EXPECT_TRUE(slow.closed_by_server(2s));
  EXPECT_TRUE(idle.closed_by_server(2s));
}

TEST_F(HttpServerTest, ABodyShorterThanItsLengthIsAnswered408AfterTheReadTimeout) {
  api::http::ServerOptions options;
  options.read_timeout = 200ms;
  TestServer server(service_router(), {}, options);
  HttpConnection short_body(ioc, server.port());
  // Taken before the request is sent, so the time measured includes the full read timeout of the
  // server.
  const auto started = std::chrono::steady_clock::now();
  // Announces 100 bytes and sends 7 of them, then keeps the connection open, so the server can
  // tell that the rest is missing just by waiting.
  const auto response =
      short_body.send_raw("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"a\": 1");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_EQ(response.result_int(), 408);
  EXPECT_TRUE(body_json(response).contains("error")) << response.body();
  EXPECT_TRUE(short_body.closed_by_server());
  // The next client is served as before.
  HttpConnection next(ioc, server.port());
  EXPECT_EQ(next.send(bhttp::verb::get, "/health").result_int(), 200);
}

// `count` connections of their own, each waiting for its answer to GET
// `target`.
struct ParkedRequests {
  // Gives each connection an io_context and a thread of its own, because a send drives its context
  // until the answer is there. The contexts are all created up front, and the connections live on
  // the heap, so the references held by the running tasks stay valid while the vectors of
  // connections and answers grow.
  ParkedRequests(unsigned short port, int count, const std::string& target = "/block") : contexts(count) {
    for (auto& context : contexts) {
      connections.push_back(std::make_unique<HttpConnection>(context, port));
      answers.push_back(std::async(std::launch::async, [&connection = *connections.back(), target] {
        return connection.send(make_request(bhttp::verb::get, target), 10s);
      }));
    }
  }
  // The order of the members matters: they are destroyed from last to first, and the future of a
  // std::async task waits for the task. So the sends end, after 10 s at the latest, before their
  // connections and contexts go.
  std::vector<net::io_context> contexts;
  std::vector<std::unique_ptr<HttpConnection>> connections;
  std::vector<std::future<HttpResponse>> answers;
};

TEST_F(HttpServerTest, BlockedHandlersNeverDelayOtherRequests) {
  constexpr int blocked = 6;  // more than the I/O threads and than any fixed pool would start with
  // Counted down once by each parked request. Going below zero is undefined for a latch, so
  // nothing else in this test may ask for /block.
  std::latch all_blocked(blocked);
  std::promise<void> release;
  // A shared future lets all the handlers wait for the same release: a single set_value frees
  // every one of them.
  std::shared_future<void> released = release.get_future().share();
  auto router = service_router();
  router.add("GET", "/block", [&](const api::http::Request&) {
    all_blocked.count_down();
    released.wait();
    return api::http::Response::json({{"released", true}});
  });
  TestServer server(std::move(router));

  ParkedRequests parked(server.port(), blocked);
  // The latch reaches zero just when six handlers are inside at the same time, because each counts
  // down and then stays. Run one after another, the first would hold up the rest and this wait
  // would time out.
  ASSERT_TRUE(eventually([&] { return all_blocked.try_wait(); })) << "handlers ran one after another";

  HttpConnection other(ioc, server.port());
  EXPECT_EQ(other.send(bhttp::verb::get, "/health").result_int(), 200);
  // Has to come before the answers are collected, since the handlers wait for it.
  release.set_value();
  for (auto& answer : parked.answers) EXPECT_EQ(answer.get().result_int(), 200);
}

// Every I/O thread of the server is busy with connections whose handlers
// block: a route that never blocks must still be answered at once, on the I/O
// thread, and the blocked handlers must not be on it.
TEST_F(HttpServerTest, NonBlockingRoutesAnswerWhileHandlersBlock) {
  constexpr int blocked = 4;
  std::latch all_blocked(blocked);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The blocked handlers run at the same time on different threads, so they take this lock to add
  // their names.
  std::mutex names_mutex;
  std::set<std::string> handler_threads;
  auto router = service_router();
  router.add("GET", "/block", [&](const api::http::Request&) {
    {
      std::lock_guard lock(names_mutex);
      handler_threads.insert(thread_name());
    }
    all_blocked.count_down();
    released.wait();
    return api::http::Response::json({{"released", true}});
  });
  std::string inline_thread;
  router.add(
      "GET", "/where", [&](const api::http::Request&) {
        inline_thread = thread_name();
        return api::http::Response::json({{"ok", true}});
      },
      api::http::Blocking::never);
  api::http::ServerOptions options;
  // With a single I/O thread, one handler blocking on it would be enough to stop every other
  // answer.
  options.io_threads = 1;
  TestServer server(std::move(router), {}, options);

  ParkedRequests parked(server.port(), blocked);
  ASSERT_TRUE(eventually([&] { return all_blocked.try_wait(); }));

  HttpConnection other(ioc, server.port());
  // Asked for while the four handlers are still held, so an answer shows that the I/O thread is
  // free.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(other.send(bhttp::verb::get, "/where").result_int(), 200);
  // The answer for an unknown path must come through as well while the handlers are held.
  EXPECT_EQ(other.send(bhttp::verb::get, "/nowhere").result_int(), 404);
  release.set_value();
  for (auto& answer : parked.answers) EXPECT_EQ(answer.get().result_int(), 200);
  // A set with this one entry means that all four blocked handlers ran on threads of that name,
  // and the next line that the non-blocking one did not.
  EXPECT_EQ(handler_threads, std::set<std::string>{"http-worker"});
  EXPECT_NE(inline_thread, "http-worker");
}

// A gate that handlers which await wait at, on a loop of its own, as
// handlers wait on the BLE loop.
class Gate {
 public:
  net::awaitable<void> pass() {
    // Counts arrivals and is not lowered when a request passes. Tests take waiting() as the sign
    // that a request was admitted and its handler has started.
    ++waiting_;
    co_await loop_.async_run<void>([this] { return open_.wait(); }, 30.0);
    ++passed_;
  }
  int waiting() const { return waiting_; }
  int passed() const { return passed_; }
  void open() {
    // The event is set on the loop that the waits run on. This just posts the work, so a test that
    // needs to know that a request got through waits for passed() or for the answer.
    loop_.post([this] { open_.set(); });
  }

 private:
  runtime::Loop loop_{"test-gate"};
  runtime::Event open_;
  // Atomic because the server's threads count while the test's thread polls.
  std::atomic<int> waiting_{0};
  std::atomic<int> passed_{0};
};

// Twenty requests wait on the gate at once, with one worker and no queue:
// none takes a thread, so a handler that needs the worker is answered
// meanwhile, one more waiting request is over their own bound, and every
// waiting request is answered once the gate opens.
TEST_F(HttpServerTest, AwaitingHandlersHoldNoThreadWhileTheyWait) {
  constexpr int waiting = 20;
  Gate gate;
  auto router = service_router();
  router.add("GET", "/wait", [&gate](const api::http::Request&) -> net::awaitable<api::http::Response> {
    co_await gate.pass();
    co_return api::http::Response::json({{"passed", true}});
  });
  api::http::ServerOptions options;
  options.io_threads = 1;
  // Leaves the lane one worker and no queue, so a single thread held by a waiting request would be
  // enough to have the next blocking request refused.
  options.workflow_lane.max_workers = 1;
  options.workflow_lane.max_queued_requests = 0;
  options.workflow_lane.max_awaiting_requests = waiting;
  TestServer server(std::move(router), {}, options);

  ParkedRequests parked(server.port(), waiting, "/wait");
  // All twenty must be in before the probes below, or the extra request could take a place still
  // free and be admitted.
  ASSERT_TRUE(eventually([&] { return gate.waiting() == waiting; }, 10s));
  HttpConnection other(ioc, server.port());
  // This route is of the blocking kind and needs the one worker, so a 200 shows that none of the
  // twenty holds it.
  EXPECT_EQ(other.send(bhttp::verb::get, "/items/7").result_int(), 200);
  // The twenty-first waiting request: the bound on awaiting requests is 20, so it is refused
  // although the worker is idle.
  const auto refused = other.send(bhttp::verb::get, "/wait");
  EXPECT_EQ(refused.result_int(), 503);
  EXPECT_EQ(body_json(refused), Json({{"error", "Server busy"}}));
  gate.open();
  for (auto& answer : parked.answers) EXPECT_EQ(answer.get().result_int(), 200);
}

// A handler that awaits hands its blocking steps to the pool: its first step
// is refused like a blocking handler when the pool is full, and a request
// that got its first step in is never refused its next one.
TEST_F(HttpServerTest, OnWorkerAdmitsARequestOnceAndThenSeesItThrough) {
  Gate gate;
  std::atomic<int> steps{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch blocked(1);
  auto router = service_router();
  router.add("GET", "/two-steps", [&](const api::http::Request& request) -> net::awaitable<api::http::Response> {
    // The first step passes through admission: it runs on the worker and leaves the count at 1,
    // and the request then waits at the gate without the worker.
    co_await api::http::on_worker(request, [&] { ++steps; });
    co_await gate.pass();
    // The second step returns the count it made. The answer expected below is 2: a step run for
    // the refused request would have made it 3.
    const int after = co_await api::http::on_worker(request, [&] { return ++steps; });
    co_return api::http::Response::json({{"steps", after}});
  });
  router.add("GET", "/block", [&](const api::http::Request&) {
    blocked.count_down();
    released.wait();
    return api::http::Response::json({{"released", true}});
  });
  api::http::ServerOptions options;
  options.workflow_lane.max_workers = 1;
  options.workflow_lane.max_queued_requests = 0;
  TestServer server(std::move(router), {}, options);

  ParkedRequests admitted(server.port(), 1, "/two-steps");
  // Waiting at the gate means that the first step is over. The worker is then free for /block,
  // which would be refused if it were still busy, as there is no queue.
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
  ParkedRequests blocking(server.port(), 1);
  ASSERT_TRUE(eventually([&] { return blocked.try_wait(); }));

  HttpConnection late(ioc, server.port());
  // Its first step finds the one worker held and no room to queue, so the whole request is
  // refused.
  const auto refused = late.send(bhttp::verb::get, "/two-steps");
  EXPECT_EQ(refused.result_int(), 503);
  EXPECT_EQ(body_json(refused), Json({{"error", "Server busy"}}));
  // Its next step goes to the pool at once, while the worker is still held.
  gate.open();
  // The worker is released after the request has passed the gate, so its second step is asked for
  // with the pool still full. It has to wait there instead of being refused.
  ASSERT_TRUE(eventually([&] { return gate.passed() == 1; }));
  release.set_value();
  const auto answer = admitted.answers.front().get();
  EXPECT_EQ(answer.result_int(), 200);
  EXPECT_EQ(body_json(answer), Json({{"steps", 2}}));
  EXPECT_EQ(blocking.answers.front().get().result_int(), 200);
}

// Names the lane that a run fills; the test takes the other one for comparison.
struct LaneCase {
  std::string name;
  api::http::Lane full;
};

class LaneAdmissionTest : public HttpServerTest, public ::testing::WithParamInterface<LaneCase> {};

// One lane's worker is held and its awaiting requests are at their bound: it
// refuses one more of either at once, and the other lane answers both as if
// nothing waited.
TEST_P(LaneAdmissionTest, AFullLaneRefusesOnlyItsOwnRequests) {
  constexpr int waiting = 5;
  Gate gate;
  // Counts a single handler, so /block may be requested once in this test, on the full lane.
  std::latch blocked(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const auto prefix = [](api::http::Lane lane) { return std::string(lane == api::http::Lane::command ? "/command" : "/workflow"); };
  api::http::Router router;
  // Gives both lanes the same four routes: an awaiting one that waits and one that answers at
  // once, and a blocking one that waits and one that answers at once.
  for (const auto lane : {api::http::Lane::workflow, api::http::Lane::command}) {
    router.add(
        "GET", prefix(lane) + "/wait",
        [&gate](const api::http::Request&) -> net::awaitable<api::http::Response> {
          co_await gate.pass();
          co_return api::http::Response::json({{"passed", true}});
        },
        lane);
    router.add(
        "GET", prefix(lane) + "/now",
        [](const api::http::Request&) -> net::awaitable<api::http::Response> { co_return api::http::Response::json({{"now", true}}); },
        lane);
    router.add(
        "GET", prefix(lane) + "/block",
        [&](const api::http::Request&) {
          blocked.count_down();
          released.wait();
          return api::http::Response::json({{"released", true}});
        },
        api::http::Blocking::may_block, lane);
    router.add(
        "GET", prefix(lane) + "/read", [](const api::http::Request&) { return api::http::Response::json({{"read", true}}); },
        api::http::Blocking::may_block, lane);
  }
  // Both lanes get the same narrow limits, so the other lane does not answer merely because it has
  // more room.
  const api::http::LaneLimits tight{.max_workers = 1, .max_queued_requests = 0, .max_awaiting_requests = waiting};
  api::http::ServerOptions options;
  options.workflow_lane = tight;
  options.command_lane = tight;
  TestServer server(std::move(router), {}, options);

  const auto full = prefix(GetParam().full);
  const auto other = prefix(GetParam().full == api::http::Lane::command ? api::http::Lane::workflow : api::http::Lane::command);
  // Fills the lane in two steps, five requests at the gate and then one handler on the worker, and
  // waits after each until it has taken hold.
  ParkedRequests awaiting(server.port(), waiting, full + "/wait");
  ASSERT_TRUE(eventually([&] { return gate.waiting() == waiting; }, 10s));
  ParkedRequests blocking(server.port(), 1, full + "/block");
  ASSERT_TRUE(eventually([&] { return blocked.try_wait(); }));

  HttpConnection client(ioc, server.port());
  // The routes meet different limits: /now awaits and finds the five places taken, while /read
  // needs the worker and finds it held with no queue. Both would answer at once if they were let
  // in.
  for (const auto* route : {"/now", "/read"}) {
    const auto refused = client.send(bhttp::verb::get, full + route);
    EXPECT_EQ(refused.result_int(), 503) << full << route;
    EXPECT_EQ(body_json(refused), Json({{"error", "Server busy"}}));
    EXPECT_EQ(client.send(bhttp::verb::get, other + route).result_int(), 200) << other << route;
  }
  // The gate and the worker are released separately; the awaiting answers depend on the first and
  // the blocking one on the second.
  gate.open();
  release.set_value();
  for (auto& answer : awaiting.answers) EXPECT_EQ(answer.get().result_int(), 200);
  EXPECT_EQ(blocking.answers.front().get().result_int(), 200);
}

INSTANTIATE_TEST_SUITE_P(Lanes, LaneAdmissionTest,
                         ::testing::Values(LaneCase{"workflow_lane_full", api::http::Lane::workflow},
                                           LaneCase{"command_lane_full", api::http::Lane::command}),
                         [](const auto& info) { return info.param.name; });

struct MatchCase {
  std::string name;
  std::string method;
  std::string path;
  bool may_block;
};

class RouterMatches : public ::testing::TestWithParam<MatchCase> {};

// Looks the route up without running it and checks whether the match says that it may block, which
// decides whether a worker is needed.
TEST_P(RouterMatches, RunOnTheWorkerUnlessTheRouteNeverBlocks) {
  const auto router = service_router();
  const auto& c = GetParam();
  EXPECT_EQ(router.find(c.method, c.path).may_block(), c.may_block);
}

// Awaiting routes count as not blocking, HEAD takes over the setting of the GET route, and answers
// without a handler, for an unknown path or a wrong method, need no worker even where the route
// itself may block.
INSTANTIATE_TEST_SUITE_P(
    Routes, RouterMatches,
    ::testing::Values(MatchCase{"blocking_route", "GET", "/items/7", true},
                      MatchCase{"non_blocking_route", "GET", "/inline/7", false},
                      MatchCase{"awaiting_route", "GET", "/awaited/7", false},
                      MatchCase{"head_of_non_blocking_get", "HEAD", "/inline/7", false},
                      MatchCase{"not_found", "GET", "/nope", false},
                      MatchCase{"method_not_allowed", "DELETE", "/items/7", false},
                      MatchCase{"empty_segment_is_no_parameter", "GET", "/inline/", false}),
    [](const auto& info) { return info.param.name; });

TEST(Router, SameSegmentsUnderAnotherMethodLeadTo405WithEveryAllowedMethod) {
  api::http::Router router;
  // Makes a handler that answers with its own label, so the body tells which route was chosen.
  const auto answer = [](const char* text) {
    return [text](const api::http::Request&) { return api::http::Response::json({{"route", text}}); };
  };
  router.add("PATCH", "/things/<id>/settings", answer("patch"));
  router.add("POST", "/things/<id>/settings", answer("post"));
  router.add("DELETE", "/things/<id>", answer("delete"), api::http::Blocking::never);
  // Fits the same paths as the two settings routes, since <verb> also matches "settings". The
  // requests below show which one wins.
  router.add("POST", "/things/<id>/<verb>", answer("verb"));

  const auto request = [](const char* method, const char* path) {
    api::http::Request r;
    r.method = method;
    r.path = path;
    return r;
  };
  // Not const, because dispatch writes the path parameters into the request. This path fits two
  // POST routes; the one with the fixed segment answers, and so no "verb" is among the parameters.
  auto post = request("POST", "/things/a/settings");
  EXPECT_EQ(Json::parse(router.dispatch(post).body)["route"], "post");
  EXPECT_EQ(post.params, (std::map<std::string, std::string>{{"id", "a"}}));

  // "stop" fits just the route with two parameters, and both of them are filled in.
  auto other = request("POST", "/things/a/stop");
  EXPECT_EQ(Json::parse(router.dispatch(other).body)["route"], "verb");
  EXPECT_EQ(other.params, (std::map<std::string, std::string>{{"id", "a"}, {"verb", "stop"}}));

  auto get = request("GET", "/things/a/settings");
  const auto refused = router.dispatch(get);
  EXPECT_EQ(refused.status, 405);
  // POST is listed once although two routes with that method fit the path. DELETE is absent
  // because its route has one segment fewer.
  EXPECT_EQ(refused.headers, (std::vector<std::pair<std::string, std::string>>{{"Allow", "PATCH, POST"}}));
}

TEST(WorkerPool, GrowsWhenBusyAndRetiresIdleWorkers) {
  // Room for 64 workers and none in the queue, so a task submitted while the others are busy needs
  // a new thread.
  api::http::WorkerPool pool("test-worker", 50ms, 64, 0);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Reaches zero when all three tasks run together, which a pool that had not grown to three
  // threads could not achieve.
  std::latch started(3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.submit([&] {
      started.count_down();
      released.wait();
    }));
  ASSERT_TRUE(eventually([&] { return started.try_wait(); }));
  EXPECT_EQ(pool.thread_count(), 3u);
  release.set_value();
  // With nothing left to do, all the workers leave, down to none.
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
  std::promise<int> again;
  // A pool that has shrunk to no threads must start one again for the next task.
  EXPECT_TRUE(pool.submit([&] { again.set_value(7); }));
  EXPECT_EQ(again.get_future().get(), 7);
}

TEST(WorkerPool, QueuesBeyondItsCapAndRefusesWhenTheQueueIsFull) {
  // Two workers and one place in the queue: the third task has to wait and the fourth is refused.
  api::http::WorkerPool pool("test-worker", 50ms, 2, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch started(2);
  std::atomic<int> done = 0;
  const auto blocking = [&] {
    started.count_down();
    released.wait();
    ++done;
  };
  EXPECT_TRUE(pool.submit(blocking));
  EXPECT_TRUE(pool.submit(blocking));
  // Both tasks must be running before the next submit; one still in the queue would take the place
  // that the third task is meant to get.
  ASSERT_TRUE(eventually([&] { return started.try_wait(); }));
  EXPECT_TRUE(pool.submit([&] { ++done; }));   // waits in the queue
  EXPECT_FALSE(pool.submit([&] { ++done; }));  // finds the queue full
  EXPECT_EQ(pool.thread_count(), 2u);
  release.set_value();
  // Three are the two blocking tasks and the queued one.
  EXPECT_TRUE(eventually([&] { return done == 3; }));
  // The refusal lasted just as long as the queue was full: now a task is accepted again. The count
  // then ends at 4, so the refused task was not run later either.
  EXPECT_TRUE(pool.submit([&] { ++done; }));
  EXPECT_TRUE(eventually([&] { return done == 4; }));
}

// --- who may call

struct PolicyCase {
  // Describes a request by its headers and what the policy must make of it. Without a value for
  // allow_origin, the answer must not carry that header at all.
  std::string name;
  Headers headers;
  int status;
  std::optional<std::string> allow_origin;  // Access-Control-Allow-Origin expected
};

class HttpOriginPolicy : public HttpServerTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(HttpOriginPolicy, RefusesForeignHostsAndOriginsOnly) {
  api::http::ServerOptions options;
  options.allowed_origins = {"https://app.example"};
  TestServer server(service_router(), {}, options);
  const auto& c = GetParam();
  // Sends the same headers to a plain route and to the Socket.IO endpoint, since both must keep to
  // one policy.
  for (const std::string target : {"/health", "/socket.io/?EIO=4&transport=polling"}) {
    HttpConnection connection(ioc, server.port());
    const auto response = connection.send(bhttp::verb::get, target, {}, c.headers);
    EXPECT_EQ(response.result_int(), c.status) << target;
    if (c.allow_origin) {
      // The origin itself is echoed and not a wildcard, because browsers reject a wildcard when
      // credentials are allowed.
      EXPECT_EQ(response["Access-Control-Allow-Origin"], *c.allow_origin) << target;
      EXPECT_EQ(response["Access-Control-Allow-Credentials"], "true") << target;
    } else {
      EXPECT_EQ(response.count("Access-Control-Allow-Origin"), 0u) << target;
    }
    if (c.status == 403) {
      const auto body = body_json(response);
      // The two endpoints refuse in their own formats: the route with an "error" text, Socket.IO
      // with a numeric code.
      EXPECT_TRUE(target == "/health" ? body.contains("error") : body["code"] == 4) << response.body();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, HttpOriginPolicy,
    ::testing::Values(
        PolicyCase{"no_origin", {}, 200, std::nullopt},
        PolicyCase{"loopback_origin_echoed", {{"Origin", "http://localhost:3000"}}, 200, "http://localhost:3000"},
        PolicyCase{"loopback_ip_origin", {{"Origin", "http://127.0.0.1:57321"}}, 200, "http://127.0.0.1:57321"},
        PolicyCase{"ipv6_loopback_origin", {{"Origin", "http://[::1]:8080"}}, 200, "http://[::1]:8080"},
        PolicyCase{"sandboxed_or_data_page", {{"Origin", "null"}}, 403, std::nullopt},
        PolicyCase{"file_origin", {{"Origin", "file://"}}, 200, "file://"},
        PolicyCase{"listed_origin", {{"Origin", "https://app.example"}}, 200, "https://app.example"},
        PolicyCase{"foreign_origin", {{"Origin", "https://evil.example"}}, 403, std::nullopt},
        PolicyCase{"lookalike_origin", {{"Origin", "http://localhost.evil.example"}}, 403, std::nullopt},
        PolicyCase{"https_loopback_not_listed", {{"Origin", "https://localhost"}}, 403, std::nullopt},
        PolicyCase{"listed_origin_prefix_only", {{"Origin", "https://app.example.evil"}}, 403, std::nullopt},
        PolicyCase{"localhost_host", {{"Host", "localhost:57321"}}, 200, std::nullopt},
        PolicyCase{"rebound_host", {{"Host", "evil.example:57321"}}, 403, std::nullopt},
        PolicyCase{"rebound_host_with_loopback_origin", {{"Host", "evil.example"}, {"Origin", "http://localhost"}},
                   403, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// The router has no OPTIONS route for /echo, so the preflight must be answered apart from the
// routes, and by the same rule on origins as other requests.
TEST_F(HttpServerTest, AnswersPreflightsOfAllowedOriginsOnly) {
  TestServer server(service_router());
  HttpConnection connection(ioc, server.port());
  const auto allowed = connection.send(bhttp::verb::options, "/echo", {},
                                       {{"Origin", "http://localhost:5173"},
                                        {"Access-Control-Request-Method", "POST"},
                                        {"Access-Control-Request-Headers", "content-type"}});
  EXPECT_EQ(allowed.result_int(), 204);
  EXPECT_EQ(allowed["Access-Control-Allow-Origin"], "http://localhost:5173");
  EXPECT_EQ(allowed.count("Access-Control-Allow-Origin"), 1u);  // a repeated one fails the preflight
  // The header that the browser asked for is granted by name.
  EXPECT_EQ(allowed["Access-Control-Allow-Headers"], "content-type");
  EXPECT_NE(allowed["Access-Control-Allow-Methods"].find("POST"), std::string::npos);

  HttpConnection other(ioc, server.port());
  const auto refused = other.send(bhttp::verb::options, "/echo", {},
                                  {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(refused.result_int(), 403);
}

TEST_F(HttpServerTest, ARefusalReachesAClientStillSendingItsBody) {
  TestServer server(service_router());
  HttpConnection connection(ioc, server.port());
  // 900 * 1024 is 921600 bytes, below the body limit, so the refusal is for the origin and not a
  // 413. The client writes the whole body before it reads, so a server that closed the connection
  // too early could make the write fail and the answer would be lost.
  const auto response =
      connection.send(bhttp::verb::post, "/echo", std::string(900 * 1024, 'x'), {{"Origin", "https://evil.example"}});
  EXPECT_EQ(response.result_int(), 403);
  EXPECT_EQ(body_json(response)["error"], "Origin not allowed: https://evil.example");
  EXPECT_TRUE(connection.closed_by_server());
}

// Accepted are localhost in either case, all of 127.x.x.x and [::1], with an optional numeric
// port. The second list comes close to these: an address with three parts, a part of 256, a colon
// without a port, a hexadecimal part, and a bracket that is not closed.
TEST(LoopbackNames, HostHeaders) {
  for (auto host : {"localhost", "LOCALHOST:1", "127.0.0.1", "127.255.0.9:57321", "[::1]", "[::1]:80"})
    EXPECT_TRUE(api::http::is_loopback_host(host)) << host;
  for (auto host : {"", "127.0.0.1.evil", "128.0.0.1", "127.0.0", "127.0.0.256", "localhost:", "localhost:x",
                    "[::2]", "[::1]x", "localhost.evil:80", "0x7f.0.0.1", "[::1"})
    EXPECT_FALSE(api::http::is_loopback_host(host)) << host;
}

// --- embedded files

class EmbeddedFiles : public HttpServerTest {
 protected:
  // The expected content comes straight from the embedded table. A missing name is recorded as a
  // failure and yields an empty text.
  static std::string embedded(std::string_view name) {
    for (const auto& file : api::http::embedded_files())
      if (file.name == name) return std::string(file.body);
    ADD_FAILURE() << name << " is not embedded";
    return {};
  }

  // Has no routes, so the files that these tests receive are answered without the router.
  TestServer server;
};

TEST_F(EmbeddedFiles, ServedWithTheirTypesAndTags) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/socket.io/socket.io.js", "text/javascript; charset=utf-8"},
      {"/vendor/socket.io.min.js", "text/javascript; charset=utf-8"},
      {"/vendor/uPlot.iife.min.js", "text/javascript; charset=utf-8"},
      {"/vendor/uPlot.min.css", "text/css; charset=utf-8"},
      {"/vendor/socket.io.min.js.map", "application/json"},
  };
  HttpConnection connection(ioc, server.port());
  for (const auto& [target, type] : cases) {
    const auto response = connection.send(bhttp::verb::get, std::string(target));
    EXPECT_EQ(response.result_int(), 200) << target;
    EXPECT_EQ(response[bhttp::field::content_type], type) << target;
    EXPECT_EQ(response[bhttp::field::cache_control], "no-cache") << target;
    EXPECT_TRUE(response[bhttp::field::etag].starts_with("\"")) << target;
  }
  const auto script = connection.send(bhttp::verb::get, "/socket.io/socket.io.js");
  // Compared inside EXPECT_TRUE, a mismatch does not print two whole scripts.
  EXPECT_TRUE(script.body() == embedded("vendor/socket.io.min.js"));
  const auto same_file = connection.send(bhttp::verb::get, "/vendor/socket.io.min.js");
  // The same file under two addresses has one tag, and a different file has another, so the tag
  // follows the content and not the address.
  EXPECT_EQ(script[bhttp::field::etag], same_file[bhttp::field::etag]);
  EXPECT_NE(script[bhttp::field::etag], connection.send(bhttp::verb::get, "/vendor/uPlot.min.css")[bhttp::field::etag]);
}

TEST_F(EmbeddedFiles, AnUnchangedFileIsNotSentAgain) {
  HttpConnection connection(ioc, server.port());
  // Copied into a string because the field is a view into a response that ends with this
  // statement.
  const std::string etag(connection.send(bhttp::verb::get, "/vendor/uPlot.min.css")[bhttp::field::etag]);
  // A weak tag, a list that contains the tag and "*" all count as a match. The last case drops the
  // final character inside the quotes, as "abc" would become "ab", so a tag that merely begins the
  // same must bring the whole file.
  const std::pair<std::string, int> cases[] = {
      {etag, 304}, {"W/" + etag, 304}, {"\"other\", " + etag, 304}, {"*", 304},
      {"\"other\"", 200}, {etag.substr(0, etag.size() - 2) + "\"", 200},
  };
  for (const auto& [tags, status] : cases) {
    const auto response = connection.send(bhttp::verb::get, "/vendor/uPlot.min.css", {}, {{"If-None-Match", tags}});
    EXPECT_EQ(response.result_int(), status) << tags;
    // A 304 has no body but still carries the tag, which the next line checks.
    EXPECT_EQ(response.body().empty(), status == 304) << tags;
    EXPECT_EQ(response[bhttp::field::etag], etag) << tags;
  }
}

// Tries to leave the vendor directory with plain, percent-encoded and backslash spellings, a
// double slash and an empty name. trainer_ui.html is embedded, yet it must not be found under
// /vendor/ or by stepping up from it.
TEST_F(EmbeddedFiles, NothingElseIsServedUnderVendor) {
  for (const std::string target : {"/vendor/../../secret.txt", "/vendor/%2e%2e/%2e%2e/secret.txt",
                                   "/vendor/..%2f..%2fsecret.txt", "/vendor//etc/passwd", "/vendor/trainer_ui.html",
                                   "/vendor/", "/vendor/missing.js", "/vendor/..\\..\\secret.txt",
                                   "/vendor/../trainer_ui.html"}) {
    HttpConnection connection(ioc, server.port());
    const auto response = connection.send(bhttp::verb::get, target);
    EXPECT_EQ(response.result_int(), 404) << target;
  }
}

TEST_F(EmbeddedFiles, PagesAreUtf8Html) {
  // Calls the function directly, since the page has no address on this server, which has no
  // routes.
  const auto response = api::http::serve_embedded("trainer_ui.html", std::nullopt);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.content_type, "text/html; charset=utf-8");
  EXPECT_TRUE(response.body == embedded("trainer_ui.html"));
}

}  // namespace
}  // namespace tavrin::testing
