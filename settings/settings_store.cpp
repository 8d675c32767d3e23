#include "settings/settings_store.h"

#include <sodium.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>
#include <memory>
#include <optional>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "settings_store_detail.h"

namespace voxa::settings {
namespace detail {

namespace {
constexpr size_t kMaxValueBytes = 2047;
}  // namespace

std::string storedText(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
      return std::to_string(static_cast<uint32_t>(value.toLongLong()));
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
      return std::to_string(value.toULongLong());
    case QMetaType::QByteArray:
      return value.toByteArray().toStdString();
    case QMetaType::QStringList:
      return value.toStringList().join(QStringLiteral(", ")).toStdString();
    default:
      return value.toString().toStdString();
  }
}

bool textFitsLimit(const std::string& text) { return text.size() + 1 <= kMaxValueBytes; }

std::string trimmed(const std::string& text) {
  constexpr const char* kSpace = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace detail

namespace {

constexpr const char* kOrganisation = "VOXA2";
constexpr const char* kApplication = "VOXA2Player";
constexpr const char* kIniFileName = "VOXA2Player.ini";
constexpr const char* kKeyFileName = "VOXA2Player.key";
constexpr size_t kMaxSealedBytes = 2047;
constexpr const char* kDefaultRecTime = "60";

using detail::SealKey;
static_assert(std::tuple_size_v<SealKey> == crypto_secretbox_KEYBYTES);

enum class Member { Did, Password, RecTime, SaveFilePath };

QString valueName(Member member, int slot) {
  static constexpr const char* kPrefixes[] = {"DID", "Password", "RecTime", "SaveFilePath"};
  return QString::fromLatin1(kPrefixes[static_cast<int>(member)]) + QString::number(slot);
}

bool validSlot(int slot) { return slot >= 1 && slot <= 4; }

bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// One opening of the store: the settings object and the folder that keeps the sealing key.
struct OpenedStore {
  std::unique_ptr<QSettings> settings;
  QString keyPath;
};

// On Windows the native store is the registry key, elsewhere a file.
bool isRegistry(const QSettings& settings) {
#ifdef Q_OS_WIN
  return settings.format() == QSettings::NativeFormat;
#else
  (void)settings;
  return false;
#endif
}

// The key lives beside the store file, or in the user's config folder beside a registry store.
QString userKeyFolder(const QSettings& settings) {
  if (isRegistry(settings)) {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/') +
           QLatin1String(kOrganisation);
  }
  return QFileInfo(settings.fileName()).absolutePath();
}

// A file-based store is "opened" when its folder and file exist (both made when missing) and the
// file can be read: the equivalent of opening, or creating, the registry key.
bool ensureStoreFile(const QSettings& settings) {
  if (isRegistry(settings)) return true;  // QSettings opens or creates the key itself
  const QString fileName = settings.fileName();
  const QFileInfo info(fileName);
  if (!QDir().mkpath(info.absolutePath())) return false;
  if (!info.exists()) {
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) && !QFileInfo::exists(fileName)) return false;
  }
  const QFileInfo created(fileName);
  return created.isFile() && created.isReadable();
}

// A store file this program could have written: small, and free of values that Qt would
// deserialise as binary objects. Anything else is refused whole and left as it is on disk.
constexpr qint64 kMaxStoreFileBytes = 1 << 20;

bool storeFileIsSafe(const QSettings& settings) {
  if (isRegistry(settings)) return true;
  QFile file(settings.fileName());
  if (!file.exists()) return true;
  if (file.size() > kMaxStoreFileBytes || !file.open(QIODevice::ReadOnly)) return false;
  return !detail::holdsSerializedObject(file.read(kMaxStoreFileBytes + 1));
}

std::optional<OpenedStore> openStore(const std::string& folder) {
  OpenedStore store;
  if (folder.empty()) {
    store.settings = std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                                 QLatin1String(kOrganisation), QLatin1String(kApplication));
    store.keyPath = userKeyFolder(*store.settings) + QLatin1Char('/') + QLatin1String(kKeyFileName);
  } else {
    const QString dir = QString::fromStdString(folder);
    store.settings = std::make_unique<QSettings>(dir + QLatin1Char('/') + QLatin1String(kIniFileName),
                                                 QSettings::IniFormat);
    store.keyPath = dir + QLatin1Char('/') + QLatin1String(kKeyFileName);
  }
  if (!ensureStoreFile(*store.settings) || !storeFileIsSafe(*store.settings)) return std::nullopt;
  store.settings->sync();  // picks up the file just made and any change by another instance
  // A malformed line is no reason: Qt reports it only to the first opening after the file changed
  // (later ones reuse what it parsed), so refusing on it would make one reading differ from the next.
  if (store.settings->status() == QSettings::AccessError) return std::nullopt;
  return store;
}

