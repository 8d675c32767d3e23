// The exported entry points: each forwards to the process-wide interface, or fails when the
// library could not create it.
#include "library_lifetime.h"
#include "tolucap/tolucap.h"

using tolu::CDriverInterface;
using tolu::processInterface;

// The null test short-circuits, so a missing interface returns false without the message box that
// a failed open shows.
extern "C" bool TOLU_OpenDriver(void) {
  CDriverInterface* driver = processInterface();
  return driver != nullptr && driver->openDriver();
}

// Returns 0 both when the interface is missing and when no device was open.
extern "C" int TOLU_CloseDriver(void) {
  CDriverInterface* driver = processInterface();
  return driver != nullptr ? driver->closeDriver() : 0;
}

extern "C" bool TOLU_WriteByte(unsigned char address, unsigned char value) {
  CDriverInterface* driver = processInterface();
  return driver != nullptr && driver->writeRegister(address, value);
}

// The three register reads differ only in the control code they pass; a null value pointer is
// refused before any request is sent.
extern "C" bool TOLU_ReadByte(unsigned char address, unsigned char* value) {
  CDriverInterface* driver = processInterface();
  return driver != nullptr && driver->readRegister(tolu::IOCTL_READ_REGISTER, address, value);
}

bool TOLU_GrabRAM(void) {
  CDriverInterface* driver = processInterface();
  return driver != nullptr && driver->grabRam();
}

// The result is whether the driver completed the request, so it is false until TOLU_OpenDriver has
// succeeded.
bool TOLU_IsDeviceConnected(void) {
  CDriverInterface* driver = processInterface();
  return driver != nullptr && driver->sendRequest(tolu::IOCTL_CHECK_CONNECTED);
}

// The buffer must have room for kAudioBufferCapacity (4000) bytes, since its size is not a
// parameter.
bool TOLU_ReadAudioData(unsigned char selector, unsigned char* buffer) {
  CDriverInterface* driver = processInterface();
  return driver != nullptr && driver->readAudio(selector, buffer);
}

bool TOLU_ReadByte_P1(unsigned char address, unsigned char* value) {
  CDriverInterface* driver = processInterface();
  return driver != nullptr && driver->readRegister(tolu::IOCTL_READ_REGISTER_P1, address, value);
}

bool TOLU_ReadByte_P2(unsigned char address, unsigned char* value) {
  CDriverInterface* driver = processInterface();
  return driver != nullptr && driver->readRegister(tolu::IOCTL_READ_REGISTER_P2, address, value);
}

// Includes the RAM read, so TOLU_WriteJPEG can follow directly without TOLU_GrabRAM.
bool TOLU_Snap(void) {
  CDriverInterface* driver = processInterface();
  return driver != nullptr && driver->snap();
}

// Returns nothing, so a missing interface or a refused command goes unnoticed by the application.
void TOLU_StartPcCameraMode(void) {
  if (CDriverInterface* driver = processInterface()) driver->sendVendorCommand(tolu::kStartPcCameraCommand);
}

void TOLU_StopPcCameraMode(void) {
  if (CDriverInterface* driver = processInterface()) driver->sendVendorCommand(tolu::kStopPcCameraCommand);
}

bool TOLU_UpdateVideoProcessRegisters(void) {
  CDriverInterface* driver = processInterface();
  return driver != nullptr && driver->sendRequest(tolu::IOCTL_UPDATE_VIDEO_PROCESS);
}

// Needs an earlier successful TOLU_Snap or TOLU_GrabRAM. It sends no request to the chip, so it
// also works after TOLU_CloseDriver.
bool TOLU_WriteJPEG(char* fileName) {
  CDriverInterface* driver = processInterface();
  return driver != nullptr && driver->writeJpeg(fileName);
}
