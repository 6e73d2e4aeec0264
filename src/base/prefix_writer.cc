#include "base/prefix_writer.h"

namespace wdl {

Error prefixWriter::write(std::string_view p) {
  MutexLock lock(mu_);
  std::string out;
  out.reserve(p.size() + prefix_.size());
  for (char c : p) {
    if (!mid_) {
      out += prefix_;
      mid_ = true;
    }
    out += c;
    mid_ = c != '\n';
  }
  (void)w_->write(out);  // a failing log must not fail the script writing into it
  return Error();
}

}  // namespace wdl
