// The driver layer on Windows: SetupAPI for discovery, DeviceIoControl for the chip's driver,
// CreateFileA and WriteFile for image files, MessageBoxA for the one message.
#include <windows.h>
// windows.h first: setupapi.h relies on its types.
#include <setupapi.h>

#include <vector>

#include "library_lifetime.h"

namespace tolu {

namespace {

// KSCATEGORY_CAPTURE, spelled out to spare the kernel-streaming headers.
const GUID kCaptureCategory = {0x65E8773D, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

// INVALID_HANDLE_VALUE is -1 as an integer, so kInvalidDeviceHandle converts to it and back
// unchanged.
HANDLE toHandle(DeviceHandle handle) { return reinterpret_cast<HANDLE>(handle); }

// Owns the handle, which createFile has already checked, and closes it on destruction.
class Win32File final : public OutputFile {
 public:
  explicit Win32File(HANDLE file) : file_(file) {}
  ~Win32File() override { CloseHandle(file_); }
  void write(std::span<const uint8_t> bytes) override {
    DWORD written = 0;
    WriteFile(file_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  }

 private:
  HANDLE file_;
};

// The device path and hardware-identifier property of one enumerated interface.
bool describeInterface(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& interfaceData, CaptureInterface& out) {
  DWORD detailSize = 0;
  // A sizing call: with no buffer it fails by design and only reports the bytes needed.
  SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, nullptr, 0, &detailSize, nullptr);
  if (detailSize < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) return false;
  // The extra element covers the division's remainder: 101 bytes need 101 / 4 + 1 = 26 DWORDs, or
  // 104 bytes.
  std::vector<DWORD> detailStorage(detailSize / sizeof(DWORD) + 1);  // DWORD-aligned
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(detailStorage.data());
  // SetupAPI expects the size of the fixed structure here, not of the whole buffer, and rejects
  // the call otherwise.
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
  SP_DEVINFO_DATA deviceInfo{};
  deviceInfo.cbSize = sizeof deviceInfo;
  // Also fills deviceInfo, which names the device behind the interface for the property queries
  // below.
  if (!SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, detail, detailSize, nullptr, &deviceInfo)) {
    return false;
  }
  DWORD propertySize = 0;
  // Sizing again; a size still at zero means there is no hardware ID to match, and the interface
  // is skipped.
  SetupDiGetDeviceRegistryPropertyA(set, &deviceInfo, SPDRP_HARDWAREID, nullptr, nullptr, 0, &propertySize);
  if (propertySize == 0) return false;
  std::vector<BYTE> property(propertySize);
  if (!SetupDiGetDeviceRegistryPropertyA(set, &deviceInfo, SPDRP_HARDWAREID, nullptr, property.data(),
                                         propertySize, nullptr)) {
    return false;
  }
  out.devicePath = detail->DevicePath;
  // Copied by length to keep the NUL separators; assigning it as a C string would stop after the
  // first ID.
  out.hardwareIds.assign(reinterpret_cast<const char*>(property.data()), property.size());
  return true;
}

class Win32DriverPort final : public DriverPort {
 public:
  void enumerateCaptureInterfaces(const std::function<bool(const CaptureInterface&)>& visit) override {
    HDEVINFO set =
        SetupDiGetClassDevsA(&kCaptureCategory, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return;
    SP_DEVICE_INTERFACE_DATA interfaceData{};
    interfaceData.cbSize = sizeof interfaceData;
    // The enumeration call returns false past the last index, which ends the loop.
    for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &kCaptureCategory, index, &interfaceData);
         ++index) {
      CaptureInterface candidate;
      // An interface that cannot be described is passed over without calling visit, and the search
      // goes on.
      if (describeInterface(set, interfaceData, candidate) && visit(candidate)) break;
    }
    // Reached after a break as well, so the set is freed either way; the candidate holds its own
    // copies of the strings.
    SetupDiDestroyDeviceInfoList(set);
  }

  DeviceHandle openDevice(const std::string& path) override {
    // Share mode 0 makes a second open fail while this one is held. Without the overlapped flag,
    // each DeviceIoControl call blocks until the request is finished.
    HANDLE device =
        CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    return reinterpret_cast<DeviceHandle>(device);
  }

  bool closeDevice(DeviceHandle handle) override { return CloseHandle(toHandle(handle)) != FALSE; }

  bool control(DeviceHandle handle, uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output,
               uint32_t& bytesReturned) override {
    DWORD returned = 0;
    // The cast only satisfies the API's non-const parameter; the codes in driver_requests.h are
    // METHOD_BUFFERED, so the driver works on the system's copy of the input.
    const BOOL ok = DeviceIoControl(toHandle(handle), code, const_cast<uint8_t*>(input.data()),
                                    static_cast<DWORD>(input.size()), output.data(),
                                    static_cast<DWORD>(output.size()), &returned, nullptr);
    bytesReturned = returned;
    return ok != FALSE;
  }

  std::unique_ptr<OutputFile> createFile(const char* fileName) override {
    HANDLE file =
        CreateFileA(fileName, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // CreateFileA signals failure with INVALID_HANDLE_VALUE, not null, so a null test would miss
    // it.
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<Win32File>(file);
  }

  void showMessage(const char* text) override { MessageBoxA(nullptr, text, nullptr, MB_OK); }
};

// Stateless; constructed with the DLL's other statics, before DllMain runs.
Win32DriverPort win32DriverPort;

}  // namespace

// CDriverInterface keeps this reference for its lifetime, so the object has to be a static one.
DriverPort& platformDriverPort() { return win32DriverPort; }

}  // namespace tolu
