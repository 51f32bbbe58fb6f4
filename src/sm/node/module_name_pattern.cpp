#include "module_name_pattern.h"

#include <algorithm>
#include <bit>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <locale>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvoe/sm/node.h"

namespace kelvoe::sm {

namespace {

namespace rc = std::regex_constants;

// One set of bytes: what a character, a class or a bracket expression
// matches.
using Bytes = std::bitset<256>;

[[noreturn]] void Fail(rc::error_type code) { throw std::regex_error(code); }

// ------------------------------------------- std::regex's compiled form
//
// libstdc++ 12 keeps the automaton as a vector of 48-byte states, at most
// 100000 of them. A character or '.' lives inside its state; a bracket
// expression or a quoted class is a 152-byte matcher on the heap, with
// vectors for its characters, equivalence classes (strings), ranges and
// negated classes. A counted repeat copies its operand's states, matchers
// and vectors included, once per count.

constexpr std::size_t kStateLimit = 100000;
constexpr double kStateSize = 48;
constexpr double kMatcherSize = 152;
constexpr double kStringSize = 32;
constexpr std::size_t kShortString = 15;
constexpr double kRangeSize = 2;
constexpr double kMaskSize = 4;
// A std::map node that a repeat's copy uses for each state it copies.
constexpr double kCloneMapNode = 48;

// The block that malloc hands out for `n` bytes.
double Block(double n) {
  auto const bytes = static_cast<std::uint64_t>(n);
  return bytes <= 24 ? 32.0 : static_cast<double>((bytes + 8 + 15) & ~std::uint64_t{15});
}

double Capacity(std::size_t n) { return n == 0 ? 0.0 : static_cast<double>(std::bit_ceil(n)); }

// Work, in nanoseconds of the reference machine, of the steps that
// dominate building std::regex's form.
struct RegexWork {
  static constexpr double kState = 180;      // a state appended, later dropped
  static constexpr double kCloneState = 40;  // more for a state copied by a counted repeat
  static constexpr double kBlock = 45;       // a heap block allocated, later freed
  static constexpr double kByte = 1.2;       // a byte copied into fresh memory
  // A matcher's cache of its 256 answers: each answer compares a transformed
  // copy of the byte (kCacheByte) and walks the members (kCacheMember each).
  static constexpr double kCacheByte = 260;
  static constexpr double kCacheMember = 2.5;
  static constexpr double kEquivalence = 400;  // an equivalence class looked up
  // Dropping the placeholder states at the end visits every state and walks
  // chains of placeholders.
  static constexpr double kDropState = 5;
  static constexpr double kChainStep = 6;
  static constexpr double kToken = 20;
};

enum class Op : std::uint8_t { kDummy, kMatch, kRepeat, kAlternative, kLookahead, kOther };

bool HasAlt(Op op) { return op == Op::kRepeat || op == Op::kAlternative || op == Op::kLookahead; }

struct State {
  std::int32_t next = -1;
  std::int32_t alt = -1;
  Op op = Op::kOther;
  // Heap a copy of this state allocates: bytes and blocks.
  std::uint32_t copy_bytes = 0;
  std::uint32_t copy_blocks = 0;
};

// A sequence of states, as the compiler passes them around.
struct Seq {
  std::int32_t start;
  std::int32_t end;
};

// ------------------------------------------------------------ RE2 form

// Counted repeats above this are refused: RE2 does not run them, nor nested
// ones whose counts multiply beyond it.
constexpr long kMaxRepeat = 1000;
// The longest RE2 expression written.
constexpr std::size_t kMaxExpressionSize = 1 << 20;

// Work, in the same unit, of RE2 building its form: per instruction, and per
// squared optional count of a bounded repeat, which RE2 nests.
struct MatcherWork {
  static constexpr double kInstruction = 700;
  static constexpr double kNestedOptional = 3.5;
  static constexpr double kByte = 5;
};

// Escaped, these stand for themselves in both languages.
bool IsSyntaxCharacter(char c) { return std::string_view("^$\\.*+?()[]{}|/-").find(c) != std::string_view::npos; }

bool IsAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A node of the RE2 expression, before it is written.
struct Node {
  enum class Kind : std::uint8_t { kText, kConcat, kAlt, kGroup, kRepeat };
  Kind kind = Kind::kText;
  // kText: a single byte or class of bytes (RE2 may fold runs of these).
  bool single = false;
  // kRepeat: '*', '+', '?' or '{' with min and max (-1: no bound).
  char op = 0;
  long min = 0;
  long max = 0;
  // Set by the plan: the repeat is written out as copies of its operand.
  bool expand = false;
  // kText: the text; RE2 instructions of one copy.
  std::string text;
  double instructions = 0;
  std::vector<std::int32_t> kids;
};

// The written size and RE2's cost of a node.
struct Plan {
  double product = 1;  // RE2's product of nested counts kept as counts
  double instructions = 0;
  double nested = 0;  // squared optional counts that RE2 nests
  double length = 0;
};

// What the parser hands around: the states of a piece and its RE2 node (-1
// once the RE2 form is refused).
struct Piece {
  Seq seq{-1, -1};
  std::int32_t node = -1;
};

enum class Tok : std::uint8_t {
  kEof,
  kOrdChar,
  kHexNum,
  kBackref,
  kAnyChar,
  kQuotedClass,
  kSubexprBegin,
  kNoGroupBegin,
  kLookaheadBegin,
  kSubexprEnd,
  kBracketBegin,
  kBracketNegBegin,
  kBracketEnd,
  kBracketDash,
  kCollSymbol,
  kEquivName,
  kClassName,
  kIntervalBegin,
  kDupCount,
  kComma,
  kIntervalEnd,
  kLineBegin,
  kLineEnd,
  kWordBound,
  kOr,
  kClosure0,
  kClosure1,
  kOpt,
};

// Reads a pattern once, as std::regex does, and tells what the scan holds.
class Reading {
 public:
  explicit Reading(std::string_view pattern)
      : pattern_(pattern), ctype_(std::use_facet<std::ctype<char>>(locale_)) {}