// The user key, or nothing when the key file is missing, unreadable or malformed.
std::optional<SealKey> loadKey(const QString& keyPath) {
  QFile file(keyPath);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  SealKey key;
  const qint64 got = file.read(reinterpret_cast<char*>(key.data()), static_cast<qint64>(key.size()));
  const bool exact = got == static_cast<qint64>(key.size()) && file.read(1).isEmpty();
  if (!exact) {
    sodium_memzero(key.data(), key.size());
    return std::nullopt;
  }
  return key;
}

// Gives the finished file `from` the name `to` unless `to` exists, as one atomic step.
// (QFile::rename falls back to copying over a target that appeared meanwhile, so it cannot serve.)
bool publishWithoutReplacing(const QString& from, const QString& to) {
#ifdef _WIN32
  return MoveFileExW(reinterpret_cast<const wchar_t*>(from.utf16()),
                     reinterpret_cast<const wchar_t*>(to.utf16()), MOVEFILE_WRITE_THROUGH) != 0;
#else
  const bool linked = ::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
  QFile::remove(from);
  return linked;
#endif
}

// Makes a new key file readable by its owner only. It is written in full under a temporary name
// and then published, never replacing a key that exists: instances creating it at once agree on one.
bool createKeyFile(const QString& keyPath) {
  if (!QDir().mkpath(QFileInfo(keyPath).absolutePath())) return false;
  SealKey key;
  randombytes_buf(key.data(), key.size());
  unsigned char tag[8];
  randombytes_buf(tag, sizeof tag);
  const QString tempPath = keyPath + QLatin1String(".new-") +
                           QString::fromLatin1(QByteArray(reinterpret_cast<char*>(tag), 8).toHex());
  QFile temp(tempPath);
  bool written = temp.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFile::ReadOwner | QFile::WriteOwner) &&
                 temp.write(reinterpret_cast<const char*>(key.data()), static_cast<qint64>(key.size())) ==
                     static_cast<qint64>(key.size()) &&
                 temp.flush();
  temp.close();
  sodium_memzero(key.data(), key.size());
  written = written && publishWithoutReplacing(tempPath, keyPath);
  QFile::remove(tempPath);
  return written || QFileInfo::exists(keyPath);
}

std::optional<SealKey> loadOrCreateUserKey(const QString& keyPath) {
  if (!QFileInfo::exists(keyPath) && !createKeyFile(keyPath)) return std::nullopt;
  return loadKey(keyPath);
}

class KeyGuard {
 public:
  explicit KeyGuard(std::optional<SealKey> key) : key_(std::move(key)) {}
  ~KeyGuard() {
    if (key_) sodium_memzero(key_->data(), key_->size());
  }
  KeyGuard(const KeyGuard&) = delete;
  KeyGuard& operator=(const KeyGuard&) = delete;
  const SealKey* get() const { return key_ ? &*key_ : nullptr; }

 private:
  std::optional<SealKey> key_;
};

// nonce followed by the authenticated cipher text; nullopt when that would be too long to be read
// back.
std::optional<QByteArray> seal(const std::string& text, const SealKey& key) {
  const size_t size = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + text.size();
  if (size > kMaxSealedBytes) return std::nullopt;
  QByteArray sealed(static_cast<qsizetype>(size), '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  randombytes_buf(out, crypto_secretbox_NONCEBYTES);
  if (crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES,
                            reinterpret_cast<const unsigned char*>(text.data()), text.size(), out,
                            key.data()) != 0) {
    return std::nullopt;
  }
  return sealed;
}

// The sealed text, empty when it cannot be unsealed.
std::string unseal(const QByteArray& sealed, const SealKey* key) {
  constexpr size_t kOverhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
  const auto size = static_cast<size_t>(sealed.size());
  if (key == nullptr || size < kOverhead || size > kMaxSealedBytes) return {};
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.constData());
  std::string text(size - kOverhead, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(text.data()),
                                 in + crypto_secretbox_NONCEBYTES, size - crypto_secretbox_NONCEBYTES, in,
                                 key->data()) != 0) {
    return {};
  }
  return text;
}

// The values of one opening of the store.
detail::ValueLookup valuesOf(const QSettings& settings) {
  return [&settings](const QString& name) { return settings.value(name); };
}

// A text value as stored; empty when missing or over the data limit.
std::string readText(const detail::ValueLookup& lookup, Member member, int slot) {
  std::string text = detail::storedText(lookup(valueName(member, slot)));
  return detail::textFitsLimit(text) ? text : std::string();
}

