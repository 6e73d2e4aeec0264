/*
 * Frames records for an entry's spool file and replays such a file into the state an upload can
 * resume from. The writers build a payload and pass it through spoolRecord, which adds the length
 * and checksum that readSpoolFile checks before using a record. The reader applies records in file
 * order and cuts off acknowledged text only at the end, because acknowledgements count from the
 * file's first text byte.
 */
#include "audit/spool_file.h"

#include <zlib.h>

#include <optional>

namespace wdl::audit {

namespace {

constexpr size_t kFrame = 8;  // length and checksum
// A record larger than this is taken for corruption: a text record holds what one write gave.
constexpr uint32_t kMaxRecord = 64u << 20;

void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void putU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The caller ensures that n bytes exist at `at`. Without the unsigned cast, a byte of 0x80 or more
// could sign-extend over the higher ones.
uint64_t getLE(std::string_view bytes, size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint64_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return v;
}

uint32_t crcOf(std::string_view bytes) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

}  // namespace

std::string spoolRecord(SpoolRecordType type, std::string_view payload) {
  std::string body;
  body.reserve(1 + payload.size());
  body.push_back(static_cast<char>(type));
  body.append(payload);
  std::string out;
  out.reserve(kFrame + body.size());
  putU32(out, static_cast<uint32_t>(body.size()));
  putU32(out, crcOf(body));
  out.append(body);
  return out;
}

std::string spoolAckedRecord(SpoolRecordType type, uint64_t textAcked, uint64_t offset,
                             uint64_t summariesAcked) {
  std::string payload;
  putU64(payload, textAcked);
  putU64(payload, offset);
  putU64(payload, summariesAcked);
  return spoolRecord(type, payload);
}

std::string spoolIdRecord(uint64_t id) {
  std::string payload;
  putU64(payload, id);
  return spoolRecord(SpoolRecordType::Id, payload);
}

SpooledEntry readSpoolFile(std::string_view bytes) {
  SpooledEntry e;
  std::string text;  // all text of the file
  uint64_t textAcked = 0;
  uint64_t summaries = 0;
  uint64_t summariesAcked = 0;
  uint64_t sentText = 0;  // of the file's text, as textAcked
  size_t at = 0;
  while (bytes.size() - at >= kFrame + 1) {
    const uint32_t length = static_cast<uint32_t>(getLE(bytes, at, 4));
    const uint32_t crc = static_cast<uint32_t>(getLE(bytes, at + 4, 4));
    // A zero length would leave no type byte for body[0]. Subtracting what is already consumed
    // avoids an overflow that adding length to at could bring.
    if (length == 0 || length > kMaxRecord || bytes.size() - at - kFrame < length) break;
    std::string_view body = bytes.substr(at + kFrame, length);
    if (crcOf(body) != crc) break;
    const auto type = static_cast<SpoolRecordType>(body[0]);
    std::string_view payload = body.substr(1);
    if (!e.valid && type != SpoolRecordType::Start) break;
    bool ok = true;
    switch (type) {
      case SpoolRecordType::Start:
        ok = !e.valid;
        if (ok) e.replaces = std::string(payload);
        e.valid = true;
        break;
      case SpoolRecordType::Id:
        ok = payload.size() == 8;
        if (ok) e.id = getLE(payload, 0, 8);
        break;
      case SpoolRecordType::Summary:
        e.summary = std::string(payload);
        ++summaries;
        break;
      case SpoolRecordType::Text:
        text.append(payload);
        break;
      case SpoolRecordType::Acked:
        // The count may not exceed the text read so far, which also keeps the final substr within
        // range.
        ok = payload.size() == 24 && getLE(payload, 0, 8) <= text.size();
        if (ok) {
          textAcked = getLE(payload, 0, 8);
          e.offset = getLE(payload, 8, 8);
          summariesAcked = getLE(payload, 16, 8);
          // An acknowledgement settles whatever was sent before it, so only a later Sent record
          // counts.
          sentText = 0;
          e.sentOffset = 0;
        }
        break;
      case SpoolRecordType::Sent:
        ok = payload.size() == 24 && getLE(payload, 0, 8) <= text.size();
        if (ok) {
          sentText = getLE(payload, 0, 8);
          e.sentOffset = getLE(payload, 8, 8);
        }
        break;
      case SpoolRecordType::Ready:
        e.ready = true;
        break;
      default:
        ok = false;
    }
    if (!ok) break;
    // Reached only by an accepted record, so cleanBytes ends before the first rejected one.
    at += kFrame + length;
    e.cleanBytes = at;
  }
  e.text = text.substr(textAcked);
  // Rebases the count onto the remaining text: with 100 bytes read, 40 acknowledged and 70 sent,
  // e.text keeps 60 bytes and e.sentText is 30.
  if (e.sentOffset != 0 && sentText >= textAcked) {
    e.sentText = sentText - textAcked;
  } else {
    e.sentOffset = 0;
  }
  // Both are counts over the whole file: three summaries read and two acknowledged leave the
  // latest pending.
  e.summaryPending = summaries > summariesAcked && !e.summary.empty();
  return e;
}

}  // namespace wdl::audit
