// The text an audit entry has gathered and not yet delivered, with the size rules of the platform:
// a detail is cut to 1 MiB (keeping its beginning and its latest text), a summary to 249 bytes.
// All lengths are in bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wdl::audit {

inline constexpr size_t kMaxDetail = 1'048'576;
inline constexpr size_t kDetailHead = 524'288;
inline constexpr std::string_view kDetailCutMarker =
    "\n\n!!! audit entry text skipped in Wendrel10 !!!\n\n";
inline constexpr size_t kDetailTail = kDetailHead - kDetailCutMarker.size();

// A detail longer than kMaxDetail becomes its first kDetailHead bytes, the marker and its last
// kDetailTail bytes (exactly kMaxDetail in all); a shorter one is returned unchanged.
std::string prepareDetail(std::string detail);

// A summary of 250 bytes or more becomes its first 118 bytes, " [...cut...] " and its last 118
// bytes (249 in all); a shorter one is returned unchanged.
std::string shortenSummary(std::string_view summary);

// Pending detail text: behaves as if prepareDetail were applied after every append, at a cost in
// proportion to the bytes appended. Once cut, the beginning and the marker are fixed and only the
// last kDetailTail bytes move, so they are kept in a ring instead of being copied on each append.
// Not thread-safe (owned by one entry's worker).
class PendingDetail {
 public:
  void append(std::string_view text);
  size_t size() const { return cut_ ? kMaxDetail : head_.size(); }
  bool empty() const { return size() == 0; }
  // Empties the text; the buffers are kept for the next batch.
  void clear();
  // Empties the text and frees the buffers (for an idle entry).
  void release();

  // Calls fn with consecutive pieces that together are the pending text, in order.
  template <class Fn>
  void forEachPiece(Fn&& fn) const {
    if (!head_.empty()) fn(std::string_view(head_));
    if (!cut_) return;
    std::string_view ring(ring_);
    fn(ring.substr(ringStart_));
    if (ringStart_ > 0) fn(ring.substr(0, ringStart_));
  }
  std::string str() const;

 private:
  // Until the first cut: the whole text. After it: the first kDetailHead bytes and the marker.
  std::string head_;
  bool cut_ = false;
  // After the first cut: the last kDetailTail bytes, oldest byte at ringStart_.
  std::string ring_;
  size_t ringStart_ = 0;
};

}  // namespace wdl::audit
