#pragma once

#include <QByteArrayView>
#include <QString>
#include <QVariant>
#include <array>
#include <functional>
#include <optional>
#include <string>

#include "settings/settings_store.h"

namespace voxa::settings::detail {

// The text a stored value stands for: text as it is, integers (registry DWORDs) as their
// unsigned decimal digits, raw bytes as they are, a list as its items joined by ", ".
std::string storedText(const QVariant& value);

// True when a value of `text` fits the store's data limit: 2047 bytes, the terminating zero of
// the stored text included.
bool textFitsLimit(const std::string& text);

// The per-user sealing key.
using SealKey = std::array<unsigned char, 32>;

// The key kept in `keyPath`, created (owner-only) when missing. Instances creating it at the same
// time all end up with the one key that is kept. Nothing when it cannot be read or made.
std::optional<SealKey> loadOrCreateKey(const QString& keyPath);

// True when the INI text holds a value that Qt's reader would deserialise as a binary object
// ("@Variant(...)", "@DateTime(...)", however escaped or quoted, alone or as a list item).
bool holdsSerializedObject(QByteArrayView iniText);

// A stored value by its name ("DID1" ... "SaveFilePath4"); an invalid QVariant when missing.
using ValueLookup = std::function<QVariant(const QString& name)>;

// Slot 1..4's four texts from the values `lookup` finds, untrimmed, as the store reads them: a
// text over the data limit reads empty, sealed bytes are opened with `key` (nullptr: they read
// empty), RecTime and SaveFilePath fall back to their defaults.
ChannelSettings readSlotValues(const ValueLookup& lookup, int slot, const SealKey* key);

// Cuts ASCII white space (space, tab, CR, LF, VT, FF) from both ends.
std::string trimmed(const std::string& text);

}  // namespace voxa::settings::detail