// The security code: sealed bytes are unsealed, a text value is taken as the plain code.
std::string readPasswordValue(const detail::ValueLookup& lookup, int slot, const SealKey* key) {
  const QVariant value = lookup(valueName(Member::Password, slot));
  if (value.typeId() == QMetaType::QByteArray) return unseal(value.toByteArray(), key);
  std::string text = detail::storedText(value);
  return detail::textFitsLimit(text) ? text : std::string();
}

std::string documentsFolder() {
  const QString path = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (path.isEmpty() || !QDir().mkpath(path)) return {};
  return QDir::toNativeSeparators(path).toStdString();
}

std::string withDefault(std::string text, Member member) {
  if (!text.empty()) return text;
  if (member == Member::RecTime) return kDefaultRecTime;
  if (member == Member::SaveFilePath) return documentsFolder();
  return text;
}

QString toQString(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Writes one slot's values; false when its security code could not be sealed (it is then removed).
bool writeSlot(QSettings& settings, int slot, const ChannelSettings& values, const SealKey* key) {
  settings.setValue(valueName(Member::Did, slot), toQString(values.did));
  std::optional<QByteArray> sealed = key ? seal(values.password, *key) : std::nullopt;
  if (sealed) {
    settings.setValue(valueName(Member::Password, slot), *sealed);
  } else {
    settings.remove(valueName(Member::Password, slot));
  }
  settings.setValue(valueName(Member::RecTime, slot), toQString(values.recTime));
  settings.setValue(valueName(Member::SaveFilePath, slot), toQString(values.saveFilePath));
  return sealed.has_value();
}

}  // namespace

namespace detail {

ChannelSettings readSlotValues(const ValueLookup& lookup, int slot, const SealKey* key) {
  ChannelSettings values;
  values.did = readText(lookup, Member::Did, slot);
  values.password = readPasswordValue(lookup, slot, key);
  values.recTime = withDefault(readText(lookup, Member::RecTime, slot), Member::RecTime);
  values.saveFilePath = withDefault(readText(lookup, Member::SaveFilePath, slot), Member::SaveFilePath);
  return values;
}

}  // namespace detail

SettingsStore::SettingsStore() = default;

SettingsStore::SettingsStore(const std::string& folder) : folder_(folder) {}

std::string SettingsStore::readDid(int slot) const {
  auto store = openStore(folder_);
  if (!store || !validSlot(slot)) return {};
  return detail::trimmed(readText(valuesOf(*store->settings), Member::Did, slot));
}

std::string SettingsStore::readPassword(int slot) const {
  auto store = openStore(folder_);
  if (!store || !validSlot(slot) || !sodiumReady()) return {};
  const KeyGuard key(loadKey(store->keyPath));
  return detail::trimmed(readPasswordValue(valuesOf(*store->settings), slot, key.get()));
}

std::string SettingsStore::readRecTime(int slot) const {
  auto store = openStore(folder_);
  if (!store || !validSlot(slot)) return {};
  return withDefault(readText(valuesOf(*store->settings), Member::RecTime, slot), Member::RecTime);
}

std::string SettingsStore::readSaveFilePath(int slot) const {
  auto store = openStore(folder_);
  if (!store || !validSlot(slot)) return {};
  return withDefault(readText(valuesOf(*store->settings), Member::SaveFilePath, slot), Member::SaveFilePath);
}

std::array<ChannelSettings, 4> SettingsStore::readAllSettings() const {
  std::array<ChannelSettings, 4> all;
  auto store = openStore(folder_);
  if (!store || !sodiumReady()) return all;
  const KeyGuard key(loadKey(store->keyPath));
  const detail::ValueLookup lookup = valuesOf(*store->settings);
  for (int slot = 1; slot <= 4; ++slot)
    all[static_cast<size_t>(slot - 1)] = detail::readSlotValues(lookup, slot, key.get());
  return all;
}

bool SettingsStore::writeAllSettings(const std::array<ChannelSettings, 4>& all) {
  auto store = openStore(folder_);
  if (!store) return false;
  const KeyGuard key(sodiumReady() ? loadOrCreateUserKey(store->keyPath) : std::nullopt);
  bool allStored = true;
  for (int slot = 1; slot <= 4; ++slot) {
    allStored = writeSlot(*store->settings, slot, all[static_cast<size_t>(slot - 1)], key.get()) && allStored;
  }
  store->settings->sync();
  return allStored && store->settings->status() == QSettings::NoError;
}

namespace detail {

std::optional<SealKey> loadOrCreateKey(const QString& keyPath) {
  if (!sodiumReady()) return std::nullopt;
  return loadOrCreateUserKey(keyPath);
}

}  // namespace detail
}  // namespace voxa::settings
