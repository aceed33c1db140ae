// Lexer and parser for Cedar policy sets.
//
// The parser is a plain recursive descent over a token vector. It only needs to tell a valid
// static policy set from anything else (a template, a syntax error, an unknown function); which
// rule a refused text broke is never reported, so every failure is a bare `nullopt`.
#include <algorithm>
#include <charconv>

#include "core/ascii.h"
#include "core/utf8.h"
#include "policy/cedar_internal.h"

namespace orvex_terminal_policy::cedar::detail {

namespace {

using core::ascii::hex_value;

// Keywords have no kind of their own: `permit`, `when` and `in` arrive as Ident and the parser
// compares their text. That is why a word such as `when` can still name an attribute.
enum class Tok : std::uint8_t {
  End,
  Ident,
  Int,
  Str,
  At,
  LParen,
  RParen,
  LBrace,
  RBrace,
  LBracket,
  RBracket,
  Comma,
  Semi,
  Colon,
  ColonColon,
  Dot,
  EqEq,
  NotEq,
  Lt,
  Le,
  Gt,
  Ge,
  AndAnd,
  OrOr,
  Bang,
  Minus,
  Plus,
  Star,
  Other,  // a valid token that no rule accepts: '/', '%', '='
  Error,  // not a token at all
};

// The text is a view into the policy text, never a copy. A Str body still holds its escapes, so a
// consumer has to run it through `unescape` before using it as a value.
struct Token {
  Tok kind;
  std::string_view text;  // identifier, digits, or the raw string body without quotes
};

// Only ASCII letters count, so a letter such as é outside a string or comment ends in an Error
// token.
bool ident_start(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }

// Produces tokens on demand; a character no token can start with gives an Error token, which
// no rule accepts.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : s(text) {}

  // Skips white space and comments, then returns one token and leaves `i` just past it. At the end
  // of the text it returns End however often it is called. The text must be valid UTF-8, because
  // `next_char` relies on it.
  Token next() {
    const std::size_t n = s.size();
    while (i < n) {
      char c = s[i];
      auto uc = static_cast<unsigned char>(c);
      // A white space character outside ASCII spans several bytes, so it is decoded as a whole.
      // `j` does the decoding and `i` moves only once the character is accepted.
      if (uc >= 0x80) {
        std::size_t j = i;
        if (!is_white_space(next_char(s, j))) return error();
        i = j;
        continue;
      }
      if (is_white_space(uc)) {
        ++i;
        continue;
      }
      // This has to come before the switch, which turns a single '/' into Other. The line break
      // itself is left for the next round of the loop.
      if (c == '/' && i + 1 < n && s[i + 1] == '/') {
        while (i < n && s[i] != '\n' && s[i] != '\r') ++i;
        continue;
      }
      if (ident_start(c)) {
        std::size_t j = i + 1;
        while (j < n && ident_char(s[j])) ++j;
        return token(Tok::Ident, j - i);
      }
      // The digits carry no sign and are not range-checked here. `12ab` gives Int `12` followed by
      // Ident `ab`.
      if (c >= '0' && c <= '9') {
        std::size_t j = i + 1;
        while (j < n && s[j] >= '0' && s[j] <= '9') ++j;
        return token(Tok::Int, j - i);
      }
      if (c == '"') {
        std::size_t j = i + 1;
        // The character after a backslash is stepped over, so `\"` does not close the string and
        // `\\` does not escape the quote behind it. A raw line break may stand in a string, but
        // not directly after a backslash. Scanning bytes is enough, since no byte of a multi-byte
        // UTF-8 character equals a quote or a backslash.
        while (j < n && s[j] != '"') {
          if (s[j] == '\\') {
            if (j + 1 >= n || s[j + 1] == '\n') return error();
            ++j;
          }
          ++j;
        }
        if (j >= n) return error();
        // `token()` does not fit here, because the text leaves out the two quotes that `i` still
        // has to pass.
        Token t{Tok::Str, s.substr(i + 1, j - i - 1)};
        i = j + 1;
        return t;
      }
      char d = i + 1 < n ? s[i + 1] : '\0';
      switch (c) {
        case '@':
          return token(Tok::At, 1);
        case '(':
          return token(Tok::LParen, 1);
        case ')':
          return token(Tok::RParen, 1);
        case '{':
          return token(Tok::LBrace, 1);
        case '}':
          return token(Tok::RBrace, 1);
        case '[':
          return token(Tok::LBracket, 1);
        case ']':
          return token(Tok::RBracket, 1);
        case ',':
          return token(Tok::Comma, 1);
        case ';':
          return token(Tok::Semi, 1);
        case '.':
          return token(Tok::Dot, 1);
        case '+':
          return token(Tok::Plus, 1);
        case '-':
          return token(Tok::Minus, 1);
        case '*':
          return token(Tok::Star, 1);
        case '/':
        case '%':
          return token(Tok::Other, 1);
        case ':':
          return d == ':' ? token(Tok::ColonColon, 2) : token(Tok::Colon, 1);
        case '=':
          return d == '=' ? token(Tok::EqEq, 2) : token(Tok::Other, 1);
        case '!':
          return d == '=' ? token(Tok::NotEq, 2) : token(Tok::Bang, 1);
        case '<':
          return d == '=' ? token(Tok::Le, 2) : token(Tok::Lt, 1);
        case '>':
          return d == '=' ? token(Tok::Ge, 2) : token(Tok::Gt, 1);
        case '&':
          return d == '&' ? token(Tok::AndAnd, 2) : error();
        case '|':
          return d == '|' ? token(Tok::OrOr, 2) : error();
        default:
          return error();
      }
    }
    return {Tok::End, {}};
  }

