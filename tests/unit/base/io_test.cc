/*
 * Checks the I/O helpers: bounded reading, line-feed translation, append files and the shared
 * standard writers. Two in-memory doubles stand in for real streams: ChunkedReader controls how
 * data and errors arrive, and RecordingWriter shows what reaches a wrapped writer. The file tests
 * work in a temporary directory that the fixture makes and removes for each test.
 */
#include "base/io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace wdl {
namespace {

// Delivers its data in small pieces, then an optional error.
class ChunkedReader : public Reader {
 public:
  ChunkedReader(std::string data, size_t chunk, Error failure = Error())
      : data_(std::move(data)), chunk_(chunk), failure_(std::move(failure)) {}
  Result<size_t> read(char* buf, size_t n) override {
    // The failure is held back until all data has been delivered. Without one, a read at the end
    // copies nothing and returns 0, which marks the end of the data.
    if (pos_ == data_.size() && failure_) return failure_;
    // Takes the smallest of the caller's room, the piece size and what is left, so "partial" in
    // pieces of 3 arrives as 3, 3 and 1 bytes when the buffer has room.
    size_t k = std::min({n, chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  size_t chunk_;
  Error failure_;
  size_t pos_ = 0;
};

// Records every write and whether it was closed.
class RecordingWriter : public WriteCloser {
 public:
  Error write(std::string_view data) override {
    writes.emplace_back(data);
    return Error();
  }
  Error close() override {
    ++closes;
    return Error();
  }
  std::vector<std::string> writes;
  int closes = 0;
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  // The letters repeat after 23, which divides no power of two, so a block of such a size that was
  // lost or read twice would shift the text and fail the comparison.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

TEST(ReadLimitedTest, StopsAtTheLimitWithoutError) {
  const std::string body = pattern(2 * 1024 * 1024);
  // The limit is not a multiple of 70,000, so reading whole pieces would overshoot it.
  ChunkedReader reader(body, 70'000);
  LimitedRead r = ReadLimited(reader, 1048576);
  EXPECT_TRUE(r.error.ok());
  ASSERT_EQ(r.bytes.size(), 1048576u);
  EXPECT_EQ(r.bytes, body.substr(0, 1048576));
  EXPECT_EQ(reader.consumed(), 1048576u);  // the rest stays unread
}

TEST(ReadLimitedTest, ShortBodiesAndReadErrors) {
  StringReader small("hello");
  LimitedRead all = ReadLimited(small, 1048576);
  EXPECT_EQ(all.bytes, "hello");
  EXPECT_TRUE(all.error.ok());

  Error broken = Error::New("connection reset by peer");
  ChunkedReader failing("partial", 3, broken);
  LimitedRead r = ReadLimited(failing, 1048576);
  // A failed read does not discard the text that came before it; bytes and error are returned
  // together.
  EXPECT_EQ(r.bytes, "partial");
  EXPECT_TRUE(r.error.Is(broken));

  // Kept by callers for long (an identifier, a message): no buffer much larger than the text.
  EXPECT_LT(all.bytes.capacity(), 64u);

  StringReader empty("");
  EXPECT_EQ(ReadLimited(empty, 10).bytes, "");
  StringReader zero("abc");
  EXPECT_EQ(ReadLimited(zero, 0).bytes, "");
}

TEST(CarriageReturnAdderTest, AddsCarriageReturnsAndClosesTheWrappedWriter) {
  auto inner = std::make_shared<RecordingWriter>();
  std::shared_ptr<WriteCloser> w = carriageReturnAdder(inner);
  EXPECT_TRUE(w->write("a\nb\n\nc").ok());
  EXPECT_TRUE(w->write("no line feed").ok());
  // Each write reaches the inner writer as one write, with a carriage return put before each line
  // feed: the first grows from 6 to 9 bytes.
  EXPECT_EQ(inner->writes, (std::vector<std::string>{"a\r\nb\r\n\r\nc", "no line feed"}));
  EXPECT_TRUE(w->close().ok());
  EXPECT_EQ(inner->closes, 1);
}

class AppendFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/wdl-io-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

TEST_F(AppendFileTest, CreatesWithModeAndAppends) {
  std::string path = dir_ + "/log";
  // The umask would clear bits from the requested mode. It belongs to the whole process, so it is
  // put back straight after the open.
  mode_t old = umask(0);
  Result<std::shared_ptr<WriteCloser>> f = openAppendFile(path, 0640);
  umask(old);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_TRUE((*f)->write("one\n").ok());
  EXPECT_TRUE((*f)->close().ok());
  EXPECT_FALSE((*f)->write("late").ok());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  Result<std::shared_ptr<WriteCloser>> again = openAppendFile(path, 0600);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE((*again)->write("two\n").ok());
  // The second writer is still open here, so its text must reach the file without waiting for
  // close.
  EXPECT_EQ(slurp(path), "one\ntwo\n");
}

TEST_F(AppendFileTest, MissingDirectoryIsAnError) {
  Result<std::shared_ptr<WriteCloser>> f = openAppendFile(dir_ + "/no/such/log", 0664);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message(), "open " + dir_ + "/no/such/log: no such file or directory");
}

TEST(StdWritersTest, AreSharedAndIgnoreClose) {
  EXPECT_EQ(stdoutWriter(), stdoutWriter());
  EXPECT_NE(stdoutWriter(), stderrWriter());
  EXPECT_TRUE(stderrWriter()->close().ok());
  // Writing after the close shows that the shared writer still works; the empty text keeps the
  // test output unchanged.
  EXPECT_TRUE(stderrWriter()->write("").ok());
}

}  // namespace
}  // namespace wdl
