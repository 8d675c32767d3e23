// The library's build for tests: its platform driver layer is the scripted one.
#include "library_lifetime.h"
#include "scripted_driver.h"

namespace tolu {

DriverPort& platformDriverPort() { return processScriptedDriver(); }

}  // namespace tolu
