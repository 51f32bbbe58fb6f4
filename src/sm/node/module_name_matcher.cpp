#include "module_name_matcher.h"

#include <bitset>
#include <cstddef>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "kelvoe/sm/node.h"

namespace kelvoe::sm {

namespace {

// One set of bytes: what a character, a class or a bracket expression
// matches.
using Bytes = std::bitset<256>;

constexpr std::size_t kNoTerm = std::string::npos;
// Counted repeats beyond this are refused: RE2 does not run them.
constexpr long kMaxRepeat = 1000;

// Escaped, these stand for themselves in both languages.
bool IsSyntaxCharacter(char c) {
  return std::string_view("^$\\.*+?()[]{}|/-").find(c) != std::string_view::npos;
}

// "\d", "\D", "\s", "\S", "\w", "\W".
bool IsQuotedClass(char c) { return std::string_view("dDsSwW").find(c) != std::string_view::npos; }

bool IsAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Bytes Byte(char c) {
  Bytes set;
  set.set(static_cast<unsigned char>(c));
  return set;
}

// Walks an ECMAScript pattern the way std::regex's scanner and compiler do
// and writes the RE2 expression of the same language, or refuses. Every atom
// is written as a byte or a class of bytes that std::regex's own traits
// decide, so nothing of RE2's reading of escapes, classes or ranges is relied
// on; quantifiers, groups, alternation and the anchors carry over as they
// are (a boolean full match does not depend on greedy or lazy, nor on which
// alternative wins).
class Translator {
 public:
  explicit Translator(std::string_view pattern) : pattern_(pattern) {}

  std::optional<std::string> Run() {
    while (pos_ < pattern_.size()) {
      if (!Step()) return std::nullopt;
    }
    if (!groups_.empty()) return std::nullopt;
    return std::move(out_);
  }

 private:
  bool Step() {
    char const c = pattern_[pos_++];
    switch (c) {
      case '\\':
        return Escape();
      case '(':
        return OpenGroup();
      case ')':
        if (groups_.empty()) return false;
        out_ += ')';
        term_ = groups_.back();
        groups_.pop_back();
        quantified_ = false;
        return true;
      case '[':
        return Bracket();
      case '{':
        return Interval();
      case '*':
      case '+':
      case '?':
        return Quantify(std::string(1, c));
      case '|':
        out_ += '|';
        term_ = kNoTerm;
        return true;
      case '^':
      case '$':
        out_ += c;
        term_ = kNoTerm;
        return true;
      case '.':
        // Every byte but the two line terminators that exist in a byte string.
        Atom(~(Byte('\n') | Byte('\r')));
        return true;
      default:
        // ']' and '}' included: outside a bracket they are ordinary.
        Atom(c);
        return true;
    }
  }

  // After a backslash outside a bracket expression.
  bool Escape() {
    if (pos_ == pattern_.size()) return false;
    char const c = pattern_[pos_++];
    if (c == 'b' || c == 'B') {
      // RE2's word characters are the ASCII ones, std::regex's those of its
      // traits.
      if (ClassBytes('w') != AsciiWordBytes()) return false;
      out_ += c == 'b' ? "\\b" : "\\B";
      term_ = kNoTerm;
      return true;
    }
    if (IsQuotedClass(c)) {
      Atom(QuotedClass(c));
      return true;
    }
    auto const byte = EscapedByte(c);
    if (!byte) return false;
    Atom(*byte);
    return true;
  }

