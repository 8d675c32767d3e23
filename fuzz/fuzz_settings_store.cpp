// Fuzzes the settings store's reading of stored values, from memory for speed and through real
// files for a sample of inputs.
//
// Input: one control byte, then the bytes of the store (a hand edit or another version may have
// left anything there).
//  - Every input: the hostile-value scan runs over the bytes as the store's file text, and the
//    bytes are read as records of values that the store's readers take in: a tag (bits 0-1 the
//    slot, bits 2-3 the member, bits 4-6 the kind: text, raw bytes, a comma list, a 32- or 64-bit
//    integer signed or not, or bytes sealed under the test key), a big-endian u16 length and the
//    payload. A later record of the same name replaces an earlier one. Control % 3 == 1: the
//    readers hold the test key.
//  - One input in 256 (by a hash of the input, so a finding replays): the bytes become the store's
//    file, beside a key file chosen by the control byte (none, the test key, or the next 33 bytes
//    as a malformed one), and are read through the store as the program reads them; a store the
//    scan let through must give no value that Qt deserialised as an object; what was read is
//    written back and must read back the same (when it is text that can be written as such).
// Runs in a folder of its own under /dev/shm; HOME points there too, so the default documents
// folder is made there and not in the user's.
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "settings/settings_store.h"
#include "settings_store_detail.h"

namespace {

using voxa::settings::ChannelSettings;
using voxa::settings::detail::SealKey;

constexpr SealKey kKey = {7, 1, 7, 2,  7, 3,  7, 4,  7, 5,  7, 6,  7, 7,  7, 8,
                          7, 9, 7, 10, 7, 11, 7, 12, 7, 13, 7, 14, 7, 15, 7, 16};
constexpr size_t kSealOverhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
constexpr size_t kMaxValueBytes = 2046;  // the data limit less the terminating zero

// Stops the run with what went wrong.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_settings_store: %s\n", what);
  std::abort();
}

std::string folder() {
  static const std::string path = [] {
    if (sodium_init() < 0) fail("no libsodium");
    static const std::string p = "/dev/shm/fuzz_settings_" + std::to_string(::getpid());
    ::mkdir(p.c_str(), 0700);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(p, ignored);
    });
    ::setenv("HOME", p.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (p + "/config").c_str(), 1);
    ::setenv("XDG_DOCUMENTS_DIR", (p + "/documents").c_str(), 1);
    return p;
  }();
  return path;
}

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) fail("cannot write a file");
  if (size > 0 && std::fwrite(data, 1, size, f) != size) fail("cannot write a file");
  std::fclose(f);
}

uint64_t bigEndian(const QByteArray& bytes, int count) {
  uint64_t value = 0;
  for (int i = 0; i < count && i < bytes.size(); ++i) value = (value << 8) | static_cast<uint8_t>(bytes[i]);
  return value;
}

