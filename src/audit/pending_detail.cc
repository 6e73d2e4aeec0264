#include "audit/pending_detail.h"

#include <algorithm>
#include <cstring>

namespace wdl::audit {

std::string prepareDetail(std::string detail) {
  if (detail.size() <= kMaxDetail) return detail;
  // In place: one move of the tail, no new buffer.
  detail.replace(kDetailHead, detail.size() - kDetailHead - kDetailTail, kDetailCutMarker);
  return detail;
}

std::string shortenSummary(std::string_view summary) {
  constexpr size_t kKeep = 118;
  if (summary.size() < 250) return std::string(summary);
  std::string out;
  out.reserve(2 * kKeep + 13);
  out.append(summary.substr(0, kKeep));
  out.append(" [...cut...] ");
  out.append(summary.substr(summary.size() - kKeep));
  return out;
}

void PendingDetail::append(std::string_view text) {
  if (text.empty()) return;
  if (!cut_) {
    if (head_.size() + text.size() <= kMaxDetail) {
      head_.append(text);
      return;
    }
    // First cut: one pass over what is pending, then the ring takes over.
    head_.append(text);
    head_ = prepareDetail(std::move(head_));
    ring_.assign(head_, kDetailHead + kDetailCutMarker.size(), kDetailTail);
    head_.resize(kDetailHead + kDetailCutMarker.size());
    ringStart_ = 0;
    cut_ = true;
    return;
  }
  if (text.size() >= kDetailTail) {
    ring_.assign(text.substr(text.size() - kDetailTail));
    ringStart_ = 0;
    return;
  }
  // Overwrite the oldest text.size() bytes, wrapping at the end of the ring.
  size_t first = std::min(text.size(), kDetailTail - ringStart_);
  std::memcpy(ring_.data() + ringStart_, text.data(), first);
  std::memcpy(ring_.data(), text.data() + first, text.size() - first);
  ringStart_ = (ringStart_ + text.size()) % kDetailTail;
}

void PendingDetail::clear() {
  head_.clear();
  ringStart_ = 0;
  cut_ = false;
}

void PendingDetail::release() {
  clear();
  std::string().swap(head_);
  std::string().swap(ring_);
}

std::string PendingDetail::str() const {
  std::string out;
  out.reserve(size());
  forEachPiece([&](std::string_view piece) { out.append(piece); });
  return out;
}

}  // namespace wdl::audit