  // The byte of an escape that stands for one, inside or outside a bracket
  // expression; nothing for the refused ones: "\0" and back-references,
  // "\cX" (std::regex takes X itself), "\uXXXX" (does not fit a byte) and
  // identity escapes of anything but a syntax character.
  std::optional<char> EscapedByte(char c) {
    switch (c) {
      case 'f':
        return '\f';
      case 'n':
        return '\n';
      case 'r':
        return '\r';
      case 't':
        return '\t';
      case 'v':
        return '\v';
      case 'x': {
        if (pattern_.size() - pos_ < 2) return std::nullopt;
        int const high = HexValue(pattern_[pos_]);
        int const low = HexValue(pattern_[pos_ + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        pos_ += 2;
        return static_cast<char>(high * 16 + low);
      }
      default:
        if (IsSyntaxCharacter(c)) return c;
        return std::nullopt;
    }
  }

  bool OpenGroup() {
    if (pos_ < pattern_.size() && pattern_[pos_] == '?') {
      // Only "(?:"; lookahead has no RE2 counterpart.
      if (pos_ + 1 == pattern_.size() || pattern_[pos_ + 1] != ':') return false;
      pos_ += 2;
    }
    groups_.push_back(out_.size());
    out_ += "(?:";
    term_ = kNoTerm;
    return true;
  }

  // "{n}", "{n,}" or "{n,m}" after a term.
  bool Interval() {
    auto const count = [this]() -> std::optional<long> {
      std::size_t const start = pos_;
      long value = 0;
      while (pos_ < pattern_.size() && pattern_[pos_] >= '0' && pattern_[pos_] <= '9') {
        value = value * 10 + (pattern_[pos_++] - '0');
        if (value > kMaxRepeat) return std::nullopt;
      }
      if (pos_ == start) return std::nullopt;
      return value;
    };
    auto const min = count();
    if (!min) return false;
    std::string text = "{" + std::to_string(*min);
    if (pos_ < pattern_.size() && pattern_[pos_] == ',') {
      ++pos_;
      text += ',';
      if (pos_ < pattern_.size() && pattern_[pos_] != '}') {
        auto const max = count();
        if (!max || *max < *min) return false;
        text += std::to_string(*max);
      }
    }
    if (pos_ == pattern_.size() || pattern_[pos_] != '}') return false;
    ++pos_;
    return Quantify(text + "}");
  }

  // Applies a quantifier to the term just written. A quantifier directly
  // after another one (other than the lazy mark) is refused: RE2 has no
  // reading for it.
  bool Quantify(std::string const& quantifier) {
    if (term_ == kNoTerm || quantified_) return false;
    if (pos_ < pattern_.size() && pattern_[pos_] == '?') ++pos_;  // lazy: the same names match
    out_ += quantifier;
    quantified_ = true;
    return true;
  }

  void Atom(char c) {
    term_ = out_.size();
    quantified_ = false;
    AppendByte(c);
  }

  void Atom(Bytes const& set) {
    term_ = out_.size();
    quantified_ = false;
    if (set.none()) {
      // Matches nothing.
      out_ += "[^\\x{00}-\\x{ff}]";
      return;
    }
    if (set.all()) {
      out_ += "[\\x{00}-\\x{ff}]";
      return;
    }
    // The shorter of the class and its complement.
    bool const negate = set.count() > 128;
    Bytes const listed = negate ? ~set : set;
    out_ += negate ? "[^" : "[";
    for (int b = 0; b < 256;) {
      if (!listed.test(b)) {
        ++b;
        continue;
      }
      int last = b;
      while (last + 1 < 256 && listed.test(last + 1)) ++last;
      AppendHex(b);
      if (last > b) {
        out_ += '-';
        AppendHex(last);
      }
      b = last + 1;
    }
    out_ += ']';
  }

  void AppendByte(char c) {
    if (IsAsciiAlnum(c)) {
      out_ += c;
    } else {
      AppendHex(static_cast<unsigned char>(c));
    }
  }

  void AppendHex(int b) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out_ += "\\x{";
    out_ += kDigits[b / 16];
    out_ += kDigits[b % 16];
    out_ += '}';
  }

  // ---------------------------------------------------------- bracket

  enum class Kind { kChar, kDash, kClass, kEnd };
  struct Token {
    Kind kind;
    char c = 0;
    Bytes set;
  };

  // The next token inside a bracket expression, as std::regex's scanner
  // reads it; nothing for a refused or broken one.
  std::optional<Token> BracketToken() {
    if (pos_ == pattern_.size()) return std::nullopt;
    char const c = pattern_[pos_++];
    switch (c) {
      case '-':
        return Token{Kind::kDash};
      case ']':
        return Token{Kind::kEnd};
      case '[': {
        if (pos_ == pattern_.size()) return std::nullopt;
        char const kind = pattern_[pos_];
        if (kind == '.' || kind == '=') return std::nullopt;  // collation: locale-defined
        if (kind != ':') return Token{Kind::kChar, '['};
        auto const close = pattern_.find(':', pos_ + 1);
        if (close == std::string_view::npos || close + 1 == pattern_.size() || pattern_[close + 1] != ']') {
          return std::nullopt;
        }
        auto const name = pattern_.substr(pos_ + 1, close - pos_ - 1);
        pos_ = close + 2;
        auto const mask = traits_.lookup_classname(name.begin(), name.end());
        if (mask == std::regex_traits<char>::char_class_type()) return std::nullopt;
        return Token{Kind::kClass, 0, MaskBytes(mask)};
      }
      case '\\': {
        if (pos_ == pattern_.size()) return std::nullopt;
        char const e = pattern_[pos_++];
        if (IsQuotedClass(e)) return Token{Kind::kClass, 0, QuotedClass(e)};
        // "\b" (a backspace here) is refused with the other escapes.
        auto const byte = EscapedByte(e);
        if (!byte) return std::nullopt;
        return Token{Kind::kChar, *byte};
      }
      default:
        return Token{Kind::kChar, c};
    }
  }

  // After '[': the members as std::regex's compiler combines them, dashes
  // included, then one class of bytes.
  bool Bracket() {
    bool negated = false;
    if (pos_ < pattern_.size() && pattern_[pos_] == '^') {
      negated = true;
      ++pos_;
    }
    Bytes set;
    // The last single character, not yet added: it may start a range.
    std::optional<char> last;
    bool last_is_class = false;
    auto const flush = [&] {
      if (last) set.set(static_cast<unsigned char>(*last));
      last.reset();
    };

    auto token = BracketToken();
    if (!token) return false;
    // "[]" and "[^]": ECMAScript's empty and full classes, a literal ']' to
    // most other dialects.
    if (token->kind == Kind::kEnd) return false;
    if (token->kind == Kind::kChar || token->kind == Kind::kDash) {
      last = token->kind == Kind::kChar ? token->c : '-';
      token = BracketToken();
    }
    for (;;) {
      if (!token) return false;
      if (token->kind == Kind::kEnd) break;
      if (token->kind == Kind::kClass) {
        flush();
        set |= token->set;
        last_is_class = true;
        token = BracketToken();
        continue;
      }
      if (token->kind == Kind::kChar) {
        flush();
        last = token->c;
        last_is_class = false;
        token = BracketToken();
        continue;
      }
      // A dash.
      auto after = BracketToken();
      if (!after) return false;
      if (after->kind == Kind::kEnd) {
        // "-]": a literal dash.
        flush();
        last = '-';
        break;
      }
      if (last) {
        char high;
        if (after->kind == Kind::kChar) {
          high = after->c;
        } else if (after->kind == Kind::kDash) {
          high = '-';
        } else {
          return false;
        }
        // Compared as the pattern's own char type, as std::regex does.
        char const low = *last;
        if (low > high) return false;
        for (int b = 0; b < 256; ++b) {
          char const x = static_cast<char>(b);
          if (low <= x && x <= high) set.set(b);
        }
        last.reset();
        last_is_class = false;
        token = BracketToken();
        continue;
      }
      if (last_is_class) return false;
      // A dash after a range: a literal, and `after` comes next.
      last = '-';
      token = std::move(after);
    }
    flush();
    if (negated) set.flip();
    Atom(set);
    return true;
  }

  // -------------------------------------------------------- classes

  Bytes MaskBytes(std::regex_traits<char>::char_class_type mask) const {
    Bytes set;
    for (int b = 0; b < 256; ++b) {
      if (traits_.isctype(static_cast<char>(b), mask)) set.set(b);
    }
    return set;
  }

  // "d", "s" or "w"; a pattern may name them thousands of times.
  Bytes ClassBytes(char name) {
    auto& cached = quoted_[name == 'd' ? 0 : name == 's' ? 1 : 2];
    if (!cached) {
      char const text[] = {name};
      cached = MaskBytes(traits_.lookup_classname(text, text + 1));
    }
    return *cached;
  }

  // "\d", "\s", "\w" and their upper-case complements.
  Bytes QuotedClass(char c) {
    bool const upper = c >= 'A' && c <= 'Z';
    Bytes set = ClassBytes(upper ? static_cast<char>(c - 'A' + 'a') : c);
    return upper ? ~set : set;
  }

  static Bytes AsciiWordBytes() {
    Bytes set;
    for (int b = 0; b < 128; ++b) {
      if (IsAsciiAlnum(static_cast<char>(b)) || b == '_') set.set(b);
    }
    return set;
  }

  std::string_view pattern_;
  std::size_t pos_ = 0;
  std::string out_;
  std::regex_traits<char> traits_;
  std::optional<Bytes> quoted_[3];
  // Where in out_ the term that a quantifier would apply to starts; none at
  // the start, after '|', '(' or an assertion.
  std::size_t term_ = kNoTerm;
  bool quantified_ = false;
  // Start in out_ of every group still open.
  std::vector<std::size_t> groups_;
};

}  // namespace

std::optional<std::string> ModuleNameMatcher::Translate(std::string_view pattern) {
  // The same substitute as CreateModuleNameRegex.
  return Translator(pattern.empty() ? std::string_view(".*") : pattern).Run();
}

std::optional<ModuleNameMatcher> ModuleNameMatcher::Create(std::string const& pattern) {
  try {
    (void)CreateModuleNameRegex(pattern);
  } catch (std::regex_error const&) {
    return std::nullopt;
  }
  auto const translated = Translate(pattern);
  if (!translated) return std::nullopt;
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingLatin1);
  options.set_max_mem(kMaxMemory);
  options.set_never_capture(true);
  options.set_log_errors(false);
  auto expression = std::make_unique<re2::RE2>(*translated, options);
  if (!expression->ok()) return std::nullopt;
  return ModuleNameMatcher(std::move(expression));
}

ModuleNameMatcher::ModuleNameMatcher(std::unique_ptr<re2::RE2> expression) noexcept
    : expression_(std::move(expression)) {}

ModuleNameMatcher::ModuleNameMatcher(ModuleNameMatcher&&) noexcept = default;
ModuleNameMatcher& ModuleNameMatcher::operator=(ModuleNameMatcher&&) noexcept = default;
ModuleNameMatcher::~ModuleNameMatcher() = default;

bool ModuleNameMatcher::Matches(std::string_view name) const {
  return re2::RE2::FullMatch(re2::StringPiece(name.data(), name.size()), *expression_);
}

}  // namespace kelvoe::sm
