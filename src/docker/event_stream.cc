#include "docker/event_stream.h"

#include <cctype>
#include <istream>
#include <streambuf>

#include "base/json.h"

namespace wdl::docker {

namespace {

constexpr size_t kMaxDepth = 64;  // events nest three levels; anything deeper is hostile

// A read buffer over a Reader; blocks in underflow until the reader delivers.
class ReaderBuf : public std::streambuf {
 public:
  explicit ReaderBuf(Reader& reader) : reader_(reader) {}
  const Error& error() const { return error_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (error_) return traits_type::eof();
    Result<size_t> n = reader_.read(buf_, sizeof buf_);
    if (!n.ok()) {
      error_ = n.error();
      return traits_type::eof();
    }
    if (*n == 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + *n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  Reader& reader_;
  Error error_;
  char buf_[16 * 1024];
};

// The library's document builder with a nesting limit, so a hostile stream cannot build an
// arbitrarily deep value.
class LimitedBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;
  explicit LimitedBuilder(Json& root) : Base(root, /*allow_exceptions=*/false) {}

  bool start_object(std::size_t n) { return enter() && Base::start_object(n); }
  bool end_object() { return leave() && Base::end_object(); }
  bool start_array(std::size_t n) { return enter() && Base::start_array(n); }
  bool end_array() { return leave() && Base::end_array(); }

  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    message_ = ex.what();
    return Base::parse_error(position, token, ex);
  }

  bool tooDeep() const { return tooDeep_; }
  const std::string& message() const { return message_; }

 private:
  bool enter() {
    if (++depth_ > kMaxDepth) tooDeep_ = true;
    return !tooDeep_;
  }
  bool leave() {
    --depth_;
    return true;
  }

  size_t depth_ = 0;
  bool tooDeep_ = false;
  std::string message_;
};

}  // namespace

Error readEvents(Reader& body, const std::function<void(const Event&)>& onEvent,
                 const std::function<void(const Error&)>& onBadEvent) {
  ReaderBuf buf(body);
  std::istream in(&buf);
  for (;;) {
    int c = in.peek();
    while (c != std::char_traits<char>::eof() && std::isspace(c)) {
      in.get();
      c = in.peek();
    }
    if (c == std::char_traits<char>::eof()) return buf.error();  // ended between objects
    Json value;
    LimitedBuilder builder(value);
    bool ok = false;
    try {
      // Not strict: one value is read and the rest of the stream stays for the next round.
      ok = Json::sax_parse(in, &builder, Json::input_format_t::json, /*strict=*/false);
    } catch (const std::exception& e) {  // the library's own failures, never past this boundary
      return Error::New(std::string("cannot read event stream: ") + e.what());
    }
    if (buf.error()) return buf.error();
    if (builder.tooDeep()) {
      return Error::New("cannot read event stream: nesting deeper than " +
                        std::to_string(kMaxDepth));
    }
    if (!ok || builder.is_errored()) {
      std::string why = builder.message().empty() ? "malformed JSON" : builder.message();
      return Error::New("cannot read event stream: " + why);
    }
    Result<Event> event = decodeEvent(value);
    if (event.ok()) {
      onEvent(*event);
    } else {
      onBadEvent(event.error());
    }
  }
}

}  // namespace wdl::docker
