#include "lifecycle/self.h"

#include "os/crypto.h"

namespace wdl::lifecycle {

namespace {

std::string sha1Hex(std::string_view data) {
  const std::string digest = os::sha1(data);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * digest.size());
  for (char c : digest) {
    // Without the cast a byte from 0x80 up is negative where char is signed, and the shift would
    // give a negative index into kHex. Byte 0xa7 becomes "a7".
    auto byte = static_cast<unsigned char>(c);
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 0x0f]);
  }
  return hex;
}

}  // namespace

std::string agentIdentity(std::string_view clientId, std::string_view clientSecret) {
  std::string credentials;
  credentials.reserve(clientId.size() + 1 + clientSecret.size());
  credentials.append(clientId).append("*").append(clientSecret);
  return "px-instance-" + sha1Hex(credentials) + "-" + std::string(clientId);
}

void Self::setAgentId(std::string_view clientId, std::string_view clientSecret) {
  agentId_ = agentIdentity(clientId, clientSecret);
}

std::string Self::SelfHref() const {
  MutexLock lock(selfMu_);
  return self_ ? self_->Href() : std::string();
}

std::optional<Json> Self::findCloudSpecificAttr() const {
  MutexLock lock(selfMu_);
  if (!self_) return std::nullopt;
  return self_->CloudSpecificAttributes();
}

std::optional<pxclient::Instance> Self::instance() const {
  MutexLock lock(selfMu_);
  return self_;
}

void Self::setInstance(pxclient::Instance instance) {
  MutexLock lock(selfMu_);
  self_ = std::move(instance);
}

std::string Self::cloudResourceUid() const {
  MutexLock lock(selfMu_);
  return cloudResourceUid_;
}

void Self::setCloudResourceUid(std::string uid) {
  MutexLock lock(selfMu_);
  cloudResourceUid_ = std::move(uid);
}

}  // namespace wdl::lifecycle
