// The general layer's last rule: a bare token of high randomness, for a secret that nothing
// before it names. It decides by the token's characters and the words before it, never by a
// pattern:
//  - a run of 20 characters or more of letters, digits and "+/_.~-", standing alone, with lower
//    case, upper case and digits (all three in one part between separators), changing between
//    them in at least 4 of 10 adjacent pairs, at least 3.5 bits of entropy a character;
//  - not base64 of readable text, not an SSH key blob, a digest with its algorithm's name, an id
//    with its kind ("evt_"), nor a token after a word that says public, digest, id and the like,
//    nor a line inside armour that holds no secret;
//  - and what a command whose words say secret prints on a line of its own is one, whatever its
//    form (16 characters or more, 3 bits of entropy), unless it is readable text.
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/context/context_redaction_rules.h"
#include "core/ascii.h"

namespace terminal::context_redaction::detail {

namespace {

constexpr std::array<std::string_view, 66> kPublicHints = {
    "public",      "pub",      "pubkey",    "publickey", "peer",   "fingerprint", "fp",
    "digest",      "checksum", "integrity", "hash",      "sha",    "sha1",        "sha256",
    "sha384",      "sha512",   "md5",       "h1",        "commit", "rev",         "revision",
    "id",          "sid",      "uuid",      "guid",      "kid",    "nonce",       "etag",
    "x",           "y",        "n",         "e",         "sig",    "signature",   "cert",
    "certificate", "ca",       "salt",      "iv",        "trace",  "span",        "request",
    "build",       "image",    "container", "object",    "ssh",    "rsa",         "dsa",
    "ecdsa",       "ed25519",  "cv25519",   "ed448",     "base64", "png",         "jpeg",
    "jpg",         "gif",      "webp",      "svg",       "ico",    "favicon",     "video",
    "watch",       "ulid",     "oid"};
// The words that still count on the line before a token that starts its own line (what a
// command printed): a word of its arguments ("-n web", "role_id=") says nothing of what it prints.
constexpr std::array<std::string_view, 14> kStrongPublicHints = {
    "public",   "pub",       "pubkey",    "publickey", "peer",   "fingerprint", "digest",
    "checksum", "integrity", "sha256sum", "sha1sum",   "md5sum", "cert",        "certificate"};
constexpr std::array<std::string_view, 8> kSecretHints = {"private", "priv",  "secret", "password",
                                                          "passwd",  "token", "apikey", "genkey"};

bool starts_with_any(std::string_view w, std::span<const std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return w.starts_with(p); });
}

enum class Hint { none, public_, secret };

// What the words before a token say of it. The chunks between white space are read nearest
// first, on the token's line and, when the token starts its line, on the line before; within
// 256 characters, a character outside ASCII ending the look back.
Hint hint(std::string_view text, std::size_t start) {
  const std::size_t low = start > 256 ? start - 256 : 0;
  std::size_t i = start;
  int line = 0;
  while (i > low) {
    const char c = text[i - 1];
    if (outside_ascii_byte(c)) return Hint::none;
    if (c == '\n') {
      if (line == 1 || !trimmed(text.substr(i, start - i)).empty()) return Hint::none;
      line = 1;
      --i;
      continue;
    }
    if (c == ' ' || c == '\t') {
      --i;
      continue;
    }
    std::size_t j = i;
    while (j > low && text[j - 1] != ' ' && text[j - 1] != '\t' && text[j - 1] != '\n' &&
           !outside_ascii_byte(text[j - 1]))
      --j;
    const std::vector<std::string> words = name_words(text.substr(j, i - j));
    for (const auto& w : words) {
      const bool listed = line ? one_of(std::string_view(w), kStrongPublicHints)
                               : one_of(std::string_view(w), kPublicHints);
      if (listed || w.starts_with("public") || w.starts_with("pubkey")) return Hint::public_;
    }
    for (const auto& w : words)
      if (starts_with_any(w, kSecretHints)) return Hint::secret;
    i = j;
  }
  return Hint::none;
}

