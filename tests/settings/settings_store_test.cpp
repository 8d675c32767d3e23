#include "settings/settings_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QByteArray>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QtEndian>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "settings_store_detail.h"

namespace voxa::settings {
namespace {

namespace fs = std::filesystem;

// The test's stand-in for the user's home; set before anything asks Qt for a location.
fs::path& fakeHome() {
  static fs::path home;
  return home;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    fs::remove_all(fakeHome() / "Documents");
  }
  std::string folder() const { return dir_.path().toStdString(); }
  fs::path iniPath() const { return fs::path(folder()) / "VOXA2Player.ini"; }
  fs::path keyPath() const { return fs::path(folder()) / "VOXA2Player.key"; }
  // Writes raw values the way another program (or an older version) may have left them.
  void putRaw(const QString& name, const QVariant& value) const {
    QSettings settings(QString::fromStdString(iniPath().string()), QSettings::IniFormat);
    settings.setValue(name, value);
    settings.sync();
  }
  QVariant getRaw(const QString& name) const {
    QSettings settings(QString::fromStdString(iniPath().string()), QSettings::IniFormat);
    return settings.value(name);
  }
  static std::array<ChannelSettings, 4> sample() {
    return {ChannelSettings{" abc-123 ", " secret one ", "15", "/tmp/rec1"},
            ChannelSettings{"@DEV2", "pw,2;=", "0", "/tmp/a,b;c=d #e"}, ChannelSettings{"", "", "", ""},
            ChannelSettings{"\tdev4\n", "p\xc3\xa4ss", "60",
                            "/tmp/r\xc3\xa9"
                            "c4"}};
  }

