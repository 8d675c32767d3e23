// Loads tolucap.dll the way a Windows application does and runs its Windows backend without the
// capture chip: each of the fourteen exports resolves by ordinal and by name to the same function
// and sends its own driver request; with no device every request fails, only the open asks for
// the message box and no image file appears; with the chip's answers scripted at DeviceIoControl
// the RAM is read and the image written through the Windows file calls; the DLL unloads.
// Built with mingw-w64; runs under Wine in the tests and as is on Windows.
// Usage: tolucap_load_test.exe DLL OUTPUT_FOLDER   (exit status 0 when every check passed)
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

int failures = 0;

bool check(bool passed, const std::string& what) {
  std::printf("%s %s\n", passed ? "ok  " : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!passed) ++failures;
  return passed;
}

// A pointer parameter is decorated PA by a 32-bit Microsoft compiler and PEA by a 64-bit one.
#ifdef _WIN64
#define TOLU_POINTER "PEA"
#else
#define TOLU_POINTER "PA"
#endif

struct Export {
  WORD ordinal;
  const char* name;
};

const Export kExports[] = {
    {1, "TOLU_OpenDriver"},
    {2, "TOLU_CloseDriver"},
    {3, "TOLU_WriteByte"},
    {4, "TOLU_ReadByte"},
    {5, "?TOLU_GrabRAM@@YA_NXZ"},
    {6, "?TOLU_IsDeviceConnected@@YA_NXZ"},
    {7, "?TOLU_ReadAudioData@@YA_NE" TOLU_POINTER "E@Z"},
    {8, "?TOLU_ReadByte_P1@@YA_NE" TOLU_POINTER "E@Z"},
    {9, "?TOLU_ReadByte_P2@@YA_NE" TOLU_POINTER "E@Z"},
    {10, "?TOLU_Snap@@YA_NXZ"},
    {11, "?TOLU_StartPcCameraMode@@YAXXZ"},
    {12, "?TOLU_StopPcCameraMode@@YAXXZ"},
    {13, "?TOLU_UpdateVideoProcessRegisters@@YA_NXZ"},
    {14, "?TOLU_WriteJPEG@@YA_N" TOLU_POINTER "D@Z"},
};

// Every ordinal and its name lead to the same function, and there is no fifteenth export.
bool checkExportTable(HMODULE module) {
  bool complete = true;
  for (const Export& e : kExports) {
    const FARPROC viaOrdinal = GetProcAddress(module, MAKEINTRESOURCEA(e.ordinal));
    const FARPROC viaName = GetProcAddress(module, e.name);
    char line[160];
    std::snprintf(line, sizeof line, "ordinal %2u and %s: same function", e.ordinal, e.name);
    complete &= check(viaOrdinal != nullptr && viaOrdinal == viaName, line);
  }
  check(GetProcAddress(module, MAKEINTRESOURCEA(15)) == nullptr, "no export with ordinal 15");
  return complete;
}

// The export with this ordinal as a function of type Function.
template <typename Function>
Function byOrdinal(HMODULE module, WORD ordinal) {
  const FARPROC address = GetProcAddress(module, MAKEINTRESOURCEA(ordinal));
  // Through void(*)(): the one function-pointer cast g++ accepts without a warning.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
}

struct Tolucap {
  explicit Tolucap(HMODULE m)
      : openDriver(byOrdinal<bool (*)()>(m, 1)),
        closeDriver(byOrdinal<int (*)()>(m, 2)),
        writeByte(byOrdinal<bool (*)(unsigned char, unsigned char)>(m, 3)),
        readByte(byOrdinal<bool (*)(unsigned char, unsigned char*)>(m, 4)),
        grabRam(byOrdinal<bool (*)()>(m, 5)),
        isDeviceConnected(byOrdinal<bool (*)()>(m, 6)),
        readAudioData(byOrdinal<bool (*)(unsigned char, unsigned char*)>(m, 7)),
        readByteP1(byOrdinal<bool (*)(unsigned char, unsigned char*)>(m, 8)),
        readByteP2(byOrdinal<bool (*)(unsigned char, unsigned char*)>(m, 9)),
        snap(byOrdinal<bool (*)()>(m, 10)),
        startPcCameraMode(byOrdinal<void (*)()>(m, 11)),
        stopPcCameraMode(byOrdinal<void (*)()>(m, 12)),
        updateVideoProcessRegisters(byOrdinal<bool (*)()>(m, 13)),
        writeJpeg(byOrdinal<bool (*)(char*)>(m, 14)) {}