// Shannon entropy in bits per character, summed in byte order (as the oracle sums it).
double entropy(std::string_view v) {
  std::array<std::size_t, 256> counts{};
  for (const char c : v) ++counts[static_cast<unsigned char>(c)];
  double h = 0;
  const auto n = static_cast<double>(v.size());
  for (const std::size_t k : counts) {
    if (k == 0) continue;
    const double p = static_cast<double>(k) / n;
    h -= p * std::log2(p);
  }
  return h;
}

int char_class(char c) {
  if (ascii_lower(c)) return 0;
  if (ascii_upper(c)) return 1;
  if (ascii_digit(c)) return 2;
  return -1;
}

// Changes between lower case, upper case and digits at least 4 in 10 adjacent pairs of them.
bool changes_often(std::string_view v) {
  std::size_t pairs = 0, changes = 0;
  for (std::size_t i = 1; i < v.size(); ++i) {
    const int x = char_class(v[i - 1]), y = char_class(v[i]);
    if (x < 0 || y < 0) continue;
    ++pairs;
    changes += x != y;
  }
  return pairs > 0 && changes * 10 >= pairs * 4;
}

int base64_value(char c) {
  if (ascii_upper(c)) return c - 'A';
  if (ascii_lower(c)) return c - 'a' + 26;
  if (ascii_digit(c)) return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Base64 (either alphabet) of at least 12 bytes, 85 in 100 of them printable text.
bool readable_base64(std::string_view v) {
  while (!v.empty() && v.back() == '=') v.remove_suffix(1);
  if (v.size() % 4 == 1) return false;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t bytes = 0, readable = 0;
  for (const char c : v) {
    const int d = base64_value(c);
    if (d < 0) return false;
    acc = ((acc << 6) | static_cast<std::uint32_t>(d)) & 0xFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      const std::uint32_t b = (acc >> bits) & 0xFF;
      ++bytes;
      readable += (b >= 0x20 && b <= 0x7E) || b == 9 || b == 10 || b == 13;
    }
  }
  return bytes >= 12 && readable * 100 >= bytes * 85;
}

bool token_separator(char c) {
  return c == '+' || c == '/' || c == '_' || c == '.' || c == '~' || c == '-';
}

// A digest name before a hyphen or colon ("sha512-", "h1:").
bool digest_prefix(std::string_view v) {
  static const RE2 digest("(?i:sha[0-9]*|md5|blake2[bs]?|h[0-9])[-:]");
  re2::StringPiece in(v.data(), v.size());
  return RE2::Consume(&in, digest);
}

bool id_prefix(std::string_view v) {
  std::size_t n = 0;
  while (n < v.size() && n < 9 && ascii_lower(v[n])) ++n;
  return n >= 1 && n <= 8 && n < v.size() && v[n] == '_';
}

bool alone_on_line(std::string_view text, std::size_t a, std::size_t b) {
  while (a > 0 && (text[a - 1] == ' ' || text[a - 1] == '\t')) --a;
  while (b < text.size() && (text[b] == ' ' || text[b] == '\t')) ++b;
  return (a == 0 || text[a - 1] == '\n') && (b == text.size() || text[b] == '\n');
}