  PatternScan Run() {
    PatternScan scan;
    try {
      Read();
    } catch (std::regex_error const& e) {
      scan.error = e.code();
      re2_ok_ = false;
    }
    scan.nesting = deepest_;
    scan.regex_bytes = HeapEstimate();
    scan.regex_work = work_;
    if (re2_ok_) WriteRe2(scan);
    return scan;
  }

 private:
  // ------------------------------------------------------------- scanner

  enum class Mode : std::uint8_t { kNormal, kBracket, kBrace };

  // The next token, as the scanner lexes it one ahead of the compiler.
  void Advance() {
    work_ += RegexWork::kToken;
    look_text_ = {};
    if (pos_ == pattern_.size()) {
      look_ = Tok::kEof;
      return;
    }
    switch (mode_) {
      case Mode::kNormal:
        ScanNormal();
        break;
      case Mode::kBracket:
        ScanInBracket();
        break;
      case Mode::kBrace:
        ScanInBrace();
        break;
    }
  }

  bool AtEnd() const { return pos_ == pattern_.size(); }
  char Peek() const { return pattern_[pos_]; }

  void Ord(char c) {
    look_ = Tok::kOrdChar;
    look_ch_ = c;
  }

  void ScanNormal() {
    char const c = pattern_[pos_++];
    switch (c) {
      case '\\':
        if (AtEnd()) Fail(rc::error_escape);
        EatEscape();
        return;
      case '(':
        if (!AtEnd() && Peek() == '?') {
          if (++pos_ == pattern_.size()) Fail(rc::error_paren);
          char const kind = pattern_[pos_++];
          if (kind == ':') {
            look_ = Tok::kNoGroupBegin;
          } else if (kind == '=' || kind == '!') {
            look_ = Tok::kLookaheadBegin;
          } else {
            Fail(rc::error_paren);
          }
        } else {
          look_ = Tok::kSubexprBegin;
        }
        return;
      case ')':
        look_ = Tok::kSubexprEnd;
        return;
      case '[':
        mode_ = Mode::kBracket;
        if (!AtEnd() && Peek() == '^') {
          ++pos_;
          look_ = Tok::kBracketNegBegin;
        } else {
          look_ = Tok::kBracketBegin;
        }
        return;
      case '{':
        mode_ = Mode::kBrace;
        look_ = Tok::kIntervalBegin;
        return;
      default:
        break;
    }
    static constexpr std::pair<char, Tok> kSingles[] = {{'^', Tok::kLineBegin}, {'$', Tok::kLineEnd},
                                                        {'.', Tok::kAnyChar},   {'*', Tok::kClosure0},
                                                        {'+', Tok::kClosure1},  {'?', Tok::kOpt},
                                                        {'|', Tok::kOr}};
    for (auto const& [name, token] : kSingles) {
      if (c == name) {
        look_ = token;
        return;
      }
    }
    // ']', '}' and NUL included.
    Ord(c);
  }

  void ScanInBracket() {
    char const c = pattern_[pos_++];
    if (c == '-') {
      look_ = Tok::kBracketDash;
    } else if (c == '[') {
      if (AtEnd()) Fail(rc::error_brack);
      char const kind = Peek();
      if (kind == '.' || kind == ':' || kind == '=') {
        ++pos_;
        EatClass(kind);
        look_ = kind == '.' ? Tok::kCollSymbol : kind == ':' ? Tok::kClassName : Tok::kEquivName;
      } else {
        Ord('[');
      }
    } else if (c == ']') {
      look_ = Tok::kBracketEnd;
      mode_ = Mode::kNormal;
    } else if (c == '\\') {
      EatEscape();
    } else {
      Ord(c);
    }
  }

  void ScanInBrace() {
    char const c = pattern_[pos_++];
    if (IsDigit(c)) {
      std::size_t const start = pos_ - 1;
      while (!AtEnd() && IsDigit(Peek())) ++pos_;
      look_ = Tok::kDupCount;
      look_text_ = pattern_.substr(start, pos_ - start);
    } else if (c == ',') {
      look_ = Tok::kComma;
    } else if (c == '}') {
      mode_ = Mode::kNormal;
      look_ = Tok::kIntervalEnd;
    } else {
      Fail(rc::error_badbrace);
    }
  }

  // "[:name:]", "[.name.]" or "[=name=]" after its "[" and kind.
  void EatClass(char kind) {
    std::size_t const start = pos_;
    while (!AtEnd() && Peek() != kind) ++pos_;
    look_text_ = pattern_.substr(start, pos_ - start);
    if (AtEnd() || pattern_[pos_++] != kind || AtEnd() || pattern_[pos_++] != ']') {
      Fail(kind == ':' ? rc::error_ctype : rc::error_collate);
    }
  }