 private:
  Token token(Tok k, std::size_t len) {
    Token t{k, s.substr(i, len)};
    i += len;
    return t;
  }
  // Jumping to the end makes each later call return End, so lexing never resumes in the middle of
  // bad input. The Error token itself must therefore stop the parse, as what follows looks like a
  // normal end.
  Token error() {
    i = s.size();
    return {Tok::Error, {}};
  }

  std::string_view s;
  std::size_t i = 0;
};

// Decodes a string body. With `segments` set, the body is a `like` pattern: an unescaped '*'
// (however it was written, even \x2a) splits segments and "\*" stands for a literal star.
bool unescape(std::string_view raw, std::string& out, std::vector<std::string>* segments) {
  // Callers pass a reused buffer, so old content is dropped first. For a pattern, `out` holds only
  // the segment being built: `a*b\*` gives the segments `a` and `b*`.
  out.clear();
  std::size_t i = 0;
  const std::size_t n = raw.size();
  auto emit = [&](char32_t c) {
    if (segments && c == '*') {
      segments->push_back(out);
      out.clear();
    } else {
      core::utf8::append(out, c);
    }
  };
  while (i < n) {
    char c = raw[i];
    if (c != '\\') {
      if (segments && c == '*') {
        segments->push_back(out);
        out.clear();
      } else {
        // Bytes of a multi-byte character pass through one by one unchanged, as none of them can
        // equal '*' or a backslash.
        out += c;
      }
      ++i;
      continue;
    }
    if (i + 1 >= n) return false;
    char e = raw[i + 1];
    i += 2;
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '\\':
        out += '\\';
        break;
      case '0':
        out += '\0';
        break;
      case '\'':
        out += '\'';
        break;
      case '"':
        out += '"';
        break;
      case '*':
        if (!segments) return false;
        out += '*';
        break;
      case 'x': {
        if (i + 2 > n) return false;
        int h = hex_value(raw[i]);
        int l = hex_value(raw[i + 1]);
        // Two hex digits reach ASCII only: `\x7f` gives 127, while `\x80` is refused because its
        // high digit is above 7.
        if (h < 0 || l < 0 || h > 7) return false;
        emit(static_cast<char32_t>(h * 16 + l));
        i += 2;
        break;
      }
      case 'u': {
        if (i >= n || raw[i] != '{') return false;
        ++i;
        char32_t v = 0;
        int digits = 0;
        bool closed = false;
        while (i < n) {
          char d = raw[i++];
          if (d == '}') {
            closed = true;
            break;
          }
          if (d == '_') {
            if (digits == 0) return false;
            continue;
          }
          int h = hex_value(d);
          if (h < 0) return false;
          // Six digits at most keep `v` at or below 0xFFFFFF, so it cannot overflow before the
          // range check after the loop.
          if (++digits > 6) return false;
          v = v * 16 + static_cast<char32_t>(h);
        }
        if (!closed || digits == 0) return false;
        // Surrogates are not characters and have no valid UTF-8 form, so they are refused along
        // with values past the last code point.
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
        emit(v);
        break;
      }
      default:
        return false;
    }
  }
  // The last segment is stored even when empty, so there is one more segment than there are
  // wildcards: `a*` gives `a` and an empty one, `*` gives two empty ones, and a pattern without a
  // star gives one.
  if (segments) segments->push_back(out);
  return true;
}

// Words that cannot name an attribute, a record key or a part of a type or function name.
bool is_reserved(std::string_view w) {
  return w == "true" || w == "false" || w == "if" || w == "then" || w == "else" || w == "in" ||
         w == "like" || w == "has" || w == "is" || w == "__cedar";
}

bool valid_name_part(std::string_view w) { return !is_reserved(w); }

