// The on-disk form of one audit entry's spool: an append-only file of records, each
//
//     length (4 bytes, little-endian: the bytes of type and payload)
//     CRC-32 of type and payload (4 bytes, little-endian)
//     type (1 byte), payload
//
// A file says which entry it is (its platform id once known), its summaries, its text (carriage
// returns already removed) and how far the platform has acknowledged it. A reader takes the
// longest clean prefix: a torn or corrupt record and everything after it are dropped, never
// half-used, so a crash at any byte leaves a file that reads as what was written before.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wdl::audit {

enum class SpoolRecordType : uint8_t {
  // Payload: the name of the file this one replaces (empty: none); always the first record.
  Start = 1,
  Id = 2,       // payload: the platform id, 8 bytes
  Summary = 3,  // payload: the summary text
  Text = 4,     // payload: text to append
  // Payload: text bytes of this file acknowledged (8), the platform's offset after them (8), the
  // summaries acknowledged (8).
  Acked = 5,
  // As Acked, written before an append is sent: what the platform holds if that request landed.
  Sent = 6,
  // No payload: a file that replaces another is complete up to here.
  Ready = 7,
};

// One record, framed.
std::string spoolRecord(SpoolRecordType type, std::string_view payload);
std::string spoolAckedRecord(SpoolRecordType type, uint64_t textAcked, uint64_t offset,
                             uint64_t summariesAcked);
std::string spoolIdRecord(uint64_t id);

// What a spool file holds, as far as its clean prefix goes.
struct SpooledEntry {
  std::string replaces;  // the file this one replaces
  uint64_t id = 0;
  std::string summary;          // the latest summary; empty when none
  bool summaryPending = false;  // the latest summary is not acknowledged
  std::string text;             // the text not acknowledged
  uint64_t offset = 0;          // the platform's offset where `text` begins
  // An append sent after the last acknowledgement, whose answer never came: the bytes of `text`
  // it carried and the platform's offset after them (0, 0: none).
  uint64_t sentText = 0;
  uint64_t sentOffset = 0;
  bool ready = false;     // a Ready record was read
  size_t cleanBytes = 0;  // length of the clean prefix
  bool valid = false;     // the file starts with a Start record
};

SpooledEntry readSpoolFile(std::string_view bytes);

}  // namespace wdl::audit
