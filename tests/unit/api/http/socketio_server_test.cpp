/*
 * Runs a live Socket.IO server and talks to it over real HTTP and WebSocket connections, comparing
 * the raw packets with exact strings. A client first gets an engine session from the open packet,
 * then joins the default namespace by sending "40", and after that receives what the test emits
 * through server.sockets(). The fixture's helpers take a client to either stage, and the tests go
 * on from there to refusals, upgrades, closes, heartbeats and overload. The server works on other
 * threads, so state that changes without a reply is polled with eventually before it is relied on.
 */
#include "api/socketio/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "api/socketio/engineio_packet.h"
#include "api/socketio/session.h"
#include "core/metrics.h"
#include "support/web_client.h"

namespace tavrin::testing {
namespace {

// Separates packets within one polling body. It is a string so that it can be joined to the raw
// literals below.
const std::string RS(1, api::socketio::engineio::RECORD_SEPARATOR);

// What the connect and disconnect hooks saw.
struct HookLog {
  // Guards both vectors, since the hooks can run on a server thread while the test's thread looks
  // at the log.
  std::mutex mutex;
  std::vector<std::string> connected;
  std::vector<std::string> disconnect_reasons;

  // The lambdas keep a pointer to this log, so it has to stay in place for as long as the server
  // may call them.
  void attach(api::socketio::Server& server) {
    server.on_connect([this](const std::string& id) {
      std::lock_guard lock(mutex);
      connected.push_back(id);
    });
    server.on_disconnect([this](const std::string&, const std::string& reason) {
      std::lock_guard lock(mutex);
      disconnect_reasons.push_back(reason);
    });
  }
  // Returns a copy made under the lock, so a caller can compare it, or poll it inside eventually,
  // without holding the mutex.
  std::vector<std::string> reasons() {
    std::lock_guard lock(mutex);
    return disconnect_reasons;
  }
  std::vector<std::string> socket_ids() {
    std::lock_guard lock(mutex);
    return connected;
  }
};

class SocketioServerTest : public ::testing::Test {
 protected:
  // Derived fixtures pass their own options here. The hooks are attached before a test body can
  // connect a client, so no join goes unrecorded.
  explicit SocketioServerTest(api::socketio::Options options = {}) : server({}, options) { hooks.attach(server.sockets()); }

