// The one process-wide driver interface, created when the library is loaded into a process and
// destroyed when it is unloaded (DllMain on Windows, a static object elsewhere).
#pragma once

#include "driver_interface.h"
#include "driver_port.h"

namespace tolu {

// The platform's driver layer; lives for the whole process. Defined by each backend.
DriverPort& platformDriverPort();

// Loader's thread. Creates the interface; a failed allocation leaves it missing.
void processAttach();
// Loader's thread. Destroys the interface (an open device stays open).
void processDetach();
// Any thread. The interface, or null when it is missing; owned by the library.
CDriverInterface* processInterface();

}  // namespace tolu
