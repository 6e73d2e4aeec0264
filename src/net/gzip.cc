/*
 * Inflates a gzip body in memory through zlib, one 16 KiB chunk at a time, appending to a string
 * until the input ends or the limit is reached. The two magic bytes are checked before zlib starts
 * and again between members, and zlib's codes and messages are mapped to a small set of error
 * texts.
 */
#include "net/gzip.h"

#include <zlib.h>

#include <memory>

namespace wdl::net {

Result<std::string> gunzipLimited(std::string_view data, size_t limit) {
  // The header is checked here so that the usual failures read the same whatever zlib says.
  if (data.empty()) return Error::New("EOF");
  if (data.size() < 2 || static_cast<unsigned char>(data[0]) != 0x1f ||
      static_cast<unsigned char>(data[1]) != 0x8b) {
    // A lone 0x1f could still be the start of a gzip header, so it counts as cut short, not as a
    // wrong format.
    return Error::New(data.size() < 2 && static_cast<unsigned char>(data[0]) == 0x1f
                          ? "unexpected EOF"
                          : "gzip: invalid header");
  }

  z_stream zs{};
  // Adding 16 to the window bits makes zlib accept only the gzip wrapper and check its trailer.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Error::New("gzip: cannot initialise");
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());

  std::string out;
  char chunk[16 * 1024];
  while (out.size() < limit) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t produced = sizeof chunk - zs.avail_out;
    // With a limit of 20000, a full first chunk adds 16384 bytes and the second at most 3616.
    out.append(chunk, std::min(produced, limit - out.size()));
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      // Another member follows; anything else after a member is not gzip.
      if (zs.avail_in < 2 || zs.next_in[0] != 0x1f || zs.next_in[1] != 0x8b) {
        return Error::New("gzip: invalid header");
      }
      // The reset keeps next_in and avail_in, so the next member is decoded from where the last
      // one ended.
      if (inflateReset(&zs) != Z_OK) return Error::New("gzip: invalid header");
      continue;
    }
    // The output buffer is fresh on every turn, so a lack of progress means that the input ran
    // out.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && produced == 0)) {
      return Error::New("unexpected EOF");
    }
    if (rc == Z_DATA_ERROR) {
      std::string msg = zs.msg ? zs.msg : "";
      if (msg == "incorrect data check" || msg == "incorrect length check") {
        return Error::New("gzip: invalid checksum");
      }
      if (msg == "incorrect header check" || msg == "unknown compression method" ||
          msg == "unknown header flags set") {
        return Error::New("gzip: invalid header");
      }
      return Error::New("flate: corrupt input" + (msg.empty() ? "" : ": " + msg));
    }
    if (rc != Z_OK) return Error::New("flate: corrupt input");
  }
  return out;
}

}  // namespace wdl::net
