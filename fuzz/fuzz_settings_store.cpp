// Fuzzes the settings store's reading of stored values: the input is the store's file as another
// version or a hand edit may have left it (after one control byte choosing the key file: none,
// a valid key, or the next 33 bytes of the input as a malformed one), and every value is read the
// way the program reads it. Runs in a folder of its own under /dev/shm; HOME points there too, so
// the default documents folder is made there and not in the user's.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "settings/settings_store.h"

namespace {

std::string folder() {
  static const std::string path = [] {
    const std::string p = "/dev/shm/fuzz_settings_" + std::to_string(::getpid());
    ::mkdir(p.c_str(), 0700);
    ::setenv("HOME", p.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (p + "/config").c_str(), 1);
    ::setenv("XDG_DOCUMENTS_DIR", (p + "/documents").c_str(), 1);
    return p;
  }();
  return path;
}

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string dir = folder();
  const std::string keyPath = dir + "/VOXA2Player.key";
  const uint8_t control = data[0];
  ++data;
  --size;
  std::remove(keyPath.c_str());
  if (control % 3 == 1) {
    static const uint8_t kKey[32] = {7, 1, 7, 2,  7, 3,  7, 4,  7, 5,  7, 6,  7, 7,  7, 8,
                                     7, 9, 7, 10, 7, 11, 7, 12, 7, 13, 7, 14, 7, 15, 7, 16};
    writeFile(keyPath, kKey, sizeof kKey);
  } else if (control % 3 == 2) {
    const size_t keyBytes = size < 33 ? size : 33;
    writeFile(keyPath, data, keyBytes);
    data += keyBytes;
    size -= keyBytes;
  }
  writeFile(dir + "/VOXA2Player.ini", data, size);

  // Every value through the one reading of all slots; one slot (chosen by the control byte) also
  // through the single-value readers, each of which opens the store anew.
  const voxa::settings::SettingsStore store(dir);
  for (const auto& slot : store.readAllSettings()) {
    if (slot.did.size() > 2047 || slot.password.size() > 2047 || slot.recTime.size() > 2047) std::abort();
  }
  const int slot = 1 + (control >> 2) % 4;
  if (store.readDid(slot).size() > 2047 || store.readPassword(slot).size() > 2047) std::abort();
  return 0;
}