  // After a backslash, in or out of a bracket expression. Escapes that RE2
  // would read otherwise, or that ECMAScript and std::regex read
  // differently, refuse the RE2 form: "\0", "[\b]", "\cX", "\uXXXX" and
  // identity escapes of anything but a syntax character.
  void EatEscape() {
    if (AtEnd()) Fail(rc::error_escape);
    char const c = pattern_[pos_++];
    static constexpr std::pair<char, char> kEscapes[] = {{'0', '\0'}, {'b', '\b'}, {'f', '\f'}, {'n', '\n'},
                                                         {'r', '\r'}, {'t', '\t'}, {'v', '\v'}};
    for (auto const& [name, value] : kEscapes) {
      if (c == name && (c != 'b' || mode_ == Mode::kBracket)) {
        if (c == '0' || c == 'b') re2_ok_ = false;
        Ord(value);
        return;
      }
    }
    if (c == 'b' || c == 'B') {
      look_ = Tok::kWordBound;
      look_ch_ = c == 'b' ? 'p' : 'n';
    } else if (c == 'd' || c == 'D' || c == 's' || c == 'S' || c == 'w' || c == 'W') {
      look_ = Tok::kQuotedClass;
      look_ch_ = c;
    } else if (c == 'c') {
      if (AtEnd()) Fail(rc::error_escape);
      re2_ok_ = false;
      Ord(pattern_[pos_++]);
    } else if (c == 'x' || c == 'u') {
      std::size_t const digits = c == 'x' ? 2 : 4;
      std::size_t const start = pos_;
      for (std::size_t i = 0; i < digits; ++i) {
        if (AtEnd() || !ctype_.is(std::ctype_base::xdigit, Peek())) Fail(rc::error_escape);
        ++pos_;
      }
      if (c == 'u') re2_ok_ = false;
      look_ = Tok::kHexNum;
      look_text_ = pattern_.substr(start, digits);
    } else if (IsDigit(c)) {
      std::size_t const start = pos_ - 1;
      while (!AtEnd() && IsDigit(Peek())) ++pos_;
      look_ = Tok::kBackref;
      look_text_ = pattern_.substr(start, pos_ - start);
    } else {
      if (!IsSyntaxCharacter(c)) re2_ok_ = false;
      Ord(c);
    }
  }

  bool IsDigit(char c) const { return ctype_.is(std::ctype_base::digit, c); }

  // Consumes the lookahead token when it is `t`, keeping its value.
  bool Match(Tok t) {
    if (look_ != t) return false;
    ch_ = look_ch_;
    text_ = look_text_;
    Advance();
    return true;
  }

  // The value of the digits just consumed, as std::regex computes it: in a
  // long, then narrowed to int. Digits beyond what a long holds would
  // overflow it, which std::regex does not guard against: refused with
  // `overflow`.
  int IntValue(int radix, rc::error_type overflow) const {
    long value = 0;
    for (char c : text_) {
      int const digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
      if (value > (std::numeric_limits<long>::max() - digit) / radix) Fail(overflow);
      value = value * radix + digit;
    }
    return static_cast<int>(value);
  }

  // The decimal value of the digits just consumed, or kMaxRepeat + 1 when
  // larger.
  long CountValue() const {
    long value = 0;
    for (char c : text_) {
      value = value * 10 + (c - '0');
      if (value > kMaxRepeat) return kMaxRepeat + 1;
    }
    return value;
  }

  // ------------------------------------------------------------ states

  std::int32_t Insert(State s) {
    states_.push_back(s);
    if (states_.size() > kStateLimit) Fail(rc::error_space);
    work_ += RegexWork::kState;
    Check();
    return static_cast<std::int32_t>(states_.size() - 1);
  }

  std::int32_t Insert(Op op, std::int32_t next = -1, std::int32_t alt = -1) {
    State s;
    s.op = op;
    s.next = next;
    s.alt = alt;
    return Insert(s);
  }

  // A sequence of one new state.
  Seq One(Op op, std::int32_t next = -1, std::int32_t alt = -1) {
    std::int32_t const id = Insert(op, next, alt);
    return Seq{id, id};
  }

  void Append(Seq& s, std::int32_t id) {
    states_[static_cast<std::size_t>(s.end)].next = id;
    s.end = id;
  }

  void Append(Seq& s, Seq const& t) {
    states_[static_cast<std::size_t>(s.end)].next = t.start;
    s.end = t.end;
  }

  // A copy of a sequence, state by state in the order std::regex's
  // depth-first copy makes them (a state reached twice before it is copied
  // is copied twice, as there).
  Seq Clone(Seq const& s) {
    if (remap_.size() < states_.size()) remap_.resize(states_.size(), -1);
    keys_.clear();
    stack_.clear();
    stack_.push_back(s.start);
    while (!stack_.empty()) {
      std::int32_t const u = stack_.back();
      stack_.pop_back();
      State const dup = states_[static_cast<std::size_t>(u)];
      heap_ += dup.copy_bytes;
      blocks_ += dup.copy_blocks;
      work_ += RegexWork::kCloneState + dup.copy_blocks * RegexWork::kBlock + dup.copy_bytes * RegexWork::kByte;
      std::int32_t const id = Insert(dup);
      auto& mapped = remap_[static_cast<std::size_t>(u)];
      if (mapped < 0) keys_.push_back(u);
      mapped = id;
      if (HasAlt(dup.op) && dup.alt != -1 && remap_[static_cast<std::size_t>(dup.alt)] < 0) {
        stack_.push_back(dup.alt);
      }
      if (u == s.end) continue;
      if (dup.next != -1 && remap_[static_cast<std::size_t>(dup.next)] < 0) stack_.push_back(dup.next);
    }
    clone_peak_ = std::max(clone_peak_, static_cast<double>(keys_.size()) * kCloneMapNode);
    for (std::int32_t const u : keys_) {
      State& copy = states_[static_cast<std::size_t>(remap_[static_cast<std::size_t>(u)])];
      if (copy.next != -1) copy.next = remap_[static_cast<std::size_t>(copy.next)];
      if (HasAlt(copy.op) && copy.alt != -1) copy.alt = remap_[static_cast<std::size_t>(copy.alt)];
    }
    Seq const copied{remap_[static_cast<std::size_t>(s.start)], remap_[static_cast<std::size_t>(s.end)]};
    for (std::int32_t const u : keys_) remap_[static_cast<std::size_t>(u)] = -1;
    return copied;
  }

  // The estimated peak heap of the compiled form so far.
  double HeapEstimate() const {
    double const capacity = Capacity(states_.size());
    // Growing the state vector holds the old and the new one at once.
    return heap_ + kStateSize * (capacity + capacity / 2) + clone_peak_;
  }