  bool (*openDriver)();
  int (*closeDriver)();
  bool (*writeByte)(unsigned char, unsigned char);
  bool (*readByte)(unsigned char, unsigned char*);
  bool (*grabRam)();
  bool (*isDeviceConnected)();
  bool (*readAudioData)(unsigned char, unsigned char*);
  bool (*readByteP1)(unsigned char, unsigned char*);
  bool (*readByteP2)(unsigned char, unsigned char*);
  bool (*snap)();
  void (*startPcCameraMode)();
  void (*stopPcCameraMode)();
  bool (*updateVideoProcessRegisters)();
  bool (*writeJpeg)(char*);
};

// Points the module's import of dll!function at replacement; returns the function it imported
// before, or null when the module does not import it.
template <typename Function>
Function redirectImport(HMODULE module, const char* dll, const char* function, Function replacement) {
  auto* base = reinterpret_cast<BYTE*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return nullptr;
  for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       d->Name != 0; ++d) {
    if (lstrcmpiA(reinterpret_cast<const char*>(base + d->Name), dll) != 0) continue;
    const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* import = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(import->Name), function) != 0) continue;
      auto& slot = slots->u1.Function;
      DWORD protection = 0;
      if (!VirtualProtect(&slot, sizeof slot, PAGE_READWRITE, &protection)) return nullptr;
      const auto previous = reinterpret_cast<Function>(slot);
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(replacement);
      VirtualProtect(&slot, sizeof slot, protection, &protection);
      return previous;
    }
  }
  return nullptr;
}

// What the DLL asked MessageBoxA to show. The box itself is never raised: with a display Wine
// would show it and wait for someone to press OK.
struct MessageBoxCall {
  HWND owner;
  std::string text;
  bool defaultCaption;
  UINT type;
};
std::vector<MessageBoxCall> messageBoxCalls;

int WINAPI recordMessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  messageBoxCalls.push_back({owner, text != nullptr ? text : "", caption == nullptr, type});
  return IDOK;
}

// The driver requests the DLL sent. Without a scripted chip they go on to the real DeviceIoControl.
struct ControlRequest {
  DWORD code;
  Bytes input;
  DWORD outputSize;
  bool operator==(const ControlRequest&) const = default;
};
std::vector<ControlRequest> controlRequests;
decltype(&DeviceIoControl) realDeviceIoControl = nullptr;

constexpr DWORD kReadRamFirst = 0x223000;
constexpr DWORD kReadRamNext = 0x223038;
constexpr DWORD kReadRamEnd = 0x22303C;
constexpr DWORD kRamChunkSize = 262144;
const Bytes kReadRamFirstInput{0x51, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x04, 0x00};

// When set, the chip answers in place of the driver: the RAM reads deliver this image chunk by
// chunk and every other request succeeds.
const Bytes* scriptedRam = nullptr;
size_t scriptedRamOffset = 0;

BOOL WINAPI recordDeviceIoControl(HANDLE device, DWORD code, LPVOID input, DWORD inputSize, LPVOID output,
                                  DWORD outputSize, LPDWORD returned, LPOVERLAPPED overlapped) {
  const auto* in = static_cast<const uint8_t*>(input);
  controlRequests.push_back({code, in != nullptr ? Bytes(in, in + inputSize) : Bytes{}, outputSize});
  if (scriptedRam == nullptr) {
    return realDeviceIoControl(device, code, input, inputSize, output, outputSize, returned, overlapped);
  }
  if (code == kReadRamFirst) scriptedRamOffset = 0;
  DWORD delivered = 0;
  if (code == kReadRamFirst || code == kReadRamNext) {
    delivered = static_cast<DWORD>(std::min<size_t>(outputSize, scriptedRam->size() - scriptedRamOffset));
    std::memcpy(output, scriptedRam->data() + scriptedRamOffset, delivered);
    scriptedRamOffset += delivered;
  }
  if (returned != nullptr) *returned = delivered;
  return TRUE;
}

