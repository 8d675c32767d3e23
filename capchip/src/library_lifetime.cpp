#include "library_lifetime.h"

#include <new>

namespace tolu {

namespace {
// Written only by the loader's attach and detach, read by the exports.
CDriverInterface* processWideInterface = nullptr;
}  // namespace

void processAttach() {
  if (processWideInterface == nullptr) {
    processWideInterface = new (std::nothrow) CDriverInterface(platformDriverPort());
  }
}

void processDetach() {
  delete processWideInterface;
  processWideInterface = nullptr;
}

CDriverInterface* processInterface() { return processWideInterface; }

}  // namespace tolu