  void Check() const {
    if (HeapEstimate() > static_cast<double>(kMaxModuleNamePatternMemory) || work_ > kMaxModuleNamePatternRegexWork) {
      Fail(rc::error_complexity);
    }
  }

  // Dropping the placeholder states: each state's links skip the chain of
  // placeholders they lead into, walking it. Bounded here by the length of
  // each chain as built.
  void DropPlaceholders() {
    std::vector<std::uint32_t> chain(states_.size(), 0);
    std::vector<std::int32_t> path;
    auto const length = [&](std::int32_t d) -> double {
      if (d < 0 || states_[static_cast<std::size_t>(d)].op != Op::kDummy) return 0;
      path.clear();
      std::int32_t x = d;
      while (x >= 0 && states_[static_cast<std::size_t>(x)].op == Op::kDummy &&
             chain[static_cast<std::size_t>(x)] == 0) {
        // A ring of placeholders would never end in std::regex either.
        if (path.size() > states_.size()) Fail(rc::error_complexity);
        path.push_back(x);
        x = states_[static_cast<std::size_t>(x)].next;
      }
      std::uint32_t after =
          x >= 0 && states_[static_cast<std::size_t>(x)].op == Op::kDummy ? chain[static_cast<std::size_t>(x)] : 0;
      for (auto it = path.rbegin(); it != path.rend(); ++it) chain[static_cast<std::size_t>(*it)] = ++after;
      return chain[static_cast<std::size_t>(d)];
    };
    double steps = 0;
    for (auto const& s : states_) {
      steps += length(s.next);
      if (HasAlt(s.op)) steps += length(s.alt);
    }
    work_ += steps * RegexWork::kChainStep + static_cast<double>(states_.size()) * RegexWork::kDropState;
    Check();
  }

  // ------------------------------------------------------------ RE2 nodes

  std::int32_t NewNode(Node node) {
    if (!re2_ok_) return -1;
    nodes_.push_back(std::move(node));
    return static_cast<std::int32_t>(nodes_.size() - 1);
  }

  std::int32_t TextNode(std::string text, double instructions, bool single) {
    Node n;
    n.kind = Node::Kind::kText;
    n.text = std::move(text);
    n.instructions = instructions;
    n.single = single;
    return NewNode(std::move(n));
  }

  std::int32_t ListNode(Node::Kind kind, std::vector<std::int32_t> kids) {
    if (!re2_ok_) return -1;
    if (kids.size() == 1) return kids.front();
    Node n;
    n.kind = kind;
    n.kids = std::move(kids);
    return NewNode(std::move(n));
  }

  std::int32_t CharNode(char c) {
    if (!re2_ok_) return -1;
    std::string text;
    AppendByte(text, c);
    return TextNode(std::move(text), 1, true);
  }

  // A class of bytes as RE2 text; `cache` names one of the classes that a
  // pattern may repeat thousands of times, whose text is kept.
  std::int32_t AtomNode(Bytes const& set, int cache = -1) {
    if (!re2_ok_) return -1;
    if (cache >= 0 && atom_text_[cache]) {
      auto const& [text, instructions] = *atom_text_[cache];
      return TextNode(text, instructions, true);
    }
    std::size_t const members = set.count();
    if (members == 1) {
      int b = 0;
      while (!set.test(static_cast<std::size_t>(b))) ++b;
      return CharNode(static_cast<char>(b));
    }
    std::string text;
    double runs = 0;
    if (members == 0) {
      // Matches nothing.
      text = "[^\\x{00}-\\x{ff}]";
      runs = 1;
    } else if (members == 256) {
      text = "[\\x{00}-\\x{ff}]";
      runs = 1;
    } else {
      // The shorter of the class and its complement.
      bool const negate = members > 128;
      Bytes const listed = negate ? ~set : set;
      text += negate ? "[^" : "[";
      for (int b = 0; b < 256;) {
        if (!listed.test(static_cast<std::size_t>(b))) {
          ++b;
          continue;
        }
        int last = b;
        while (last + 1 < 256 && listed.test(static_cast<std::size_t>(last + 1))) ++last;
        AppendHex(text, b);
        if (last > b) {
          text += '-';
          AppendHex(text, last);
        }
        ++runs;
        b = last + 1;
      }
      text += ']';
      // The runs of the set itself, which RE2 compiles.
      if (negate) runs += 1;
    }
    if (cache >= 0) atom_text_[cache].emplace(text, 2 * runs);
    return TextNode(std::move(text), 2 * runs, true);
  }

  static void AppendByte(std::string& out, char c) {
    if (IsAsciiAlnum(c)) {
      out += c;
    } else {
      AppendHex(out, static_cast<unsigned char>(c));
    }
  }

  static void AppendHex(std::string& out, int b) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += "\\x{";
    out += kDigits[b / 16];
    out += kDigits[b % 16];
    out += '}';
  }

  // -------------------------------------------------------------- classes