std::optional<Var> var_of(std::string_view w) {
  if (w == "principal") return Var::Principal;
  if (w == "action") return Var::Action;
  if (w == "resource") return Var::Resource;
  if (w == "context") return Var::Context;
  return std::nullopt;
}

// Each level of the grammar calls the next tighter one: expr, or_expr, and_expr, relation, add,
// mult, unary, member, primary. Failure shows as a null node or `false`, and also through
// `failed_`, which is never reset, so one parser serves one text. A node that is too deep sets
// only the flag, so a non-null result is not proof of success until `failed_` has been checked.
class Parser {
 public:
  Parser(Arena& arena, std::string_view text) : arena_(arena), lexer_(text) {}

  // All or nothing: one bad policy discards those before it. A text without policies gives an
  // empty vector, not nullopt.
  std::optional<std::vector<Policy>> policies() {
    std::vector<Policy> out;
    while (peek().kind != Tok::End) {
      Policy p;
      if (!policy(p)) return std::nullopt;
      out.push_back(p);
    }
    return out;
  }

 private:
  // Carries an integer literal whose sign is not yet known. 9223372036854775808 is valid only
  // behind a minus, so the range check waits until `unary` or `finish_int` knows which case
  // applies.
  struct Member {
    Expr* expr = nullptr;
    bool bare_int = false;  // a lone integer literal, still unsigned
    std::uint64_t magnitude = 0;
  };

  // Two tokens of lookahead in a ring; a reference from peek() stays valid until take().
  const Token& peek(std::size_t ahead = 0) {
    // Lexes only as far as asked. With two slots, `ahead` may be 0 or 1; a larger value would
    // overwrite the token at the head.
    while (count_ <= ahead) {
      ring_[(head_ + count_) % 2] = lexer_.next();
      ++count_;
    }
    return ring_[(head_ + ahead) % 2];
  }
  // Returns a copy, because the freed slot is overwritten by a later peek. End stays in the ring,
  // so taking it repeatedly does no harm to the counters.
  Token take() {
    Token t = peek();
    if (t.kind != Tok::End) {
      head_ = (head_ + 1) % 2;
      --count_;
    }
    return t;
  }
  bool accept(Tok k) {
    if (peek().kind != k) return false;
    take();
    return true;
  }
  bool is_word(std::string_view w, std::size_t ahead = 0) {
    return peek(ahead).kind == Tok::Ident && peek(ahead).text == w;
  }

  Expr* node(Op op, std::initializer_list<Expr*> kids) {
    return node_span(op, std::span<Expr* const>(kids.begin(), kids.size()));
  }
  // Copies the children into the arena, so callers may pass temporary lists. Children must be
  // complete, as their depth is read once, here.
  Expr* node_span(Op op, std::span<Expr* const> kids) {
    auto* e = arena_.make<Expr>();
    e->op = op;
    int d = 0;
    for (Expr* k : kids) d = std::max(d, depth_of(k));
    // Chains such as `1 + 1 + 1` deepen the tree in a loop without recursion, so the `nesting_`
    // counter misses them and this check bounds them: 599 additions of literals reach depth 600
    // and pass, one more fails. The node is still returned; callers learn of the failure from
    // `failed_`.
    if (d + 1 > kMaxDepth) failed_ = true;
    set_depth(e, d + 1);
    auto copy = arena_.array<const Expr*>(kids.size());
    for (std::size_t i = 0; i < kids.size(); ++i) copy[i] = kids[i];
    e->kids = {copy, kids.size()};
    return e;
  }
  Expr* literal(const Value& v) {
    auto* e = arena_.make<Expr>();
    e->op = Op::Lit;
    e->lit = v;
    set_depth(e, 1);
    return e;
  }
  static int depth_of(const Expr* e) { return e->depth; }
  static void set_depth(Expr* e, int d) {
    e->depth = static_cast<std::uint16_t>(std::min(d, 65535));
  }
  // Copies the views, not their characters, which must already live in the arena or the policy
  // text.
  std::span<const std::string_view> name_list(const std::vector<std::string_view>& v) {
    return arena_.copy(std::span<const std::string_view>(v));
  }

  // Reads one string token and gives its decoded value. The result stays usable after the next
  // call, because decoded text is copied out of `scratch_`, which that call overwrites.
  bool string_token(std::string_view& out) {
    if (peek().kind != Tok::Str) return false;
    std::string_view raw = take().text;
    if (raw.find('\\') == std::string_view::npos) {
      out = raw;  // nothing to decode: point into the policy text
      return true;
    }
    if (!unescape(raw, scratch_, nullptr)) return false;
    out = arena_.copy(scratch_);
    if (out.empty()) out = std::string_view("", 0);
    return true;
  }

  // ---- Policies ----

