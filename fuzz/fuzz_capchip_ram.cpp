// Fuzzes the capture-chip library's reading of the chip's RAM and the JPEG it writes from it,
// through the exported calls over the scripted driver: the input is the RAM the chip delivers
// (after one control byte: how many of the four chunk reads deliver, and whether a snapshot comes
// first), then TOLU_WriteJPEG writes whatever image the library found, to /dev/null: the bytes
// it writes are read from the RAM buffer, where the address sanitizer watches every read.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "device_discovery.h"
#include "driver_requests.h"
#include "library_lifetime.h"
#include "scripted_driver.h"
#include "tolucap/tolucap.h"

namespace {

std::string vendorId() {
  char text[16];
  std::snprintf(text, sizeof text, "VID_%04X", static_cast<unsigned>(tolu::kCaptureChipVendorId));
  return text;
}

bool openChip() {
  tolu::processDetach();
  tolu::processScriptedDriver().reset();
  tolu::processAttach();
  const std::string id = "USB\\" + vendorId() + "&PID_2002";
  std::string hardwareIds = id + "&REV_0100" + '\0' + id + '\0' + '\0';
  tolu::processScriptedDriver().addDevice({"\\\\?\\usb#fuzz", hardwareIds, true});
  return TOLU_OpenDriver();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool opened = openChip();
  static char path[] = "/dev/null";
  if (!opened) std::abort();
  // The scripted driver logs every request; the log of the last input is of no use here.
  tolu::processScriptedDriver().clearLog();
  if (size < 1) return 0;
  const uint8_t control = data[0];
  tolu::processScriptedDriver().setRam(std::vector<uint8_t>(data + 1, data + size), 1 + (control & 3));
  // A failed grab may leave the image of an earlier one to be written.
  (void)((control & 4) ? TOLU_Snap() : TOLU_GrabRAM());
  (void)TOLU_WriteJPEG(path);
  return 0;
}
