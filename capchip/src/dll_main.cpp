// Ties the process-wide interface to the DLL's process attach and detach.
#include <windows.h>

#include "library_lifetime.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) tolu::processAttach();
  if (reason == DLL_PROCESS_DETACH) tolu::processDetach();
  return TRUE;
}
