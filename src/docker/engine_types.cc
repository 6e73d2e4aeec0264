/*
 * Decodes the engine's JSON answers into plain structs. Each decoder checks the outer shape,
 * through parseObject or parseArray when it starts from text, then pulls the members out through a
 * Fields reader. Fields does not stop at a bad member: it returns a zero value and remembers the
 * first failure, so a decoder must ask for error() after its last read and before it returns the
 * struct. In a list, one bad entry fails the whole list.
 */
#include "docker/engine_types.h"

#include <limits>

namespace wdl::docker {

namespace {

// Reads fields of one JSON object the way a lenient record decoder does: absent or null fields
// keep their zero value, a field of another type is an error that names it.
class Fields {
 public:
  // Keeps a reference and a view, not copies: the JSON object and the text behind what must
  // outlive the reader.
  Fields(const Json& object, std::string_view what) : object_(object), what_(what) {}

  Error error() const { return error_; }

  std::string str(const char* key) {
    const Json* v = find(key);
    if (!v) return "";
    // The comma runs fail for its side effect and then returns the empty string; the other getters
    // use the same form.
    if (!v->is_string()) return fail(key, "a string"), "";
    return v->get<std::string>();
  }

  int64_t int64(const char* key) {
    const Json* v = find(key);
    if (!v) return 0;
    // The library's is_number_integer is also true for unsigned values, so those are excluded here
    // and range-checked below. 9223372036854775807 still fits, while 9223372036854775808 is an
    // error instead of wrapping to a negative number. A float such as 1.0 is refused as well.
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
    if (v->is_number_unsigned()) {
      uint64_t u = v->get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return static_cast<int64_t>(u);
      }
    }
    return fail(key, "a 64-bit integer"), 0;
  }

  std::vector<std::string> strings(const char* key) {
    std::vector<std::string> out;
    const Json* v = find(key);
    if (!v) return out;
    if (!v->is_array()) return fail(key, "a list of strings"), out;
    for (const Json& item : *v) {
      // One item of another type discards the strings gathered so far, so no partial list is
      // returned.
      if (!item.is_string()) return fail(key, "a list of strings"), std::vector<std::string>{};
      out.push_back(item.get<std::string>());
    }
    return out;
  }

  // A nested object; an empty one when absent or null.
  const Json& object(const char* key) {
    // Static because a reference to it is returned; a local object would be gone by the time the
    // caller reads it.
    static const Json empty = Json::object();
    const Json* v = find(key);
    if (!v) return empty;
    if (!v->is_object()) return fail(key, "an object"), empty;
    return *v;
  }

 private:
  const Json* find(const char* key) const {
    auto it = object_.find(key);
    // Treating null like a missing key here gives every getter the same rule.
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  void fail(const char* key, const char* expected) {
    // Only the first failure is kept, so the message names the earliest bad field in reading
    // order.
    if (!error_) {
      error_ = Error::New("cannot decode " + std::string(what_) + ": field " + key + " is not " +
                          expected);
    }
  }

  const Json& object_;
  std::string_view what_;
  Error error_;
};

Result<Json> parseObject(std::string_view body, std::string_view what) {
  Result<Json> parsed = parseJson(body);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_object()) return Error::New("cannot decode " + std::string(what) + ": not an object");
  return parsed;
}

Result<Json> parseArray(std::string_view body, std::string_view what) {
  Result<Json> parsed = parseJson(body);
  if (!parsed.ok()) return parsed.error();
  // A null body counts as an empty list, whereas parseObject refuses null.
  if (parsed->is_null()) return Json::array();
  if (!parsed->is_array()) return Error::New("cannot decode " + std::string(what) + ": not a list");
  return parsed;
}

}  // namespace

Result<EngineInfo> decodeInfo(std::string_view body) {
  Result<Json> object = parseObject(body, "engine info");
  if (!object.ok()) return object.error();
  Fields f(*object, "engine info");
  // Braces evaluate their items from left to right, so with several bad fields the error names the
  // first of ID, NCPU and MemTotal.
  EngineInfo info{f.str("ID"), f.int64("NCPU"), f.int64("MemTotal")};
  if (Error err = f.error()) return err;
  return info;
}

Result<std::vector<ContainerSummary>> decodeContainerList(std::string_view body) {
  Result<Json> list = parseArray(body, "container list");
  if (!list.ok()) return list.error();
  std::vector<ContainerSummary> out;
  for (const Json& item : *list) {
    if (!item.is_object()) return Error::New("cannot decode container list: entry is not an object");
    Fields f(item, "container list");
    ContainerSummary c{f.str("Id"), f.strings("Names")};
    if (Error err = f.error()) return err;
    out.push_back(std::move(c));
  }
  return out;
}

Result<ContainerDetails> decodeContainerDetails(std::string_view body) {
  Result<Json> object = parseObject(body, "container");
  if (!object.ok()) return object.error();
  Fields f(*object, "container");
  ContainerDetails c;
  c.Id = f.str("Id");
  c.Name = f.str("Name");
  c.Image = f.str("Image");
  // A second reader with its own error, so messages say "container HostConfig". If HostConfig has
  // the wrong type, f records that and host reads an empty object, giving zeros.
  Fields host(f.object("HostConfig"), "container HostConfig");
  c.Memory = host.int64("Memory");
  c.MemoryReservation = host.int64("MemoryReservation");
  c.CpuQuota = host.int64("CpuQuota");
  // Both readers must be asked; the outer one goes first because a bad HostConfig is recorded
  // there.
  if (Error err = f.error()) return err;
  if (Error err = host.error()) return err;
  return c;
}

Result<std::vector<ImageSummary>> decodeImageList(std::string_view body) {
  Result<Json> list = parseArray(body, "image list");
  if (!list.ok()) return list.error();
  std::vector<ImageSummary> out;
  for (const Json& item : *list) {
    if (!item.is_object()) return Error::New("cannot decode image list: entry is not an object");
    Fields f(item, "image list");
    ImageSummary image{f.str("Id"), f.strings("RepoTags")};
    if (Error err = f.error()) return err;
    out.push_back(std::move(image));
  }
  return out;
}

Result<Event> decodeEvent(const Json& object) {
  if (!object.is_object()) return Error::New("cannot decode event: not an object");
  Fields f(object, "event");
  Event event;
  event.status = f.str("status");
  event.id = f.str("id");
  Fields actor(f.object("Actor"), "event Actor");
  const Json& attributes = actor.object("Attributes");
  // Attributes are the lenient part: a value that is not a string is skipped, so
  // {"name":"web","n":1} keeps only name and the event remains usable.
  for (auto it = attributes.begin(); it != attributes.end(); ++it) {
    if (it->is_string()) event.attributes[it.key()] = it->get<std::string>();
  }
  // An absent Actor passes with no attributes, but an Actor or Attributes of another type rejects
  // the event.
  if (Error err = f.error()) return err;
  if (Error err = actor.error()) return err;
  return event;
}

}  // namespace wdl::docker