  bool policy(Policy& p) {
    std::vector<std::string_view> annotation_keys;
    // Annotations are checked and then dropped. The value is optional, a key may be any
    // identifier, even a reserved word, and a repeated key refuses the policy.
    while (accept(Tok::At)) {
      if (peek().kind != Tok::Ident) return false;
      std::string_view key = take().text;
      if (std::find(annotation_keys.begin(), annotation_keys.end(), key) != annotation_keys.end())
        return false;
      annotation_keys.push_back(key);
      if (accept(Tok::LParen)) {
        std::string_view ignored;
        if (!string_token(ignored) || !accept(Tok::RParen)) return false;
      }
    }
    if (is_word("permit")) {
      p.effect = Effect::Permit;
    } else if (is_word("forbid")) {
      p.effect = Effect::Forbid;
    } else {
      return false;
    }
    take();
    if (!accept(Tok::LParen)) return false;
    std::vector<const Expr*> clauses;
    const Var vars[3] = {Var::Principal, Var::Action, Var::Resource};
    // The three scope parts are required and their order is fixed. A bare variable adds no clause,
    // so `permit(principal, action, resource);` ends with an empty clause list.
    for (int k = 0; k < 3; ++k) {
      if (k > 0 && !accept(Tok::Comma)) return false;
      if (!scope_constraint(vars[k], clauses)) return false;
    }
    // The result is ignored because a trailing comma is optional here.
    accept(Tok::Comma);
    if (!accept(Tok::RParen)) return false;
    while (peek().kind == Tok::Ident) {
      bool when = peek().text == "when";
      if (!when && peek().text != "unless") return false;
      take();
      if (!accept(Tok::LBrace)) return false;
      if (peek().kind == Tok::RBrace) return false;
      Expr* body = expr();
      if (!body || !accept(Tok::RBrace)) return false;
      clauses.push_back(when ? body : node(Op::Not, {body}));
    }
    // `failed_` is tested again because wrapping an `unless` body in Not adds a level: a body of
    // depth 600 is accepted by `expr` but becomes 601 here.
    if (!accept(Tok::Semi) || failed_) return false;
    p.clauses = arena_.copy(std::span<const Expr* const>(clauses));
    return true;
  }

  // Scope targets are read with the full `expr` and then checked with this, so `(A::"x")` passes,
  // since parentheses leave no node, while `A::"x" && true` is an And and is refused.
  static bool entity_literal(const Expr* e) {
    return e->op == Op::Lit && e->lit.type == Type::Entity;
  }
  // Matches `Action` and `App::Action`, but not `MyAction`.
  static bool action_type(std::string_view t) { return t == "Action" || t.ends_with("::Action"); }

  // Parses one scope variable with its optional constraint and appends at most one clause.
  bool scope_constraint(Var v, std::vector<const Expr*>& clauses) {
    static constexpr std::string_view kNames[] = {"principal", "action", "resource"};
    // The value of `v` indexes `kNames`, so the array must follow the order of the first three
    // members of `Var`.
    if (!is_word(kNames[static_cast<int>(v)])) return false;
    take();
    Expr* var = arena_.make<Expr>();
    var->op = Op::Var;
    var->var = v;
    set_depth(var, 1);
    if (is_word("is")) {
      if (v == Var::Action) return false;
      take();
      std::string_view type;
      if (!path(type)) return false;
      if (is_word("in")) {
        take();
        Expr* target = expr();
        if (!target || !entity_literal(target)) return false;
        Expr* e = node(Op::IsIn, {var, target});
        e->names = one_name(type);
        clauses.push_back(e);
      } else {
        Expr* e = node(Op::Is, {var});
        e->names = one_name(type);
        clauses.push_back(e);
      }
      return true;
    }
    Tok k = peek().kind;
    bool in = is_word("in");
    if (k == Tok::EqEq || in) {
      take();
      Expr* target = expr();
      if (!target) return false;
      if (v == Var::Action) {
        if (entity_literal(target)) {
          if (!action_type(target->lit.entity->type)) return false;
        } else if (in && target->op == Op::SetLit) {
          // Only `in` takes a list, and each item must be an action entity. An empty list passes
          // this loop, so `action in []` is accepted.
          for (const Expr* item : target->kids)
            if (!entity_literal(item) || !action_type(item->lit.entity->type)) return false;
        } else {
          return false;
        }
      } else if (!entity_literal(target)) {
        return false;
      }
      clauses.push_back(node(in ? Op::In : Op::Eq, {var, target}));
      return true;
    }
    if (k == Tok::NotEq || k == Tok::Lt || k == Tok::Le || k == Tok::Gt || k == Tok::Ge ||
        k == Tok::Colon)
      return false;
    return true;
  }

  // `Expr::names` is a span, so even a single name needs its own array in the arena.
  std::span<const std::string_view> one_name(std::string_view s) {
    auto* p = arena_.array<std::string_view>(1);
    p[0] = s;
    return {p, 1};
  }