  // Without a sid the URL asks for a new session, with one it addresses that session:
  // polling("abc") ends in "&t=x&sid=abc".
  std::string polling(std::string sid = {}) {
    return "/socket.io/?EIO=4&transport=polling&t=x" + (sid.empty() ? "" : "&sid=" + sid);
  }
  // A new polling session; its sid.
  std::string open_polling(HttpConnection& connection) {
    const auto response = connection.send(bhttp::verb::get, polling());
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response.body().front(), '0');
    // The body is the packet type "0" followed directly by JSON, so the first character is cut off
    // before parsing.
    return Json::parse(response.body().substr(1))["sid"];
  }
  // Sends text/plain because the server refuses a binary content type, as BrokenPostsEndTheSession
  // shows. The whole response is returned so that callers can check either status or body.
  HttpResponse post(HttpConnection& connection, const std::string& sid, std::string body) {
    return connection.send(bhttp::verb::post, polling(sid), std::move(body), {{"Content-Type", "text/plain"}});
  }
  // Blocks while the session has nothing queued, because the server then parks the request. Call
  // it when a packet is waiting or another thread will cause one.
  std::string get(HttpConnection& connection, const std::string& sid) {
    const auto response = connection.send(bhttp::verb::get, polling(sid));
    EXPECT_EQ(response.result_int(), 200) << response.body();
    return response.body();
  }
  // A polling session joined to the default namespace.
  std::string join_polling(HttpConnection& connection) {
    const auto sid = open_polling(connection);
    // "40" is an engine message (4) holding a Socket.IO connect (0) with no namespace named, which
    // means the default one.
    EXPECT_EQ(post(connection, sid, "40").body(), "ok");
    // With a short ping interval a ping may share the payload with the accept.
    const auto payload = get(connection, sid);
    bool accepted = false;
    // Checks the start of each packet in the payload. For a ping followed by an accept, the
    // separator is at 1, so the second round starts at 2 and matches. After the last packet find
    // returns npos, min turns that into the size, and start moves to size + 1, which ends the
    // loop.
    for (std::size_t start = 0; start <= payload.size();) {
      const auto end = std::min(payload.find(RS, start), payload.size());
      accepted = accepted || payload.compare(start, 10, "40{\"sid\":\"") == 0;
      start = end + 1;
    }
    EXPECT_TRUE(accepted) << payload;
    // An emit with no joined client is dropped, so callers may emit right after this returns only
    // because the join is awaited here.
    EXPECT_TRUE(eventually([&] { return server.sockets().client_count() > 0; }));
    return sid;
  }
  // Waits until the server holds a polling GET open for want of something
  // to send.
  bool poll_parked() {
    // Counts parked polls over the whole server, so it fits tests that hold a single one open.
    return eventually([&] { return server.sockets().parked_polls() == 1; });
  }
  // A WebSocket-only client joined to the default namespace.
  std::unique_ptr<WsClient> join_websocket() {
    // The order is fixed by the protocol: the open packet comes first, then the join is sent and
    // its accept read. The connect hook is not awaited here; a test that needs the socket ids
    // waits for them itself.
    auto ws = std::make_unique<WsClient>(ioc, server.port(), "/socket.io/?EIO=4&transport=websocket");
    EXPECT_TRUE(ws->read().starts_with("0{"));
    ws->send("40");
    EXPECT_TRUE(ws->read().starts_with("40{\"sid\":\""));
    return ws;
  }