bool random_token(std::string_view text, std::size_t a, std::size_t b) {
  const std::string_view v = text.substr(a, b - a);
  std::string_view body = v;
  while (!body.empty() && body.back() == '=') body.remove_suffix(1);
  // Both tests below may ask what the words before say and whether it is readable text: each
  // is worked out once, when first asked.
  std::optional<Hint> said;
  std::optional<bool> readable;
  const auto hint_before = [&] {
    if (!said) said = hint(text, a);
    return *said;
  };
  const auto readable_text = [&] {
    if (!readable) readable = readable_base64(v);
    return *readable;
  };
  // What a command that names a secret prints on a line of its own is one, whatever its form
  // (a UUID, hex), unless it is readable text.
  if (body.size() >= 16 && alone_on_line(text, a, b)) {
    const Hint h = hint_before();
    if (h == Hint::public_) return false;
    if (h == Hint::secret && entropy(body) >= 3.0 && !readable_text()) return true;
  }
  if (body.size() < 20 || !classes_of(body).all()) return false;
  bool random_part = false;
  std::string_view first_part;
  for (std::size_t i = 0; i <= body.size();) {
    std::size_t e = i;
    while (e < body.size() && !token_separator(body[e])) ++e;
    const std::string_view part = body.substr(i, e - i);
    if (i == 0) first_part = part;
    random_part = random_part || (part.size() >= 8 && classes_of(part).all());
    i = e + 1;
  }
  if (!random_part) return false;
  if (!changes_often(body) || entropy(body) < 3.5) return false;
  if (body.starts_with("AAAA") || digest_prefix(body) || id_prefix(body)) return false;
  if (first_part.size() < body.size()) {  // "ed25519/9A6F..."
    const std::string low = core::ascii::lowered(first_part);
    if (one_of(std::string_view(low), kPublicHints)) return false;
  }
  if (readable_text()) return false;
  return hint_before() != Hint::public_;
}

bool base64_line(std::string_view line) {
  return !line.empty() && std::all_of(line.begin(), line.end(), [](char c) {
    return ascii_alnum(c) || c == '+' || c == '/' || c == '=';
  });
}

// The spans of lines that hold public key material: inside armour that holds no secret
// (certificates, public keys, signatures), and the public lines of a PuTTY key file.
std::vector<Span> public_armour(std::string_view text) {
  std::vector<Span> spans;
  std::optional<std::size_t> inside;
  bool putty = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t eol = text.find('\n', i);
    if (eol == std::string_view::npos) eol = text.size();
    const std::string_view line = text.substr(i, eol - i);
    if (putty) {
      if (base64_line(line))
        spans.push_back({i, eol});
      else
        putty = false;
    }
    if (!inside && line.starts_with("-----BEGIN ") && trimmed(line).ends_with("-----")) {
      std::string label(line);
      std::transform(label.begin(), label.end(), label.begin(),
                     [](char c) { return ascii_lower(c) ? static_cast<char>(c - 32) : c; });
      if (label.find("PRIVATE") == std::string::npos && label.find("SECRET") == std::string::npos &&
          label.find("STATIC") == std::string::npos && label.find("PSK") == std::string::npos)
        inside = eol;
    } else if (inside && line.starts_with("-----END ")) {
      spans.push_back({*inside, i});
      inside.reset();
    } else if (line.starts_with("Public-Lines:")) {
      putty = true;
    }
    i = eol + 1;
  }
  if (inside) spans.push_back({*inside, text.size()});
  std::sort(spans.begin(), spans.end(),
            [](const Span& x, const Span& y) { return x.start < y.start; });
  return spans;
}

bool run_character(char c) { return ascii_alnum(c) || token_separator(c); }

}  // namespace

// Runs of token characters (and the padding after them), standing alone, that look random.
void find_random(std::string_view text, std::vector<Span>& found) {
  const std::vector<Span> armour = public_armour(text);
  std::size_t k = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!run_character(text[i])) {
      ++i;
      continue;
    }
    const std::size_t run_start = i;
    while (i < text.size() && run_character(text[i])) ++i;
    while (i < text.size() && text[i] == '=') ++i;
    const std::size_t run_end = i;
    std::size_t a = run_start, b = run_end;
    while (a < b && std::string_view("./~-_").find(text[a]) != std::string_view::npos) ++a;
    while (b > a && std::string_view(".~-_/").find(text[b - 1]) != std::string_view::npos) --b;
    if (b - a < 16) continue;
    if (word_before(text, run_start) || word_at(text, run_end)) continue;
    while (k < armour.size() && armour[k].end < a) ++k;
    if (k < armour.size() && armour[k].start <= a) continue;
    if (random_token(text, a, b)) found.push_back({a, b});
  }
}

}  // namespace terminal::context_redaction::detail
