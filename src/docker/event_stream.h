// The engine's event stream: a sequence of JSON objects, one per event, read incrementally from
// the response body as the engine writes them (each event is handed on as soon as its closing
// brace arrives, whatever the chunking).
#pragma once

#include <functional>

#include "base/error.h"
#include "base/io.h"
#include "docker/engine_types.h"

namespace wdl::docker {

// Reads events until the stream ends. `onEvent` gets each event in arrival order; `onBadEvent`
// gets each well-formed JSON value that is not a usable event (it is skipped). Returns no error
// when the stream ended cleanly between objects, else what ended it: a read error, text that is
// not JSON, or a stream cut in the middle of an object (no half event is ever handed on).
Error readEvents(Reader& body, const std::function<void(const Event&)>& onEvent,
                 const std::function<void(const Error&)>& onBadEvent);

}  // namespace wdl::docker