  // Serves the clients made on the test's own thread. Requests started with std::async build a
  // separate context, so that two threads do not run this one at once.
  net::io_context ioc;
  HookLog hooks;  // outlives the server, whose shutdown still calls it
  TestServer server;
};

TEST_F(SocketioServerTest, PollingHandshakeOpensASessionWithTheAdvertisedSettings) {
  HttpConnection connection(ioc, server.port());
  // The parameters come in another order than polling() gives them, and t has a different form,
  // neither of which may matter to the server.
  const auto response = connection.send(bhttp::verb::get, "/socket.io/?transport=polling&EIO=4&t=1.5");
  ASSERT_EQ(response.result_int(), 200);
  EXPECT_EQ(response[bhttp::field::content_type], "text/plain; charset=UTF-8");
  EXPECT_EQ(response[bhttp::field::cache_control], "no-store");
  const auto open = Json::parse(response.body().substr(1));
  EXPECT_EQ(response.body().substr(0, 1), "0");
  EXPECT_EQ(open["sid"].get<std::string>().size(), 20u);
  EXPECT_EQ(open["upgrades"], Json::array({"websocket"}));
  EXPECT_EQ(open["pingInterval"], 25000);
  EXPECT_EQ(open["pingTimeout"], 20000);
  EXPECT_EQ(open["maxPayload"], 1000000);
  // A session exists from the handshake on, but it counts as a client only after joining a
  // namespace.
  EXPECT_EQ(server.sockets().session_count(), 1u);
  EXPECT_EQ(server.sockets().client_count(), 0u);
}

struct RefusalCase {
  // Becomes the suffix of the generated test's name, so it must be unique and made of letters,
  // digits and underscores.
  std::string name;
  bhttp::verb method;
  std::string target;
  std::string body;  // exact answer
};

class EngineRefusals : public SocketioServerTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(EngineRefusals, AnswerTheStandardErrors) {
  HttpConnection connection(ioc, server.port());
  const auto response = connection.send(GetParam().method, GetParam().target);
  EXPECT_EQ(response.result_int(), 400);
  EXPECT_EQ(response[bhttp::field::content_type], "application/json");
  EXPECT_EQ(response.body(), GetParam().body);
  // A refused request must not leave a half-made session behind.
  EXPECT_EQ(server.sockets().session_count(), 0u);
}

// A missing parameter gets the same answer as an unsupported value, for the transport and for the
// protocol version alike. A POST without a sid fails because a session is opened with GET, and the
// websocket case fails because it is a plain GET without upgrade headers.
INSTANTIATE_TEST_SUITE_P(
    Requests, EngineRefusals,
    ::testing::Values(
        RefusalCase{"unknown_sid", bhttp::verb::get, "/socket.io/?EIO=4&transport=polling&sid=nope",
                    R"({"code":1,"message":"Session ID unknown"})"},
        RefusalCase{"unknown_sid_post", bhttp::verb::post, "/socket.io/?EIO=4&transport=polling&sid=nope",
                    R"({"code":1,"message":"Session ID unknown"})"},
        RefusalCase{"unknown_transport", bhttp::verb::get, "/socket.io/?EIO=4&transport=foo",
                    R"({"code":0,"message":"Transport unknown"})"},
        RefusalCase{"no_transport", bhttp::verb::get, "/socket.io/?EIO=4",
                    R"({"code":0,"message":"Transport unknown"})"},
        RefusalCase{"post_handshake", bhttp::verb::post, "/socket.io/?EIO=4&transport=polling",
                    R"({"code":2,"message":"Bad handshake method"})"},
        RefusalCase{"websocket_without_upgrade", bhttp::verb::get, "/socket.io/?EIO=4&transport=websocket",
                    R"({"code":3,"message":"Bad request"})"},
        RefusalCase{"protocol_3", bhttp::verb::get, "/socket.io/?EIO=3&transport=polling",
                    R"({"code":5,"message":"Unsupported protocol version"})"},
        RefusalCase{"no_protocol", bhttp::verb::get, "/socket.io/?transport=polling",
                    R"({"code":5,"message":"Unsupported protocol version"})"}),
    [](const auto& info) { return info.param.name; });

TEST_F(SocketioServerTest, PollingCarriesTheNamespaceHandshakeAndEvents) {
  HttpConnection connection(ioc, server.port());
  const auto sid = open_polling(connection);
  EXPECT_EQ(post(connection, sid, "40").body(), "ok");
  const auto accept = get(connection, sid);
  ASSERT_TRUE(accept.starts_with("40{\"sid\":\"")) << accept;
  const auto socket_id = Json::parse(accept.substr(2))["sid"].get<std::string>();
  // There are two ids: the engine sid goes into the URLs, while the socket id is the one the
  // connect hook reports and emit_to takes.
  EXPECT_NE(socket_id, sid);
  ASSERT_TRUE(eventually([&] { return server.sockets().client_count() == 1; }));
  EXPECT_EQ(hooks.connected, std::vector<std::string>{socket_id});

  server.sockets().emit("hey", "Jude");
  server.sockets().emit("device_update", Json::object());
  // No poll was open during the two emits, so both packets were queued and leave together in one
  // body.
  EXPECT_EQ(get(connection, sid), R"(42["hey","Jude"])" + RS + R"(42["device_update",{}])");

  // Client events are accepted and ignored; the session stays.
  EXPECT_EQ(post(connection, sid, R"(42["hello"])" + RS + R"(4212["foo"])" + RS + "3").body(), "ok");
  // The body held an event, an event asking for acknowledgement 12 and a pong, and none of them
  // closed the session.
  EXPECT_EQ(server.sockets().session_count(), 1u);
}

TEST_F(SocketioServerTest, AParkedPollIsAnsweredByAnEmitFromAnotherThread) {
  HttpConnection connection(ioc, server.port());
  const auto sid = join_polling(connection);
  // Waits for the poll to park before emitting. Otherwise the event could be queued first and the
  // GET answered at once, which would not test waking a parked poll.
  std::thread emitter([&] {
    EXPECT_TRUE(poll_parked());
    server.sockets().emit("late", 1);
  });
  EXPECT_EQ(get(connection, sid), R"(42["late",1])");
  emitter.join();
}

TEST_F(SocketioServerTest, APollingAnswerCarriesAtMostSixteenPackets) {
  HttpConnection connection(ioc, server.port());
  const auto sid = join_polling(connection);
  for (int i = 0; i < 20; ++i) server.sockets().emit("n", i);
  const auto first = get(connection, sid);
  // Sixteen packets have fifteen separators between them. The first answer therefore holds events
  // 0 to 15, and the next GET returns the remaining 16 to 19.
  EXPECT_EQ(std::count(first.begin(), first.end(), RS[0]), 15);
  EXPECT_TRUE(first.starts_with(R"(42["n",0])"));
  EXPECT_EQ(get(connection, sid), R"(42["n",16])" + RS + R"(42["n",17])" + RS + R"(42["n",18])" + RS + R"(42["n",19])");
}

TEST_F(SocketioServerTest, ASecondParkedPollEndsTheSession) {
  HttpConnection first(ioc, server.port());
  HttpConnection second(ioc, server.port());
  const auto sid = join_polling(first);
  // The first poll blocks until the server answers it, so it runs on a thread of its own with its
  // own context.
  auto parked = std::async(std::launch::async, [&] {
    net::io_context own;
    HttpConnection connection(own, server.port());
    return connection.send(make_request(bhttp::verb::get, polling(sid)));
  });
  ASSERT_TRUE(poll_parked());
  // One session may have one open poll. The overlapping GET gets an empty 400, the parked one is
  // released with the close packet "1", and the sid is unknown from then on.
  const auto overlapping = second.send(bhttp::verb::get, polling(sid));
  EXPECT_EQ(overlapping.result_int(), 400);
  EXPECT_EQ(overlapping.body(), "");
  EXPECT_EQ(parked.get().body(), "1");
  EXPECT_EQ(first.send(bhttp::verb::get, polling(sid)).result_int(), 400);
  EXPECT_EQ(server.sockets().session_count(), 0u);
  EXPECT_EQ(hooks.reasons(), std::vector<std::string>{"transport error"});
}

TEST_F(SocketioServerTest, ClientCloseReleasesTheParkedPollWithANoop) {
  HttpConnection connection(ioc, server.port());
  const auto sid = join_polling(connection);
  auto parked = std::async(std::launch::async, [&] {
    net::io_context own;
    HttpConnection other(own, server.port());
    return other.send(make_request(bhttp::verb::get, polling(sid)));
  });
  ASSERT_TRUE(poll_parked());
  EXPECT_EQ(post(connection, sid, "1").body(), "ok");
  // The client has already said goodbye with "1", so its open poll is answered with a noop instead
  // of another close.
  EXPECT_EQ(parked.get().body(), "6");
  EXPECT_EQ(server.sockets().session_count(), 0u);
  EXPECT_EQ(post(connection, sid, "3").result_int(), 400);
}

TEST_F(SocketioServerTest, BrokenPostsEndTheSession) {
  // Each row starts a fresh session, since the one before was ended. "abc" has no valid packet
  // type, and the last body is 1,000,002 bytes long, just over the advertised maxPayload of
  // 1,000,000.
  for (const auto& [body, content_type, status] : std::vector<std::tuple<std::string, std::string, int>>{
           {"abc", "text/plain", 400},
           {R"(42{})", "text/plain", 200},  // engine-valid, Socket.IO-invalid: answered, then closed
           {"40", "application/octet-stream", 400},
           {"4" + std::string(1'000'001, 'x'), "text/plain", 413}}) {
    HttpConnection connection(ioc, server.port());
    const auto sid = open_polling(connection);
    const auto response = connection.send(bhttp::verb::post, polling(sid), body, {{"Content-Type", content_type}});
    // Just the first ten characters go into the failure message, which keeps the million-byte body
    // out of it.
    EXPECT_EQ(response.result_int(), status) << body.substr(0, 10);
    EXPECT_EQ(server.sockets().session_count(), 0u) << body.substr(0, 10);
  }
}

TEST_F(SocketioServerTest, NamespacesOtherThanTheDefaultAreRefused) {
  HttpConnection connection(ioc, server.port());
  const auto sid = open_polling(connection);
  EXPECT_EQ(post(connection, sid, "40/admin,").body(), "ok");
  EXPECT_EQ(get(connection, sid), R"(44/admin,{"message":"Invalid namespace"})");
  // A refused namespace leaves the engine session open, so the client could still join the default
  // one.
  EXPECT_EQ(server.sockets().client_count(), 0u);
  EXPECT_EQ(server.sockets().session_count(), 1u);
  // An event before joining breaks the protocol.
  EXPECT_EQ(post(connection, sid, R"(42["x"])").body(), "ok");
  EXPECT_EQ(server.sockets().session_count(), 0u);
}

TEST_F(SocketioServerTest, WebSocketOnlySessions) {
  WsClient ws(ioc, server.port(), "/socket.io/?EIO=4&transport=websocket");
  const auto open = ws.read();
  ASSERT_EQ(open.front(), '0');
  // The session already runs on WebSocket, so there is nothing left to upgrade to.
  EXPECT_EQ(Json::parse(open.substr(1))["upgrades"], Json::array());
  ws.send("40");
  EXPECT_TRUE(ws.read().starts_with("40{\"sid\":\""));
  ASSERT_TRUE(eventually([&] { return server.sockets().client_count() == 1; }));
  server.sockets().emit("ev1", {{"x", 1}});
  server.sockets().emit("ev2", Json::array({1, 2}));
  EXPECT_EQ(ws.read(), R"(42["ev1",{"x":1}])");
  EXPECT_EQ(ws.read(), R"(42["ev2",[1,2]])");
  // "41" leaves the namespace without closing the engine session, so the client count drops while
  // the session count stays at 1.
  ws.send("41");
  EXPECT_TRUE(eventually([&] { return server.sockets().client_count() == 0; }));
  EXPECT_EQ(server.sockets().session_count(), 1u);
  EXPECT_EQ(hooks.reasons(), std::vector<std::string>{"client namespace disconnect"});
}

TEST_F(SocketioServerTest, UpgradeFromPollingKeepsEveryPacketInOrder) {
  HttpConnection connection(ioc, server.port());
  const auto sid = join_polling(connection);
  server.sockets().emit("before", 0);

  WsClient ws(ioc, server.port(), "/socket.io/?EIO=4&transport=websocket&sid=" + sid);
  // The client's poll is parked while the probe runs; the probe's answer
  // releases it with a noop so that the client can pause polling.
  EXPECT_EQ(get(connection, sid), R"(42["before",0])");
  auto parked = std::async(std::launch::async, [&] {
    net::io_context own;
    HttpConnection other(own, server.port());
    return other.send(make_request(bhttp::verb::get, polling(sid)));
  });
  ASSERT_TRUE(poll_parked());
  ws.send("2probe");
  EXPECT_EQ(ws.read(), "3probe");
  EXPECT_EQ(parked.get().body(), "6");
  // This falls between the probe's answer and the "5" that completes the upgrade. Polling has been
  // released and the WebSocket is not yet in charge, so the packet has to wait and then be sent
  // over the WebSocket.
  server.sockets().emit("during", 1);
  ws.send("5");
  EXPECT_EQ(ws.read(), R"(42["during",1])");
  server.sockets().emit("after", 2);
  EXPECT_EQ(ws.read(), R"(42["after",2])");
  // The session still exists but has left polling, hence code 3 and not the code 1 of an unknown
  // sid.
  const auto stale = connection.send(bhttp::verb::get, polling(sid));
  EXPECT_EQ(stale.body(), R"({"code":3,"message":"Bad request"})");
  // A second WebSocket for the upgraded session is opened and closed at
  // once; the first one carries on.
  WsClient second(ioc, server.port(), "/socket.io/?EIO=4&transport=websocket&sid=" + sid);
  EXPECT_TRUE(second.closed_by_server());
  server.sockets().emit("still", 3);
  EXPECT_EQ(ws.read(), R"(42["still",3])");
  EXPECT_EQ(server.sockets().client_count(), 1u);
}

TEST_F(SocketioServerTest, AFailedProbeLeavesTheSessionOnPolling) {
  HttpConnection connection(ioc, server.port());
  const auto sid = join_polling(connection);
  {
    WsClient ws(ioc, server.port(), "/socket.io/?EIO=4&transport=websocket&sid=" + sid);
    // A message in place of "2probe" fails the probe. That costs the client this WebSocket but not
    // its polling session.
    ws.send("4hello");
    EXPECT_TRUE(ws.closed_by_server());
  }
  server.sockets().emit("still", "polling");
  EXPECT_EQ(get(connection, sid), R"(42["still","polling"])");
  // With an unknown sid the WebSocket handshake itself is refused, so the client's constructor
  // throws.
  EXPECT_THROW(WsClient(ioc, server.port(), "/socket.io/?EIO=4&transport=websocket&sid=unknown"), std::exception);
}

TEST_F(SocketioServerTest, AnAbruptWebSocketCloseLeavesNoSessionBehind) {
  auto ws = join_websocket();
  ASSERT_EQ(server.sockets().session_count(), 1u);
  // Closes the layer below the WebSocket stream, so the server gets no close frame and has to
  // notice the lost connection.
  ws->stream().next_layer().close();
  EXPECT_TRUE(eventually([&] { return server.sockets().session_count() == 0; }));
  EXPECT_TRUE(eventually([&] { return hooks.reasons() == std::vector<std::string>{"transport close"}; }));
  EXPECT_EQ(server.sockets().client_count(), 0u);
}

TEST_F(SocketioServerTest, PingsAreAnsweredDuringTheProbeAndAfterIt) {
  HttpConnection connection(ioc, server.port());
  const auto sid = join_polling(connection);
  WsClient ws(ioc, server.port(), "/socket.io/?EIO=4&transport=websocket&sid=" + sid);
  std::vector<std::string> pongs;
  // Beast runs this callback from within the client's reads, so pongs grows only while the test is
  // reading.
  ws.stream().control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
  });
  ws.stream().ping("during the probe");
  ws.send("2probe");
  EXPECT_EQ(ws.read(), "3probe");
  // Frames arrive in order and the ping was sent ahead of the probe, so its pong has been seen by
  // the time "3probe" is read.
  EXPECT_EQ(pongs, std::vector<std::string>{"during the probe"});
  ws.send("5");
  ws.stream().ping("after it");
  // The client sees a pong while it reads; events keep it reading.
  int tick = 0;
  // Each round emits one event and reads it back, which gives the callback a chance to run. The
  // counter goes up after the comparison, so the emitted and the expected number agree.
  EXPECT_TRUE(eventually([&] {
    server.sockets().emit("tick", tick);
    EXPECT_EQ(ws.read(), "42[\"tick\"," + std::to_string(tick++) + "]");
    return pongs.size() == 2;
  }));
  EXPECT_EQ(pongs, (std::vector<std::string>{"during the probe", "after it"}));
}

