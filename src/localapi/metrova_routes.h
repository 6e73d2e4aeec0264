// The "/wdl/metrova/" endpoints of the local API: the Metrova host, the monitoring switch, the
// pass-through of PUTVAL text to Metrova and the custom plugin list. What each does belongs to
// the monitoring control; these handlers read the parameters and write the answers.
#pragma once

#include "localapi/router.h"
#include "monitoring/control.h"

namespace wdl::localapi {

// `control` must outlive the router.
void addMetrovaRoutes(Router& router, monitoring::MetrovaControl& control);

}  // namespace wdl::localapi
