/*
 * Converts between UTF-8 and UTF-16, as whole texts or as pieces of a stream, and trims and splits
 * text. DecodeUtf8 turns bytes into checked code points, and Utf8ToUtf16 and TrimSpace advance by
 * the size it reports. Utf8StreamDecoder and Utf16StreamDecoder hold back an unfinished end of a
 * piece, put it in front of the next one and convert the rest with the whole-text functions. Their
 * pieces must be fed in input order, with Finish last to get what is still held.
 */
#include "util/utf.h"

namespace util {

char32_t DecodeUtf8(std::string_view s, std::size_t pos, std::size_t& size) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  // Set before any check, so each error return takes just one byte and callers still move forward.
  // pos must lie inside s.
  size = 1;
  if (b0 < 0x80) return b0;
  std::size_t need;
  char32_t cp;
  char32_t min;
  // C0 and C1 could start only overlong forms, and F5 upwards only values past U+10FFFF, so they
  // count as invalid leads.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return kReplacementChar;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (pos + i >= s.size()) return kReplacementChar;
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return kReplacementChar;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min catches overlong forms that the lead byte alone does not show: E0 80 AF decodes to 0x2F,
  // below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacementChar;
  size = need + 1;
  return cp;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementChar;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  // Enough for any input: an invalid byte gives one unit, and a four-byte sequence gives two.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n;
    char32_t cp = DecodeUtf8(s, i, n);
    i += n;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper ten bits give D83D and lower ten DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    AppendUtf8(out, cp);  // a lone surrogate becomes U+FFFD
  }
  return out;
}

std::string Utf16StreamDecoder::Feed(std::u16string_view piece) {
  std::u16string units;
  if (pendingHigh_ != 0) units.push_back(pendingHigh_);
  pendingHigh_ = 0;
  units.append(piece);
  // Only the last unit can still find its partner. If a held high surrogate is followed by
  // another, the first becomes U+FFFD and the second is held.
  if (!units.empty() && units.back() >= 0xD800 && units.back() <= 0xDBFF) {
    pendingHigh_ = units.back();
    units.pop_back();
  }
  return Utf16ToUtf8(units);
}

std::string Utf16StreamDecoder::Finish() {
  if (pendingHigh_ == 0) return {};
  pendingHigh_ = 0;
  std::string out;
  AppendUtf8(out, kReplacementChar);
  return out;
}

std::string ConsoleInputDecoder::Feed(std::u16string_view piece) {
  if (ended_) return {};
  if (const auto ctrlZ = piece.find(u'\x1A'); ctrlZ != std::u16string_view::npos) {
    ended_ = true;
    std::string text = decoder_.Feed(piece.substr(0, ctrlZ));
    // Finish turns a high surrogate left just before the Ctrl-Z into U+FFFD, as no partner will
    // come.
    text += decoder_.Finish();
    return text;
  }
  return decoder_.Feed(piece);
}

namespace {

// Length of the UTF-8 sequence that `lead` starts, or 0 when it starts none.
std::size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// How many bytes at the end of `s` are the start of a sequence that may
// still be completed by what follows.
std::size_t IncompleteTail(std::string_view s) {
  // An unfinished sequence has at most three bytes. For E2 82 the second step back finds E2, which
  // needs 3, so 2 is returned.
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto b = static_cast<unsigned char>(s[s.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t need = SequenceLength(b);
    if (need > back) {
      // A prefix that can never become valid (overlong, surrogate, past
      // U+10FFFF) is not held back.
      if (back >= 2) {
        const auto second = static_cast<unsigned char>(s[s.size() - back + 1]);
        if (b == 0xE0 && second < 0xA0) return 0;
        if (b == 0xED && second > 0x9F) return 0;
        if (b == 0xF0 && second < 0x90) return 0;
        if (b == 0xF4 && second > 0x8F) return 0;
      }
      return back;
    }
    return 0;
  }
  return 0;
}

}  // namespace

std::u16string Utf8StreamDecoder::Feed(std::string_view piece) {
  std::string bytes = std::move(pending_);
  pending_.clear();
  bytes.append(piece);
  const std::size_t tail = IncompleteTail(bytes);
  pending_ = bytes.substr(bytes.size() - tail);
  bytes.resize(bytes.size() - tail);
  return Utf8ToUtf16(bytes);
}

std::u16string Utf8StreamDecoder::Finish() {
  // Each held byte is now decoded as invalid by itself, so E2 82 gives two U+FFFD.
  std::u16string out = Utf8ToUtf16(pending_);
  pending_.clear();
  return out;
}

bool IsSpace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view text) {
  std::size_t size = 0;
  while (!text.empty() && IsSpace(DecodeUtf8(text, 0, size))) text.remove_prefix(size);
  // From the end: step back to the start of the last sequence.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const char32_t cp = DecodeUtf8(text, start, size);
    // A sequence that ends before the text does has stray bytes behind it: for 20 80 the blank has
    // size 1, not 2, so trimming stops.
    if (start + size != text.size() || !IsSpace(cp)) break;
    text.remove_suffix(size);
  }
  return text;
}

std::size_t Utf16PieceLength(std::u16string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  // limit must be at least 1 for this index, and above 1 so that a split pair does not give a
  // length of 0.
  const char16_t last = text[limit - 1];
  const char16_t next = text[limit];
  if (last >= 0xD800 && last <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) return limit - 1;
  return limit;
}

}  // namespace util