  // Type or function name: IDENT {:: IDENT}, stopping before a "::" that does not lead to an
  // identifier (an entity reference continues with a string).
  bool path(std::string_view& out) {
    if (peek().kind != Tok::Ident || !valid_name_part(peek().text)) return false;
    std::string_view first = take().text;
    // The second token of lookahead decides: in `A::"x"` the `::` leads to a string and is left
    // for the caller, in `A::B` it continues the name.
    if (!(peek().kind == Tok::ColonColon && peek(1).kind == Tok::Ident)) {
      out = first;  // a one-part name points into the policy text
      return true;
    }
    // The name is rebuilt rather than cut from the text because white space or comments may
    // separate its parts: `A :: B` has to become `A::B` to compare equal with other spellings.
    std::string text(first);
    while (peek().kind == Tok::ColonColon && peek(1).kind == Tok::Ident) {
      take();
      if (!valid_name_part(peek().text)) return false;
      text += "::";
      text += take().text;
    }
    out = arena_.copy(text);
    return true;
  }

  // ---- Expressions ----

  Expr* expr() {
    // Counts the open calls of this method, which each parenthesis, list, record, argument or `if`
    // branch goes through, and stops before the stack gets deep. Error paths leave the count
    // raised, which is harmless because a failure is final.
    if (++nesting_ > kMaxDepth) {
      failed_ = true;
      return nullptr;
    }
    Expr* e;
    if (is_word("if")) {
      take();
      Expr* c = expr();
      if (!c || !is_word("then")) return fail();
      take();
      Expr* t = expr();
      if (!t || !is_word("else")) return fail();
      take();
      // The else branch is a full expression and reaches as far right as it can: in `if a then b
      // else c || d` it is `c || d`.
      Expr* f = expr();
      if (!f) return fail();
      e = node(Op::If, {c, t, f});
    } else {
      e = or_expr();
    }
    --nesting_;
    // `e` can be non-null after a depth failure, so the flag decides.
    return failed_ ? nullptr : e;
  }

  Expr* fail() {
    failed_ = true;
    return nullptr;
  }

  // A single operand is returned as it is. A chain becomes one flat node, so `a || b || c` has
  // three children and depth 2 however long it grows.
  Expr* or_expr() {
    Expr* first = and_expr();
    if (!first || peek().kind != Tok::OrOr) return first;
    std::vector<Expr*> items{first};
    while (accept(Tok::OrOr)) {
      Expr* next = and_expr();
      if (!next) return nullptr;
      items.push_back(next);
    }
    return node_span(Op::Or, items);
  }

  // Binds tighter than `||`: `a || b && c` becomes Or with the children `a` and And of `b` and
  // `c`.
  Expr* and_expr() {
    Expr* first = relation();
    if (!first || peek().kind != Tok::AndAnd) return first;
    std::vector<Expr*> items{first};
    while (accept(Tok::AndAnd)) {
      Expr* next = relation();
      if (!next) return nullptr;
      items.push_back(next);
    }
    return node_span(Op::And, items);
  }

  // Tells whether another relation follows. Relations do not chain, so `a < b < c` is refused and
  // needs parentheses.
  bool relational_next() {
    switch (peek().kind) {
      case Tok::EqEq:
      case Tok::NotEq:
      case Tok::Lt:
      case Tok::Le:
      case Tok::Gt:
      case Tok::Ge:
        return true;
      case Tok::Ident:
        return peek().text == "in" || peek().text == "has" || peek().text == "like" ||
               peek().text == "is";
      default:
        return false;
    }
  }

