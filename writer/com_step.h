// A labelled step of object-model work (see wps_bridge/host_step.h): a host-call failure inside it
// becomes Busy "com" naming the step, or NotReady "unsupported" when WPS lacks the member.
#pragma once

#include "wps_bridge/host_step.h"

namespace mwk::writer {

using wps_bridge::com_step;

}  // namespace mwk::writer