TEST_F(SocketioServerTest, AClientsCloseIsEchoedAndEndsTheSession) {
  auto ws = join_websocket();
  ws->stream().close(websocket::close_reason(static_cast<websocket::close_code>(4000), "bye"));
  // close() waits for the server's own close frame, and reason() then holds the code from it, so
  // 4000 here proves the echo.
  EXPECT_EQ(ws->stream().reason().code, 4000);
  EXPECT_TRUE(eventually([&] { return hooks.reasons() == std::vector<std::string>{"transport close"}; }));
  EXPECT_EQ(server.sockets().session_count(), 0u);
}

TEST_F(SocketioServerTest, EmitsFromManyThreadsKeepEachThreadsOrder) {
  auto ws = join_websocket();
  constexpr int threads = 4, per_thread = 200;
  std::vector<std::thread> emitters;
  for (int t = 0; t < threads; ++t)
    emitters.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) server.sockets().emit("seq", {{"t", t}, {"i", i}});
    });
  for (auto& e : emitters) e.join();
  // Holds the next number expected from each thread. The threads' events may mix freely among the
  // 800 frames, but within one thread i must run 0, 1, 2 and so on.
  std::vector<int> next(threads, 0);
  for (int n = 0; n < threads * per_thread; ++n) {
    const auto frame = ws->read();
    // Cuts off "42" and takes element 1 of the array, the data that follows the event name.
    const auto data = Json::parse(frame.substr(2))[1];
    const int t = data["t"];
    ASSERT_EQ(data["i"], next[t]) << "thread " << t;
    ++next[t];
  }
}