  Expr* relation() {
    Expr* l = add();
    if (!l) return nullptr;
    Expr* e = l;
    // This reference is valid only until `take()`, so the operator is worked out in full before
    // the token is consumed. Op::Lit stands for no relation at all.
    const Token& t = peek();
    Op op = Op::Lit;
    switch (t.kind) {
      case Tok::EqEq:
        op = Op::Eq;
        break;
      case Tok::NotEq:
        op = Op::Neq;
        break;
      case Tok::Lt:
        op = Op::Lt;
        break;
      case Tok::Le:
        op = Op::Le;
        break;
      case Tok::Gt:
        op = Op::Gt;
        break;
      case Tok::Ge:
        op = Op::Ge;
        break;
      case Tok::Ident:
        if (t.text == "in")
          op = Op::In;
        else if (t.text == "has")
          op = Op::Has;
        else if (t.text == "like")
          op = Op::Like;
        else if (t.text == "is")
          op = Op::Is;
        break;
      default:
        break;
    }
    if (op == Op::Lit) return e;
    take();
    if (op == Op::Has) {
      std::vector<std::string_view> attrs;
      // The string form names one attribute. Only the identifier form takes a dotted path: `x has
      // b.c` stores the names `b` and `c`.
      if (peek().kind == Tok::Str) {
        std::string_view a;
        if (!string_token(a)) return fail();
        attrs.push_back(a);
      } else {
        if (peek().kind != Tok::Ident || is_reserved(peek().text)) return fail();
        attrs.push_back(take().text);
        while (accept(Tok::Dot)) {
          if (peek().kind != Tok::Ident || is_reserved(peek().text)) return fail();
          attrs.push_back(take().text);
        }
      }
      e = node(Op::Has, {l});
      e->names = name_list(attrs);
    } else if (op == Op::Like) {
      if (peek().kind != Tok::Str) return fail();
      std::vector<std::string> segs;
      if (!unescape(take().text, scratch_, &segs)) return fail();
      std::vector<std::string_view> views;
      // The decoded segments are local strings, so they must move to the arena before the node
      // refers to them.
      for (const auto& s : segs) views.push_back(arena_.copy(s));
      e = node(Op::Like, {l});
      e->pattern.segments = name_list(views);
      return relational_next() ? fail() : e;
    } else if (op == Op::Is) {
      std::string_view type;
      if (!path(type)) return fail();
      if (is_word("in")) {
        take();
        Expr* r = add();
        if (!r) return nullptr;
        e = node(Op::IsIn, {l, r});
      } else {
        e = node(Op::Is, {l});
      }
      e->names = one_name(type);
    } else {
      Expr* r = add();
      if (!r) return nullptr;
      e = node(op, {l, r});
    }
    return relational_next() ? fail() : e;
  }

  // Groups to the left: `1 - 2 - 3` is Sub of Sub(1, 2) and 3. The flag is checked in each round
  // so that an overlong chain stops at the limit instead of being built to its end.
  Expr* add() {
    Expr* l = mult();
    while (l && (peek().kind == Tok::Plus || peek().kind == Tok::Minus)) {
      Op op = take().kind == Tok::Plus ? Op::Add : Op::Sub;
      Expr* r = mult();
      if (!r) return nullptr;
      l = node(op, {l, r});
      if (failed_) return nullptr;
    }
    return l;
  }

  Expr* mult() {
    Expr* l = unary();
    while (l && peek().kind == Tok::Star) {
      take();
      Expr* r = unary();
      if (!r) return nullptr;
      l = node(Op::Mul, {l, r});
      if (failed_) return nullptr;
    }
    // The tokens '/', '%' and a single '=' are refused here when they follow an operand.
    if (l && peek().kind == Tok::Other) return fail();
    return l;
  }

  // Unsigned, so that `kMaxLong + 1`, the magnitude of the smallest Long, can be formed without
  // overflow.
  static constexpr std::uint64_t kMaxLong = 9223372036854775807ull;

  // Takes a run of one operator, at most four long. Mixed runs fail: after the '!' in `!-x`,
  // `member` meets a minus that no primary starts with, whereas `!(-x)` is accepted.
  Expr* unary() {
    if (peek().kind == Tok::Bang || peek().kind == Tok::Minus) {
      Tok k = peek().kind;
      int count = 0;
      while (peek().kind == k) {
        take();
        ++count;
      }
      if (count > 4) return fail();
      Member m = member();
      if (!m.expr) return nullptr;
      Expr* e = m.expr;
      // The first minus becomes part of the literal, which is the only way to write the smallest
      // Long. `-5` is a plain literal, and `--5` is Neg of the literal -5.
      if (k == Tok::Minus && m.bare_int) {
        if (m.magnitude > kMaxLong + 1) return fail();
        // The smallest value is spelled out because its magnitude has no positive Long to negate.
        e->lit = Value::integer(Type::Long, m.magnitude == kMaxLong + 1
                                                ? INT64_MIN
                                                : -static_cast<std::int64_t>(m.magnitude));
        --count;
      } else if (m.bare_int) {
        if (m.magnitude > kMaxLong) return fail();
        e->lit = Value::integer(Type::Long, static_cast<std::int64_t>(m.magnitude));
      }
      for (int i = 0; i < count; ++i) e = node(k == Tok::Bang ? Op::Not : Op::Neg, {e});
      return e;
    }
    Member m = member();
    if (m.expr && m.bare_int) {
      if (m.magnitude > kMaxLong) return fail();
      m.expr->lit = Value::integer(Type::Long, static_cast<std::int64_t>(m.magnitude));
    }
    return m.expr;
  }

  // `args` leaves out the receiver, unlike `FnInfo::arity`, which includes it.
  struct Method {
    std::string_view name;
    Op op;
    int args;
  };

