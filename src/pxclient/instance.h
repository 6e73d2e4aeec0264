// The instance resource as read from the API: a decoded JSON object with typed accessors.
#pragma once

#include <string>

#include "base/json.h"

namespace wdl::pxclient {

class Instance {
 public:
  Instance() = default;
  explicit Instance(Json object) : obj_(std::move(object)) {}
  const Json& raw() const { return obj_; }
  // Accessors for href, links, inputs, state, cloud id, cloud-specific attributes and monitoring
  // endpoints follow here.

 private:
  Json obj_;
};

}  // namespace wdl::pxclient
