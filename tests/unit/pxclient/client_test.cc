/*
 * Builds clients through NewClient alone and checks how they behave before any token exists: the
 * arguments are logged, Stop takes effect, and a websocket send is refused with an error.
 */
#include "pxclient/client.h"

#include <gtest/gtest.h>

#include "unit/pxclient/client_test_support.h"

namespace wdl::pxclient {
namespace {

TEST(NewClient, LogsItsArgumentsAndStartsNothing) {
  auto out = std::make_shared<MemoryWriter>();
  Logger log;
  log.setOutput(out);
  ClientDeps deps;
  deps.log = &log;
  std::shared_ptr<Client> c = NewClient("api.test:8443", "1234", "7.1.0", std::move(deps));
  EXPECT_NE(out->text().find("pxclient.NewClient(api.test:8443, 1234, 7.1.0)\n"),
            std::string::npos);
  EXPECT_FALSE(c->AuthOK());
  EXPECT_FALSE(c->Stopped());
  EXPECT_FALSE(c->Proxy().has_value());
  c->Stop();
  EXPECT_TRUE(c->Stopped());
}

TEST(NewClient, TheRouterRefusesToSendBeforeItConnects) {
  Logger log;
  log.setOutput(std::make_shared<MemoryWriter>());
  ClientDeps deps;
  deps.log = &log;
  std::shared_ptr<Client> c = NewClient("api.test", "", "1", std::move(deps));
  bool called = false;
  c->SetOnWebsocketConnect([&] { called = true; });
  c->SetInsecure();
  c->StartWebsocket();  // waits for a token that never comes
  // StartWebsocket has returned, but without credentials no connection can follow, so the raw send
  // reports that, while WSSend below returns nothing that is checked here.
  EXPECT_EQ(c->WSSendRaw("{}").message(), "Ooops, websocket not open yet");
  c->WSSend("{}");
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace wdl::pxclient