  // Parses a primary and wraps it once for each `.name`, `.name(...)` or `["name"]` behind it, so
  // `a.b.c` reads `c` from the result of `a.b`. A failure gives a Member without an expression.
  Member member() {
    Member m = primary();
    if (!m.expr) return m;
    bool accessed = false;
    while (true) {
      if (peek().kind == Tok::Dot) {
        // An access binds tighter than a minus, so the literal is settled as positive before it
        // becomes a child. `-9223372036854775808` is valid, but with `.x` behind it the number
        // alone is too large and is refused.
        if (!accessed && m.bare_int && !finish_int(m)) return {};
        accessed = true;
        take();
        if (peek().kind != Tok::Ident) return fail_member();
        std::string_view name = take().text;
        // The parenthesis makes the difference: `x.contains(1)` is the operation, `x.contains`
        // reads an attribute of that name.
        if (peek().kind == Tok::LParen) {
          take();
          std::vector<Expr*> args;
          if (!arguments(Tok::RParen, args)) return fail_member();
          static constexpr Method kMethods[] = {
              {"contains", Op::Contains, 1},       {"containsAll", Op::ContainsAll, 1},
              {"containsAny", Op::ContainsAny, 1}, {"isEmpty", Op::IsEmpty, 0},
              {"hasTag", Op::HasTag, 1},           {"getTag", Op::GetTag, 1},
          };
          const Method* found = nullptr;
          for (const auto& mm : kMethods)
            if (mm.name == name) found = &mm;
          if (found) {
            if (static_cast<int>(args.size()) != found->args) return fail_member();
            std::vector<Expr*> kids{m.expr};
            kids.insert(kids.end(), args.begin(), args.end());
            m.expr = node_span(found->op, kids);
          } else {
            auto fn = fn_by_name(name);
            if (!fn || !fn_info(*fn).method) return fail_member();
            // The receiver comes first among the children and the arguments follow in order.
            std::vector<Expr*> kids{m.expr};
            kids.insert(kids.end(), args.begin(), args.end());
            m.expr = node_span(Op::Call, kids);
            m.expr->fn = *fn;
          }
        } else {
          if (is_reserved(name)) return fail_member();
          Expr* e = node(Op::GetAttr, {m.expr});
          e->names = one_name(name);
          m.expr = e;
        }
      } else if (peek().kind == Tok::LBracket) {
        if (!accessed && m.bare_int && !finish_int(m)) return {};
        accessed = true;
        take();
        // Only a string literal may stand in the brackets. The node is the same as for `.name`,
        // but this form also reaches attributes that are reserved words or not identifiers.
        std::string_view name;
        if (!string_token(name) || !accept(Tok::RBracket)) return fail_member();
        Expr* e = node(Op::GetAttr, {m.expr});
        e->names = one_name(name);
        m.expr = e;
      } else {
        break;
      }
      // A long access chain deepens the tree without recursion, so the limit is checked after each
      // step.
      if (failed_) return {};
    }
    if (accessed) m.bare_int = false;
    return m;
  }

  bool finish_int(Member& m) {
    if (m.magnitude > kMaxLong) {
      failed_ = true;
      return false;
    }
    m.expr->lit = Value::integer(Type::Long, static_cast<std::int64_t>(m.magnitude));
    m.bare_int = false;
    return true;
  }

  Member fail_member() {
    failed_ = true;
    return {};
  }

  // Comma-separated expressions up to `close`, a trailing comma allowed.
  bool arguments(Tok close, std::vector<Expr*>& out) {
    if (accept(close)) return true;
    while (true) {
      Expr* e = expr();
      if (!e) return false;
      out.push_back(e);
      if (accept(close)) return true;
      if (!accept(Tok::Comma)) return false;
      // Allows `f(a, )`. A lone comma as in `f(,)` fails, because no expression starts with one.
      if (accept(close)) return true;
    }
  }