std::string describe(const std::vector<ControlRequest>& requests) {
  std::string text;
  for (const ControlRequest& r : requests) {
    char item[64];
    std::snprintf(item, sizeof item, " 0x%06lX(%zu in, %lu out)", r.code, r.input.size(), r.outputSize);
    text += item;
  }
  return text.empty() ? " none" : text;
}

// The files in folder, "." and ".." aside.
std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA entry;
  HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    if (std::strcmp(entry.cFileName, ".") != 0 && std::strcmp(entry.cFileName, "..") != 0) {
      names.emplace_back(entry.cFileName);
    }
  } while (FindNextFileA(find, &entry));
  FindClose(find);
  return names;
}

Bytes readFile(const std::string& path) {
  Bytes bytes;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    int c;
    while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
  }
  return bytes;
}

// With no device every request fails in the driver call; each export sends its own request.
void checkWithoutDevice(const Tolucap& dll, const std::string& outputFolder) {
  controlRequests.clear();
  check(!dll.openDriver(), "TOLU_OpenDriver is false");
  check(messageBoxCalls.size() == 1, "TOLU_OpenDriver asks for one message box");
  if (!messageBoxCalls.empty()) {
    const MessageBoxCall& box = messageBoxCalls.front();
    check(box.text == "Can not connect to device!", "the box says \"" + box.text + "\"");
    check(box.owner == nullptr && box.defaultCaption && box.type == MB_OK,
          "the box has no owner, the default caption and an OK button");
  }
  check(controlRequests.empty(), "TOLU_OpenDriver sends no driver request");

  static unsigned char value = 0;
  static unsigned char audio[4000];
  struct RequestCase {
    const char* name;
    std::function<bool()> call;  // the void exports report false
    ControlRequest request;
  };
  const RequestCase cases[] = {
      {"TOLU_IsDeviceConnected", [&] { return dll.isDeviceConnected(); }, {0x223080, {}, 0}},
      {"TOLU_WriteByte", [&] { return dll.writeByte(0x12, 0x34); }, {0x22307C, {0x12, 0x34}, 0}},
      {"TOLU_ReadByte", [&] { return dll.readByte(0x56, &value); }, {0x223078, {0x56}, 1}},
      {"TOLU_ReadByte_P1", [&] { return dll.readByteP1(0x57, &value); }, {0x223084, {0x57}, 1}},
      {"TOLU_ReadByte_P2", [&] { return dll.readByteP2(0x58, &value); }, {0x223088, {0x58}, 1}},
      {"TOLU_ReadAudioData", [&] { return dll.readAudioData(0x07, audio); }, {0x223090, {0x07}, 4000}},
      {"TOLU_UpdateVideoProcessRegisters",
       [&] { return dll.updateVideoProcessRegisters(); },
       {0x22308C, {}, 0}},
      {"TOLU_StartPcCameraMode",
       [&] { return dll.startPcCameraMode(), false; },
       {0x223054, {0x51, 0xBA, 0, 0, 0, 0, 0, 0}, 0}},
      {"TOLU_StopPcCameraMode",
       [&] { return dll.stopPcCameraMode(), false; },
       {0x223054, {0x51, 0xB5, 0, 0, 0, 0, 0, 0}, 0}},
      {"TOLU_Snap", [&] { return dll.snap(); }, {0x223054, {0x51, 0x10, 0x01, 0x01, 0, 0, 0, 0}, 0}},
      {"TOLU_GrabRAM", [&] { return dll.grabRam(); }, {kReadRamFirst, kReadRamFirstInput, kRamChunkSize}},
  };
  for (const RequestCase& c : cases) {
    controlRequests.clear();
    const bool result = c.call();
    check(!result && controlRequests == std::vector<ControlRequest>{c.request},
          std::string(c.name) + ": its one request fails; sent:" + describe(controlRequests));
  }

  controlRequests.clear();
  std::string image = outputFolder + "\\image.jpg";
  check(!dll.writeJpeg(image.data()), "TOLU_WriteJPEG is false");
  check(filesIn(outputFolder).empty(), "TOLU_WriteJPEG created no file");
  check(dll.closeDriver() == 0, "TOLU_CloseDriver is 0");
  check(controlRequests.empty(), "TOLU_WriteJPEG and TOLU_CloseDriver send no driver request");
  check(messageBoxCalls.size() == 1, "no other export asks for a message box");
}

