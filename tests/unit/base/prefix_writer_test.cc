#include "base/prefix_writer.h"

#include <gtest/gtest.h>

namespace wdl {
namespace {

TEST(PrefixWriterTest, PrefixesEveryLineAndKeepsTheCutAcrossWrites) {
  struct Sink : Writer {
    std::string text;
    Error write(std::string_view d) override {
      text.append(d);
      return Error::New("sink full");
    }
  };
  auto sink = std::make_shared<Sink>();
  prefixWriter w("E> ", sink);
  EXPECT_FALSE(w.write("a\nb"));  // the destination's failure is not the writer's
  EXPECT_FALSE(w.write("c\n\nd\n"));
  EXPECT_FALSE(w.write(""));
  EXPECT_EQ(sink->text, "E> a\nE> bc\nE> \nE> d\n");
}

}  // namespace
}  // namespace wdl