TEST_F(SocketioServerTest, ClientsBeyondThoseTheEmitterWritesGetEveryEventInOrder) {
  // The emitting thread writes to the first few sessions itself and hands
  // the others to their I/O threads.
  std::vector<std::unique_ptr<WsClient>> clients;
  // Derived from the server's own constant, so that eight clients stay beyond the in-place limit
  // even if that limit changes.
  for (std::size_t i = 0; i < api::socketio::Fanout::WRITTEN_IN_PLACE + 8; ++i) clients.push_back(join_websocket());
  constexpr int events = 200;
  std::thread emitter([&] {
    for (int i = 0; i < events; ++i) server.sockets().emit("seq", i);
  });
  emitter.join();
  for (std::size_t c = 0; c < clients.size(); ++c)
    for (int i = 0; i < events; ++i) ASSERT_EQ(clients[c]->read(), "42[\"seq\"," + std::to_string(i) + "]") << "client " << c;
}

TEST(SocketioServerAlone, EmitsBeforeServingAndWithoutClientsAreDropped) {
  // The live stream may emit before the HTTP server has given the
  // Socket.IO server its I/O threads.
  api::socketio::Server server;
  server.emit("device_update", Json::object());
  EXPECT_EQ(server.client_count(), 0u);
}

TEST_F(SocketioServerTest, ReservedEventNamesAreNeverSent) {
  // The name is rejected by an exception at the call, so the mistake shows up in the emitting
  // code.
  EXPECT_THROW(server.sockets().emit("disconnect", 1), std::invalid_argument);
}

