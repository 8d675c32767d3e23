// Qt's INI reader turns a value written as "@Variant(...)" or "@DateTime(...)" into an object by
// running its binary deserialiser over the bytes in brackets, and that deserialiser trusts the
// counts inside: a hand-edited or hostile store can make it reserve gigabytes and end the program
// before a single setting is read. This program never writes such values, so a store that holds
// one is refused before Qt sees its values. The scan follows the reader's own unescaping (quotes,
// backslash escapes, list commas) so an escaped "@" cannot slip past it; it may refuse a value Qt
// would have read as text, never the other way round.
#include <QByteArray>
#include <QByteArrayView>

#include "settings_store_detail.h"

namespace voxa::settings::detail {
namespace {

// The first characters of one list item after unescaping; enough to compare the dangerous prefixes.
class ItemStart {
 public:
  void add(char16_t c) {
    if (size_ < kKept) chars_[size_] = c;
    ++size_;
  }
  void clear() { size_ = 0; }
  bool startsObject() const { return startsWith(u"@Variant(") || startsWith(u"@DateTime("); }

 private:
  static constexpr size_t kKept = 10;
  bool startsWith(std::u16string_view prefix) const {
    if (size_ < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
      if (chars_[i] != prefix[i]) return false;
    return true;
  }
  char16_t chars_[kKept] = {};
  size_t size_ = 0;
};

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }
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

// Unescapes one value starting at `pos` (just after its '=') up to the end of its logical line and
// reports whether any list item starts as a serialised object. `pos` ends past the line.
bool valueHoldsObject(QByteArrayView text, qsizetype& pos) {
  ItemStart item;
  bool quoted = false;
  bool skippingSpaces = true;
  bool found = false;
  while (pos < text.size()) {
    const char c = text[pos++];
    if (skippingSpaces && (c == ' ' || c == '\t')) continue;
    skippingSpaces = false;
    if (c == '\n' && !quoted) break;
    if (c == '"') {
      quoted = !quoted;
      skippingSpaces = !quoted;
    } else if (c == ',' && !quoted) {
      found = found || item.startsObject();
      item.clear();
      skippingSpaces = true;
    } else if (c != '\\') {
      item.add(static_cast<unsigned char>(c));
    } else if (pos < text.size()) {
      const char e = text[pos++];
      if (const char16_t simple = simpleEscape(e)) {
        item.add(simple);
      } else if ((e == 'x' && pos < text.size() && isHex(text[pos])) || isOctal(e)) {
        // Numeric escapes take every digit that follows; the character keeps the low 16 bits.
        const bool hex = e == 'x';
        unsigned value = hex ? 0 : static_cast<unsigned>(e - '0');
        while (pos < text.size() && (hex ? isHex(text[pos]) : isOctal(text[pos])))
          value = ((value << (hex ? 4 : 3)) +
                   static_cast<unsigned>(hex ? hexValue(text[pos++]) : text[pos++] - '0')) &
                  0xFFFFu;
        item.add(static_cast<char16_t>(value));
      } else if (e == '\r' && pos < text.size() && text[pos] == '\n') {
        ++pos;  // a continued line
      }
      // Any other escaped character (a newline included) is dropped, as the reader does.
    }
  }
  return found || item.startsObject();
}

}  // namespace

bool holdsSerializedObject(QByteArrayView text) {
  qsizetype pos = 0;
  while (pos < text.size()) {
    const qsizetype lineEnd = [&] {
      const qsizetype n = text.sliced(pos).indexOf('\n');
      return n < 0 ? text.size() : pos + n;
    }();
    // Every line with an '=' is scanned, comments and section lines too: a refusal too many is
    // harmless, a miss is not.
    if (text.sliced(pos, lineEnd - pos).indexOf('=') < 0) {
      pos = lineEnd + 1;
      continue;
    }
    pos = text.sliced(pos).indexOf('=') + pos + 1;
    if (valueHoldsObject(text, pos)) return true;
  }
  return false;
}

}  // namespace voxa::settings::detail
