#include "core/media_type.h"

#include <cstring>

#include "core/ascii.h"

namespace core {

namespace {

using ascii::lowered;

bool is_ows(char c) { return c == ' ' || c == '\t'; }

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool done() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void skip_ows() {
    while (!done() && is_ows(peek())) ++pos_;
  }
  bool take(char c) {
    if (done() || peek() != c) return false;
    ++pos_;
    return true;
  }
  std::string_view token() {
    const std::size_t start = pos_;
    while (!done() && is_http_token_char(static_cast<unsigned char>(peek()))) ++pos_;
    return text_.substr(start, pos_ - start);
  }
  // A quoted string after its opening quote; false when it never closes or holds a byte
  // that a quoted string may not carry.
  bool quoted(std::string& out) {
    while (!done()) {
      const auto c = static_cast<unsigned char>(text_[pos_++]);
      if (c == '"') return true;
      if (c == '\\') {
        if (done()) return false;
        const auto escaped = static_cast<unsigned char>(text_[pos_++]);
        if (escaped != '\t' && (escaped < 0x20 || escaped == 0x7f)) return false;
        out.push_back(static_cast<char>(escaped));
        continue;
      }
      if (c != '\t' && (c < 0x20 || c == 0x7f)) return false;
      out.push_back(static_cast<char>(c));
    }
    return false;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

bool is_http_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool is_http_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!is_http_token_char(static_cast<unsigned char>(c))) return false;
  return true;
}

std::optional<MediaType> MediaType::parse(std::string_view text) {
  Cursor in(text);
  MediaType out;
  const auto type = in.token();
  if (type.empty() || !in.take('/')) return std::nullopt;
  const auto subtype = in.token();
  if (subtype.empty()) return std::nullopt;
  out.type_ = lowered(type);
  out.subtype_ = lowered(subtype);
  while (true) {
    in.skip_ows();
    if (in.done()) return out;
    if (!in.take(';')) return std::nullopt;
    in.skip_ows();
    const auto name = in.token();
    if (name.empty() || !in.take('=')) return std::nullopt;
    std::string value;
    if (in.take('"')) {
      if (!in.quoted(value)) return std::nullopt;
    } else {
      const auto bare = in.token();
      if (bare.empty()) return std::nullopt;
      value = bare;
    }
    out.params_.emplace_back(lowered(name), std::move(value));
  }
}

std::optional<std::string_view> MediaType::parameter(std::string_view name) const {
  const std::string wanted = lowered(name);
  for (const auto& [key, value] : params_)
    if (key == wanted) return value;
  return std::nullopt;
}

}  // namespace core
