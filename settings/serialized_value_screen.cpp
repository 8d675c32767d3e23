// Qt's INI reader turns a value written as "@Variant(...)" or "@DateTime(...)" into an object by
// running its binary deserialiser over the bytes in brackets, and that deserialiser trusts the
// counts inside: a hand-edited or hostile store can make it reserve gigabytes before a single
// setting is read. This program never writes such values, so a store that holds one is refused
// before Qt sees its values.
//
// The scan over-approximates the reader instead of copying it: every '=' and ',' may start a value
// or list item (whatever quoting or key escapes say), and the start of an item is read with the
// reader's escapes decoded and its quotes, blanks and line breaks dropped. It may refuse a value
// Qt would read as text (a refusal too many is harmless), never the other way round.
#include <QByteArray>
#include <QByteArrayView>
#include <string_view>

#include "settings_store_detail.h"

namespace voxa::settings::detail {
namespace {

constexpr std::u16string_view kObjectPrefixes[] = {u"@Variant(", u"@DateTime("};
constexpr size_t kLongestPrefix = 10;

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
unsigned hexValue(char c) { return static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10); }
bool isOctal(char c) { return c >= '0' && c <= '7'; }

char16_t simpleEscape(char c) {
  switch (c) {
    case 'a':
      return u'\a';
    case 'b':
      return u'\b';
    case 'f':
      return u'\f';
    case 'n':
      return u'\n';
    case 'r':
      return u'\r';
    case 't':
      return u'\t';
    case 'v':
      return u'\v';
    case '"':
    case '?':
    case '\'':
    case '\\':
      return static_cast<char16_t>(c);
    default:
      return 0;
  }
}

// The next character the reader could make of the text at `pos`, or 0 when what stands there
// makes none (a quote, a blank, a line break, an escape the reader drops). Moves `pos` past it.
char16_t decodeNext(QByteArrayView text, qsizetype& pos) {
  const char c = text[pos++];
  if (c == '"' || c == ' ' || c == '\t' || c == '\n' || c == '\r') return 0;
  if (c != '\\') return static_cast<unsigned char>(c);
  if (pos == text.size()) return 0;
  const char e = text[pos++];
  if (const char16_t simple = simpleEscape(e)) return simple;
  const bool hex = e == 'x' && pos < text.size() && isHex(text[pos]);
  if (!hex && !isOctal(e)) return 0;
  // Numeric escapes take every digit that follows; the character keeps the low 16 bits.
  unsigned value = hex ? 0 : static_cast<unsigned>(e - '0');
  while (pos < text.size() && (hex ? isHex(text[pos]) : isOctal(text[pos]))) {
    const char d = text[pos++];
    value = ((value << (hex ? 4 : 3)) + (hex ? hexValue(d) : static_cast<unsigned>(d - '0'))) & 0xFFFFu;
  }
  return static_cast<char16_t>(value);
}

// Whether the item that may start at `pos` begins like a serialised object.
bool itemStartsObject(QByteArrayView text, qsizetype pos) {
  char16_t start[kLongestPrefix];
  size_t size = 0;
  while (size < kLongestPrefix && pos < text.size()) {
    if (const char16_t c = decodeNext(text, pos)) start[size++] = c;
    if (size == 1 && start[0] != u'@') return false;
  }
  const std::u16string_view read(start, size);
  for (const std::u16string_view prefix : kObjectPrefixes)
    if (read.starts_with(prefix)) return true;
  return false;
}

}  // namespace

bool holdsSerializedObject(QByteArrayView text) {
  for (qsizetype pos = 0; pos < text.size(); ++pos) {
    if ((text[pos] == '=' || text[pos] == ',') && itemStartsObject(text, pos + 1)) return true;
  }
  return false;
}

}  // namespace voxa::settings::detail
