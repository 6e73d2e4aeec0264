// The instance resource as read from the API: a decoded JSON object with typed accessors. None of
// the accessors fails: a key that is missing or holds something of another shape reads as empty.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/json.h"

namespace wdl::pxclient {

class Instance {
 public:
  Instance() = default;
  explicit Instance(Json object) : obj_(std::move(object)) {}
  const Json& raw() const { return obj_; }

  // The number at the end of the "cloud" link's href; 0 without such a link or number.
  int64_t CloudID() const;
  // The "cloud_specific_attributes" object; an empty object when missing or not an object.
  Json CloudSpecificAttributes() const;
  // The "self" link's href; empty when there is none.
  std::string Href() const;
  // name -> value of every "inputs" element whose name and value are both strings.
  std::map<std::string, std::string> Inputs() const;
  // rel -> href of every "links" element whose rel and href are both strings; a later element
  // wins over an earlier one with the same rel.
  std::map<std::string, std::string> Links() const;
  std::string MonitoringID() const;      // "monitoring_id"
  std::string MonitoringServer() const;  // "monitoring_collector_http"
  std::string State() const;             // "state"

 private:
  Json obj_;
};

}  // namespace wdl::pxclient
