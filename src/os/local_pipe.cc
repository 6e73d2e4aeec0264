#include "os/local_pipe.h"

namespace wdl::os {

const Error& noSuchPipe() {
  static const Error err = Error::New("no such pipe");
  return err;
}

}  // namespace wdl::os
