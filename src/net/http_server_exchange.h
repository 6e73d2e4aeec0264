// The reply to one request and the reading of its body, on the request's handler thread. Each
// read and write is handed to the connection's I/O thread, and the handler thread waits for it.
// Only for the server's connections.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/http_server.h"
#include "net/http_server_connection.h"

namespace wdl::net::httpserver {

class Exchange : public ResponseWriter, public Reader {
 public:
  Exchange(Connection& conn, ServerRequest& request, bool keepAlive, bool expectContinue);

  // Reader: the request body.
  Result<size_t> read(char* buf, size_t n) override;

  // ResponseWriter: the reply.
  Headers& header() override { return headers_; }
  void writeHeader(int status) override;
  Error write(std::string_view data) override;
  Error flush() override;

  // Completes the reply after the handler returned. True when the connection may serve another
  // request. A reply still wholly gathered is handed to the connection, which sends it and goes
  // on by itself (handedOver() is then true).
  bool finish();
  bool handedOver() const { return handedOver_; }

 private:
  // On the I/O thread: reads body bytes into buf until at least one arrives or the body ends.
  template <class Done>
  void readSome(char* buf, size_t n, Done done);

  std::string takePending();
  // Hands the status line, headers and the gathered body to the connection.
  void sendLast();
  // Sends the status line and headers; the body follows in sendBody.
  Error sendHeader();
  // The status line and headers; with `final`, the gathered body too.
  void prepareHeader(http::response<http::string_body>& res, bool final);
  Error sendBody(std::string_view data);
  template <class Buffers>
  Error sendBuffers(const Buffers& buffers);
  Error fail(error_code ec);

  Connection& conn_;
  ServerRequest& request_;
  const bool isHead_;
  const bool http10_;
  bool keepAlive_;
  bool expectContinue_;
  Error readError_;

  Headers headers_;
  int status_ = 0;
  bool headerSent_ = false;
  bool chunked_ = false;
  std::string pending_;  // body gathered before the headers went out
  size_t written_ = 0;   // body bytes a HEAD handler wrote (counted, never sent)
  int64_t declaredLength_ = -1;
  int64_t sent_ = 0;         // body bytes sent
  Error failed_;             // the write failure that ended the reply
  bool handedOver_ = false;  // the connection sends the reply and goes on by itself
};

}  // namespace wdl::net::httpserver