  QTemporaryDir dir_;
};

std::string documentsDefault() { return (fakeHome() / "Documents").string(); }

TEST_F(SettingsStoreTest, EmptyStoreGivesDefaultsAndCreatesTheStoreAndDocumentsFolder) {
  SettingsStore store(folder() + "/nested/store");
  for (int slot = 1; slot <= 4; ++slot) {
    EXPECT_EQ(store.readDid(slot), "");
    EXPECT_EQ(store.readPassword(slot), "");
    EXPECT_EQ(store.readRecTime(slot), "60");
    EXPECT_EQ(store.readSaveFilePath(slot), documentsDefault());
  }
  EXPECT_TRUE(fs::is_directory(documentsDefault()));
  EXPECT_TRUE(fs::is_regular_file(fs::path(folder()) / "nested/store/VOXA2Player.ini"));
  const auto all = store.readAllSettings();
  for (const auto& slot : all) {
    EXPECT_EQ(slot.did, "");
    EXPECT_EQ(slot.recTime, "60");
    EXPECT_EQ(slot.saveFilePath, documentsDefault());
  }
}

TEST_F(SettingsStoreTest, SlotsOutsideOneToFourReadEmpty) {
  SettingsStore store(folder());
  ASSERT_TRUE(store.writeAllSettings(sample()));
  for (int slot : {0, 5, -1}) {
    EXPECT_EQ(store.readDid(slot), "") << slot;
    EXPECT_EQ(store.readPassword(slot), "") << slot;
    EXPECT_EQ(store.readRecTime(slot), "") << slot;
    EXPECT_EQ(store.readSaveFilePath(slot), "") << slot;
  }
}

TEST_F(SettingsStoreTest, WrittenValuesReadBackTrimmedOnlyWhereMeant) {
  SettingsStore store(folder());
  ASSERT_TRUE(store.writeAllSettings(sample()));

  EXPECT_EQ(store.readDid(1), "abc-123");
  EXPECT_EQ(store.readPassword(1), "secret one");
  EXPECT_EQ(store.readRecTime(1), "15");
  EXPECT_EQ(store.readSaveFilePath(1), "/tmp/rec1");
  EXPECT_EQ(store.readRecTime(2), "0");  // the default applies to an empty value only
  EXPECT_EQ(store.readRecTime(3), "60");
  EXPECT_EQ(store.readSaveFilePath(3), documentsDefault());
  EXPECT_EQ(store.readDid(4), "dev4");
  EXPECT_EQ(store.readPassword(4), "p\xc3\xa4ss");
  EXPECT_EQ(store.readSaveFilePath(4),
            "/tmp/r\xc3\xa9"
            "c4");

  const auto all = store.readAllSettings();
  EXPECT_EQ(all[0].did, " abc-123 ");
  EXPECT_EQ(all[0].password, " secret one ");
  EXPECT_EQ(all[1].recTime, "0");
  EXPECT_EQ(all[2].saveFilePath, documentsDefault());
  EXPECT_EQ(all[3].did, "\tdev4\n");

  // Characters the store file gives a meaning of its own come back unchanged.
  EXPECT_EQ(store.readDid(2), "@DEV2");
  EXPECT_EQ(store.readPassword(2), "pw,2;=");
  EXPECT_EQ(store.readSaveFilePath(2), "/tmp/a,b;c=d #e");

  // Another instance sees a change at once, whether it wrote through a store or the file itself.
  auto changed = sample();
  changed[1].did = "CHANGED";
  ASSERT_TRUE(SettingsStore(folder()).writeAllSettings(changed));
  EXPECT_EQ(store.readDid(2), "CHANGED");
  { std::ofstream(iniPath(), std::ios::trunc) << "[General]\nDID2=  edited by hand\nRecTime2=45\n"; }
  EXPECT_EQ(store.readDid(2), "edited by hand");
  EXPECT_EQ(store.readRecTime(2), "45");
  EXPECT_EQ(store.readDid(1), "");
}

TEST_F(SettingsStoreTest, InstancesCreatingTheKeyAtOnceAllGetTheKeptOne) {
  // A code sealed under a key that another instance then replaced could never be unsealed.
  for (int round = 0; round < 50; ++round) {
    const QString keyFile =
        QString::fromStdString(folder()) + QStringLiteral("/k%1/VOXA2Player.key").arg(round);
    std::array<std::optional<detail::SealKey>, 4> keys;
    std::vector<std::thread> instances;
    for (auto& key : keys)
      instances.emplace_back([&key, &keyFile] { key = detail::loadOrCreateKey(keyFile); });
    for (auto& instance : instances) instance.join();
    const std::string kept = readFile(keyFile.toStdString());
    ASSERT_EQ(kept.size(), 32u);
    for (const auto& key : keys) {
      ASSERT_TRUE(key.has_value());
      EXPECT_EQ(std::string(key->begin(), key->end()), kept) << "round " << round;
    }
    EXPECT_EQ(QDir(QFileInfo(keyFile).absolutePath()).entryList(QDir::Files).size(), 1)
        << "temporary files left";
  }
}

TEST_F(SettingsStoreTest, PlainTextPasswordIsAcceptedThenRewrittenSealed) {
  putRaw("Password2", QStringLiteral("  plain-code "));
  SettingsStore store(folder());
  EXPECT_EQ(store.readPassword(2), "plain-code");

  ASSERT_TRUE(store.writeAllSettings(store.readAllSettings()));
  EXPECT_EQ(getRaw("Password2").typeId(), QMetaType::QByteArray);
  EXPECT_EQ(readFile(iniPath()).find("plain-code"), std::string::npos);
  EXPECT_EQ(store.readPassword(2), "plain-code");
}

TEST_F(SettingsStoreTest, SealedPasswordIsUnreadableWithoutTheUserKey) {
  ASSERT_TRUE(SettingsStore(folder()).writeAllSettings(sample()));
  EXPECT_EQ(readFile(iniPath()).find("secret one"), std::string::npos);
  EXPECT_EQ(fs::status(keyPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The same store file beside no key, and beside another user's key.
  QTemporaryDir other;
  const fs::path otherIni = fs::path(other.path().toStdString()) / "VOXA2Player.ini";
  fs::copy_file(iniPath(), otherIni);
  SettingsStore otherStore(other.path().toStdString());
  EXPECT_EQ(otherStore.readPassword(1), "");
  EXPECT_EQ(otherStore.readDid(1), "abc-123");
  ASSERT_TRUE(otherStore.writeAllSettings(sample()));  // makes a key of its own
  fs::copy_file(iniPath(), otherIni, fs::copy_options::overwrite_existing);
  EXPECT_EQ(otherStore.readPassword(1), "");
  EXPECT_EQ(otherStore.readAllSettings()[3].password, "");

  // Tampered sealed bytes do not unseal either.
  QByteArray sealed = getRaw("Password4").toByteArray();
  ASSERT_FALSE(sealed.isEmpty());
  sealed[sealed.size() - 1] = static_cast<char>(sealed[sealed.size() - 1] ^ 1);
  putRaw("Password4", sealed);
  EXPECT_EQ(SettingsStore(folder()).readPassword(4), "");
  EXPECT_EQ(SettingsStore(folder()).readPassword(1), "secret one");
}

TEST_F(SettingsStoreTest, KeyThatCannotBeOpenedLosesOnlyTheSecurityCodes) {
  SettingsStore store(folder());
  ASSERT_TRUE(store.writeAllSettings(sample()));
  // A malformed key: sealed codes read empty, and nothing is sealed with it.
  { std::ofstream(keyPath(), std::ios::binary | std::ios::trunc) << "short"; }
  EXPECT_EQ(store.readPassword(1), "");
  EXPECT_FALSE(store.writeAllSettings(sample()));
  EXPECT_EQ(store.readDid(1), "abc-123");

  // A key that cannot be opened at all: the other values are still written, the codes removed.
  fs::remove(keyPath());
  fs::create_directory(keyPath());
  auto changed = sample();
  changed[0].did = "NEW";
  EXPECT_FALSE(store.writeAllSettings(changed));
  EXPECT_EQ(store.readDid(1), "NEW");
  EXPECT_EQ(store.readPassword(1), "");
  EXPECT_FALSE(getRaw("Password1").isValid());
  EXPECT_EQ(readFile(iniPath()).find("secret one"), std::string::npos);
}

TEST_F(SettingsStoreTest, StoreThatCannotBeOpenedGivesEmptyTextAndWritesNothing) {
  const fs::path blocked = fs::path(folder()) / "not-a-folder";
  { std::ofstream(blocked) << "x"; }
  SettingsStore store(blocked.string());
  EXPECT_EQ(store.readDid(1), "");
  EXPECT_EQ(store.readPassword(1), "");
  EXPECT_EQ(store.readRecTime(1), "");  // no default when the store itself is missing
  EXPECT_EQ(store.readSaveFilePath(1), "");
  EXPECT_EQ(store.readAllSettings()[0].recTime, "");
  EXPECT_FALSE(store.writeAllSettings(sample()));
  EXPECT_EQ(readFile(blocked), "x");
}

// `value` as Qt's INI writer stores an object: "@Variant(" and its serialised bytes, every byte
// written as a hex escape.
std::string objectValue(const QVariant& value, std::optional<quint32> claimedCount = std::nullopt) {
  QByteArray bytes;
  QDataStream out(&bytes, QIODevice::WriteOnly);
  out.setVersion(QDataStream::Qt_4_0);  // the version Qt's settings use for these values
  out << value;
  if (claimedCount) qToBigEndian(*claimedCount, bytes.data() + bytes.size() - 4);  // a list's count ends it
  std::string text = "@Variant(";
  char escape[5];
  for (const char b : bytes) {
    std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(b));
    text += escape;
  }
  return text + ")";
}

TEST_F(SettingsStoreTest, StoreWithASerialisedObjectIsRefusedWholeAndLeftAsItIs) {
  // An empty string list that claims four thousand million items: Qt's reader reserves room for
  // all of them before it finds none.
  const std::string hostile =
      "[General]\nDID1=cam-1\nRecTime1=15\nDID2=" + objectValue(QVariant(QStringList{}), 0xFFFFFFF0u) + "\n";
  { std::ofstream(iniPath(), std::ios::binary) << hostile; }
  SettingsStore store(folder());
  EXPECT_EQ(store.readDid(1), "");
  EXPECT_EQ(store.readRecTime(1), "");
  EXPECT_EQ(store.readAllSettings()[0].did, "");
  EXPECT_FALSE(store.writeAllSettings(sample()));
  EXPECT_EQ(readFile(iniPath()), hostile);
}

TEST_F(SettingsStoreTest, OversizedStoreFileIsRefusedWholeAndLeftAsItIs) {
  const std::string big = "[General]\nDID1=cam-1\nNote=" + std::string(1 << 20, 'n') + "\n";
  { std::ofstream(iniPath(), std::ios::binary) << big; }
  SettingsStore store(folder());
  EXPECT_EQ(store.readDid(1), "");
  EXPECT_FALSE(store.writeAllSettings(sample()));
  EXPECT_EQ(readFile(iniPath()).size(), big.size());
}

// A hand edit that left a line Qt's reader calls malformed: Qt tells only the first opening after
// the file changed, so every reading must take the file as Qt read it, the first one too.
TEST_F(SettingsStoreTest, StoreWithAMalformedLineReadsTheSameAtEveryOpening) {
  struct Case {
    const char* what;
    const char* text;
  };
  const Case cases[] = {
      {"a section header without its bracket", "[General]\nDID1=cam-1\nRecTime1=15\n[Other\nX=1\n"},
      {"a line without '='", "[General]\nDID1=cam-1\nnot a setting\nRecTime1=15\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new file each time, so Qt has read none of them before.
    const fs::path folder = fs::path(this->folder()) / std::to_string(&c - cases);
    fs::create_directories(folder);
    { std::ofstream(folder / "VOXA2Player.ini", std::ios::binary) << c.text; }
    SettingsStore store(folder.string());
    EXPECT_EQ(store.readDid(1), "cam-1");
    EXPECT_EQ(store.readDid(1), "cam-1");
    EXPECT_EQ(store.readRecTime(1), "15");
    EXPECT_EQ(store.readAllSettings()[0].did, "cam-1");
  }
}

// The scan is checked against Qt's own reader: every spelling Qt decodes as an object (here a
// harmless integer) is refused; of the texts, only the few the scan cannot tell apart without
// copying the reader's every rule.
TEST(SettingsValue, SerialisedObjectsAreFoundHoweverTheyAreSpelled) {
  const std::string object = objectValue(QVariant(7));
  const std::string body = object.substr(1);  // "Variant(...)"
  struct Case {
    std::string line;
    bool qtObject;
    bool refused;
  };
  const Case cases[] = {
      {"DID1=" + object, true, true},
      {"DID1=\"" + object + "\"", true, true},
      {"DID1=\\x40" + body, true, true},
      {"DID1=\\100" + body, true, true},
      {"DID1=\\x10040" + body, true, true},  // the character keeps the low 16 bits
      {"DID1= \t" + object, true, true},
      {"DID1=a, " + object, true, true},
      {"DID1=\"@Var\"" + body.substr(3), true, true},
      {"DID1=\"@\" " + body, true, true},  // blanks after a closing quote are skipped
      {"DID1=@DateTime(" + object.substr(9), true, true},
      {"DI\\=x=" + object, true, true},            // an escaped '=' belongs to the name
      {"DID1=\"a," + object + "\"", false, true},  // a quoted comma does not split
      {"DID1=@" + object, false, false},           // "@@" escapes a text that starts with "@"
      {"DID1=abc" + object, false, false},
      {"DID1=\\@" + body, false, false},  // an unknown escape drops the character
      {"DID1=@ByteArray(abc)", false, false},
      {"DID1=plain text, x=y", false, false},
  };
  QTemporaryDir dir;
  int index = 0;
  for (const Case& c : cases) {
    // A file of its own per case: Qt keeps parsed files by name, size and time.
    const QString path = dir.path() + QStringLiteral("/probe%1.ini").arg(++index);
    const std::string text = "[General]\n" + c.line + "\n";
    { std::ofstream(path.toStdString(), std::ios::binary) << text; }
    const QSettings qt(path, QSettings::IniFormat);
    bool qtObject = false;
    for (const QString& key : qt.allKeys()) {
      const int type = qt.value(key).typeId();
      qtObject |=
          type != QMetaType::QString && type != QMetaType::QStringList && type != QMetaType::QByteArray;
    }
    EXPECT_EQ(qtObject, c.qtObject) << "Qt reads " << c.line;
    EXPECT_EQ(detail::holdsSerializedObject(QByteArray::fromStdString(text)), c.refused) << c.line;
  }
}

TEST_F(SettingsStoreTest, ValuesOverTheDataLimitCountAsEmpty) {
  struct Case {
    const char* name;
    std::string text;
    bool fits;
  };
  const std::string twoByte = "\xc3\xa9";  // limit counts bytes, not characters
  std::string twoByteFits, twoByteOver;
  for (int i = 0; i < 1023; ++i) twoByteFits += twoByte;
  twoByteOver = twoByteFits + twoByte;
  const Case cases[] = {
      {"DID1", std::string(2046, 'a'), true},       {"DID2", std::string(2047, 'a'), false},
      {"RecTime1", std::string(2047, '5'), false},  {"SaveFilePath1", twoByteFits, true},
      {"SaveFilePath2", twoByteOver, false},        {"Password1", std::string(2046, 'p'), true},
      {"Password2", std::string(2047, 'p'), false},
  };
  for (const Case& c : cases) putRaw(QString::fromLatin1(c.name), QString::fromStdString(c.text));
  SettingsStore store(folder());
  EXPECT_EQ(store.readDid(1), cases[0].text);
  EXPECT_EQ(store.readDid(2), "");
  EXPECT_EQ(store.readRecTime(1), "60");
  EXPECT_EQ(store.readSaveFilePath(1), twoByteFits);
  EXPECT_EQ(store.readSaveFilePath(2), documentsDefault());
  EXPECT_EQ(store.readPassword(1), cases[5].text);
  EXPECT_EQ(store.readPassword(2), "");

  // Sealed: 40 bytes of nonce and tag come on top of the code's bytes, so a code whose sealed
  // form would not be read back is not written, and the write says so.
  auto all = store.readAllSettings();
  all[0].password = std::string(2007, 'k');
  ASSERT_TRUE(store.writeAllSettings(all));
  EXPECT_EQ(store.readPassword(1), all[0].password);
  all[1].password = std::string(2008, 'k');
  EXPECT_FALSE(store.writeAllSettings(all));
  EXPECT_EQ(store.readPassword(1), all[0].password);
  EXPECT_EQ(store.readPassword(2), "");
}

TEST_F(SettingsStoreTest, DocumentsFolderFollowsTheUserDirsAndIsEmptyWhenItCannotBeMade) {
  SettingsStore store(folder());
  const fs::path userDirs = fakeHome() / ".config/user-dirs.dirs";
  const fs::path papers = fakeHome() / "Papers";
  fs::remove_all(papers);
  { std::ofstream(userDirs) << "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n"; }
  EXPECT_EQ(store.readSaveFilePath(1), papers.string());
  EXPECT_TRUE(fs::is_directory(papers));
  fs::remove(userDirs);

  { std::ofstream(fakeHome() / "Documents") << "a file in the way"; }
  EXPECT_EQ(store.readSaveFilePath(1), "");
  fs::remove(fakeHome() / "Documents");
}

TEST(SettingsUserStore, NativeStoreLivesInTheUserConfigFolder) {
  // No QCoreApplication exists in this process: the native format must work without one.
  SettingsStore store;
  auto all = std::array<ChannelSettings, 4>{};
  all[2] = {"NATIVE3", "code3", "30", "/tmp/native"};
  ASSERT_TRUE(store.writeAllSettings(all));
  const fs::path configFolder = fakeHome() / ".config/VOXA2";
  EXPECT_NE(readFile(configFolder / "VOXA2Player.conf").find("NATIVE3"), std::string::npos);
  EXPECT_EQ(fs::status(configFolder / "VOXA2Player.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(SettingsStore().readDid(3), "NATIVE3");
  EXPECT_EQ(SettingsStore().readPassword(3), "code3");
  EXPECT_EQ(SettingsStore().readRecTime(3), "30");
}

TEST(SettingsValue, StoredTextOfEachValueKind) {
  struct Case {
    QVariant value;
    std::string text;
  };
  const Case cases[] = {
      {QVariant(QStringLiteral(" x ")), " x "},
      {QVariant(30), "30"},
      {QVariant(-1), "4294967295"},  // a DWORD is unsigned
      {QVariant(0u), "0"},
      {QVariant(QByteArray("raw")), "raw"},
      {QVariant(QStringList{QStringLiteral("a"), QStringLiteral("b")}), "a, b"},
      {QVariant(), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::storedText(c.value), c.text) << c.text;
}

TEST(SettingsValue, TrimmedCutsAsciiSpaceAtBothEndsOnly) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c :
       {Case{" a b ", "a b"}, Case{"\t\r\n\v\fx\f", "x"}, Case{"   ", ""}, Case{"", ""}, Case{"y", "y"}}) {
    EXPECT_EQ(detail::trimmed(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace voxa::settings

// Every location the store or Qt may touch points into a temporary home, never the user's own.
int main(int argc, char** argv) {
  char pattern[] = "/tmp/voxa-settings-home-XXXXXX";
  const char* home = mkdtemp(pattern);
  if (home == nullptr) return 2;
  voxa::settings::fakeHome() = home;
  const std::string homeText = home;
  setenv("HOME", home, 1);
  setenv("XDG_CONFIG_HOME", (homeText + "/.config").c_str(), 1);
  setenv("XDG_DATA_HOME", (homeText + "/.local/share").c_str(), 1);
  setenv("XDG_CACHE_HOME", (homeText + "/.cache").c_str(), 1);
  setenv("XDG_STATE_HOME", (homeText + "/.local/state").c_str(), 1);
  setenv("TMPDIR", home, 1);
  std::filesystem::create_directories(homeText + "/.config");
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::filesystem::remove_all(home);
  return result;
}