QByteArray sealed(const QByteArray& text) {
  QByteArray out(static_cast<qsizetype>(kSealOverhead) + text.size(), '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  randombytes_buf(bytes, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(bytes + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<unsigned long long>(text.size()), bytes, kKey.data());
  return out;
}

QString valueName(int member, int slot) {
  static constexpr const char* kPrefixes[] = {"DID", "Password", "RecTime", "SaveFilePath"};
  return QString::fromLatin1(kPrefixes[member]) + QString::number(slot);
}

struct Records {
  std::map<QString, QVariant> values;
  std::map<int, QByteArray> sealedPasswords;  // slot -> the plain text sealed as its Password
};

QVariant valueOfKind(int kind, const QByteArray& payload) {
  switch (kind) {
    case 0:
      return QString::fromUtf8(payload);
    case 1:
      return payload;
    case 2: {
      QStringList items;
      for (const QByteArray& item : payload.split(',')) items << QString::fromUtf8(item);
      return items;
    }
    case 3:
      return static_cast<int32_t>(bigEndian(payload, 4));
    case 4:
      return static_cast<uint32_t>(bigEndian(payload, 4));
    case 5:
      return static_cast<qlonglong>(bigEndian(payload, 8));
    case 6:
      return static_cast<qulonglong>(bigEndian(payload, 8));
    default:
      return sealed(payload);
  }
}

Records readRecords(const uint8_t* data, size_t size) {
  Records records;
  size_t pos = 0;
  while (pos + 3 <= size) {
    const uint8_t tag = data[pos];
    const size_t length = std::min<size_t>((size_t{data[pos + 1]} << 8) | data[pos + 2], size - pos - 3);
    const QByteArray payload(reinterpret_cast<const char*>(data + pos + 3), static_cast<qsizetype>(length));
    pos += 3 + length;
    const int slot = 1 + (tag & 3);
    const int member = (tag >> 2) & 3;
    const int kind = (tag >> 4) & 7;
    records.values[valueName(member, slot)] = valueOfKind(kind, payload);
    if (member == 1 && kind == 7) {
      records.sealedPasswords[slot] = payload;
    } else if (member == 1) {
      records.sealedPasswords.erase(slot);
    }
  }
  return records;
}

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// `opened`: the store could be opened, so the defaults stand in for what is missing.
void checkTexts(const ChannelSettings& values, bool opened) {
  for (const std::string* text : {&values.did, &values.password, &values.recTime, &values.saveFilePath}) {
    if (text->size() > kMaxValueBytes) fail("a text over the data limit");
    const std::string cut = voxa::settings::detail::trimmed(*text);
    if (!cut.empty() &&
        (isAsciiSpace(cut.front()) || isAsciiSpace(cut.back()) || text->find(cut) == std::string::npos))
      fail("trimmed text with space at an end");
  }
  if (opened && values.recTime.empty()) fail("RecTime without its default");
  if (!opened && !(values.did.empty() && values.password.empty() && values.recTime.empty() &&
                   values.saveFilePath.empty()))
    fail("a value read from a store that was refused");
}

void fuzzFromMemory(uint8_t control, const uint8_t* data, size_t size) {
  (void)voxa::settings::detail::holdsSerializedObject(
      QByteArrayView(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
  const Records records = readRecords(data, size);
  const voxa::settings::detail::ValueLookup lookup = [&records](const QString& name) {
    const auto it = records.values.find(name);
    return it == records.values.end() ? QVariant() : it->second;
  };
  const bool withKey = control % 3 == 1;
  for (int slot = 1; slot <= 4; ++slot) {
    const ChannelSettings values =
        voxa::settings::detail::readSlotValues(lookup, slot, withKey ? &kKey : nullptr);
    checkTexts(values, true);
    // A code sealed under the key the reader holds opens to what was sealed, when it fits.
    const auto plain = records.sealedPasswords.find(slot);
    if (plain != records.sealedPasswords.end()) {
      const bool fits = static_cast<size_t>(plain->second.size()) + kSealOverhead <= kMaxValueBytes + 1;
      const std::string expected = withKey && fits ? plain->second.toStdString() : std::string();
      if (values.password != expected) fail("a sealed code read back other than sealed");
    }
  }
}

// Types Qt's INI reader makes without its binary deserialiser (a list holds them too).
bool readAsText(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::UnknownType:  // "@Invalid()"
    case QMetaType::QString:
    case QMetaType::QStringList:
    case QMetaType::QByteArray:
    case QMetaType::QRect:
    case QMetaType::QSize:
    case QMetaType::QPoint:
      return true;
    case QMetaType::QVariantList:
      for (const QVariant& item : value.toList())
        if (!readAsText(item)) return false;
      return true;
    default:
      return false;
  }
}

// Whether the text survives being written as text: raw bytes that are not UTF-8 do not.
bool isUtf8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toStdString() == text;
}

void fuzzThroughFiles(uint8_t control, const uint8_t* data, size_t size) {
  static uint64_t round = 0;
  // A folder of its own each time: Qt keeps parsed files by name and may trust an unchanged size.
  const std::string dir = folder() + "/store" + std::to_string(round++);
  ::mkdir(dir.c_str(), 0700);
  const std::string keyPath = dir + "/VOXA2Player.key";
  if (control % 3 == 1) {
    writeFile(keyPath, kKey.data(), kKey.size());
  } else if (control % 3 == 2) {
    const size_t keyBytes = size < 33 ? size : 33;
    writeFile(keyPath, data, keyBytes);
    data += keyBytes;
    size -= keyBytes;
  }
  const std::string iniPath = dir + "/VOXA2Player.ini";
  writeFile(iniPath, data, size);
  const bool refused = voxa::settings::detail::holdsSerializedObject(
      QByteArrayView(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
  const bool opened = !refused;  // a file it can read is refused only for what the scan finds

  // The store opens the file first, as in the program (Qt tells some things the first opening only).
  voxa::settings::SettingsStore store(dir);
  const auto before = store.readAllSettings();
  if (!refused) {
    const QSettings direct(QString::fromStdString(iniPath), QSettings::IniFormat);
    for (const QString& key : direct.allKeys())
      if (!readAsText(direct.value(key))) fail("the scan let a serialised object through");
  }
  bool fits = true;
  for (const ChannelSettings& slot : before) {
    checkTexts(slot, opened);
    fits = fits && slot.password.size() + kSealOverhead <= kMaxValueBytes + 1 && isUtf8(slot.did) &&
           isUtf8(slot.password) && isUtf8(slot.recTime) && isUtf8(slot.saveFilePath);
  }
  const int slot = 1 + (control >> 2) % 4;
  if (store.readDid(slot).size() > kMaxValueBytes || store.readPassword(slot).size() > kMaxValueBytes)
    fail("a single value over the data limit");
  if (store.writeAllSettings(before) && fits) {
    const auto after = store.readAllSettings();
    for (size_t i = 0; i < before.size(); ++i) {
      if (after[i].did != before[i].did || after[i].password != before[i].password ||
          after[i].recTime != before[i].recTime || after[i].saveFilePath != before[i].saveFilePath)
        fail("written values read back otherwise");
    }
  }
  std::filesystem::remove_all(dir);
}

uint32_t hashOf(const uint8_t* data, size_t size) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  return hash;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  (void)folder();
  const uint8_t control = data[0];
  fuzzFromMemory(control, data + 1, size - 1);
  // VOXA_FUZZ_SETTINGS_FILES=1 sends every input through the files (to replay a corpus there).
  static const bool everyInput = std::getenv("VOXA_FUZZ_SETTINGS_FILES") != nullptr;
  if (everyInput || hashOf(data, size) % 256 == 0) fuzzThroughFiles(control, data + 1, size - 1);
  return 0;
}