  Member primary() {
    // Valid only until `take()`, so each case reads what it needs first. `peek(1)` below fills the
    // other slot and leaves this one intact.
    const Token& t = peek();
    switch (t.kind) {
      case Tok::Int: {
        std::uint64_t v = 0;
        std::string_view digits = take().text;
        // Leading zeros are allowed; anything above 2^63 can never be valid.
        std::size_t k = digits.find_first_not_of('0');
        std::string_view significant = k == std::string_view::npos ? "0" : digits.substr(k);
        // Twenty significant digits mean at least 10^19, which is above 2^63, and any 19 digits
        // fit in 64 unsigned bits. `007` is read as 7, and a run of zeros as a single 0.
        if (significant.size() > 19) return fail_member();
        auto r = std::from_chars(significant.data(), significant.data() + significant.size(), v);
        if (r.ec != std::errc()) return fail_member();
        Member m;
        // The zero is a placeholder that `unary` or `finish_int` overwrites once the sign is
        // known.
        m.expr = literal(Value::integer(Type::Long, 0));
        m.bare_int = true;
        m.magnitude = v;
        return m;
      }
      case Tok::Str: {
        std::string_view s;
        if (!string_token(s)) return fail_member();
        return {literal(Value::string(s))};
      }
      case Tok::Ident: {
        if (t.text == "true" || t.text == "false") {
          bool b = take().text == "true";
          return {literal(Value::boolean(b))};
        }
        // The variable names are not reserved, so `principal` before `::` starts a type name, as
        // in `principal::"x"`.
        if (auto v = var_of(t.text); v && peek(1).kind != Tok::ColonColon) {
          take();
          Expr* e = arena_.make<Expr>();
          e->op = Op::Var;
          e->var = *v;
          set_depth(e, 1);
          return {e};
        }
        std::string_view name;
        if (!path(name)) return fail_member();
        if (peek().kind == Tok::ColonColon && peek(1).kind == Tok::Str) {
          take();
          std::string_view id;
          if (!string_token(id)) return fail_member();
          auto* uid = arena_.make<EntityUid>(EntityUid{name, id});
          Value v;
          v.type = Type::Entity;
          v.entity = uid;
          return {literal(v)};
        }
        // A name that is neither part of an entity reference nor called has no meaning and fails
        // below. Functions marked as methods are refused in this form, since they need a receiver.
        if (peek().kind == Tok::LParen) {
          take();
          auto fn = fn_by_name(name);
          if (!fn || fn_info(*fn).method) return fail_member();
          std::vector<Expr*> args;
          if (!arguments(Tok::RParen, args)) return fail_member();
          Expr* e = node_span(Op::Call, args);
          e->fn = *fn;
          return {e};
        }
        return fail_member();
      }
      case Tok::LParen: {
        take();
        Expr* e = expr();
        if (!e || !accept(Tok::RParen)) return fail_member();
        // Parentheses leave no node, but they do end the bare state of an integer: `-(5)` is Neg
        // of the literal 5, not the literal -5.
        return {e};
      }
      case Tok::LBracket: {
        take();
        std::vector<Expr*> items;
        if (!arguments(Tok::RBracket, items)) return fail_member();
        // Items stay in the order written, duplicates included.
        return {node_span(Op::SetLit, items)};
      }
      case Tok::LBrace: {
        take();
        std::vector<std::pair<std::string_view, Expr*>> fields;
        if (!accept(Tok::RBrace)) {
          while (true) {
            std::string_view key;
            if (peek().kind == Tok::Ident) {
              if (is_reserved(peek().text)) return fail_member();
              key = take().text;
            } else if (!string_token(key)) {
              return fail_member();
            }
            if (!accept(Tok::Colon)) return fail_member();
            Expr* value = expr();
            if (!value) return fail_member();
            fields.emplace_back(key, value);
            if (accept(Tok::RBrace)) break;
            if (!accept(Tok::Comma)) return fail_member();
            if (accept(Tok::RBrace)) break;
          }
        }
        // `make_record` needs ascending unique keys, so the fields are ordered once, here, and
        // each value moves with its key: `{b: 1, a: 2}` gives the names `a`, `b` and the children
        // 2, 1.
        std::stable_sort(fields.begin(), fields.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        // After sorting, equal keys are neighbours. `{a: 1, "a": 2}` is refused, because both
        // spellings give the same key.
        for (std::size_t i = 1; i < fields.size(); ++i)
          if (fields[i].first == fields[i - 1].first) return fail_member();
        std::vector<Expr*> kids;
        std::vector<std::string_view> keys;
        for (auto& [k, v] : fields) {
          keys.push_back(k);
          kids.push_back(v);
        }
        Expr* e = node_span(Op::RecordLit, kids);
        e->names = name_list(keys);
        return {e};
      }
      default:
        return fail_member();
    }
  }

  Arena& arena_;
  Lexer lexer_;
  // `head_` is the slot of the next token and `count_` the number of tokens lexed but not yet
  // taken, from 0 to 2.
  Token ring_[2] = {};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  int nesting_ = 0;
  bool failed_ = false;
  // Shared buffer for decoding escapes. Its content lasts only until the next decoded string, so
  // results are copied to the arena.
  std::string scratch_;
};

}  // namespace

// The encoding is checked first, because the lexer decodes characters without checking them. The
// policies point into both `arena` and `text`, so both must outlive the result.
std::optional<std::vector<Policy>> parse_policies(Arena& arena, std::string_view text) {
  if (!core::utf8::is_valid(text)) return std::nullopt;
  Parser p(arena, text);
  return p.policies();
}

}  // namespace orvex_terminal_policy::cedar::detail