  Bytes MaskBytes(std::regex_traits<char>::char_class_type mask) const {
    Bytes set;
    for (int b = 0; b < 256; ++b) {
      if (traits_.isctype(static_cast<char>(b), mask)) set.set(static_cast<std::size_t>(b));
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

  // Every byte but the two line terminators that exist in a byte string.
  static Bytes AnyCharBytes() {
    Bytes set;
    set.set();
    set.reset('\n');
    set.reset('\r');
    return set;
  }

  static Bytes AsciiWordBytes() {
    Bytes set;
    for (int b = 0; b < 128; ++b) {
      if (IsAsciiAlnum(static_cast<char>(b)) || b == '_') set.set(static_cast<std::size_t>(b));
    }
    return set;
  }

  // ------------------------------------------------------------- compiler

  void Read() {
    if (pattern_.size() > kMaxModuleNamePatternSize) Fail(rc::error_complexity);
    // What a short pattern without counted repeats needs.
    std::size_t const expected = std::min<std::size_t>(pattern_.size(), 256);
    states_.reserve(2 * expected + 4);
    nodes_.reserve(expected + 1);
    Advance();
    // The whole pattern is group 0.
    Seq whole = One(Op::kOther);
    ++groups_;
    open_groups_.push_back(0);
    Piece body = Disjunction();
    if (!Match(Tok::kEof)) Fail(rc::error_paren);
    Append(whole, body.seq);
    Append(whole, Insert(Op::kOther));
    Append(whole, Insert(Op::kOther));
    root_ = body.node;
    DropPlaceholders();
  }

  Piece Disjunction() {
    Piece first = Alternative();
    std::vector<std::int32_t> alternatives{first.node};
    while (Match(Tok::kOr)) {
      Piece next = Alternative();
      std::int32_t const end = Insert(Op::kDummy);
      Append(first.seq, end);
      Append(next.seq, end);
      first.seq = Seq{Insert(Op::kAlternative, next.seq.start, first.seq.start), end};
      alternatives.push_back(next.node);
    }
    first.node = ListNode(Node::Kind::kAlt, std::move(alternatives));
    return first;
  }

  Piece Alternative() {
    std::vector<Piece> terms;
    Piece term;
    while (Term(term)) terms.push_back(term);
    std::int32_t const tail = Insert(Op::kDummy);
    Piece out;
    out.seq = Seq{terms.empty() ? tail : terms.front().seq.start, tail};
    std::vector<std::int32_t> kids;
    for (std::size_t i = 0; i < terms.size(); ++i) {
      std::int32_t const next = i + 1 < terms.size() ? terms[i + 1].seq.start : tail;
      states_[static_cast<std::size_t>(terms[i].seq.end)].next = next;
      kids.push_back(terms[i].node);
    }
    if (kids.empty()) {
      out.node = TextNode("", 0, false);
    } else {
      out.node = ListNode(Node::Kind::kConcat, std::move(kids));
    }
    return out;
  }

  bool Term(Piece& out) {
    if (Assertion(out)) return true;
    if (!Atom(out)) return false;
    for (bool first = true; Quantifier(out); first = false) {
      // "a**", "a{2}{3}": RE2 has no reading for a quantifier on a
      // quantifier.
      if (!first) re2_ok_ = false;
    }
    return true;
  }

  bool Assertion(Piece& out) {
    if (Match(Tok::kLineBegin)) {
      out.seq = One(Op::kOther);
      out.node = TextNode("^", 1, false);
    } else if (Match(Tok::kLineEnd)) {
      out.seq = One(Op::kOther);
      out.node = TextNode("$", 1, false);
    } else if (Match(Tok::kWordBound)) {
      char const kind = ch_;
      out.seq = One(Op::kOther);
      // RE2's word characters are the ASCII ones, std::regex's those of its
      // traits.
      if (ClassBytes('w') != AsciiWordBytes()) re2_ok_ = false;
      out.node = TextNode(kind == 'p' ? "\\b" : "\\B", 1, false);
    } else if (look_ == Tok::kLookaheadBegin) {
      // Lookahead has no RE2 counterpart.
      re2_ok_ = false;
      EnterGroup();
      Match(Tok::kLookaheadBegin);
      Piece inner = Disjunction();
      if (!Match(Tok::kSubexprEnd)) Fail(rc::error_paren);
      LeaveGroup();
      Append(inner.seq, Insert(Op::kOther));
      out.seq = One(Op::kLookahead, -1, inner.seq.start);
      out.node = -1;
    } else {
      return false;
    }
    return true;
  }

  void EnterGroup() {
    if (++depth_ > kMaxModuleNamePatternNesting) Fail(rc::error_complexity);
    deepest_ = std::max(deepest_, depth_);
  }
  void LeaveGroup() { --depth_; }

  Piece Single(std::int32_t node) {
    Piece p;
    p.seq = One(Op::kMatch);
    p.node = node;
    return p;
  }

  bool Atom(Piece& out) {
    if (Match(Tok::kAnyChar)) {
      out = Single(re2_ok_ ? AtomNode(AnyCharBytes(), 0) : -1);
    } else if (TryChar()) {
      out = Single(CharNode(ch_));
    } else if (Match(Tok::kBackref)) {
      re2_ok_ = false;
      // Compared as std::regex compares it: the int as a size_t.
      auto const index = static_cast<std::size_t>(static_cast<long>(IntValue(10, rc::error_backref)));
      if (index >= groups_) Fail(rc::error_backref);
      if (std::find(open_groups_.begin(), open_groups_.end(), index) != open_groups_.end()) {
        Fail(rc::error_backref);
      }
      out.seq = One(Op::kOther);
      out.node = -1;
    } else if (Match(Tok::kQuotedClass)) {
      static constexpr std::string_view kQuoted = "dDsSwW";
      out = Single(re2_ok_ ? AtomNode(QuotedClass(ch_), 1 + static_cast<int>(kQuoted.find(ch_))) : -1);
      AddMatcher(out.seq.start, MatcherCost{});
    } else if (look_ == Tok::kNoGroupBegin) {
      EnterGroup();
      Match(Tok::kNoGroupBegin);
      Seq r = One(Op::kDummy);
      Piece inner = Disjunction();
      if (!Match(Tok::kSubexprEnd)) Fail(rc::error_paren);
      LeaveGroup();
      Append(r, inner.seq);
      out.seq = r;
      out.node = GroupNode(inner.node);
    } else if (look_ == Tok::kSubexprBegin) {
      EnterGroup();
      Match(Tok::kSubexprBegin);
      open_groups_.push_back(groups_++);
      Seq r = One(Op::kOther);
      Piece inner = Disjunction();
      if (!Match(Tok::kSubexprEnd)) Fail(rc::error_paren);
      LeaveGroup();
      Append(r, inner.seq);
      Append(r, Insert(Op::kOther));
      open_groups_.pop_back();
      out.seq = r;
      out.node = GroupNode(inner.node);
    } else if (Match(Tok::kBracketNegBegin)) {
      out = Bracket(true);
    } else if (Match(Tok::kBracketBegin)) {
      out = Bracket(false);
    } else {
      return false;
    }
    return true;
  }

  std::int32_t GroupNode(std::int32_t inner) {
    if (!re2_ok_) return -1;
    Node n;
    n.kind = Node::Kind::kGroup;
    n.kids = {inner};
    return NewNode(std::move(n));
  }

  bool TryChar() {
    if (Match(Tok::kHexNum)) {
      ch_ = static_cast<char>(IntValue(16, rc::error_escape));
      return true;
    }
    return Match(Tok::kOrdChar);
  }

  std::int32_t RepeatNode(std::int32_t kid, char op, long min = 0, long max = 0) {
    if (!re2_ok_) return -1;
    Node n;
    n.kind = Node::Kind::kRepeat;
    n.op = op;
    n.min = min;
    n.max = max;
    n.kids = {kid};
    return NewNode(std::move(n));
  }

  bool Quantifier(Piece& p) {
    if (Match(Tok::kClosure0)) {
      Match(Tok::kOpt);  // lazy: the same names match
      Seq const r = One(Op::kRepeat, -1, p.seq.start);
      Append(p.seq, r);
      p.seq = r;
      p.node = RepeatNode(p.node, '*');
    } else if (Match(Tok::kClosure1)) {
      Match(Tok::kOpt);
      Append(p.seq, Insert(Op::kRepeat, -1, p.seq.start));
      p.node = RepeatNode(p.node, '+');
    } else if (Match(Tok::kOpt)) {
      Match(Tok::kOpt);
      std::int32_t const end = Insert(Op::kDummy);
      Seq r = One(Op::kRepeat, -1, p.seq.start);
      Append(p.seq, end);
      Append(r, end);
      p.seq = r;
      p.node = RepeatNode(p.node, '?');
    } else if (Match(Tok::kIntervalBegin)) {
      Interval(p);
    } else {
      return false;
    }
    return true;
  }

  // "{n}", "{n,}" or "{n,m}" after an atom, copied out as std::regex does.
  void Interval(Piece& p) {
    if (!Match(Tok::kDupCount)) Fail(rc::error_badbrace);
    Seq const operand = p.seq;
    Seq e = One(Op::kDummy);
    long const min = IntValue(10, rc::error_badbrace);
    long const re2_min = CountValue();
    long re2_max = re2_min;
    bool unbounded = false;
    long optional = 0;
    if (Match(Tok::kComma)) {
      if (Match(Tok::kDupCount)) {
        optional = IntValue(10, rc::error_badbrace) - min;
        re2_max = CountValue();
      } else {
        unbounded = true;
        re2_max = -1;
      }
    }
    if (!Match(Tok::kIntervalEnd)) Fail(rc::error_brace);
    Match(Tok::kOpt);
    if (re2_min > kMaxRepeat || re2_max > kMaxRepeat) re2_ok_ = false;

    for (long i = 0; i < min; ++i) Append(e, Clone(operand));
    if (unbounded) {
      Seq tmp = Clone(operand);
      Seq const s = One(Op::kRepeat, -1, tmp.start);
      Append(tmp, s);
      Append(e, s);
    } else {
      if (optional < 0) Fail(rc::error_badbrace);
      std::int32_t const end = Insert(Op::kDummy);
      std::vector<std::int32_t> alts;
      for (long i = 0; i < optional; ++i) {
        Seq const tmp = Clone(operand);
        std::int32_t const alt = Insert(Op::kRepeat, tmp.start, end);
        alts.push_back(alt);
        Append(e, Seq{alt, tmp.end});
      }
      Append(e, end);
      for (std::int32_t const alt : alts) {
        auto& s = states_[static_cast<std::size_t>(alt)];
        std::swap(s.next, s.alt);
      }
    }
    p.seq = e;
    p.node = RepeatNode(p.node, '{', re2_min, re2_max);
  }

  // ------------------------------------------------------------ brackets

  struct MatcherCost {
    std::size_t pushes = 0;  // characters added, repeats included
    Bytes chars;
    std::size_t equivalences = 0;
    double long_strings = 0;  // heap of equivalence keys too long to keep inline
    double long_blocks = 0;
    std::size_t ranges = 0;
    std::size_t negated = 0;
  };

  // Accounts a matcher just made for state `id`: its own heap now, and what
  // each copy of it allocates.
  void AddMatcher(std::int32_t id, MatcherCost const& c) {
    auto const vector = [](std::size_t n, double size) { return n == 0 ? 0.0 : Block(static_cast<double>(n) * size); };
    std::size_t const unique = c.chars.count();
    double const original = Block(kMatcherSize) + vector(static_cast<std::size_t>(Capacity(c.pushes)), 1) +
                            vector(static_cast<std::size_t>(Capacity(c.equivalences)), kStringSize) + c.long_strings +
                            vector(static_cast<std::size_t>(Capacity(c.ranges)), kRangeSize) +
                            vector(static_cast<std::size_t>(Capacity(c.negated)), kMaskSize);
    double const copy = Block(kMatcherSize) + vector(unique, 1) + vector(c.equivalences, kStringSize) +
                        c.long_strings + vector(c.ranges, kRangeSize) + vector(c.negated, kMaskSize);
    double const blocks = 1 + (unique > 0) + (c.equivalences > 0) + c.long_blocks + (c.ranges > 0) + (c.negated > 0);
    heap_ += original;
    blocks_ += blocks;
    double const members = std::bit_width(unique) + static_cast<double>(c.ranges + c.equivalences + c.negated);
    work_ += blocks * RegexWork::kBlock + 256 * (RegexWork::kCacheByte + RegexWork::kCacheMember * members);
    auto& s = states_[static_cast<std::size_t>(id)];
    s.copy_bytes = static_cast<std::uint32_t>(copy);
    s.copy_blocks = static_cast<std::uint32_t>(blocks);
    Check();
  }

  // After '[' or "[^": the members as std::regex's compiler combines them.
  Piece Bracket(bool negated) {
    MatcherCost cost;
    Bytes set;
    // The last single character, not yet added: it may start a range; or a
    // class, after which a dash may not follow.
    enum class Last : std::uint8_t { kNone, kChar, kClass } last = Last::kNone;
    char last_char = 0;
    auto const add_char = [&](char c) {
      ++cost.pushes;
      cost.chars.set(static_cast<unsigned char>(c));
      set.set(static_cast<unsigned char>(c));
    };
    auto const push_char = [&](char c) {
      if (last == Last::kChar) add_char(last_char);
      last = Last::kChar;
      last_char = c;
    };
    auto const push_class = [&] {
      if (last == Last::kChar) add_char(last_char);
      last = Last::kClass;
    };

    if (TryChar()) {
      last = Last::kChar;
      last_char = ch_;
    } else if (Match(Tok::kBracketDash)) {
      last = Last::kChar;
      last_char = '-';
    } else if (look_ == Tok::kBracketEnd) {
      // "[]" and "[^]": ECMAScript's empty and full classes, a literal ']'
      // to most other dialects.
      re2_ok_ = false;
    }
    for (;;) {
      if (Match(Tok::kBracketEnd)) break;
      if (Match(Tok::kCollSymbol)) {
        // Collation is the locale's: refused.
        re2_ok_ = false;
        auto const symbol = traits_.lookup_collatename(text_.begin(), text_.end());
        if (symbol.empty()) Fail(rc::error_collate);
        add_char(symbol[0]);
        if (symbol.size() == 1) {
          push_char(symbol[0]);
        } else {
          push_class();
        }
      } else if (Match(Tok::kEquivName)) {
        re2_ok_ = false;
        push_class();
        // A pattern may name the same class thousands of times.
        if (!equivalence_ || equivalence_->first != text_) {
          auto const name = traits_.lookup_collatename(text_.begin(), text_.end());
          if (name.empty()) Fail(rc::error_collate);
          equivalence_.emplace(text_, traits_.transform_primary(name.begin(), name.end()).size());
        }
        ++cost.equivalences;
        if (equivalence_->second > kShortString) {
          cost.long_strings += Block(static_cast<double>(equivalence_->second + 1));
          ++cost.long_blocks;
        }
        work_ += RegexWork::kEquivalence;
      } else if (Match(Tok::kClassName)) {
        push_class();
        if (!named_class_ || named_class_->first != text_) {
          auto const mask = traits_.lookup_classname(text_.begin(), text_.end());
          if (mask == std::regex_traits<char>::char_class_type()) Fail(rc::error_collate);
          named_class_.emplace(text_, MaskBytes(mask));
        }
        set |= named_class_->second;
      } else if (TryChar()) {
        push_char(ch_);
      } else if (Match(Tok::kBracketDash)) {
        if (Match(Tok::kBracketEnd)) {
          // "-]": a literal dash.
          push_char('-');
          break;
        }
        if (last == Last::kClass) Fail(rc::error_range);
        if (last == Last::kChar) {
          char high;
          if (TryChar()) {
            high = ch_;
          } else if (Match(Tok::kBracketDash)) {
            high = '-';
          } else {
            Fail(rc::error_range);
          }
          // Compared as the pattern's own char type, as std::regex does.
          if (last_char > high) Fail(rc::error_range);
          ++cost.ranges;
          for (int b = 0; b < 256; ++b) {
            char const x = static_cast<char>(b);
            if (last_char <= x && x <= high) set.set(static_cast<std::size_t>(b));
          }
          last = Last::kNone;
        } else {
          // A dash after a range: a literal, which may start a range.
          push_char('-');
        }
      } else if (Match(Tok::kQuotedClass)) {
        push_class();
        if (ctype_.is(std::ctype_base::upper, ch_)) ++cost.negated;
        set |= QuotedClass(ch_);
      } else {
        Fail(rc::error_brack);
      }
    }
    if (last == Last::kChar) add_char(last_char);
    if (negated) set.flip();
    Piece p = Single(AtomNode(set));
    AddMatcher(p.seq.start, cost);
    return p;
  }

  // ------------------------------------------------------------ RE2 text

  // Sizes and costs `id` and decides which counted repeats are written out
  // as copies: those whose count, times the counts nested inside them, is
  // beyond RE2's limit.
  Plan PlanNode(std::int32_t id) {
    Node& n = nodes_[static_cast<std::size_t>(id)];
    Plan p;
    switch (n.kind) {
      case Node::Kind::kText:
        p.instructions = n.instructions;
        p.length = static_cast<double>(n.text.size());
        break;
      case Node::Kind::kConcat:
      case Node::Kind::kAlt:
        for (std::int32_t const kid : n.kids) {
          Plan const k = PlanNode(kid);
          p.product = std::max(p.product, k.product);
          p.instructions += k.instructions;
          p.nested += k.nested;
          p.length += k.length;
        }
        if (n.kind == Node::Kind::kAlt) {
          p.instructions += static_cast<double>(n.kids.size() - 1);
          p.length += static_cast<double>(n.kids.size() - 1);
        }
        break;
      case Node::Kind::kGroup:
        p = PlanNode(n.kids.front());
        p.length += 4;
        break;
      case Node::Kind::kRepeat: {
        Plan const k = PlanNode(n.kids.front());
        bool const single = nodes_[static_cast<std::size_t>(n.kids.front())].single;
        double const separator = single ? 4 : 0;
        if (n.op != '{') {
          p = k;
          p.instructions += 1;
          p.length += 1 + separator;
          break;
        }
        // As RE2 counts it: the upper bound, else the lower one.
        double const count = static_cast<double>(n.max >= 0 ? n.max : n.min);
        double const copies = static_cast<double>(n.max >= 0 ? n.max : n.min + 1);
        double const optional = n.max >= 0 ? static_cast<double>(n.max - n.min) : 0;
        n.expand = count >= 2 && count * k.product > kMaxRepeat;
        p.instructions = copies * k.instructions + optional + (n.max < 0 ? 1 : 0);
        if (n.expand) {
          p.product = k.product;
          p.nested = copies * k.nested;
          p.length = copies * (k.length + separator) + optional + (n.max < 0 ? 1 : 0);
        } else {
          p.product = std::max(1.0, count) * k.product;
          p.nested = optional * optional + copies * k.nested;
          p.length = k.length + 12 + separator;
        }
        break;
      }
    }
    return p;
  }

  void Write(std::int32_t id, std::string& out) const {
    Node const& n = nodes_[static_cast<std::size_t>(id)];
    switch (n.kind) {
      case Node::Kind::kText:
        out += n.text;
        return;
      case Node::Kind::kConcat:
        for (std::int32_t const kid : n.kids) Write(kid, out);
        return;
      case Node::Kind::kAlt:
        for (std::size_t i = 0; i < n.kids.size(); ++i) {
          if (i > 0) out += '|';
          Write(n.kids[i], out);
        }
        return;
      case Node::Kind::kGroup:
        out += "(?:";
        Write(n.kids.front(), out);
        out += ')';
        return;
      case Node::Kind::kRepeat:
        break;
    }
    // RE2 folds a run of repeats of one character into one repeat, whose
    // optional part it nests at a cost that grows with its square: an empty
    // group after each such repeat keeps runs apart.
    std::string_view const separator = nodes_[static_cast<std::size_t>(n.kids.front())].single ? "(?:)" : "";
    if (n.op != '{') {
      Write(n.kids.front(), out);
      out += n.op;
      out += separator;
      return;
    }
    if (!n.expand) {
      Write(n.kids.front(), out);
      out += '{' + std::to_string(n.min);
      if (n.max != n.min) {
        out += ',';
        if (n.max >= 0) out += std::to_string(n.max);
      }
      out += '}';
      out += separator;
      return;
    }
    // The same language without the outer count: the required copies, then
    // optional copies side by side (x{0,k} is k times x?) or a star.
    std::string copy;
    Write(n.kids.front(), copy);
    for (long i = 0; i < n.min; ++i) {
      out += copy;
      out += separator;
    }
    if (n.max < 0) {
      out += copy;
      out += '*';
      out += separator;
      return;
    }
    for (long i = n.min; i < n.max; ++i) {
      out += copy;
      out += '?';
      out += separator;
    }
  }

  void WriteRe2(PatternScan& scan) {
    Plan const plan = PlanNode(root_);
    scan.matcher_work = plan.instructions * MatcherWork::kInstruction + plan.nested * MatcherWork::kNestedOptional +
                        plan.length * MatcherWork::kByte;
    if (scan.matcher_work > kMaxModuleNamePatternMatcherWork || plan.length > kMaxExpressionSize) return;
    std::string out;
    out.reserve(static_cast<std::size_t>(plan.length));
    Write(root_, out);
    scan.re2 = std::move(out);
  }

  std::string_view pattern_;
  std::locale locale_;
  std::ctype<char> const& ctype_;
  std::regex_traits<char> traits_;
  std::optional<Bytes> quoted_[3];
  // The last equivalence class and named class read: the name and the
  // length of its key, or its bytes.
  std::optional<std::pair<std::string_view, std::size_t>> equivalence_;
  std::optional<std::pair<std::string_view, Bytes>> named_class_;
  // The RE2 text of '.' and the quoted classes, with their instructions.
  std::optional<std::pair<std::string, double>> atom_text_[7];

  // Scanner.
  std::size_t pos_ = 0;
  Mode mode_ = Mode::kNormal;
  Tok look_ = Tok::kEof;
  char look_ch_ = 0;
  std::string_view look_text_;
  // The value of the token consumed last.
  char ch_ = 0;
  std::string_view text_;

  // Compiler.
  std::size_t depth_ = 0;
  std::size_t deepest_ = 0;
  std::size_t groups_ = 0;
  std::vector<std::size_t> open_groups_;
  std::vector<State> states_;
  std::vector<std::int32_t> remap_;
  std::vector<std::int32_t> keys_;
  std::vector<std::int32_t> stack_;
  double heap_ = 0;
  double blocks_ = 0;
  double clone_peak_ = 0;
  double work_ = 0;

  // RE2 form.
  bool re2_ok_ = true;
  std::vector<Node> nodes_;
  std::int32_t root_ = -1;
};

// The regex scanner narrows characters through ctype<char>, which fills a
// cache on first use without any lock, and requests are read on several
// delivery threads at once: filling it once leaves only reads.
void FillNarrowCache() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto const& ctype = std::use_facet<std::ctype<char>>(std::locale());
    for (int c = 0; c < 256; ++c) (void)ctype.narrow(static_cast<char>(c), '\0');
  });
}

}  // namespace

PatternScan ScanModuleNamePattern(std::string_view pattern) {
  FillNarrowCache();
  return Reading(pattern.empty() ? std::string_view(".*") : pattern).Run();
}

std::regex CompileModuleNamePattern(std::string const& pattern, PatternScan const& scan) {
  if (scan.error) throw std::regex_error(*scan.error);
  FillNarrowCache();
  return std::regex(pattern.empty() ? std::string(".*") : pattern, std::regex_constants::ECMAScript);
}

std::regex CreateModuleNameRegex(std::string const& pattern) {
  return CompileModuleNamePattern(pattern, ScanModuleNamePattern(pattern));
}

}  // namespace kelvoe::sm
