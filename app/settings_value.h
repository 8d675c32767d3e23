#pragma once

#include <QVariant>
#include <string>

namespace voxa::app::detail {

// The text a stored value stands for: text as it is, integers (registry DWORDs) as their
// unsigned decimal digits, raw bytes as they are, a list as its items joined by ", ".
std::string storedText(const QVariant& value);

// True when a value of `text` fits the store's data limit: 2047 bytes, the terminating zero of
// the stored text included.
bool textFitsLimit(const std::string& text);

// Cuts ASCII white space (space, tab, CR, LF, VT, FF) from both ends.
std::string trimmed(const std::string& text);

}  // namespace voxa::app::detail
