#include "net/http_server.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "net/http_client.h"

namespace wdl::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A raw client connection, for what an HTTP library hides: framing, pipelining, slow senders.
class RawClient {
 public:
  // Connects at once and blocks until it is done; a failure throws and so fails the test.
  explicit RawClient(uint16_t port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Reads one complete reply. Bytes received beyond it stay in buffer_ for the next call, which is
  // what lets pipelined replies be read one by one. Pass head for a reply that announces a length
  // but carries no body, or the parser would wait for bytes that do not come. The parser's default
  // body limit is lifted.
  http::response<http::string_body> read(bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    parser.body_limit(boost::none);
    http::read(socket_, buffer_, parser);
    return parser.release();
  }
  // Everything until the server closes the connection.
  std::string readToEnd() {
    // Starts with what an earlier read left in the buffer, since those bytes are no longer in the
    // socket.
    std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    boost::system::error_code ec;
    char buf[4096];
    while (size_t n = socket_.read_some(asio::buffer(buf), ec)) out.append(buf, n);
    return out;
  }
  // True when the server closed the connection.
  bool closedByServer() {
    boost::system::error_code ec;
    char c;
    socket_.read_some(asio::buffer(&c, 1), ec);
    // A reset counts as closing too, because TCP may send one when a socket is closed with input
    // still unread. If a byte arrives instead, ec stays clear and the result is false.
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  tcp::socket& socket() { return socket_; }

 private:
  // Must be declared before socket_, which is built on it and has to be destroyed first.
  asio::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// Port 0 lets the system choose a free port, which tests then get from port(). The server lives as
// long as the returned pointer, so tests keep it until their clients are finished.
std::unique_ptr<HttpServer> startServer(HttpHandler handler, HttpServerOptions options = {}) {
  auto server = HttpServer::listen("127.0.0.1", 0, std::move(handler), options);
  EXPECT_TRUE(server.ok()) << server.error().message();
  return std::move(server).value();
}

// Ignores the request body, which the keep-alive test relies on.
void echoPath(ServerRequest& req, ResponseWriter& w) { (void)w.write("path=" + req.path); }

TEST(HttpServer, SmallReplyGoesOutWholeWithLengthAndSniffedType) {
  auto server = startServer(echoPath);
  RawClient c(server->port());
  c.send("GET /wdl/proc/../x%2Fy?q=1 HTTP/1.1\r\nHost: a\r\n\r\n");
  auto res = c.read();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "path=/wdl/proc/../x%2Fy");  // raw: no decoding, no dot removal
  // 5 bytes of "path=" plus 18 of the raw path; the query ?q=1 is not part of it. The length can
  // be sent because the short reply is complete before its headers go out.
  EXPECT_EQ(res[http::field::content_length], "23");
  EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_FALSE(res[http::field::date].empty());
  EXPECT_FALSE(res.chunked());
}

TEST(HttpServer, HeadGetsHeadersWithoutBody) {
  auto server = startServer(echoPath);
  RawClient c(server->port());
  // Both requests travel in one write. The handler writes "path=/abc" for HEAD as well, so the
  // length is 9 although no body may follow.
  c.send("HEAD /abc HTTP/1.1\r\nHost: a\r\n\r\nGET /next HTTP/1.1\r\nHost: a\r\n\r\n");
  auto head = c.read(true);
  EXPECT_EQ(head[http::field::content_length], "9");
  auto next = c.read();  // a body after the HEAD reply would have spoiled this one
  EXPECT_EQ(next.body(), "path=/next");
}

TEST(HttpServer, PipelinedAndKeptAliveRequestsAnswerInOrder) {
  auto server = startServer(echoPath);
  RawClient c(server->port());
  c.send("GET /1 HTTP/1.1\r\nHost: a\r\n\r\nGET /2 HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(c.read().body(), "path=/1");
  EXPECT_EQ(c.read().body(), "path=/2");
  // The server has to skip the 5 unread bytes before it parses the next request, or that one would
  // begin with "helloGET /4".
  c.send("POST /3 HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello");  // body left unread
  EXPECT_EQ(c.read().body(), "path=/3");
  c.send("GET /4 HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(c.read().body(), "path=/4");
}

// The authorizer sees each request first; what it refuses reaches neither the relay planner nor
// the handler, and the connection goes on as after any reply.
TEST(HttpServer, ARefusedRequestIsAnsweredBeforeTheRelayOrTheHandlerSeesIt) {
  std::mutex mu;
  std::vector<std::string> planned, handled;
  HttpServerOptions options;
  options.authorize = [](const ServerRequest& req) -> std::optional<Refusal> {
    if (req.path.starts_with("/no")) return Refusal{401, "go away\n"};
    return std::nullopt;
  };
  options.relay = [&](ServerRequest& req) -> std::optional<RelayPlan> {
    std::lock_guard lock(mu);
    planned.push_back(req.path);
    return std::nullopt;
  };
  auto server = startServer(
      [&](ServerRequest& req, ResponseWriter& w) {
        {
          std::lock_guard lock(mu);
          handled.push_back(req.path);
        }
        echoPath(req, w);
      },
      options);
  RawClient c(server->port());
  c.send("GET /no HTTP/1.1\r\nHost: a\r\n\r\n");
  auto refused = c.read();
  EXPECT_EQ(refused.result_int(), 401);
  EXPECT_EQ(refused.body(), "go away\n");
  EXPECT_EQ(refused[http::field::content_type], "text/plain; charset=utf-8");
  c.send("POST /no HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello");  // body skipped
  EXPECT_EQ(c.read().result_int(), 401);
  c.send("GET /yes HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(c.read().body(), "path=/yes");
  std::lock_guard lock(mu);
  for (const std::string& path : planned) EXPECT_EQ(path, "/yes");
  EXPECT_EQ(handled, std::vector<std::string>{"/yes"});
}

TEST(HttpServer, StreamedReplyIsChunkedAndEachFlushArrivesAtOnce) {
  std::promise<void> clientSawFirst;
  // A shared future can be copied into the handler's capture, which a plain future cannot.
  auto seen = clientSawFirst.get_future().share();
  auto server = startServer([seen](ServerRequest&, ResponseWriter& w) {
    w.header().set("X-Run", "1");
    (void)w.write("first\n");
    (void)w.flush();
    seen.wait();  // the first piece must arrive while the handler still runs
    (void)w.write("second\n");
  });
  RawClient c(server->port());
  c.send("GET /run HTTP/1.1\r\nHost: a\r\n\r\n");
  // Parses step by step, since RawClient::read returns only once the reply is complete, and this
  // one cannot complete until the client has reported the first piece. If the server held that
  // piece back, the test would hang.
  http::response_parser<http::string_body> parser;
  beast::flat_buffer buf;
  http::read_header(c.socket(), buf, parser);
  EXPECT_TRUE(parser.chunked());
  EXPECT_EQ(parser.get()["X-Run"], "1");
  while (parser.get().body().empty()) http::read_some(c.socket(), buf, parser);
  EXPECT_EQ(parser.get().body(), "first\n");
  clientSawFirst.set_value();
  // Goes on with the same parser and buffer, so its body collects both pieces.
  http::read(c.socket(), buf, parser);
  EXPECT_EQ(parser.get().body(), "first\nsecond\n");
}

TEST(HttpServer, Http10StreamEndsWithTheConnection) {
  auto server = startServer([](ServerRequest&, ResponseWriter& w) {
    (void)w.write(std::string(5000, 'x'));  // beyond the gathered size: streamed
    (void)w.write("end");
  });
  RawClient c(server->port());
  c.send("GET / HTTP/1.0\r\n\r\n");
  std::string all = c.readToEnd();
  EXPECT_TRUE(all.starts_with("HTTP/1.0 200 OK\r\n")) << all.substr(0, 40);
  // HTTP/1.0 has no chunked coding, so only the closing of the connection can mark the end of a
  // body of unannounced length.
  EXPECT_EQ(all.find("chunked"), std::string::npos);
  EXPECT_TRUE(all.ends_with(std::string(100, 'x') + "end"));
}

TEST(HttpServer, HandlerSetLengthIsKeptAndUnknownStatusesGetAText) {
  auto server = startServer([](ServerRequest&, ResponseWriter& w) {
    // A body this long would otherwise be streamed in chunks. The length is set before writeHeader
    // and the first write, and so takes the place of chunking.
    w.header().set("Content-Length", "6000");
    w.writeHeader(418);
    (void)w.write(std::string(6000, 'y'));
  });
  RawClient c(server->port());
  c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  auto res = c.read();
  EXPECT_EQ(res.result_int(), 418);
  EXPECT_EQ(res.reason(), "status code 418");
  EXPECT_FALSE(res.chunked());
  EXPECT_EQ(res.body().size(), 6000u);
}

TEST(HttpServer, BodyIsReadAsTheHandlerAsksAndAHugeRestIsNotHeld) {
  std::atomic<size_t> got{0};
  auto server = startServer([&](ServerRequest& req, ResponseWriter& w) {
    // Takes 1 MiB of the announced 100 MiB and then replies, which leaves 99 MiB that the server
    // should not drain for the sake of the connection.
    LimitedRead r = ReadLimited(*req.body, 1 << 20);
    got = r.bytes.size();
    (void)w.write("ok");
  });
  RawClient c(server->port());
  c.send("PUT /wdl/env/x HTTP/1.1\r\nHost: a\r\nContent-Length: 104857600\r\n\r\n");
  // Sends from its own thread because a blocking write could stall once the server stops reading,
  // while the reply still has to be read. An error after the server closes ends the loop early.
  std::thread writer([&] {
    std::string chunk(1 << 20, 'z');
    boost::system::error_code ec;
    for (int i = 0; i < 100 && !ec; i++) asio::write(c.socket(), asio::buffer(chunk), ec);
  });
  auto res = c.read();
  EXPECT_EQ(res.body(), "ok");
  // The rest of the body stands between this request and any next one, so the connection cannot be
  // kept alive.
  EXPECT_EQ(res[http::field::connection], "close");
  writer.join();
  EXPECT_EQ(got.load(), 1u << 20);
}

TEST(HttpServer, ExpectContinueIsAnsweredOnTheFirstBodyRead) {
  auto server = startServer([](ServerRequest& req, ResponseWriter& w) {
    (void)w.write(ReadLimited(*req.body, 100).bytes);
  });
  RawClient c(server->port());
  c.send("PUT / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  // An interim 100 reply has no body, hence read(true). The client holds back "data" until it
  // arrives, so a server that waited silently for the body would leave both sides stuck.
  auto interim = c.read(true);
  EXPECT_EQ(interim.result_int(), 100);
  c.send("data");
  EXPECT_EQ(c.read().body(), "data");
}

TEST(HttpServer, BadInputIsRefusedAndTheListenerServesOthers) {
  HttpServerOptions options;
  options.readTimeout = 300ms;
  options.maxHeaderBytes = 8192;
  auto server = startServer(echoPath, options);
  // The two 10000-character inputs exceed the 8192-byte limit, one in the request line and one in
  // a header. The request with a NUL passes its length of 21 explicitly, because a string built
  // from the literal alone would end at the NUL.
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GET /" + std::string(10000, 'a') + " HTTP/1.1\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\nX: " + std::string(10000, 'b') + "\r\n\r\n", 431},
      {std::string("GET /a\0b HTTP/1.1\r\n\r\n", 21), 400},
      {"NOT HTTP AT ALL\r\n\r\n", 400},
  };
  for (const auto& tc : cases) {
    RawClient c(server->port());
    c.send(tc.request);
    EXPECT_EQ(c.read().result_int(), tc.status) << tc.request.substr(0, 30);
    EXPECT_TRUE(c.closedByServer());
  }
  // A slow sender is cut off at the read time-out while others are served meanwhile.
  RawClient slow(server->port());
  // Stops in the middle of the request line. The final check also requires a close without any
  // reply, as a single received byte would make closedByServer return false.
  slow.send("GET /slo");
  RawClient quick(server->port());
  quick.send("GET /quick HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(quick.read().body(), "path=/quick");
  EXPECT_TRUE(slow.closedByServer());
}

// The read time-out watches reads and writes of the client only: a handler slower than it, or a
// pause between the pieces of a streamed reply, does not end the connection; a body that stops
// coming does, with "i/o timeout".
TEST(HttpServer, TheReadTimeOutWatchesOnlyTheClientsIo) {
  HttpServerOptions options;
  options.readTimeout = 100ms;
  std::promise<std::string> readError;
  auto server = startServer(
      [&](ServerRequest& req, ResponseWriter& w) {
        if (req.path == "/body") {
          readError.set_value(ReadLimited(*req.body, 100).error.message());
          return;
        }
        std::this_thread::sleep_for(400ms);
        (void)w.write("a");
        (void)w.flush();
        std::this_thread::sleep_for(400ms);
        (void)w.write("b");
      },
      options);
  RawClient c(server->port());
  c.send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(c.read().body(), "ab");
  RawClient stalled(server->port());
  stalled.send("PUT /body HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nab");
  EXPECT_EQ(readError.get_future().get(), "i/o timeout");
  EXPECT_TRUE(stalled.closedByServer());
}

TEST(HttpServer, BlockingHandlersRunAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  auto server = startServer([&](ServerRequest&, ResponseWriter& w) {
    std::unique_lock<std::mutex> lock(mu);
    inside++;
    cv.notify_all();
    // Each waits for the other: served one after the other, neither would see both.
    bool both = cv.wait_for(lock, 10s, [&] { return inside >= 2; });
    // Released before writing so that network output does not hold up the other handler. The
    // 10-second wait turns a server that runs handlers one by one into an "alone" reply instead of
    // a hang.
    lock.unlock();
    (void)w.write(both ? "both" : "alone");
  });
  HttpClient client;
  std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/";
  auto get = [&] {
    auto res = client.send(*newRequest("GET", url));
    // An error is returned as text, so a failed comparison shows its cause.
    return res.ok() ? ReadLimited(*(*res)->body, 100).bytes : res.error().message();
  };
  auto a = std::async(std::launch::async, get);
  auto b = std::async(std::launch::async, get);
  EXPECT_EQ(a.get(), "both");
  EXPECT_EQ(b.get(), "both");
}

TEST(HttpServer, AThousandConnectionsAtOnce) {
  // Room for every request in a handler at once: on a starved core all thousand can be in flight
  // before the first handler ends.
  HttpServerOptions options;
  options.maxHandlers = 1000;
  auto server = startServer(echoPath, options);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 1000; i++) {
    clients.push_back(std::make_unique<RawClient>(server->port()));
    clients.back()->send("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n");
  }
  for (int i = 0; i < 1000; i++) EXPECT_EQ(clients[i]->read().body(), "path=/" + std::to_string(i));
}

TEST(HttpServer, RequestBeyondTheHandlerCapIsAnswered503AndClosed) {
  // The first request holds the one handler place until released; any later one that got a
  // handler would be answered at once.
  std::promise<void> started, release;
  auto released = release.get_future().share();
  std::atomic<int> calls{0};
  HttpServerOptions options;
  options.maxHandlers = 1;
  auto server = startServer(
      [&](ServerRequest&, ResponseWriter& w) {
        if (calls++ > 0) return (void)w.write("later");
        started.set_value();
        released.wait();
        (void)w.write("first");
      },
      options);
  RawClient first(server->port());
  first.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  started.get_future().wait();
  RawClient second(server->port());
  second.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  auto refused = second.read();
  EXPECT_EQ(refused.result_int(), 503);
  EXPECT_EQ(refused.body(), "503 Service Unavailable");
  EXPECT_TRUE(second.closedByServer());
  release.set_value();
  EXPECT_EQ(first.read().body(), "first");
}

TEST(HttpServer, StopEndsAHandlerBlockedOnAClientThatDoesNotRead) {
  std::atomic<bool> writeFailed{false};
  std::promise<void> started;
  auto server = startServer([&](ServerRequest&, ResponseWriter& w) {
    started.set_value();
    std::string piece(1 << 20, 'q');
    // A true result from write means failure. As the client does not read, the socket buffers fill
    // up and write blocks until stop() breaks the connection.
    while (!w.write(piece)) {
    }
    writeFailed = true;
  });
  RawClient c(server->port());
  c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  started.get_future().wait();
  server->stop();
  // Checked right after stop() without waiting, so stop() has to return only when the handler has
  // finished.
  EXPECT_TRUE(writeFailed.load());
}

TEST(HttpServer, TakenPortIsAnError) {
  auto first = startServer(echoPath);
  auto second = HttpServer::listen("127.0.0.1", first->port(), echoPath);
  ASSERT_FALSE(second.ok());
  // Both the address and the reason are part of the expected text, so callers can show the message
  // as it is.
  EXPECT_EQ(second.error().message(), "listen tcp4 127.0.0.1:" + std::to_string(first->port()) +
                                          ": bind: address already in use");
}

}  // namespace
}  // namespace wdl::net