// Where the scripted RAM holds its image marker; the image data starts 256 bytes after it.
constexpr size_t kMarkerOffset = 64;
constexpr size_t kImageOffset = kMarkerOffset + 256;

// The chip's RAM with a complete JPEG file of size bytes (kind 2) behind the marker.
Bytes ramWithImage(uint32_t size, uint8_t seed) {
  Bytes ram(4 * kRamChunkSize, 0);
  const uint8_t markerAndKind[9] = {0xFF, 0xFF, 0x00, 0x00, 0x55, 0x55, 0xAA, 0xAA, 2};
  std::memcpy(&ram[kMarkerOffset], markerAndKind, sizeof markerAndKind);
  for (int i = 0; i < 3; ++i) ram[kMarkerOffset + 32 + 3 + i] = static_cast<uint8_t>(size >> (8 * i));
  for (uint32_t i = 0; i < size; ++i) ram[kImageOffset + i] = static_cast<uint8_t>(seed + i * 13);
  return ram;
}

Bytes imageIn(const Bytes& ram, uint32_t size) {
  return {ram.begin() + kImageOffset, ram.begin() + kImageOffset + size};
}

// The chip's answers scripted at DeviceIoControl (the device itself stays closed): the RAM arrives
// in four chunks, and the image goes to disk through CreateFileA and WriteFile, replacing an
// earlier file of the same name.
void checkImageWriting(const Tolucap& dll, const std::string& outputFolder) {
  std::string image = outputFolder + "\\image.jpg";
  const Bytes firstRam = ramWithImage(3000, 1);
  const Bytes secondRam = ramWithImage(1000, 2);

  scriptedRam = &firstRam;
  controlRequests.clear();
  check(dll.grabRam(), "TOLU_GrabRAM is true when the chip delivers its RAM");
  const std::vector<ControlRequest> ramRead = {{kReadRamFirst, kReadRamFirstInput, kRamChunkSize},
                                               {kReadRamNext, {}, kRamChunkSize},
                                               {kReadRamNext, {}, kRamChunkSize},
                                               {kReadRamNext, {}, kRamChunkSize},
                                               {kReadRamEnd, {}, 0}};
  check(controlRequests == ramRead,
        "the RAM read sends first, three next and end; sent:" + describe(controlRequests));
  check(dll.writeJpeg(image.data()) && readFile(image) == imageIn(firstRam, 3000),
        "TOLU_WriteJPEG writes the 3000-byte image");

  scriptedRam = &secondRam;
  check(dll.grabRam() && dll.writeJpeg(image.data()) && readFile(image) == imageIn(secondRam, 1000),
        "a second TOLU_WriteJPEG replaces the file with the 1000-byte image");
  scriptedRam = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DLL OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  HMODULE module = LoadLibraryA(argv[1]);
  if (!check(module != nullptr, std::string("LoadLibrary(") + argv[1] + ")")) {
    std::printf("error %lu\n", GetLastError());
    return 1;
  }
  if (checkExportTable(module)) {
    realDeviceIoControl = redirectImport(module, "kernel32.dll", "DeviceIoControl", &recordDeviceIoControl);
    const bool boxRedirected =
        redirectImport(module, "user32.dll", "MessageBoxA", &recordMessageBox) != nullptr;
    check(realDeviceIoControl != nullptr && boxRedirected, "the DLL imports DeviceIoControl and MessageBoxA");
    if (realDeviceIoControl != nullptr && boxRedirected) {
      const Tolucap dll(module);
      checkWithoutDevice(dll, argv[2]);
      checkImageWriting(dll, argv[2]);
    }
  }
  check(FreeLibrary(module) != FALSE, "FreeLibrary");
  check(GetModuleHandleA("tolucap.dll") == nullptr, "the DLL is unloaded");
  std::printf("%s: %d check(s) failed\n", failures == 0 ? "PASS" : "FAIL", failures);
  return failures == 0 ? 0 : 1;
}