class SocketioHeartbeatTest : public SocketioServerTest {
 protected:
  // Short enough to keep the tests quick, long enough that a sanitizer build
  // on a busy machine still joins before the first ping times out.
  static api::socketio::Options fast() {
    api::socketio::Options options;
    options.ping_interval = 200ms;
    options.ping_timeout = 300ms;
    return options;
  }
  SocketioHeartbeatTest() : SocketioServerTest(fast()) {}
};

TEST_F(SocketioHeartbeatTest, ASilentPollingClientIsDroppedAfterThePingTimeout) {
  HttpConnection connection(ioc, server.port());
  join_polling(connection);
  // The client never polls again after joining. The ping falls due after 200 ms and times out 300
  // ms later, so the session should end after about half a second, well within the 3 s allowed.
  EXPECT_TRUE(eventually([&] { return server.sockets().session_count() == 0; }, 3s));
  EXPECT_TRUE(eventually([&] { return hooks.reasons() == std::vector<std::string>{"ping timeout"}; }));
}

TEST_F(SocketioHeartbeatTest, AClientThatAnswersPingsStays) {
  auto ws = join_websocket();
  // Five pings take about a second, twice the 500 ms after which a silent client would be dropped,
  // so staying connected shows that the pongs count.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ws->read(), "2");
    ws->send("3");
  }
  EXPECT_EQ(server.sockets().session_count(), 1u);
  // Then it goes silent: the server says goodbye and closes.
  EXPECT_EQ(ws->read(), "2");
  EXPECT_EQ(ws->read(1s), "1");
  EXPECT_TRUE(ws->closed_by_server());
  EXPECT_TRUE(eventually([&] { return server.sockets().session_count() == 0; }));
}

