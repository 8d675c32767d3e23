#pragma once

#include <array>
#include <string>

namespace voxa::settings {

// One slot's four settings texts.
struct ChannelSettings {
  std::string did;           // device identifier
  std::string password;      // security code
  std::string recTime;       // recording file length in minutes, decimal text
  std::string saveFilePath;  // folder for recordings and snapshots
};

// The per-user store of the four slots' settings ("DID1" ... "SaveFilePath4"). Holds no values:
// every call opens the store anew, so a change written by another instance is seen at once.
// The security code is stored sealed under a per-user key kept next to the store (mode 0600).
class SettingsStore {
 public:
  // Any thread: the user's own store (organisation "VOXA2", application "VOXA2Player", platform's
  // native format: the per-user config file, or the registry key on Windows).
  SettingsStore();
  // Any thread: a store kept in `folder` (an ini file and the key file), for tests and tools.
  explicit SettingsStore(const std::string& folder);

  // Any thread: slot 1..4's DID, trimmed; empty when missing, for a bad slot or an unopenable store.
  std::string readDid(int slot) const;
  // Any thread: slot 1..4's security code, trimmed; empty when missing, unsealable or unopenable.
  std::string readPassword(int slot) const;
  // Any thread: slot 1..4's RecTime as stored, "60" when missing or empty; empty when unopenable.
  std::string readRecTime(int slot) const;
  // Any thread: slot 1..4's SaveFilePath as stored, else the documents folder (created when
  // missing; empty when it cannot be found or made); empty when the store cannot be opened.
  std::string readSaveFilePath(int slot) const;
  // Any thread: all sixteen texts untrimmed, with the same defaults; index 0 is slot 1.
  std::array<ChannelSettings, 4> readAllSettings() const;
  // Any thread: writes all sixteen texts as given, the security codes sealed (writers running at
  // the same time interleave value by value, as with any per-value store). False when the store
  // cannot be opened or any value could not be stored (a security code that cannot be sealed is
  // removed, never written in plain text).
  bool writeAllSettings(const std::array<ChannelSettings, 4>& all);

 private:
  std::string folder_;  // empty for the user's own store; immutable after construction
};

}  // namespace voxa::settings
