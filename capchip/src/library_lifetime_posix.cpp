// Outside Windows there is no DllMain: a static object ties the interface to load and unload.
#include "library_lifetime.h"

namespace {

struct LoadedLibrary {
  LoadedLibrary() { tolu::processAttach(); }
  ~LoadedLibrary() { tolu::processDetach(); }
};

const LoadedLibrary loadedLibrary;

}  // namespace