TEST_F(SocketioServerTest, EmitToReachesThatClientAloneAndEveryDeliveryIsCounted) {
  auto first = join_websocket();
  auto second = join_websocket();
  // The ids are recorded by the connect hook, which joining does not wait for. The clients join
  // one after the other, so ids[1] is taken as the second one's.
  ASSERT_TRUE(eventually([&] { return hooks.socket_ids().size() == 2; }));
  const auto ids = hooks.socket_ids();
  // The counter belongs to a shared registry and may already be above zero, so the test compares
  // the difference.
  const auto sent_before = metrics::registry().events_sent.value();
  EXPECT_TRUE(server.sockets().emit_to(ids[1], "hello", Json{{"to", "second"}}));
  EXPECT_FALSE(server.sockets().emit_to("nobody-at-all", "hello", 1));
  EXPECT_THROW(server.sockets().emit_to(ids[0], "connect", 1), std::invalid_argument);
  server.sockets().emit("all", 2);
  EXPECT_EQ(second->read(), R"(42["hello",{"to":"second"}])");
  EXPECT_EQ(second->read(), R"(42["all",2])");
  // The first client's next event is the one to all: it got no "hello".
  EXPECT_EQ(first->read(), R"(42["all",2])");
  // One delivery from emit_to plus two from the emit to all make 3. The unknown id and the
  // reserved name add nothing.
  EXPECT_EQ(metrics::registry().events_sent.value() - sent_before, 3u);
}

class SocketioBackpressureTest : public SocketioServerTest {
 protected:
  static api::socketio::Options small_queue() {
    api::socketio::Options options;
    // A low limit lets a client that does not read overflow after few packets.
    options.max_queued_packets = 32;
    return options;
  }
  SocketioBackpressureTest() : SocketioServerTest(small_queue()) {}
};

TEST_F(SocketioBackpressureTest, AClientThatStopsReadingIsDroppedWithoutStallingEmits) {
  auto slow = join_websocket();
  auto healthy = join_websocket();
  // Large events fill the slow client's socket buffers quickly, after which its packets pile up in
  // the server's queue.
  const Json big = std::string(64 * 1024, 'p');
  std::atomic<int> received = 0;
  std::atomic<bool> reader_failed = false;
  std::thread reader([&] {
    // An exception leaving a thread's function would terminate the whole test program, so it is
    // caught and reported through the flag.
    try {
      while (healthy->read() != R"(42["end",0])") ++received;
    } catch (const std::exception&) {
      reader_failed = true;
    }
  });
  // Batches the healthy client keeps up with, until the slow one, which
  // reads nothing, has filled its socket buffers and its queue.
  int sent = 0;
  // The cap of 2000 ends the loop even if the slow client is never dropped.
  while (server.sockets().session_count() == 2 && sent < 2000) {
    // A batch is half the queue limit of 32, and the next one waits until the healthy client has
    // received everything, so that client cannot overflow its own queue.
    for (int i = 0; i < 16; ++i, ++sent) server.sockets().emit("big", big);
    if (!eventually([&] { return received == sent; })) {
      ADD_FAILURE() << "the healthy client got " << received << " of " << sent;
      break;
    }
  }
  EXPECT_EQ(server.sockets().session_count(), 1u);
  // The queue alone holds 32 packets, so a drop at or before that count would have come too early.
  // As sent grows by 16, the smallest passing value is 48.
  EXPECT_GT(sent, 32);
  // Ends the reader's loop; without this event join would wait on a read that gets nothing more.
  server.sockets().emit("end", 0);
  reader.join();
  EXPECT_FALSE(reader_failed);
  EXPECT_EQ(hooks.reasons(), std::vector<std::string>{"transport error"});
}

}  // namespace
}  // namespace tavrin::testing
